"""A real mosquitto broker with a TLS listener for tests, and small
mosquitto_sub / mosquitto_pub helpers that authenticate with the test
client certificate.

    pki = make_pki(tmp)
    with Broker(pki) as broker:
        with broker.subscribe_collect("data/#") as sub:
            broker.publish("data/x", b"line\\n", qos=1)
            sub.wait_for(1)
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _stop_process(proc, timeout=STOP_TIMEOUT):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=timeout)


class Broker:
    """mosquitto with one TLS listener on 127.0.0.1 that requires client
    certificates signed by pki["ca"]. Its files live in `directory` (a fresh
    temporary directory, removed on stop, when none is given)."""

    def __init__(self, pki, directory=None, port=None, use_identity_as_username=False,
                 max_queued_messages=0, extra_config=(), host="127.0.0.1"):
        self.pki = pki
        self.host = host
        self.port = port or free_port(host)
        self._own_dir = directory is None
        self.directory = directory or tempfile.mkdtemp(prefix="vireo-mosquitto-")
        os.makedirs(self.directory, exist_ok=True)
        self.conf_path = os.path.join(self.directory, "mosquitto.conf")
        self.log_path = os.path.join(self.directory, "mosquitto.log")
        self.proc = None
        self._write_conf(use_identity_as_username, max_queued_messages, extra_config)

    def _write_conf(self, use_identity_as_username, max_queued_messages, extra_config):
        lines = [
            "per_listener_settings false",
            "allow_anonymous true",
            "persistence false",
            # Stay root so the test's private files remain readable.
            "user root",
            f"max_queued_messages {max_queued_messages}",
            f"log_dest file {self.log_path}",
            "log_type all",
            "log_timestamp true",
            "connection_messages true",
            f"listener {self.port} {self.host}",
            f"cafile {self.pki['ca']}",
            f"certfile {self.pki['server_cert']}",
            f"keyfile {self.pki['server_key']}",
            "require_certificate true",
        ]
        if use_identity_as_username:
            lines.append("use_identity_as_username true")
        lines.extend(extra_config)
        with open(self.conf_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, timeout=START_TIMEOUT):
        if self.proc is not None and self.proc.poll() is None:
            return self
        out = open(os.path.join(self.directory, "mosquitto.out"), "ab")
        try:
            self.proc = subprocess.Popen(["mosquitto", "-c", self.conf_path],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        finally:
            out.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"mosquitto exited with {self.proc.returncode}: "
                                   + self._output_text())
            try:
                with socket.create_connection((self.host, self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"mosquitto did not listen on port {self.port} in {timeout} s")

    def stop(self):
        _stop_process(self.proc)
        self.proc = None

    def restart(self, pause=0.0):
        self.stop()
        if pause:
            time.sleep(pause)
        return self.start()

    def kill(self):
        """Ends the broker with SIGKILL: no clean goodbye to any client. The
        port stays its own, so `start()` brings it back at the same address."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=STOP_TIMEOUT)
        self.proc = None

    def close(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _output_text(self):
        try:
            with open(os.path.join(self.directory, "mosquitto.out"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=10.0, since=0):
        """Waits until `text` appears in the log after character offset
        `since`; returns the offset just past it."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log_text()
            at = log.find(text, since)
            if at >= 0:
                return at + len(text)
            if time.monotonic() >= deadline:
                raise TimeoutError(f"{text!r} not in the broker log after {timeout} s")
            time.sleep(0.05)

    # Clients -----------------------------------------------------------------

    def client_args(self, cert=None, key=None):
        """TLS and address options for mosquitto_pub/_sub (MQTT 5)."""
        return ["-h", self.host, "-p", str(self.port), "-V", "mqttv5",
                "--cafile", self.pki["ca"],
                "--cert", cert or self.pki["client_cert"],
                "--key", key or self.pki["client_key"]]

    def subscribe_collect(self, topic, qos=1, client_id=None, timeout=START_TIMEOUT):
        """Starts mosquitto_sub on `topic` and returns a Subscription once the
        broker has acknowledged the subscription."""
        sub = Subscription(self, topic, qos, client_id or f"collect-{uuid.uuid4().hex[:12]}")
        try:
            sub.start(timeout)
        except BaseException:
            sub.stop()
            raise
        return sub

    def publish(self, topic, payload, qos=0, retain=False, timeout=10.0):
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        args = ["mosquitto_pub", *self.client_args(), "-t", topic, "-q", str(qos), "-s"]
        if retain:
            args.append("-r")
        done = subprocess.run(args, input=payload, capture_output=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"mosquitto_pub failed ({done.returncode}): "
                               + done.stderr.decode(errors="replace"))


class Subscription:
    """A running mosquitto_sub whose messages are collected as
    (topic, payload bytes) pairs; payloads may hold any bytes."""

    # topic TAB length TAB payload; the length keeps binary payloads intact.
    FORMAT = "%t\t%l\t%p"

    def __init__(self, broker, topic, qos, client_id):
        self.broker = broker
        self.topic = topic
        self.qos = qos
        self.client_id = client_id
        self.proc = None
        self._messages = []
        self._cond = threading.Condition()
        self._reader = None

    def start(self, timeout):
        since = len(self.broker.log_text())
        args = ["mosquitto_sub", *self.broker.client_args(), "-i", self.client_id,
                "-t", self.topic, "-q", str(self.qos), "-N", "-F", self.FORMAT]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_subscribed(since, timeout)

    def wait_subscribed(self, since=0, timeout=START_TIMEOUT):
        """Waits for the broker's SUBACK to this subscriber after log offset
        `since` (take it with len(broker.log_text()) before starting it).
        mosquitto_sub does not survive a broker restart: it exits, so start
        a new one after each."""
        return self.broker.wait_for_log(f"Sending SUBACK to {self.client_id}", timeout, since)

    def _read(self):
        buf = b""
        stream = self.proc.stdout
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            buf += chunk
            while True:
                first = buf.find(b"\t")
                if first < 0:
                    break
                second = buf.find(b"\t", first + 1)
                if second < 0:
                    break
                length = int(buf[first + 1:second])
                end = second + 1 + length
                if len(buf) < end:
                    break
                topic = buf[:first].decode("utf-8", errors="replace")
                payload = buf[second + 1:end]
                buf = buf[end:]
                with self._cond:
                    self._messages.append((topic, payload))
                    self._cond.notify_all()

    def messages(self):
        with self._cond:
            return list(self._messages)

    def payloads(self):
        return [p for _, p in self.messages()]

    def wait_for(self, count, timeout=10.0):
        """Waits until at least `count` messages arrived; returns them all."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._messages) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self._messages)} of {count} messages on "
                                       f"{self.topic!r} after {timeout} s: {self._messages!r}")
                self._cond.wait(left)
            return list(self._messages)

    def stop(self):
        _stop_process(self.proc)
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
