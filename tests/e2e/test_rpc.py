"""Remote procedures through the real binary, a real broker and a cloud-side
client: a factory reset, system updates (good, bad digest, a second one while
the reboot is pending) and the reboot statuses that follow them."""

import hashlib
import json
import os
import shutil
import time
import unittest

from support.http_service import HttpService
from support.sandbox import log_messages, stop
from support.world import set_up_broker_world

CLIENT_ID = "vireo-e2e-rpc"
TOPICS = {
    "publish_data": "vireo-e2e/rpc/data",
    "publish_response": "vireo-e2e/rpc/response",
    "subscribe": "vireo-e2e/rpc/request",
}
REBOOT_DELAY_S = 3


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class RpcTest(unittest.TestCase):
    def setUp(self):
        set_up_broker_world(self)
        # The agent's own copies: the reset destroys them and their directory.
        self.creds = os.path.join(self.sb.dir, "creds")
        os.makedirs(self.creds)
        self.cert = shutil.copy(self.pki["client_cert"], os.path.join(self.creds, "device.crt"))
        self.key = shutil.copy(self.pki["client_key"], os.path.join(self.creds, "device.key"))
        self.active = self.sb.write_config({
            "mqtt": {
                "client_id": CLIENT_ID,
                "addr": "127.0.0.1",
                "port": self.broker.port,
                "ca_path": self.pki["ca"],
                "client_cert_path": self.cert,
                "client_key_path": self.key,
                "credentials_url": "https://127.0.0.1:9/credentials",
                "configuration_url": "https://127.0.0.1:9/configuration",
                "topics": TOPICS,
            }
        }, "config_active.json")
        self.data = self.broker.subscribe_collect(TOPICS["publish_data"], qos=0)
        self.addCleanup(self.data.stop)

    def start_agent(self):
        since = len(self.broker.log_text())
        p = self.sb.start(["-d"])
        self.addCleanup(stop, p)
        self.broker.wait_for_log(f"Sending SUBACK to {CLIENT_ID}", timeout=20, since=since)
        return p

    def request(self, method, rid, params=None):
        doc = {"jsonrpc": "2.0", "method": method, "id": rid}
        if params is not None:
            doc["params"] = params
        self.broker.publish(TOPICS["subscribe"], json.dumps(doc))
        return time.monotonic()

    def responses(self, count, timeout=30):
        return [payload.decode() for _, payload in self.data.wait_for(count, timeout=timeout)]

    def assert_exits(self, p, status, since):
        p.wait(timeout=30)
        took = time.monotonic() - since
        self.assertEqual(p.returncode, status, self.sb.stderr(p))
        self.assertGreaterEqual(took, REBOOT_DELAY_S)
        return log_messages(self.sb.stderr(p))

    def test_factory_reset_destroys_credentials_and_ends_with_102(self):
        p = self.start_agent()
        sent = self.request("factoryReset", 1)
        self.assertEqual(self.responses(1), [
            '{"jsonrpc":"2.0","result":{"message":"Factory reset complete. Rebooting now.",'
            '"status":"success"},"id":1}'])
        messages = self.assert_exits(p, 102, sent)
        self.assertFalse(os.path.exists(self.creds))
        self.assertFalse(os.path.exists(self.active))
        self.assertIn(f"Shredded file: {self.cert}", messages)
        self.assertIn(f"Removed directory: {self.creds}", messages)
        self.assertIn("Deleted active config: /mnt/config/vireo/config_active.json", messages)
        self.assertEqual(messages[-1], "Rebooting after performing a factory reset.")

    def serve(self, files):
        svc = HttpService()
        self.addCleanup(svc.stop)
        for path, body in files.items():
            svc.route(path, 200, body)
        return svc.start()

    def test_system_update_installs_both_files_refuses_a_second_and_ends_with_100(self):
        a, b = os.urandom(50000), b"settings=2\n"
        svc = self.serve({"/a.bin": a, "/b.conf": b})
        dest_a = os.path.join(self.sb.dir, "opt", "app.bin")
        dest_b = os.path.join(self.sb.dir, "opt", "new", "app.conf")
        os.makedirs(os.path.dirname(dest_a))
        with open(dest_a, "wb") as f:
            f.write(b"old")
        params = {"version": "5.0.1", "files": [
            {"url": svc.url("/a.bin"), "destination": dest_a,
             "checksum": {"type": "sha256", "value": sha256(a)}},
            {"url": svc.url("/b.conf"), "destination": dest_b,
             "checksum": {"type": "md5", "value": sha256(b)}},
        ]}
        p = self.start_agent()
        sent = self.request("systemUpdate", 2, params)
        self.assertEqual(self.responses(1), [
            '{"jsonrpc":"2.0","result":{"message":"System image prepared for installation. '
            'Rebooting now.","status":"success"},"id":2}'])
        self.request("systemUpdate", 3, params)
        self.assertEqual(self.responses(2)[1],
                         '{"jsonrpc":"2.0","error":{"code":-32001,'
                         '"message":"System update already in progress","data":null},"id":3}')
        messages = self.assert_exits(p, 100, sent)
        with open(dest_a, "rb") as f:
            self.assertEqual(f.read(), a)
        with open(dest_b, "rb") as f:
            self.assertEqual(f.read(), b)
        self.assertFalse(os.path.exists(dest_a + ".tmp"))
        self.assertEqual(messages[-1], "Rebooting after a successful system update.")

    def test_wrong_digest_keeps_old_files_and_the_agent_running(self):
        a = b"new image"
        svc = self.serve({"/a.bin": a})
        dest = os.path.join(self.sb.dir, "opt", "app.bin")
        os.makedirs(os.path.dirname(dest))
        with open(dest, "wb") as f:
            f.write(b"old")
        params = {"version": "5.0.2", "files": [
            {"url": svc.url("/a.bin"), "destination": dest,
             "checksum": {"type": "sha256", "value": sha256(b"something else")}}]}
        p = self.start_agent()
        self.request("systemUpdate", 4, params)
        self.assertEqual(self.responses(1), [
            '{"jsonrpc":"2.0","error":{"code":-32000,"message":"System update failed",'
            '"data":"General error: Checksum validation failed"},"id":4}'])
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertFalse(os.path.exists(dest + ".tmp"))
        # The lock is free again and no reboot follows: an unknown method is
        # still answered after the reboot delay.
        time.sleep(REBOOT_DELAY_S + 0.5)
        self.assertIsNone(p.poll(), self.sb.stderr(p))
        self.request("noSuchMethod", 5)
        self.assertEqual(self.responses(2)[1],
                         '{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found",'
                         '"data":null},"id":5}')
        messages = log_messages(self.sb.stderr(p))
        self.assertIn("Validation failed: General error: Checksum mismatch", messages)


if __name__ == "__main__":
    unittest.main()
