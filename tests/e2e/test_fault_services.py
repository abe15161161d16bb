"""Web services that misbehave, seen from the whole agent: the configuration
and credentials services, and the download server of a system update.

Provisioning has no time limit of its own: a service that never answers
keeps the agent waiting until the service gives up, and then start-up ends
with the request failure. Every failure ends start-up with status 1 and
leaves nothing half-provisioned. During a system update the agent stays
connected and keeps every line its links read while a download hangs."""

import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from support.http_service import HttpService
from support.pki import make_pki
from support.sandbox import Sandbox, log_messages, stop
from support.world import set_up_broker_world

SERIAL = "000123"
CONFIG_DIR = "/mnt/config/vireo"
RUN_TIMEOUT_S = 60
HANG_S = 2.0


class ProvisioningServicesTest(unittest.TestCase):
    def setUp(self):
        directory = tempfile.mkdtemp(prefix="vireo-faults-pki-")
        self.addCleanup(shutil.rmtree, directory, True)
        self.pki = make_pki(directory)

    def test_failures_end_start_up_with_the_request_error_and_write_nothing(self):
        huge = b"x" * 32_000_000
        conf_ok = json.dumps({"mqtt": {"addr": "127.0.0.1", "port": 1883}}).encode()
        creds_ok = json.dumps({"thingArn": "a", "thingId": "b", "serialNumber": SERIAL,
                               "thingName": "gw", "certificateArn": "c",
                               "certificateId": "d", "certificatePem": "P",
                               "keyPair": {"publicKey": "p", "privateKey": "k"}}).encode()
        conf_bad = "Failed to deserialize configuration response from {conf}: "
        creds_bad = "Failed to deserialize response: "
        # (name, faulty service, route of that service, final error text, exact)
        cases = [
            ("configuration never answers", "conf", dict(mode="hang"),
             "Failed to send request to {conf}: ", False),
            ("credentials never answer", "creds", dict(mode="hang"),
             "Failed to send request to {creds}: ", False),
            ("configuration closes mid-body", "conf",
             dict(body=conf_ok, mode="close_mid_body"),
             conf_bad + "transfer closed with ", False),
            ("credentials close mid-body", "creds",
             dict(body=creds_ok, mode="close_mid_body"),
             creds_bad + "transfer closed with ", False),
            # A recursive reader would run out of stack on these.
            ("configuration deeply nested", "conf", dict(body=b"[" * 2_000_000),
             conf_bad + "error decoding response body", True),
            ("credentials deeply nested", "creds", dict(body=b'{"a":' * 1_000_000),
             creds_bad + "error decoding response body", True),
            ("configuration huge", "conf", dict(body=huge),
             conf_bad + "error decoding response body", True),
            ("credentials huge", "creds", dict(body=huge),
             creds_bad + "error decoding response body", True),
        ]
        for name, faulty, route, error, exact in cases:
            with self.subTest(name), Sandbox(hostname="gateway-" + SERIAL) as sb:
                sb.trust_ca(self.pki["ca"])
                svc = HttpService(tls=(self.pki["server_cert"], self.pki["server_key"])).start()
                self.addCleanup(svc.stop)
                routes = {"conf": dict(body=conf_ok), "creds": dict(body=creds_ok)}
                routes[faulty] = route
                svc.route(f"/configuration/{SERIAL}", 200, **routes["conf"])
                svc.route(f"/credentials/{SERIAL}", 200, **routes["creds"])
                initial = sb.write_config({"mqtt": {
                    "ca_path": self.pki["ca"],
                    "client_cert_path": CONFIG_DIR + "/certs/device.crt",
                    "client_key_path": CONFIG_DIR + "/certs/device.key",
                    "credentials_url": svc.url("/credentials"),
                    "configuration_url": svc.url("/configuration"),
                }})
                p = sb.start([])
                if route.get("mode") == "hang":
                    path = "/configuration/" if faulty == "conf" else "/credentials/"
                    deadline = time.monotonic() + RUN_TIMEOUT_S
                    while path + SERIAL not in svc.paths_requested():
                        self.assertLess(time.monotonic(), deadline, sb.stderr(p))
                        self.assertIsNone(p.poll(), sb.stderr(p))
                        time.sleep(0.05)
                    # No time limit of its own: still waiting, nothing logged.
                    time.sleep(HANG_S)
                    self.assertIsNone(p.poll(), sb.stderr(p))
                    self.assertNotIn("Configuration failed", sb.stderr(p))
                    svc.stop()  # the service gives up and closes the connection
                p.wait(timeout=RUN_TIMEOUT_S)
                err = sb.stderr(p)
                self.assertEqual(p.returncode, 1, err)
                text = error.format(conf=svc.url(f"/configuration/{SERIAL}"),
                                    creds=svc.url(f"/credentials/{SERIAL}"))
                last = err.splitlines()[-1]
                self.assertTrue(last.startswith('Error: HttpError("') and last.endswith('")'),
                                last)
                reported = last[len('Error: HttpError("'):-2]
                if exact:
                    self.assertEqual(reported, text)
                else:
                    # The HTTP client's own words follow.
                    self.assertTrue(reported.startswith(text) and len(reported) > len(text),
                                    reported)
                self.assertIn("Configuration failed: HTTP error: " + reported, log_messages(err))
                # Nothing half-provisioned: the copied initial file, no credentials.
                with open(sb.config_path("config_active.json")) as f, open(initial) as g:
                    self.assertEqual(f.read(), g.read())
                self.assertEqual(sorted(os.listdir(sb.config_dir)),
                                 ["config.json", "config_active.json"])


