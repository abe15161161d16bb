"""Store and forward, end to end: a serial device that cannot wait (a
pseudo-terminal written without blocking; a line whose write would block is
lost, as on a UART whose buffer overflowed) streams through a broker outage.
Without a spool the agent stops reading and lines are lost; with one it keeps
reading, the lines wait on disk and all arrive once the broker is back, also
after a kill -9 of the agent in the middle of the outage. While the broker
keeps up, the spool writes nothing."""

import os
import re
import time
import unittest

from support.line_device import LineDevice, wait_until
from support.sandbox import log_messages, stop
from support.world import broker_mqtt_section, set_up_broker_world, raw_pty

CLIENT_ID = "vireo-e2e-spool"
TOPICS = {
    "publish_data": "vireo-e2e/spool/data",
    "publish_response": "vireo-e2e/spool/response",
    "subscribe": "vireo-e2e/spool/request",
}
OUTAGE_S = 3
DRAIN_TIMEOUT_S = 45


class SpoolTest(unittest.TestCase):
    def setUp(self):
        set_up_broker_world(self)
        self.master, self.slave = raw_pty(self)
        self.spool = os.path.join(self.sb.dir, "spool")
        self.subs = []
        self.addCleanup(lambda: [s.stop() for s in self.subs])

    def config(self, spool):
        doc = {
            "mqtt": broker_mqtt_section(self, CLIENT_ID, TOPICS),
            "serial": {"tty_path": os.ttyname(self.slave), "baud_rate": 115200,
                       "read_timeout_s": 300, "retry_delay_s": 1},
        }
        if spool:
            doc["spool"] = {"path": self.spool}
        return doc

    def subscribe(self):
        # QoS 0 towards the subscriber: the broker writes each message at once.
        self.subs.append(self.broker.subscribe_collect(TOPICS["publish_data"], qos=0))

    def received(self):
        payloads = [p for s in self.subs for p in s.payloads()]
        # A line cut short by a full buffer runs into the next one: look inside.
        return {name for p in payloads for name in re.findall(rb"s-\d{5}", p)}

    def start_agent(self, spool):
        self.sb.write_config(self.config(spool), "config_active.json")
        since = len(self.broker.log_text()) if self.broker.running() else 0
        p = self.sb.start([])
        self.addCleanup(stop, p)
        return p, since

    def wait_received(self, names, p):
        want = set(names)
        try:
            wait_until(lambda: want <= self.received(), DRAIN_TIMEOUT_S, "every line written")
        except AssertionError:
            missing = sorted(want - self.received())
            self.fail(f"{len(missing)} of {len(want)} lines missing, first {missing[:10]}\n"
                      + "\n".join(log_messages(self.sb.stderr(p))[-30:]))

    def broker_back(self):
        """The broker returns before the agent's next attempt (5 s after the
        failure), and a new subscriber with it."""
        self.broker.start()
        self.subscribe()

    def stream_then_stop_broker(self, spool, healthy_s):
        """Lines for `healthy_s` seconds, all delivered; then the broker stops
        and the lines go on."""
        self.subscribe()
        p, since = self.start_agent(spool)
        self.broker.wait_for_log(f"Sending SUBACK to {CLIENT_ID}", 20, since)
        # Lines of about 1 KB at 50 a second: the terminal's buffer holds
        # about a second of them.
        device = LineDevice(self.master)
        self.addCleanup(device.stop)
        time.sleep(healthy_s)
        # Everything so far through, so a loss below is the outage's alone.
        device.pause()
        self.wait_received(device.written, p)
        healthy = list(device.written)
        if spool:
            self.assertEqual(os.listdir(self.spool), [], "the spool wrote while the broker kept up")
        self.broker.stop()
        device.resume()
        return p, device, healthy

    def run_outage(self, spool):
        p, device, healthy = self.stream_then_stop_broker(spool, 2)
        time.sleep(OUTAGE_S)
        self.broker_back()
        time.sleep(1)
        device.stop()
        return p, device, healthy

    def test_outage_loses_lines_without_a_spool(self):
        p, device, _ = self.run_outage(spool=False)
        self.assertGreater(device.lost, 0, "the agent kept reading without a spool")
        self.wait_received(device.written, p)

    def test_outage_loses_nothing_with_a_spool(self):
        p, device, healthy = self.run_outage(spool=True)
        self.assertEqual(device.lost, 0, "the agent stopped reading\n"
                         + "\n".join(log_messages(self.sb.stderr(p))[-30:]))
        self.wait_received(device.written, p)
        self.sb.wait_for_log(p, "Spool drained: ", 20)
        messages = log_messages(self.sb.stderr(p))
        started = [m for m in messages if m.startswith("Spooling to " + self.spool)]
        self.assertEqual(len(started), 1, messages)
        self.assertEqual([f for f in os.listdir(self.spool) if f.endswith(".seg")], [])
        self.assertGreater(len(device.written), len(healthy) + OUTAGE_S * 40)

    def test_spooled_lines_survive_kill_9(self):
        p, device, _ = self.stream_then_stop_broker(True, 1)
        time.sleep(2)
        device.pause()
        # More than a second after the last line was read.
        time.sleep(1.2)
        p.kill()
        p.wait(10)
        self.assertEqual(device.lost, 0)
        p2, _ = self.start_agent(spool=True)
        self.sb.wait_for_log(p2, "lines kept in " + self.spool, 20)
        self.broker_back()
        device.resume()
        time.sleep(1)
        device.stop()
        self.assertEqual(device.lost, 0)
        self.wait_received(device.written, p2)
        self.sb.wait_for_log(p2, "Spool drained: ", 20)


if __name__ == "__main__":
    unittest.main()
