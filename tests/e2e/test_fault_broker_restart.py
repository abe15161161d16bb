"""The broker killed (SIGKILL) and brought back on the same port, several
times, while the serial and TCP links stream lines with QoS 1: every line the
agent read reaches a subscriber (duplicates allowed), the subscription works
again after every restart, and the agent never gives up or asks for a reboot.

The subscriber is a plain mosquitto_sub, which ends when its broker goes
away, and the broker keeps no sessions across a kill: after each restart a
new subscriber starts, and the test checks that it was subscribed before the
agent re-connected. Everything the agent publishes from then on must reach
it, including what the agent read while the broker was away."""

import os
import re
import socket
import threading
import time
import unittest

from support.line_device import wait_until
from support.sandbox import log_messages, stop
from support.world import broker_mqtt_section, set_up_broker_world, raw_pty

CLIENT_ID = "vireo-e2e-faults"
TOPICS = {
    "publish_data": "vireo-e2e/faults/data",
    "publish_response": "vireo-e2e/faults/response",
    "subscribe": "vireo-e2e/faults/request",
}
# Seconds of streaming before each kill; None: kill as soon as the agent,
# just back, publishes again, so that what it held back is in flight.
STREAM_BEFORE_KILL_S = (0.4, 1.3, None, 0.8)
RESTARTS = len(STREAM_BEFORE_KILL_S)
LINE_PERIOD_S = 0.02
DRAIN_TIMEOUT_S = 45


class Stream:
    """Writes numbered lines into the pseudo-terminal and onto the TCP
    connection at a steady pace, from a thread, until stopped."""

    def __init__(self, master, conn):
        self.master = master
        self.conn = conn
        self.sent = 0
        self._stop = threading.Event()
        self._paused = threading.Event()
        self._idle = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            if self._paused.is_set():
                self._idle.set()
                self._stop.wait(0.01)
                continue
            self._idle.clear()
            # A full terminal buffer blocks the write: that is the agent's
            # back-pressure, and the pace simply slows down.
            os.write(self.master, b"s-%05d\n" % self.sent)
            self.conn.sendall(b"t-%05d\n" % self.sent)
            self.sent += 1
            self._stop.wait(LINE_PERIOD_S)

    def pause(self, timeout=30):
        """Stops writing after the line under way; returns how many were sent."""
        self._paused.set()
        if not self._idle.wait(timeout):
            raise AssertionError("the line writer is still blocked: the agent stopped reading")
        return self.sent

    def resume(self):
        self._idle.clear()
        self._paused.clear()

    def stop(self, timeout=30):
        self._stop.set()
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise AssertionError("the line writer is still blocked: the agent stopped reading")


class Subscribers:
    """One mosquitto_sub per broker life on the data topic; their messages
    together, in order."""

    def __init__(self, broker):
        self.broker = broker
        self.subs = []

    def add(self):
        # QoS 0 towards the subscriber: the broker writes each message at
        # once instead of holding a queue behind a window of 20 unacknowledged
        # ones, which a kill would lose after the agent's PUBACK.
        sub = self.broker.subscribe_collect(TOPICS["publish_data"], qos=0)
        self.subs.append(sub)
        return sub

    def payloads(self):
        return [p for sub in self.subs for p in sub.payloads()]

    def stop(self):
        for sub in self.subs:
            sub.stop()


