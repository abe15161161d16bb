"""The operator console (-i) through the real binary: commands typed into
standard input inject a JSON-RPC request, TCP data and serial data, and
`exit` ends the process at once; standard input may also be a regular file
or /dev/null, whose end leaves the rest of the agent running."""

import fcntl
import os
import signal
import subprocess
import tempfile
import time
import unittest

from support.sandbox import log_messages
from support.world import set_up_broker_world, raw_pty
from test_links import CLIENT_ID, TOPICS, Peer, mqtt_section, stop


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        set_up_broker_world(self)
        self.master, self.slave = raw_pty(self)
        self.peer = Peer()
        self.addCleanup(self.peer.close)
        self.sb.write_config({
            "mqtt": mqtt_section(self.pki, self.broker.port),
            "serial": {"tty_path": os.ttyname(self.slave), "baud_rate": 115200,
                       "read_timeout_s": 120, "retry_delay_s": 1},
            "tcp": {"addr": "127.0.0.1", "port": self.peer.port, "read_timeout_s": 120,
                    "retry_delay_s": 1},
        }, "config_active.json")

    def start_agent(self, stdin):
        since = len(self.broker.log_text())
        connected = len(self.peer.connections)
        p = self.sb.start(["-i", "-d"], stdin=stdin)
        self.addCleanup(stop, p)
        self.broker.wait_for_log(f"Received SUBSCRIBE from {CLIENT_ID}", timeout=20, since=since)
        self.peer.wait_connected(connected + 1)
        return p

    def test_typed_commands_are_injected_and_exit_ends_the_process(self):
        request = '{"jsonrpc":"2.0","method":"consoleProbe","id":7}'
        with self.broker.subscribe_collect(TOPICS["subscribe"], qos=1) as requests, \
                self.broker.subscribe_collect(TOPICS["publish_data"], qos=1) as data:
            p = self.start_agent(subprocess.PIPE)
            out = self.sb.wait_for_log(p, "Multi-line input")
            self.assertIn("  - 🔵 tcp <message>          → Inject TCP message as if received "
                          "from network.", log_messages(out))

            def typed(text):
                p.stdin.write(text.encode())
                p.stdin.flush()

            typed(f"  rpc {request}\r\n")
            self.assertEqual(requests.wait_for(1, timeout=20)[0],
                             (TOPICS["subscribe"], request.encode()))
            # Continued over two lines; the control byte is not turned into
            # a dot: injected texts go out as typed.
            typed("tcp caf\u00e9 \\\n\x01 bytes\n")
            typed("serial from the console\n")
            typed("bogus\n")
            self.sb.wait_for_log(p, "⚠️ Unknown or disabled command: `bogus`")
            # The data topic also carries the answer to the request.
            deadline = time.monotonic() + 20
            injected = []
            while len(injected) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
                injected = [pl for pl in data.payloads() if not pl.startswith(b'{"jsonrpc"')]
            self.assertEqual(sorted(injected),
                             sorted(["caf\u00e9  \x01 bytes".encode(), b"from the console"]))

            typed("exit now\n")
            p.wait(timeout=10)
        out = self.sb.stderr(p)
        self.assertEqual(p.returncode, 0, out)
        messages = log_messages(out)
        self.assertIn("📡 Injecting simulated RPC over MQTT: " + request, messages)
        self.assertIn("🌐 Injecting TCP message: caf\u00e9  \x01 bytes", messages)
        self.assertIn("🔌 Injecting Serial message: from the console", messages)
        self.assertEqual(messages[-1], "🛑 Exiting...")

    def test_input_from_a_file_or_dev_null_ends_only_the_console(self):
        with tempfile.NamedTemporaryFile("w", dir=self.sb.dir, delete=False) as f:
            f.write("serial from a file\n")
        for name, path in (("file", f.name), ("/dev/null", os.devnull)):
            with self.subTest(stdin=name), open(path, "rb") as stdin, \
                    self.broker.subscribe_collect(TOPICS["publish_data"], qos=1) as data:
                p = self.start_agent(stdin)
                self.sb.wait_for_log(p, "Multi-line input")
                if name == "file":
                    self.assertEqual(data.wait_for(1, timeout=20)[0][1], b"from a file")
                # The links still work after the console has ended.
                os.write(self.master, f"after {name}\n".encode())
                got = data.wait_for(2 if name == "file" else 1, timeout=20)
                self.assertEqual(got[-1][1], f"after {name}".encode())
                self.assertIsNone(p.poll(), self.sb.stderr(p))
                stop(p)
                self.assertEqual(p.returncode, 0, self.sb.stderr(p))

    def test_terminal_input_works_and_is_left_blocking(self):
        term_master, term_slave = os.openpty()
        self.addCleanup(os.close, term_master)
        self.addCleanup(os.close, term_slave)
        with self.broker.subscribe_collect(TOPICS["publish_data"], qos=1) as data:
            p = self.start_agent(term_slave)
            self.sb.wait_for_log(p, "Multi-line input")
            os.write(term_master, b"serial typed on a terminal\n")
            self.assertEqual(data.wait_for(1, timeout=20)[0][1], b"typed on a terminal")
            # The agent shares this open file description as its standard
            # input: it must not have switched it to non-blocking mode.
            self.assertFalse(fcntl.fcntl(term_slave, fcntl.F_GETFL) & os.O_NONBLOCK)
            stop(p)
        self.assertEqual(p.returncode, 0, self.sb.stderr(p))

    def test_interrupt_ends_the_agent_while_the_console_waits_for_input(self):
        p = self.start_agent(subprocess.PIPE)
        self.sb.wait_for_log(p, "Multi-line input")
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)
        out = self.sb.stderr(p)
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("Received Ctrl+C signal. Shutting down...", log_messages(out))


if __name__ == "__main__":
    unittest.main()
