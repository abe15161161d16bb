"""scripts/demo.py around the built binary: its own end-to-end check passes,
typed lines reach the agent, and an interrupt leaves nothing running."""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(REPO, "scripts", "demo.py")
VIREO_BIN = os.path.abspath(os.environ.get("VIREO_BIN", "vireo"))
CHECK_TIMEOUT_S = 240
STOP_TIMEOUT_S = 60


class Demo:
    """The demo as a child process whose output is collected as it comes."""

    def __init__(self, args):
        self.proc = subprocess.Popen([sys.executable, DEMO, "--bin", VIREO_BIN, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self._lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def output(self):
        with self._cond:
            return "\n".join(self._lines)

    def wait_for(self, pattern, timeout):
        """The first line matching `pattern` (a regular expression)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines:
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r}:\n" + self.output())
                self._cond.wait(min(left, 0.5))

    def wait(self, timeout):
        self.proc.wait(timeout=timeout)
        self._reader.join(timeout=10)
        return self.proc.returncode

    def stop(self):
        """Interrupts the demo (it cleans up after itself); kills it if it hangs."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=STOP_TIMEOUT_S)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


def running(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


class DemoTest(unittest.TestCase):
    def test_check_passes(self):
        demo = Demo(["--check", "--timeout", str(CHECK_TIMEOUT_S - 60)])
        self.addCleanup(demo.stop)
        status = demo.wait(CHECK_TIMEOUT_S)
        out = demo.output()
        self.assertEqual(status, 0, out)
        self.assertIn("demo check passed", out)
        self.assertIn("nothing left running, temporary files removed", out)

    def test_typed_lines_reach_the_agent_and_an_interrupt_stops_everything(self):
        demo = Demo([])
        self.addCleanup(demo.stop)
        pids_line = demo.wait_for(r"^  pids ", timeout=120)
        files_line = demo.wait_for(r"^  files ", timeout=5)
        pids = [int(p) for p in re.findall(r"\b(\d+)\b", pids_line)]
        dirs = files_line.split(None, 1)[1].split(", ")
        self.assertEqual(len(pids), 4, pids_line)
        self.assertTrue(all(os.path.isdir(d) for d in dirs), dirs)
        self.assertTrue(all(running(p) for p in pids), pids_line)

        demo.proc.stdin.write("tcp typed into the demo\n")
        demo.proc.stdin.flush()
        demo.wait_for(r"^data +│ typed into the demo$", timeout=60)

        demo.proc.send_signal(signal.SIGINT)
        self.assertEqual(demo.wait(STOP_TIMEOUT_S), 0, demo.output())
        self.assertEqual([p for p in pids if running(p)], [], demo.output())
        self.assertEqual([d for d in dirs if os.path.exists(d)], [], demo.output())
        # Ctrl+C reaches vireo as an interrupt: it turns its LEDs off on the way out.
        self.assertIn("Provisioning Off, DataSource Off, Network Off, Watchdog Off",
                      demo.output().rsplit("stopping vireo", 1)[1])


if __name__ == "__main__":
    unittest.main()
