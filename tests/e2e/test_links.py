"""The serial and TCP links through the real binary: lines written into a
pseudo-terminal and chunks sent by a TCP peer reach the data topic of a real
broker with QoS 1, each exactly once and in order."""

import os
import re
import socket
import subprocess
import termios
import threading
import time
import unittest

from support.sandbox import log_messages, stop
from support.world import set_up_broker_world, raw_pty

CLIENT_ID = "vireo-e2e-links"
TOPICS = {
    "publish_data": "vireo-e2e/links/data",
    "publish_response": "vireo-e2e/links/response",
    "subscribe": "vireo-e2e/links/request",
}


def mqtt_section(pki, port):
    return {
        "client_id": CLIENT_ID,
        "addr": "127.0.0.1",
        "port": port,
        "ca_path": pki["ca"],
        "client_cert_path": pki["client_cert"],
        "client_key_path": pki["client_key"],
        "credentials_url": "https://127.0.0.1:9/credentials",
        "configuration_url": "https://127.0.0.1:9/configuration",
        "topics": TOPICS,
    }


class Peer:
    """A TCP peer on 127.0.0.1 that accepts connections (in a thread) and
    sends what the test asks for on the latest one."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.server.settimeout(0.2)
        self.port = self.server.getsockname()[1]
        self.connections = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.connections.append(conn)
                self._cond.notify_all()

    def wait_connected(self, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.connections)} of {count} connections")
                self._cond.wait(left)
            return self.connections[count - 1]

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.server.close()
        for c in self.connections:
            c.close()


class LinksTest(unittest.TestCase):
    def setUp(self):
        set_up_broker_world(self)

        # The device: the agent opens the slave by its path; the test writes
        # into the master and keeps a slave descriptor so settings persist.
        self.master, self.slave = raw_pty(self)
        self.tty_path = os.ttyname(self.slave)

        self.peer = Peer()
        self.addCleanup(self.peer.close)

    def start_agent(self, doc, args=("-d",), stdin=subprocess.DEVNULL):
        self.sb.write_config(doc, "config_active.json")
        since = len(self.broker.log_text())
        p = self.sb.start(list(args), stdin=stdin)
        self.addCleanup(stop, p)
        self.broker.wait_for_log(f"Received SUBSCRIBE from {CLIENT_ID}", timeout=20, since=since)
        return p

    def published_qos(self):
        """QoS of every PUBLISH the broker received from the agent on the
        data topic, in order."""
        pattern = re.compile(r"Received PUBLISH from " + re.escape(CLIENT_ID)
                             + r" \(d\d, q(\d), r\d, m\d+, '"
                             + re.escape(TOPICS["publish_data"]) + "'")
        return [int(q) for q in pattern.findall(self.broker.log_text())]

    def test_serial_lines_and_tcp_chunks_reach_the_data_topic_once_in_order(self):
        doc = {
            "mqtt": mqtt_section(self.pki, self.broker.port),
            "serial": {"tty_path": self.tty_path, "baud_rate": 57600, "read_timeout_s": 120,
                       "retry_delay_s": 1},
            "tcp": {"addr": "127.0.0.1", "port": self.peer.port, "read_timeout_s": 120,
                    "retry_delay_s": 1},
        }
        with self.broker.subscribe_collect(TOPICS["publish_data"], qos=1) as data:
            p = self.start_agent(doc)
            self.sb.wait_for_log(p, f"Trying to connect to {self.tty_path} at baud rate 57600")
            conn = self.peer.wait_connected()

            lines = [b"first line\r\n", b"second\n", b"\n", "h\u00e9llo \u2713\n".encode(),
                     b"cr kept\r\r\n"]
            chunks = [b"chunk-1", b"\xc3\xa9 and \x00\x7f", b"hi\r\n"]
            expected_serial = [b"first line", b"second", b"", "h\u00e9llo \u2713".encode(),
                               b"cr kept\r"]
            expected_tcp = [b"chunk-1", b".. and ..", b"hi\r\n"]
            # One at a time, so that each TCP chunk is one read.
            for i in range(max(len(lines), len(chunks))):
                if i < len(lines):
                    os.write(self.master, lines[i])
                if i < len(chunks):
                    conn.sendall(chunks[i])
                data.wait_for(i + 1 + min(i + 1, len(chunks)), timeout=20)
            total = len(lines) + len(chunks)
            data.wait_for(total, timeout=20)
            time.sleep(0.5)  # nothing may follow: no duplicates
            got = data.payloads()

        self.assertEqual(len(got), total, got)
        self.assertEqual([g for g in got if g in expected_serial], expected_serial)
        self.assertEqual([g for g in got if g in expected_tcp], expected_tcp)
        self.assertEqual(self.published_qos(), [1] * total)
        self.assertEqual(termios.tcgetattr(self.slave)[4], termios.B57600)
        out = self.sb.stderr(p)
        self.assertIn("first line", log_messages(out))
        self.assertIsNone(p.poll(), out)

    def test_links_reconnect_after_the_device_and_the_peer_go_away(self):
        doc = {
            "mqtt": mqtt_section(self.pki, self.broker.port),
            "serial": {"tty_path": self.tty_path, "baud_rate_list": [19200, 9600],
                       "read_timeout_s": 120, "retry_delay_s": 1},
            "tcp": {"addr": "127.0.0.1", "port": self.peer.port, "read_timeout_s": 120,
                    "retry_delay_s": 1},
        }
        with self.broker.subscribe_collect(TOPICS["publish_data"], qos=1) as data:
            p = self.start_agent(doc)
            self.sb.wait_for_log(p, "at baud rate 19200")
            conn = self.peer.wait_connected()
            conn.sendall(b"before")
            data.wait_for(1, timeout=20)
            conn.close()
            # Undecodable bytes move the serial link on to the next rate.
            os.write(self.master, b"\xff\xfe\n")
            out = self.sb.wait_for_log(p, "Trying to connect to " + self.tty_path
                                       + " at baud rate 9600")
            self.assertIn("Error reading line: Unable to decode input as UTF8. Reconnecting...",
                          log_messages(out))
            again = self.peer.wait_connected(2)
            again.sendall(b"after")
            os.write(self.master, b"at 9600\n")
            data.wait_for(3, timeout=20)
            time.sleep(0.5)  # nothing may follow: no duplicates
            got = data.payloads()
        self.assertEqual(sorted(got), sorted([b"before", b"after", b"at 9600"]))
        self.assertEqual(termios.tcgetattr(self.slave)[4], termios.B9600)
        messages = log_messages(self.sb.stderr(p))
        self.assertIn("Connection closed by peer. Reconnecting...", messages)


if __name__ == "__main__":
    unittest.main()
