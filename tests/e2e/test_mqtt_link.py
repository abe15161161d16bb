"""The MQTT connection task and the hardware watchdog, through the real
binary: injected requests reach the subscribe topic, the watchdog "device"
is fed, and a lost broker ends in the reboot status once the event timeout
has run out."""

import os
import subprocess
import unittest

from support.mosquitto import Broker, free_port
from support.pki import make_pki
from support.sandbox import Sandbox, log_messages, stop

CLIENT_ID = "vireo-e2e-link"
TOPICS = {
    "publish_data": "vireo-e2e/link/data",
    "publish_response": "vireo-e2e/link/response",
    "subscribe": "vireo-e2e/link/request",
}


def config_doc(pki, port, watchdog):
    return {
        "mqtt": {
            "client_id": CLIENT_ID,
            "addr": "127.0.0.1",
            "port": port,
            "ca_path": pki["ca"],
            "client_cert_path": pki["client_cert"],
            "client_key_path": pki["client_key"],
            "credentials_url": "https://127.0.0.1:9/credentials",
            "configuration_url": "https://127.0.0.1:9/configuration",
            "topics": TOPICS,
            "watchdog": watchdog,
        }
    }


class MqttLinkTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.pki = make_pki(os.path.join(self.sb.dir, "pki"))
        self.device = os.path.join(self.sb.dir, "watchdog")
        with open(self.device, "w", encoding="ascii"):
            pass

    def start_broker(self, port=None):
        broker = Broker(self.pki, port=port)
        self.addCleanup(broker.close)
        return broker.start()

    def test_injected_request_goes_round_through_the_broker_and_the_watchdog_is_fed(self):
        broker = self.start_broker()
        self.sb.write_config(
            config_doc(self.pki, broker.port,
                       {"device": self.device, "hardware_timeout_s": 90,
                        "event_timeout_s": 3600}),
            "config_active.json")
        with broker.subscribe_collect(TOPICS["subscribe"], qos=0) as requests, \
                broker.subscribe_collect(TOPICS["publish_data"], qos=0) as data:
            since = len(broker.log_text())
            p = self.sb.start(["-i", "-d"], stdin=subprocess.PIPE)
            self.addCleanup(stop, p)
            broker.wait_for_log(f"Received SUBSCRIBE from {CLIENT_ID}", timeout=20, since=since)

            request = '{"jsonrpc":"2.0","method":"linkProbe","id":3}'
            p.stdin.write(f"rpc {request}\n".encode())
            p.stdin.flush()
            self.assertEqual(requests.wait_for(1, timeout=20)[0],
                             (TOPICS["subscribe"], request.encode()))

            # Back through the broker it is handled like a request from the
            # cloud: the answer goes out on the data topic.
            out = self.sb.wait_for_log(p, "Published RPC error response", timeout=20)
            answer = data.wait_for(1, timeout=20)[0]
            self.assertEqual(answer, (TOPICS["publish_data"], (
                b'{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found",'
                b'"data":null},"id":3}')))
            messages = log_messages(out)
            self.assertIn("📥 Injected MQTT Message: " + request, messages)
            self.assertIn(f'Received message on topic b"{TOPICS["subscribe"]}": {request}',
                          messages)

        out = self.sb.wait_for_log(p, "Hardware watchdog fed successfully")
        messages = log_messages(out)
        self.assertIn("Watchdog reset called", messages)
        self.assertIn("[DEBUG] Watchdog LED set to SolidGreen", messages)
        with open(self.device, encoding="ascii") as f:
            fed = f.read()
        self.assertTrue(fed, "the watchdog device was never written")
        self.assertEqual(set(fed), {"2"}, fed)
        self.assertIsNone(p.poll(), self.sb.stderr(p))

    def test_lost_broker_ends_with_the_reboot_status_after_the_event_timeout(self):
        broker = self.start_broker()
        self.sb.write_config(
            config_doc(self.pki, broker.port,
                       {"device": self.device, "hardware_timeout_s": 60, "event_timeout_s": 2}),
            "config_active.json")
        since = len(broker.log_text())
        p = self.sb.start(["-d"])
        self.addCleanup(stop, p)
        broker.wait_for_log(f"Received SUBSCRIBE from {CLIENT_ID}", timeout=20, since=since)
        broker.stop()

        p.wait(timeout=60)
        out = self.sb.stderr(p)
        self.assertEqual(p.returncode, 101, out)
        messages = log_messages(out)
        self.assertTrue(any(m.startswith("Error in MQTT event loop: ") for m in messages), out)
        self.assertIn("Critical error detected; skipping watchdog reset.", messages)
        self.assertIn("Watchdog timeout exceeded. Stop feeding and try a graceful reboot.",
                      messages)
        rebooting = messages.index("Rebooting due to MQTT connection failure.")
        self.assertIn("[DEBUG] Watchdog LED set to BlinkingRed", messages[rebooting + 1:])
        self.assertIn("ERROR vireo::mqtt] Rebooting due to MQTT connection failure.", out)

    def test_unopenable_watchdog_device_stops_the_agent(self):
        # Nothing listens: the agent must stop before it ever connects.
        missing = os.path.join(self.sb.dir, "no-such-watchdog")
        self.sb.write_config(
            config_doc(self.pki, free_port(),
                       {"device": missing, "hardware_timeout_s": 60, "event_timeout_s": 600}),
            "config_active.json")
        res = self.sb.run([], timeout=30)
        self.assertNotEqual(res.returncode, 0, res.stderr)
        self.assertNotIn(res.returncode, (100, 101, 102), res.stderr)
        self.assertIn(f"Failed to open the watchdog device at {missing}: "
                      "No such file or directory (os error 2)", log_messages(res.stderr))
        self.assertIn("Failed to open the watchdog device", res.stderr)
        self.assertFalse(os.path.exists(missing))


if __name__ == "__main__":
    unittest.main()
