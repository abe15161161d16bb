"""Start-up under hostile conditions: standard descriptors closed by whoever
started the agent, and an address-space limit that makes building the run
time fail part-way."""

import contextlib
import json
import os
import re
import subprocess
import unittest

from support.sandbox import VIREO_BIN, log_messages, stop
from support.world import World

RECORD = re.compile(r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ")


@contextlib.contextmanager
def descriptor_closed(sb, fd):
    """Within it, the sandbox starts vireo with descriptor `fd` closed."""
    plain = sb.command

    def command(args):
        cmd = plain(args)
        at = cmd.index(VIREO_BIN)
        return cmd[:at] + ["sh", "-c", f'exec "$@" {fd}<&-', "sh"] + cmd[at:]

    sb.command = command
    try:
        yield
    finally:
        sb.command = plain


def sanitized(path):
    """Sanitizer run times reserve far more address space than any limit
    worth sweeping."""
    with open(path, "rb") as f:
        image = f.read()
    return any(s in image for s in (b"__asan_init", b"__tsan_init", b"__msan_init"))


class ClosedStandardDescriptorTest(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.addCleanup(self.world.close)
        self.sb = self.world.sb
        # The agent writes the active configuration itself: a descriptor it
        # opens there must not be taken for standard error.
        self.sb.write_config(self.world.config())

    def connected(self, since):
        client = self.world.config()["mqtt"]["client_id"]
        self.world.broker.wait_for_log(f"Received SUBSCRIBE from {client}", timeout=20,
                                       since=since)

    def assert_clean_configuration(self):
        for name in os.listdir(self.sb.config_dir):
            with open(self.sb.config_path(name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            self.assertIsNone(RECORD.search(text), f"{name}: {text[:400]}")
        with open(self.sb.config_path("config_active.json"), encoding="utf-8") as f:
            active = json.load(f)
        self.assertEqual(active["mqtt"]["port"], self.world.broker.port)

    def test_closed_input_ends_only_the_console(self):
        since = len(self.world.broker.log_text())
        with descriptor_closed(self.sb, 0):
            p = self.sb.start(["-i", "-d"])
        self.addCleanup(stop, p)
        self.sb.wait_for_log(p, "Multi-line input")
        self.connected(since)
        self.assertIsNone(p.poll(), self.sb.stderr(p))
        self.assertEqual(os.readlink(f"/proc/{p.pid}/fd/0"), os.devnull)
        stop(p)
        out = self.sb.stderr(p)
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("Received Ctrl+C signal. Shutting down...", log_messages(out))
        self.assert_clean_configuration()

    def test_closed_output_or_error_goes_nowhere(self):
        for fd in (1, 2):
            with self.subTest(fd=fd):
                for name in os.listdir(self.sb.config_dir):
                    if name != "config.json":
                        os.unlink(self.sb.config_path(name))
                since = len(self.world.broker.log_text())
                with descriptor_closed(self.sb, fd):
                    p = self.sb.start(["-d"])
                self.connected(since)
                self.assertIsNone(p.poll())
                # Not a descriptor of the agent's own that its records would
                # go into.
                self.assertEqual(os.readlink(f"/proc/{p.pid}/fd/{fd}"), os.devnull)
                stop(p)
                self.assertEqual(p.returncode, 0)
                self.assert_clean_configuration()
                if fd == 1:
                    self.assertIn("Received Ctrl+C signal. Shutting down...",
                                  log_messages(self.sb.stderr(p)))


@unittest.skipIf(sanitized(VIREO_BIN), "a sanitizer run time needs more address space")
class AddressSpaceSweepTest(unittest.TestCase):
    def test_building_the_run_time_fails_cleanly_or_succeeds(self):
        outcomes = {}
        for mib in range(8, 122, 2):
            cmd = ["prlimit", f"--as={mib * 1024 * 1024}", VIREO_BIN, "-V"]
            try:
                r = subprocess.run(cmd, capture_output=True, text=True, timeout=20,
                                   stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                self.fail(f"hung with {mib} MiB of address space")
            if r.returncode == 127 and "error while loading shared libraries" in r.stderr:
                outcome = "not loaded"  # the loader gave up before vireo ran
            elif r.returncode == 101:
                self.assertRegex(r.stderr, r"^Failed building the Runtime: .+\n$", mib)
                outcome = "failed"
            else:
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "vireo 0.8.2\n", ""),
                                 f"{mib} MiB")
                outcome = "ran"
            outcomes.setdefault(outcome, []).append(mib)
        # The sweep must reach from the loader's limit to the comfortable
        # end. The run time's own set-up starts no thread (pool threads come
        # with work), so a limit that loads may run at once; one that fails
        # has failed cleanly above.
        self.assertIn("not loaded", outcomes, outcomes)
        self.assertIn("ran", outcomes, outcomes)


if __name__ == "__main__":
    unittest.main()