class UpdateDownloadTest(unittest.TestCase):
    """System updates whose download server misbehaves while the TCP link
    keeps streaming: the request is answered with the download's error, the
    agent keeps running, and no chunk of the link is lost."""

    CLIENT_ID = "vireo-e2e-faults-ota"
    TOPICS = {"publish_data": "vireo-e2e/faults-ota/data",
              "publish_response": "vireo-e2e/faults-ota/response",
              "subscribe": "vireo-e2e/faults-ota/request"}

    def setUp(self):
        set_up_broker_world(self)
        self.peer = socket.create_server(("127.0.0.1", 0))
        self.peer.settimeout(20)
        self.addCleanup(self.peer.close)

    def request(self, rid, url, dest, digest):
        self.broker.publish(self.TOPICS["subscribe"], json.dumps({
            "jsonrpc": "2.0", "method": "systemUpdate", "id": rid,
            "params": {"version": "9", "files": [{
                "url": url, "destination": dest,
                "checksum": {"type": "sha256", "value": digest}}]}}))

    def answer(self, data, rid, timeout=30):
        prefix = b'{"jsonrpc":"2.0",'
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for payload in data.payloads():
                if payload.startswith(prefix) and payload.endswith(b',"id":%d}' % rid):
                    return json.loads(payload)
            time.sleep(0.05)
        raise AssertionError(f"no answer to request {rid}: {data.payloads()[-5:]}")

    def test_hanging_cut_and_huge_downloads_fail_and_the_links_lose_nothing(self):
        hang = HttpService().start()
        self.addCleanup(hang.stop)
        hang.route("/image", mode="hang")
        files = HttpService().start()
        self.addCleanup(files.stop)
        files.route("/cut", 200, b"y" * 100_000, mode="close_mid_body")
        files.route("/huge", 200, b"z" * 64_000_000)
        dest = os.path.join(self.sb.dir, "opt", "image.bin")
        os.makedirs(os.path.dirname(dest))
        with open(dest, "wb") as f:
            f.write(b"old")

        self.sb.write_config({
            "mqtt": {
                "client_id": self.CLIENT_ID, "addr": "127.0.0.1", "port": self.broker.port,
                "ca_path": self.pki["ca"], "client_cert_path": self.pki["client_cert"],
                "client_key_path": self.pki["client_key"],
                "credentials_url": "https://127.0.0.1:9/credentials",
                "configuration_url": "https://127.0.0.1:9/configuration",
                "topics": self.TOPICS},
            "tcp": {"addr": "127.0.0.1", "port": self.peer.getsockname()[1],
                    "read_timeout_s": 300, "retry_delay_s": 1},
        }, "config_active.json")
        data = self.broker.subscribe_collect(self.TOPICS["publish_data"], qos=1)
        self.addCleanup(data.stop)
        since = len(self.broker.log_text())
        p = self.sb.start(["-d"])
        self.addCleanup(stop, p)
        self.broker.wait_for_log(f"Sending SUBACK to {self.CLIENT_ID}", 20, since)
        conn, _ = self.peer.accept()
        self.addCleanup(conn.close)

        # While the download hangs the event loop serves only the handler;
        # the link fills the request queue (10) and more.
        self.request(1, hang.url("/image"), dest, "0" * 64)
        deadline = time.monotonic() + 20
        while not hang.paths_requested():
            self.assertLess(time.monotonic(), deadline, self.sb.stderr(p))
            time.sleep(0.05)
        chunks = [b"chunk-%02d;" % i for i in range(30)]
        for chunk in chunks:
            conn.sendall(chunk)
            time.sleep(HANG_S / len(chunks))
        hang.stop()
        failed = self.answer(data, 1)
        self.assertEqual(failed["error"]["message"], "System update failed")
        self.assertTrue(failed["error"]["data"].startswith("General error: Download failed: "),
                        failed)

        self.request(2, files.url("/cut"), dest, "0" * 64)
        cut = self.answer(data, 2)["error"]
        self.assertEqual(cut["code"], -32000)
        self.assertTrue(cut["data"].startswith(
            "General error: Download chunk failed: transfer closed with "), cut)
        # The partial download stays where it was cut off.
        self.assertEqual(os.path.getsize(dest + ".tmp"), 50_000)

        self.request(3, files.url("/huge"), dest, "0" * 64)
        self.assertEqual(self.answer(data, 3)["error"], {
            "code": -32000, "message": "System update failed",
            "data": "General error: Checksum validation failed"})
        self.assertFalse(os.path.exists(dest + ".tmp"))
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), b"old")

        # Every chunk arrived; reads may have joined them.
        stream = b"".join(x for x in data.payloads() if x.startswith(b"chunk-"))
        self.assertEqual(sorted(set(stream.split(b";")) - {b""}),
                         sorted(c[:-1] for c in chunks))
        self.assertIsNone(p.poll(), self.sb.stderr(p))
        messages = log_messages(self.sb.stderr(p))
        self.assertEqual(sum(m.startswith("Published RPC error response") for m in messages), 3)
        stop(p)
        self.assertEqual(p.returncode, 0)


if __name__ == "__main__":
    unittest.main()
