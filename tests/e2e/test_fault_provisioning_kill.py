"""The agent killed with SIGKILL at random moments of provisioning, above all
inside the write-back of the certificate, the key and the active
configuration: after every kill the active configuration is the old or the
new one, never a mix; the certificate and key are whole and belong together;
the key is never readable by others; and a last start completes provisioning
and connects with what was written.

A kill is aimed either at a random time after the start or at the moment a
chosen step of the write-back becomes visible on disk (polled without
pause). The random choices come from a seed that is printed; set
VIREO_FAULT_SEED to repeat a run."""

import json
import os
import random
import signal
import stat
import subprocess
import time
import unittest

from support.http_service import HttpService
from support.mosquitto import Broker
from support.pki import make_pki
from support.sandbox import Sandbox

CONFIG_DIR = "/mnt/config/vireo"
SERIAL = "000123"
THING = "gw-kill"
ITERATIONS = 25
LOOP_BUDGET_S = 60
RUN_LIMIT_S = 10
CONFIG_DELAY_S = 0.05
CREDENTIALS_DELAY_S = 0.2
PADDING = b"".join(b"padding line %06d before the PEM block\n" % i for i in range(40000))


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def identity(path):
    """Tells a replaced or recreated file from the one seen before."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_ctime_ns)


def openssl_public_key(kind, path):
    args = {"cert": ["x509", "-in", path, "-noout", "-pubkey"],
            "key": ["pkey", "-in", path, "-pubout"]}[kind]
    r = subprocess.run(["openssl", *args], capture_output=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"openssl refuses {path}: {r.stderr.decode(errors='replace')}")
    return r.stdout


class ProvisioningKillTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(hostname="gateway-" + SERIAL)
        self.addCleanup(self.sb.cleanup)
        self.pki = make_pki(os.path.join(self.sb.dir, "pki"))
        self.sb.trust_ca(self.pki["ca"])
        self.broker = Broker(self.pki)
        self.addCleanup(self.broker.close)
        self.broker.start()
        self.service = HttpService(tls=(self.pki["server_cert"], self.pki["server_key"])).start()
        self.addCleanup(self.service.stop)

        # Text before the PEM block is allowed and ignored by PEM readers; it
        # makes each write long enough for a kill to land inside it.
        with open(self.pki["client_cert"], "rb") as f:
            self.cert_pem = PADDING + f.read()
        with open(self.pki["client_key"], "rb") as f:
            self.key_pem = PADDING + f.read()
        self.service.route(f"/configuration/{SERIAL}", 200, json.dumps(
            {"mqtt": {"addr": "127.0.0.1", "port": self.broker.port}}),
            mode="slow", delay=CONFIG_DELAY_S)
        self.service.route(f"/credentials/{SERIAL}", 200, json.dumps({
            "thingArn": "arn:thing/" + THING, "thingId": "tid", "serialNumber": SERIAL,
            "thingName": THING, "certificateArn": "arn:cert/1", "certificateId": "cid",
            "certificatePem": self.cert_pem.decode(),
            "keyPair": {"publicKey": "unused", "privateKey": self.key_pem.decode()},
        }), mode="slow", delay=CREDENTIALS_DELAY_S)

        mqtt = {
            "ca_path": self.pki["ca"],
            "client_cert_path": CONFIG_DIR + "/certs/device.crt",
            "client_key_path": CONFIG_DIR + "/certs/device.key",
            "credentials_url": self.service.url("/credentials"),
            "configuration_url": self.service.url("/configuration"),
        }
        self.initial = json.dumps({"mqtt": mqtt}, indent=2).encode()
        self.sb.write_config(self.initial.decode())
        completed = dict(mqtt, client_id=THING, addr="127.0.0.1", port=self.broker.port,
                         topics={"publish_data": f"things/{THING}/output",
                                 "publish_response": f"things/{THING}/response",
                                 "subscribe": f"things/{THING}/input"})
        order = ["client_id", "addr", "port", "ca_path", "client_cert_path", "client_key_path",
                 "credentials_url", "configuration_url", "topics"]
        self.completed = json.dumps({"mqtt": {k: completed[k] for k in order}},
                                    indent=2).encode()

        self.active = self.sb.config_path("config_active.json")
        self.cert = self.sb.config_path("certs/device.crt")
        self.key = self.sb.config_path("certs/device.key")

    def stages(self):
        """Name and test of every step of a start that a kill is aimed at, in
        the order the steps happen, given the files as they are now."""
        seen = {p: identity(p) for p in (self.active, self.active + ".tmp", self.cert,
                                         self.cert + ".tmp", self.key, self.key + ".tmp")}
        last = {"id": seen[self.active], "done": False}

        def changed(path):
            return lambda: identity(path) not in (None, seen[path])

        def provisioned():
            now = identity(self.active)
            if now != last["id"]:
                last["id"], last["done"] = now, read_bytes(self.active) == self.completed
            return last["done"]

        # The copy to the active file goes through the same temporary name
        # as the write-back; the renamed key tells them apart.
        copy_tmp, key_renamed, active_tmp = (changed(self.active + ".tmp"), changed(self.key),
                                             changed(self.active + ".tmp"))
        return [
            ("copy temporary", lambda: copy_tmp() and not os.path.exists(self.active)),
            ("active copied", changed(self.active)),
            ("cert temporary", changed(self.cert + ".tmp")),
            ("cert renamed", changed(self.cert)),
            ("key temporary", changed(self.key + ".tmp")),
            ("key renamed", key_renamed),
            ("active temporary", lambda: key_renamed() and active_tmp()),
            ("provisioned", provisioned),
        ]

    def check_files(self, label):
        active = read_bytes(self.active)
        if active is not None:
            self.assertIn(active, (self.initial, self.completed),
                          f"{label}: active configuration is neither old nor new")
            json.loads(active)
        cert, key = read_bytes(self.cert), read_bytes(self.key)
        for name, got, whole in (("certificate", cert, self.cert_pem), ("key", key, self.key_pem)):
            if got is not None and got != whole:
                self.fail(f"{label}: {name} not whole: {len(got)} of {len(whole)} bytes")
        for path in (self.key, self.key + ".tmp"):
            try:
                mode = stat.S_IMODE(os.stat(path).st_mode)
            except FileNotFoundError:
                continue
            self.assertEqual(mode & 0o077, 0, f"{label}: {path} has mode {mode:o}")
        if cert is not None and key is not None:
            self.assertEqual(openssl_public_key("cert", self.cert),
                             openssl_public_key("key", self.key),
                             f"{label}: certificate and key do not belong together")
        return active == self.completed

    def kill_run(self, rng):
        """One start, killed at a moment chosen by `rng`; returns what the
        kill was aimed at and the step seen when it was sent."""
        stages = self.stages()
        target = rng.randrange(len(stages) + 1)
        if target == len(stages):
            delay = rng.uniform(0.0, 0.6)
            aimed, at = f"timer {delay:.3f} s", time.monotonic() + delay
            watched = [("timer", lambda: time.monotonic() >= at)]
        else:
            # A step too short to be seen counts as reached once a later one is.
            aimed, watched = stages[target][0], stages[target:]
        p = self.sb.start([])
        deadline = time.monotonic() + RUN_LIMIT_S
        try:
            while True:
                hit = next((name for name, test in watched if test()), None)
                if hit:
                    break
                if p.poll() is not None:
                    self.fail(f"{aimed}: vireo ended ({p.returncode}) on its own:\n"
                              + self.sb.stderr(p))
                if time.monotonic() > deadline:
                    self.fail(f"{aimed}: not reached in {RUN_LIMIT_S} s:\n" + self.sb.stderr(p))
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=RUN_LIMIT_S)
        return aimed if hit in (aimed, "timer") else f"{aimed} ({hit})"

    def test_kills_during_write_back_leave_whole_files_and_a_last_start_completes(self):
        seed = int(os.environ.get("VIREO_FAULT_SEED", random.randrange(1 << 32)))
        print(f"\nVIREO_FAULT_SEED={seed}")
        rng = random.Random(seed)
        started = time.monotonic()
        reached = []
        for i in range(ITERATIONS):
            if time.monotonic() - started > LOOP_BUDGET_S:
                break
            name = self.kill_run(rng)
            reached.append(name)
            provisioned = self.check_files(f"seed {seed}, kill {i} at {name}")
            # Forget a finished provisioning, so the next start writes back
            # again; now and then start over from the initial file.
            if (provisioned or rng.random() < 0.3) and os.path.exists(self.active):
                os.remove(self.active)
        print("kills:", ", ".join(reached))
        self.assertGreaterEqual(len(reached), ITERATIONS // 2)

        since = len(self.broker.log_text())
        p = self.sb.start([])
        try:
            self.broker.wait_for_log(f"Sending SUBACK to {THING}", timeout=30, since=since)
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait(timeout=RUN_LIMIT_S)
        self.assertTrue(self.check_files(f"seed {seed}, last start"))
        for path in (self.cert, self.key, self.active):
            self.assertFalse(os.path.exists(path + ".tmp"), path)


if __name__ == "__main__":
    unittest.main()