class BrokerRestartTest(unittest.TestCase):
    def setUp(self):
        set_up_broker_world(self)

        self.master, self.slave = raw_pty(self)

        self.peer = socket.create_server(("127.0.0.1", 0))
        self.peer.settimeout(20)
        self.addCleanup(self.peer.close)

        self.watchdog = os.path.join(self.sb.dir, "watchdog")
        open(self.watchdog, "w").close()

    def config(self):
        mqtt = broker_mqtt_section(self, CLIENT_ID, TOPICS)
        # Each outage (kill, restart, 5 s reconnect delay) stays well inside
        # the event timeout: no reboot status may follow.
        mqtt["watchdog"] = {"device": self.watchdog, "hardware_timeout_s": 90,
                            "event_timeout_s": 30}
        return {
            "mqtt": mqtt,
            "serial": {"tty_path": os.ttyname(self.slave), "baud_rate": 115200,
                       "read_timeout_s": 300, "retry_delay_s": 1},
            "tcp": {"addr": "127.0.0.1", "port": self.peer.getsockname()[1],
                    "read_timeout_s": 300, "retry_delay_s": 1},
        }

    def probe(self, data, rid):
        """A request on the subscribe topic must be answered on the data topic."""
        self.broker.publish(TOPICS["subscribe"],
                            f'{{"jsonrpc":"2.0","method":"faultProbe","id":{rid}}}')
        answer = (b'{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found",'
                  b'"data":null},"id":%d}' % rid)
        wait_until(lambda: answer in data.payloads(), 20, f"the answer to request {rid}")

    @staticmethod
    def received(data):
        payloads = data.payloads()
        serial = [x for x in payloads if x.startswith(b"s-")]
        # TCP chunks follow the reads, not the lines: a chunk may hold
        # several lines or part of one, and a resent chunk is a whole copy.
        chunks = b"".join(x for x in payloads if not x.startswith((b"s-", b"{")))
        return serial, re.findall(rb"t-\d{5}(?=\n)", chunks)

    def catch_up(self, data, stream):
        """Pauses the lines until the subscriber holds every one sent so far.
        A broker killed while messages it already acknowledged still wait
        in its queue for a slow subscriber loses them, whatever the agent
        does; that loss is not what this test is about."""
        sent = stream.pause()
        expected = ({b"s-%05d" % i for i in range(sent)}, {b"t-%05d" % i for i in range(sent)})

        def caught_up():
            serial, tcp = self.received(data)
            return expected[0] <= set(serial) and expected[1] <= set(tcp)
        try:
            wait_until(caught_up, DRAIN_TIMEOUT_S, f"the subscriber to hold the first {sent} lines")
        except AssertionError:
            serial, tcp = self.received(data)
            self.fail(f"before a kill, of {sent} lines per link: serial missing "
                      f"{sorted(expected[0] - set(serial))[:20]}, tcp missing "
                      f"{sorted(expected[1] - set(tcp))[:20]}")

    def restart_broker(self, data, stream):
        since = len(self.broker.log_text())
        self.broker.kill()
        # Lines flow again while the broker is away.
        stream.resume()
        time.sleep(0.2)
        self.broker.start()
        sub = data.add()
        sub_back = sub.wait_subscribed(since)
        agent_back = self.broker.wait_for_log(f"Sending SUBACK to {CLIENT_ID}", 30, since)
        log = self.broker.log_text()
        agent_connected = log.find(f" as {CLIENT_ID} ", since)
        # Otherwise lines could be lost by the broker, not by the agent.
        self.assertLess(sub_back, agent_connected,
                        "the subscriber came back after the agent: test timing assumption "
                        "broken\n" + log[since:])
        self.assertLess(agent_connected, agent_back)
        return agent_back

    def test_lines_survive_broker_kills_and_requests_are_answered_after_each(self):
        self.sb.write_config(self.config(), "config_active.json")
        data = Subscribers(self.broker)
        self.addCleanup(data.stop)
        data.add()
        since = len(self.broker.log_text())
        p = self.sb.start(["-d"])
        self.addCleanup(stop, p)
        agent_back = self.broker.wait_for_log(f"Sending SUBACK to {CLIENT_ID}", 20, since)
        conn, _ = self.peer.accept()
        self.addCleanup(conn.close)
        self.sb.wait_for_log(p, "Trying to connect to " + os.ttyname(self.slave))

        stream = Stream(self.master, conn)
        stream.start()
        self.addCleanup(stream.stop)
        self.probe(data, 100)
        for k, streaming in enumerate(STREAM_BEFORE_KILL_S, start=1):
            if streaming is None:
                self.broker.wait_for_log(f"Received PUBLISH from {CLIENT_ID}", 10, agent_back)
            else:
                time.sleep(streaming)
                self.catch_up(data, stream)
            agent_back = self.restart_broker(data, stream)
            # A life that ends at its first publish has no time for a request.
            if k == RESTARTS or STREAM_BEFORE_KILL_S[k] is not None:
                self.probe(data, 100 + k)
        time.sleep(0.5)
        stream.stop()
        sent = stream.sent

        serial_expected = {b"s-%05d" % i for i in range(sent)}
        tcp_expected = {b"t-%05d" % i for i in range(sent)}

        def received():
            return self.received(data)

        def complete():
            serial, tcp = received()
            return serial_expected <= set(serial) and tcp_expected <= set(tcp)

        try:
            wait_until(complete, DRAIN_TIMEOUT_S, "every line")
        except AssertionError:
            serial, tcp = received()
            self.fail(f"{sent} lines sent per link; serial missing "
                      f"{sorted(serial_expected - set(serial))[:20]}, tcp missing "
                      f"{sorted(tcp_expected - set(tcp))[:20]}\n"
                      + "\n".join(log_messages(self.sb.stderr(p))[-40:]))
        serial, tcp = received()
        self.assertEqual(set(serial), serial_expected)
        self.assertEqual(set(tcp), tcp_expected)
        print(f"\n{sent} lines per link through {RESTARTS} broker kills; duplicates: "
              f"serial {len(serial) - len(set(serial))}, tcp {len(tcp) - len(set(tcp))}")

        self.assertIsNone(p.poll(), self.sb.stderr(p))
        messages = log_messages(self.sb.stderr(p))
        errors = [m for m in messages if m.startswith("Error in MQTT event loop: ")]
        self.assertGreaterEqual(len(errors), RESTARTS, errors)
        self.assertIn("Critical error detected; skipping watchdog reset.", messages)
        self.assertNotIn("Rebooting due to MQTT connection failure.", messages)


if __name__ == "__main__":
    unittest.main()
