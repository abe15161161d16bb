"""A broker that misbehaves after CONNECT, seen from the whole agent: an
oversized packet, a malformed remaining length, a packet type no client may
receive, or silence. Each first connection misbehaves and the next one is
served properly: the agent logs the connection error, tells the watchdog it
is critical, waits its reconnect delay, connects and subscribes again, and
keeps running until it is interrupted.

The four agents run side by side, each with its own scripted broker."""

import os
import signal
import subprocess
import unittest

from support.pki import make_pki
from support.sandbox import Sandbox, log_messages
from support.scripted_broker import (SUBSCRIBE, ScriptedBroker, connack, packet,
                                     publish)

RECONNECT_DELAY_S = 5
CONNECT_LIMIT_S = 5
# Lower bounds drawn a little short of the agent's own delays: the broker
# notes its times a moment after the agent started counting.
SLACK_S = 0.5


def after_connack(bad_bytes):
    def script(c):
        c.expect_connect()
        c.send(connack())
        c.send(bad_bytes)
        c.read_until_closed()
    return script


def silent(c):
    c.expect_connect()
    c.read_until_closed()


def well_behaved(c):
    c.serve()


CASES = [
    # name, first connection, error logged by the agent
    ("oversized packet", after_connack(publish("t", b"x" * 20000)),
     'Protocol("an incoming packet of 20008 bytes exceeds the limit of 10240")'),
    ("remaining length of five bytes", after_connack(bytes([0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F])),
     'Protocol("a variable byte integer is longer than 4 bytes")'),
    ("SUBSCRIBE sent to the client",
     after_connack(packet(0x82, b"\x00\x01\x00\x00\x01t\x00")),
     'Protocol("unexpected SUBSCRIBE from the broker")'),
    ("nothing after CONNECT", silent, None),
]


class BrokerPacketsTest(unittest.TestCase):
    def start(self, script):
        sb = Sandbox()
        self.addCleanup(sb.cleanup)
        pki = make_pki(os.path.join(sb.dir, "pki"))
        broker = ScriptedBroker(pki, [script, well_behaved]).start()
        self.addCleanup(broker.close)
        device = os.path.join(sb.dir, "watchdog")
        open(device, "w").close()
        sb.write_config({"mqtt": {
            "client_id": "vireo-e2e-packets",
            "addr": "127.0.0.1",
            "port": broker.port,
            "ca_path": pki["ca"],
            "client_cert_path": pki["client_cert"],
            "client_key_path": pki["client_key"],
            "credentials_url": "https://127.0.0.1:9/credentials",
            "configuration_url": "https://127.0.0.1:9/configuration",
            "topics": {"publish_data": "faults/data", "publish_response": "faults/response",
                       "subscribe": "faults/request"},
            "watchdog": {"device": device, "hardware_timeout_s": 90, "event_timeout_s": 60},
        }}, "config_active.json")
        p = sb.start(["-d"])
        self.addCleanup(self.stop, p)
        return sb, broker, p

    @staticmethod
    def stop(p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=timeout)

    def test_misbehaving_broker_is_reported_and_the_agent_reconnects(self):
        runs = [(name, error) + self.start(script) for name, script, error in CASES]
        for name, error, sb, broker, p in runs:
            with self.subTest(name):
                first, second = broker.wait_connections(2, timeout=30)
                broker.wait_received(second, SUBSCRIBE)
                self.assertEqual(broker.failures, [])
                if error is None:
                    self.assertGreaterEqual(first.closed_at - first.accepted_at,
                                            CONNECT_LIMIT_S - SLACK_S)
                    error = (f'Timeout("connecting to 127.0.0.1:{broker.port} took longer '
                             f'than {CONNECT_LIMIT_S * 1000} ms")')
                self.assertGreaterEqual(second.accepted_at - first.closed_at,
                                        RECONNECT_DELAY_S - SLACK_S)
                self.assertIsNone(p.poll(), sb.stderr(p))
                self.stop(p)
                self.assertEqual(p.returncode, 0, sb.stderr(p))
                messages = log_messages(sb.stderr(p))
                failed = messages.index("Error in MQTT event loop: " + error)
                self.assertEqual(messages[failed + 1],
                                 "Critical error detected; skipping watchdog reset.")
                self.assertEqual(
                    sum(m.startswith("Error in MQTT event loop: ") for m in messages), 1,
                    messages)


if __name__ == "__main__":
    unittest.main()
