"""Brokers that misbehave while the serial link publishes: one that goes
silent after SUBACK (a half-open connection), one that disconnects with
"Packet too large" for a publication it never announced a limit for, and
one that announced its limit in CONNACK. In each the agent must notice,
lose at most the one publication the broker cannot take, and keep every
other line flowing in order."""

import os
import socket
import threading
import time
import unittest

from support.pki import make_pki
from support.sandbox import Sandbox, log_messages, stop
from support.scripted_broker import (DISCONNECT, PINGREQ, PUBLISH, SUBSCRIBE, ScriptedBroker,
                                     connack, disconnect, maximum_packet_size, parse_publish,
                                     puback, server_keep_alive, suback)
from support.world import raw_pty

DATA_TOPIC = "faults/publish/data"
KEEP_ALIVE_S = 2
BIG = 5000


def answer(c, props=b"", refuse_over=None):
    """A broker that acknowledges everything, except that it disconnects
    with Packet too large (0x95) for a PUBLISH over refuse_over bytes."""
    c.expect_connect()
    c.send(connack(properties=props))
    while True:
        kind, body = c.read_packet()
        if kind == SUBSCRIBE:
            c.send(suback(int.from_bytes(body[:2], "big")))
        elif kind == PINGREQ:
            c.send(bytes([0xD0, 0]))
        elif kind == PUBLISH:
            if refuse_over is not None and len(body) > refuse_over:
                c.send(disconnect(0x95))
                return
            _, packet_id, _, _ = parse_publish(c.first_bytes[-1], body)
            if packet_id is not None:
                c.send(puback(packet_id))
        elif kind == DISCONNECT:
            return


def silent_after_suback(c):
    c.expect_connect()
    c.send(connack(properties=server_keep_alive(KEEP_ALIVE_S)))
    _, body = c.read_packet()
    c.send(suback(int.from_bytes(body[:2], "big")))
    c.read_until_closed()


class NotifySink:
    """The service manager's end of NOTIFY_SOCKET."""

    def __init__(self, path):
        self.path = path
        self.messages = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        while not self._stop.is_set():
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


