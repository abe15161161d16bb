"""Provisioning with the real binary: the configuration and credentials
services over HTTPS with a test CA in the system trust store, the files the
agent writes, the starts that ask nothing, and the failures that end start-up.

What happens after provisioning (the MQTT connection) is not asserted here:
a run is ended once the supervisor has moved on to the modem service.
"""

import json
import os
import signal
import stat
import unittest

from support.http_service import HttpService
from support.pki import make_pki
from support.sandbox import Sandbox, log_messages

CONFIG_DIR = "/mnt/config/vireo"
SERIAL = "000123"
DEFAULT_DIALER = "[Dialer Defaults]\nModem = /dev/ttyUSB0\n"
CERT_PEM = "-----BEGIN CERTIFICATE-----\nMIIBdevice\n-----END CERTIFICATE-----\n"
KEY_PEM = "-----BEGIN PRIVATE KEY-----\nMIGHsecret\n-----END PRIVATE KEY-----\n"
RUN_TIMEOUT_S = 60


def credentials(thing_name):
    return {
        "thingArn": "arn:aws:iot:thing/" + thing_name,
        "thingId": "tid-1",
        "serialNumber": SERIAL,
        "thingName": thing_name,
        "certificateArn": "arn:aws:iot:cert/1",
        "certificateId": "cid-1",
        "certificatePem": CERT_PEM,
        "keyPair": {"publicKey": "pub", "privateKey": KEY_PEM},
    }


def file_state(path):
    st = os.stat(path)
    return (st.st_ino, st.st_mtime_ns, st.st_size)


class ProvisioningTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(hostname="gateway-" + SERIAL)
        self.addCleanup(self.sb.cleanup)
        self.pki = make_pki(os.path.join(self.sb.dir, "pki"))
        self.service = HttpService(tls=(self.pki["server_cert"], self.pki["server_key"])).start()
        self.addCleanup(self.service.stop)
        self.sb.write_etc("wvdial.conf", DEFAULT_DIALER)

    def initial_config(self):
        return {
            "mqtt": {
                "ca_path": self.pki["ca"],
                "client_cert_path": CONFIG_DIR + "/certs/device.crt",
                "client_key_path": CONFIG_DIR + "/certs/device.key",
                "credentials_url": self.service.url("/credentials"),
                "configuration_url": self.service.url("/configuration"),
                "left_behind": "unknown keys are dropped",
            }
        }

    def serve_both(self, broker_port=8883):
        self.service.route(f"/configuration/{SERIAL}", 200, json.dumps({
            "mqtt": {"addr": "127.0.0.1", "port": broker_port, "client_id": "not-taken"},
            "internet": {"cellular": {"ppp_config": {"fields": {"Phone": "*99#"}}}},
        }))
        self.service.route(f"/credentials/{SERIAL}", 200, json.dumps(credentials("gw-thing")))

    def run_until_provisioned(self):
        """Starts vireo, waits until the configuration step is over (the
        supervisor reaches the modem service), then ends it."""
        p = self.sb.start([])
        try:
            err = self.sb.wait_for_log(p, "Modem manager started successfully", timeout=RUN_TIMEOUT_S)
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            p.wait(timeout=RUN_TIMEOUT_S)
        return log_messages(err)

    def run_to_failure(self):
        r = self.sb.run([], timeout=RUN_TIMEOUT_S)
        self.assertEqual(r.returncode, 1, r.stderr)
        return r.stderr.splitlines()[-1], log_messages(r.stderr)

    def test_first_start_then_later_starts(self):
        self.sb.trust_ca(self.pki["ca"])
        self.serve_both()
        self.sb.write_config(self.initial_config())
        active = self.sb.config_path("config_active.json")
        cert = self.sb.config_path("certs/device.crt")
        key = self.sb.config_path("certs/device.key")

        # First start: both services asked, in order, and everything written.
        msgs = self.run_until_provisioned()
        self.assertEqual(self.service.paths_requested(),
                         [f"/configuration/{SERIAL}", f"/credentials/{SERIAL}"])
        self.assertIn(f"Created active config from {CONFIG_DIR}/config.json", msgs)
        with open(cert) as f:
            self.assertEqual(f.read(), CERT_PEM)
        with open(key) as f:
            self.assertEqual(f.read(), KEY_PEM)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertFalse(os.path.exists(key + ".tmp"))

        mqtt = self.initial_config()["mqtt"]
        expected = {"mqtt": {
            "client_id": "gw-thing",
            "addr": "127.0.0.1",
            "port": 8883,
            "ca_path": mqtt["ca_path"],
            "client_cert_path": mqtt["client_cert_path"],
            "client_key_path": mqtt["client_key_path"],
            "credentials_url": mqtt["credentials_url"],
            "configuration_url": mqtt["configuration_url"],
            "topics": {
                "publish_data": "things/gw-thing/output",
                "publish_response": "things/gw-thing/response",
                "subscribe": "things/gw-thing/input",
            },
        }, "internet": {"cellular": {"ppp_config": {"fields": {"Phone": "*99#"}}}}}
        with open(active, encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps(expected, indent=2, ensure_ascii=False))

        # The dialer section went into the device's own copy of the dialer file.
        with open(self.sb.config_path("wvdial.conf")) as f:
            self.assertEqual(f.read(), DEFAULT_DIALER + "\n[Dialer Custom]\nPhone = *99#\n")
        self.assertIn("PPP configuration updated with custom section 'Custom'.", msgs)

        # A later start asks nothing and writes nothing.
        before = {p: file_state(p) for p in (active, cert, key)}
        msgs = self.run_until_provisioned()
        self.assertEqual(len(self.service.paths_requested()), 2)
        self.assertEqual({p: file_state(p) for p in (active, cert, key)}, before)
        self.assertFalse(any(m.startswith("Created active config") for m in msgs), msgs)

        # Without the key, only the credentials are fetched again.
        os.remove(key)
        self.run_until_provisioned()
        self.assertEqual(self.service.paths_requested()[2:], [f"/credentials/{SERIAL}"])
        with open(key) as f:
            self.assertEqual(f.read(), KEY_PEM)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        with open(active, encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps(expected, indent=2, ensure_ascii=False))

    def test_failures_end_start_up(self):
        cred_url = self.service.url(f"/credentials/{SERIAL}")
        conf_url = self.service.url(f"/configuration/{SERIAL}")
        cases = [
            ("no configuration", None, None,
             'Error: ConfigError("No configuration could be found.")'),
            ("untrusted service certificate", "untrusted", None,
             f'Error: HttpError("Failed to send request to {conf_url}: '),
            ("configuration service 404", "conf404", None,
             f'Error: HttpError("Failed to fetch configuration from {conf_url}: '
             'HTTP status 404 Not Found")'),
            ("credentials service 500", "creds500", None,
             f'Error: HttpError("Failed to fetch credentials from {cred_url}: '
             'HTTP status 500 Internal Server Error")'),
            ("credentials not JSON", "garbage", None,
             'Error: HttpError("Failed to deserialize response: error decoding response body")'),
            ("serial number not numeric", "trusted", "gateway-7b",
             'Error: ConfigError("Serial number found in hostname contains non-numeric '
             'characters")'),
        ]
        for name, setup, hostname, last_line in cases:
            with self.subTest(name):
                self.service.requests.clear()
                for f in ("config.json", "config_active.json"):
                    if os.path.exists(self.sb.config_path(f)):
                        os.remove(self.sb.config_path(f))
                self.sb.write_etc("hostname", (hostname or "gateway-" + SERIAL) + "\n")
                with open("/etc/ssl/certs/ca-certificates.crt", encoding="utf-8") as f:
                    self.sb.write_etc("ssl/certs/ca-certificates.crt", f.read())
                if setup is not None:
                    self.sb.write_config(self.initial_config())
                if setup not in (None, "untrusted"):
                    self.sb.trust_ca(self.pki["ca"])
                self.serve_both()
                if setup == "conf404":
                    self.service.route(f"/configuration/{SERIAL}", 404)
                if setup == "creds500":
                    self.service.route(f"/credentials/{SERIAL}", 500)
                if setup == "garbage":
                    self.service.route(f"/credentials/{SERIAL}", 200, b"<html>not json</html>")

                line, msgs = self.run_to_failure()
                self.assertTrue(line.startswith(last_line), line)
                if setup == "untrusted":
                    self.assertIn("certificate", line)
                self.assertTrue(any(m.startswith("Configuration failed: ") for m in msgs), msgs)
                if setup is None:
                    self.assertFalse(os.path.exists(self.sb.config_path("config_active.json")))
                if setup in ("conf404", "trusted", "untrusted"):
                    self.assertNotIn(f"/credentials/{SERIAL}", self.service.paths_requested())


if __name__ == "__main__":
    unittest.main()