class BrokerPublishFaultsTest(unittest.TestCase):
    def start(self, scripts, env=None):
        sb = Sandbox()
        self.addCleanup(sb.cleanup)
        pki = make_pki(os.path.join(sb.dir, "pki"))
        broker = ScriptedBroker(pki, scripts).start()
        self.addCleanup(broker.close)
        master, slave = raw_pty(self)
        sb.write_config({
            "mqtt": {
                "client_id": "vireo-e2e-publish",
                "addr": "127.0.0.1",
                "port": broker.port,
                "ca_path": pki["ca"],
                "client_cert_path": pki["client_cert"],
                "client_key_path": pki["client_key"],
                "credentials_url": "https://127.0.0.1:9/credentials",
                "configuration_url": "https://127.0.0.1:9/configuration",
                "topics": {"publish_data": DATA_TOPIC, "publish_response": "faults/response",
                           "subscribe": "faults/request"},
            },
            "serial": {"tty_path": os.ttyname(slave), "baud_rate": 115200,
                       "read_timeout_s": 600, "retry_delay_s": 1},
        }, "config_active.json")
        p = sb.start(["-d"], env=env)
        self.addCleanup(stop, p)
        first = broker.wait_connections(1, timeout=30)[0]
        broker.wait_received(first, SUBSCRIBE)
        return sb, broker, p, master

    @staticmethod
    def payloads(conn):
        return [payload.decode() for topic, _, payload, _ in conn.publishes()
                if topic == DATA_TOPIC]

    def wait_payload(self, broker, conn, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text not in self.payloads(conn):
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never reached connection {conn.index}: "
                                     f"{self.payloads(conn)}")
            time.sleep(0.05)

    def test_a_broker_silent_while_lines_flow_is_given_up_and_nothing_is_lost(self):
        sb, broker, p, master = self.start([silent_after_suback, answer])
        lines = []
        stop_writing = threading.Event()

        def write_lines():
            n = 0
            while not stop_writing.is_set() and n < 200:
                lines.append(f"line-{n}")
                os.write(master, f"line-{n}\n".encode())
                n += 1
                time.sleep(0.1)

        writer = threading.Thread(target=write_lines, daemon=True)
        writer.start()
        try:
            first, second = broker.wait_connections(2, timeout=30)
            # The agent asked the silent broker before giving it up.
            self.assertIn(PINGREQ, first.types())
        finally:
            stop_writing.set()
            writer.join(timeout=5)
        self.wait_payload(broker, second, lines[-1])
        self.assertEqual(broker.failures, [])

        # The silent broker acknowledged nothing: every line reached the
        # answering broker, once and in order, those sent before marked as
        # duplicates.
        sent_before = self.payloads(first)
        self.assertEqual(sent_before, lines[:len(sent_before)])
        self.assertEqual(self.payloads(second), lines)
        dups = [dup for topic, _, _, dup in second.publishes() if topic == DATA_TOPIC]
        self.assertEqual(dups, [True] * len(sent_before) + [False] * (len(lines) - len(sent_before)))
        messages = log_messages(sb.stderr(p))
        self.assertIn(f'Error in MQTT event loop: KeepAlive("no answer to PINGREQ within '
                      f'{KEEP_ALIVE_S} s")', messages)
        self.assertIsNone(p.poll(), sb.stderr(p))

    def test_a_publication_refused_as_too_large_is_dropped_alone(self):
        sink_dir = Sandbox()
        self.addCleanup(sink_dir.cleanup)
        sink = NotifySink(os.path.join(sink_dir.dir, "notify"))
        self.addCleanup(sink.close)
        refuse = (lambda c: answer(c, refuse_over=BIG // 2))
        sb, broker, p, master = self.start([refuse], env={"NOTIFY_SOCKET": sink.path})
        os.write(master, b"before\n" + b"x" * BIG + b"\n")
        time.sleep(0.5)
        for n in range(5):
            os.write(master, f"after-{n}\n".encode())
        first, second = broker.wait_connections(2, timeout=30)
        self.wait_payload(broker, second, "after-4")
        self.assertEqual(broker.failures, [])

        # The refused publication is not sent again; everything else flows.
        self.assertEqual(self.payloads(first), ["before", "x" * BIG])
        self.assertEqual(self.payloads(second), [f"after-{n}" for n in range(5)])

        text = sb.stderr(p)
        size = 1 + 2 + 2 + len(DATA_TOPIC) + 2 + 1 + BIG
        self.assertIn(f"vireo::serial] Dropping a publication of {size} bytes to {DATA_TOPIC}: "
                      "the broker refused it as too large", text)
        # The agent runs as the notify unit does: ready once, and no
        # service-watchdog messages when the unit asked for none.
        self.assertIsNone(p.poll(), text)
        self.assertEqual([m for m in sink.messages if "WATCHDOG" in m], [])
        self.assertIn("READY=1", sink.messages)

    def test_a_publication_over_the_announced_limit_is_refused_without_reconnecting(self):
        limit = BIG // 2
        sb, broker, p, master = self.start(
            [lambda c: answer(c, props=maximum_packet_size(limit))])
        os.write(master, b"before\n" + b"x" * BIG + b"\nafter\n")
        (only,) = broker.wait_connections(1)
        self.wait_payload(broker, only, "after")
        self.assertEqual(self.payloads(only), ["before", "after"])
        self.assertEqual(len(broker.connections), 1)
        size = 1 + 2 + 2 + len(DATA_TOPIC) + 2 + 1 + BIG
        self.assertIn(f"vireo::serial] Dropping a publication: cannot publish to {DATA_TOPIC}: "
                      f"{size} bytes exceed the broker's limit of {limit}", sb.stderr(p))
        self.assertIsNone(p.poll(), sb.stderr(p))


if __name__ == "__main__":
    unittest.main()
