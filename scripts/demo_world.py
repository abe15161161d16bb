"""The demo world's pieces, all on loopback: a TLS mosquitto broker with a
fresh demo CA, configuration, credentials and download services over HTTPS,
a TCP sensor, a serial sensor on a pseudo-terminal, and vireo itself in the
mount-namespace sandbox of the end-to-end tests. scripts/demo.py drives it."""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import tty

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests"))

from support.http_service import HttpService, Route  # noqa: E402
from support.mosquitto import Broker  # noqa: E402
from support.pki import issue_cert, make_pki  # noqa: E402
from support.sandbox import Sandbox  # noqa: E402

HOSTNAME = "gateway-000123"
DEVICE_ID = "000123"
THING_NAME = "gateway-000123"
TOPICS = {
    "publish_data": f"things/{THING_NAME}/output",
    "publish_response": f"things/{THING_NAME}/response",
    "subscribe": f"things/{THING_NAME}/input",
}
PLATFORM = "verdin-am62-brisk"
CA_PATH = "/etc/vireo/root-ca.pem"
CERT_PATH = "/mnt/config/vireo/certs/device.pem"
KEY_PATH = "/mnt/config/vireo/certs/device.key"
UPDATE_VERSION = "1.1.0"
UPDATE_FILE = f"/files/sensor-app-{UPDATE_VERSION}.bin"
UPDATE_DESTINATION = "/etc/vireo/sensor-app.bin"
UNKNOWN_METHOD_ID = 7
UPDATE_ID = 42

LED_ROLES = (("Provisioning", 1), ("DataSource", 2), ("Network", 3), ("Watchdog", 4))
REBOOT_STATUSES = (100, 101, 102)
EXIT_MEANINGS = {
    0: "normal end (Ctrl+C, the console's exit, or a task ended)",
    1: "start-up failed (see the Error: line above)",
    2: "command-line usage error",
    100: "a system update succeeded: reboot requested",
    101: "no good MQTT event for longer than the event timeout: reboot requested",
    102: "a factory reset succeeded: reboot requested",
}

SENSOR_PERIOD_S = 1.0
AGENT_STOP_TIMEOUT_S = 10.0


# -- sensors -----------------------------------------------------------------

class Readings:
    """A slow random walk of temperature and humidity, one line per call."""

    def __init__(self, name, temperature, humidity, seed):
        self.name = name
        self.temperature = temperature
        self.humidity = humidity
        self.count = 0
        self._seed = seed

    def next_line(self):
        self.count += 1
        # A cheap deterministic wobble: the demo needs plausible, not random, values.
        self._seed = (self._seed * 1103515245 + 12345) % 2**31
        step = (self._seed % 21 - 10) / 100.0
        self.temperature = round(min(35.0, max(10.0, self.temperature + step)), 2)
        self.humidity = round(min(90.0, max(20.0, self.humidity - step * 2)), 1)
        return (f"{self.name} seq={self.count} temperature={self.temperature:.2f}C "
                f"humidity={self.humidity:.1f}%\n")


class TcpSensor:
    """A TCP peer on 127.0.0.1 that sends one reading a second to every client."""

    def __init__(self, stop):
        self._stop = stop
        self._server = socket.create_server(("127.0.0.1", 0))
        self._server.settimeout(0.2)
        self.port = self._server.getsockname()[1]
        self._readings = Readings("tcp-sensor", 21.5, 44.0, 7)
        self._conns = []
        self._lock = threading.Lock()
        self._threads = []

    def start(self):
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._server.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            t = threading.Thread(target=self._feed, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _feed(self, conn):
        try:
            while not self._stop.wait(SENSOR_PERIOD_S):
                with self._lock:
                    line = self._readings.next_line()
                conn.sendall(line.encode())
        except OSError:
            pass
        finally:
            with self._lock:
                if conn in self._conns:
                    self._conns.remove(conn)
            conn.close()

    def close(self):
        self._server.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=5)


class SerialSensor:
    """A pseudo-terminal whose far end sends one reading a second. The demo
    keeps the device side open too, so the agent reopening it never sees a
    hang-up; lines written while nobody reads wait in the terminal's buffer."""

    def __init__(self, stop):
        self._stop = stop
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        os.set_blocking(self._master, False)
        self.path = os.ttyname(self._slave)
        self._readings = Readings("serial-sensor", 19.0, 52.0, 11)
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._feed, daemon=True)
        self._thread.start()
        return self

    def _feed(self):
        while not self._stop.wait(SENSOR_PERIOD_S):
            try:
                os.write(self._master, self._readings.next_line().encode())
            except BlockingIOError:
                pass  # nobody has read for a while: drop this reading
            except OSError:
                return

    def close(self):
        if self._thread:
            self._thread.join(timeout=5)
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass


# -- services ----------------------------------------------------------------

class NarratedService(HttpService):
    """An HttpService that reports every request it answers."""

    def __init__(self, name, narrate, **kw):
        super().__init__(**kw)
        self.name = name
        self._narrate = narrate

    def _route_for(self, path):
        route = super()._route_for(path)
        self._narrate(self.name, f"GET {path} → {route.status}")
        return route


class CredentialsService(NarratedService):
    """Answers GET {base}/{device id} with a fresh key and a client
    certificate signed by the demo CA, in the Credentials JSON form."""

    def __init__(self, ca, workdir, narrate, **kw):
        super().__init__("creds", narrate, **kw)
        self._ca = ca
        self._workdir = workdir
        self.issued = []

    def _route_for(self, path):
        m = re.fullmatch(r"/credentials/([^/?#]+)", path)
        if m is None:
            return super()._route_for(path)
        device_id = m.group(1)
        try:
            creds = self._issue(device_id)
        except (OSError, subprocess.SubprocessError) as e:
            self._narrate(self.name, f"GET {path} → 500: could not issue a certificate: {e}")
            return Route(500, b"")
        with self._lock:
            self.issued.append(creds)
        self._narrate(self.name,
                      f"GET {path} → 200: new key and certificate CN={creds['thingName']} "
                      f"(id {creds['certificateId'][:12]}…) signed by the demo CA")
        return Route(200, json.dumps(creds, indent=2))

    def _issue(self, device_id):
        thing = f"gateway-{device_id}"
        d = tempfile.mkdtemp(prefix="issue-", dir=self._workdir)
        try:
            leaf = issue_cert(self._ca, d, thing, client=True)
            with open(leaf["cert"], encoding="ascii") as f:
                cert_pem = f.read()
            with open(leaf["key"], encoding="ascii") as f:
                key_pem = f.read()
            public_pem = subprocess.run(["openssl", "pkey", "-in", leaf["key"], "-pubout"],
                                        capture_output=True, check=True, timeout=30,
                                        text=True).stdout
        finally:
            shutil.rmtree(d, ignore_errors=True)
        cert_id = hashlib.sha256(ssl.PEM_cert_to_DER_cert(cert_pem)).hexdigest()
        return {
            "thingArn": f"arn:vireo-demo:iot:loopback:thing/{thing}",
            "thingId": hashlib.sha256(thing.encode()).hexdigest()[:32],
            "serialNumber": device_id,
            "thingName": thing,
            "certificateArn": f"arn:vireo-demo:iot:loopback:cert/{cert_id}",
            "certificateId": cert_id,
            "certificatePem": cert_pem,
            "keyPair": {"publicKey": public_pem, "privateKey": key_pem},
        }


# -- LEDs --------------------------------------------------------------------

def led_state(leds_dir, number):
    """What the red/green pair of LED `number` shows, read back from the
    attribute files the agent writes."""

    def attr(colour, name):
        try:
            with open(os.path.join(leds_dir, f"{colour}:led_{number}", name),
                      encoding="ascii", errors="replace") as f:
                return f.read().strip()
        except OSError:
            return ""

    def blinking(colour):
        trigger = attr(colour, "trigger")
        return trigger == "timer" or "[timer]" in trigger

    if blinking("green"):
        return "BlinkingGreen"
    if blinking("red"):
        return "BlinkingRed"
    if attr("green", "brightness") == "1":
        return "SolidGreen"
    if attr("red", "brightness") == "1":
        return "SolidRed"
    return "Off"


def led_states(leds_dir):
    return {role: led_state(leds_dir, n) for role, n in LED_ROLES}


def render_leds(display, states, phase, feeds):
    parts = []
    for role, _ in LED_ROLES:
        state = states[role]
        colour = "green" if "Green" in state else "red" if "Red" in state else "dim"
        lit = "●" if state != "Off" and (phase or not state.startswith("Blinking")) else "○"
        parts.append((role, display.colour(lit, colour), state))
    width = max(20, shutil.get_terminal_size().columns) - 1
    long = "LEDs  " + "  ".join(f"{r} {dot} {s}" for r, dot, s in parts)
    short = "LEDs " + " ".join(f"{r[:4]}{dot}" for r, dot, _ in parts)
    tail = f"   watchdog fed {feeds}×"
    plain_len = len("LEDs  " + "  ".join(f"{r} ● {s}" for r, _, s in parts) + tail)
    return (long + tail) if plain_len <= width else (short + tail)


# -- the agent ---------------------------------------------------------------

class Agent:
    """One run of vireo in the sandbox; its log lines are shown and kept."""

    def __init__(self, sb, args, env, on_line):
        self.proc = subprocess.Popen(sb.command(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=sb.env(env), start_new_session=True)
        self.lines = []
        self._on_line = on_line
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            self.lines.append(line)
            self._on_line(line)

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, ValueError, OSError):
            return False

    def stop(self):
        """Ctrl+C as the operator would, SIGKILL if it does not end in time."""
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGINT)
                self.proc.wait(timeout=AGENT_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=AGENT_STOP_TIMEOUT_S)
        for stream in (self.proc.stdin, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass
        self._reader.join(timeout=5)


# -- the world ---------------------------------------------------------------

class World:
    def __init__(self, opts, display):
        self.opts = opts
        self.display = display
        self.stop_event = threading.Event()
        self._sensors_stop = threading.Event()
        self.sb = None
        self.broker = None
        self.config_service = None
        self.creds_service = None
        self.update_service = None
        self.tcp = None
        self.serial = None
        self.data_sub = None
        self.request_sub = None
        self.agent = None
        self.agent_runs = 0
        self.exits = []
        self.watchdog_path = None
        self.update_body = b""
        self.update_sha256 = ""
        self._watcher = None
        self._broker_log_offset = 0
        # Messages of the subscribers that ended with an outage's broker.
        self._subs_lock = threading.Lock()
        self._old_data = []
        self._old_requests = []

    # Set-up -------------------------------------------------------------
    def start(self):
        say = self.display.say
        say("demo", "building a demo CA, the broker's certificate and a client certificate…")
        self.sb = Sandbox(hostname=HOSTNAME, platform=PLATFORM)
        self.sb.make_sysfs_leds()
        pki = make_pki(os.path.join(self.sb.dir, "pki"))
        self.pki = pki
        with open(pki["ca"], encoding="ascii") as f:
            ca_pem = f.read()
        # The agent trusts the demo CA for HTTPS and reads it as its broker root CA.
        self.sb.trust_ca(pki["ca"])
        self.sb.write_etc(CA_PATH[len("/etc/"):], ca_pem)

        self.broker = Broker(pki, host="127.0.0.1")
        self.broker.start()
        say("demo", f"mosquitto listens on 127.0.0.1:{self.broker.port} "
                    "(TLS, client certificates required)")

        tls = (pki["server_cert"], pki["server_key"])
        narrate = self.display.say
        self.config_service = NarratedService(
            "config", narrate, tls=tls,
            routes={f"/configuration/{DEVICE_ID}": Route(200, json.dumps(
                {"mqtt": {"addr": "localhost", "port": self.broker.port}}, indent=2))})
        self.config_service.start()
        issued_dir = os.path.join(self.sb.dir, "issued")
        os.makedirs(issued_dir)
        self.creds_service = CredentialsService(
            {"cert": pki["ca"], "key": pki["ca_key"]}, issued_dir, narrate, tls=tls)
        self.creds_service.start()
        self.update_body = (f"sensor-app {UPDATE_VERSION}\n".encode()
                            + bytes(range(256)) * 16)
        self.update_sha256 = hashlib.sha256(self.update_body).hexdigest()
        self.update_service = NarratedService("update", narrate, tls=tls,
                                              routes={UPDATE_FILE: Route(200, self.update_body)})
        self.update_service.start()

        self.tcp = TcpSensor(self._sensors_stop).start()
        self.serial = SerialSensor(self._sensors_stop).start()
        self.watchdog_path = os.path.join(self.sb.dir, "watchdog")
        with open(self.watchdog_path, "w", encoding="ascii"):
            pass
        self.sb.write_config(self.initial_config(), "config.json")

        self.data_sub = self.broker.subscribe_collect(TOPICS["publish_data"], qos=1)
        self.request_sub = self.broker.subscribe_collect(TOPICS["subscribe"], qos=0)
        self._broker_log_offset = len(self.broker.log_text())

        self.start_agent()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def initial_config(self):
        return {
            "mqtt": {
                "ca_path": CA_PATH,
                "client_cert_path": CERT_PATH,
                "client_key_path": KEY_PATH,
                "credentials_url": self.creds_service.url("/credentials"),
                "configuration_url": self.config_service.url("/configuration"),
                "watchdog": {"device": self.watchdog_path, "hardware_timeout_s": 60,
                             "event_timeout_s": 600},
            },
            "serial": {"tty_path": self.serial.path, "baud_rate": 115200},
            "tcp": {"addr": "127.0.0.1", "port": self.tcp.port},
            # Readings wait here while the broker is away (try `outage 8`).
            "spool": {"path": "/mnt/config/vireo/spool"},
        }

    def start_agent(self):
        args = ["-i"] + (["-d"] if self.opts.debug else [])
        env = {}
        if self.display.fancy:
            env["VIREO_LOG_STYLE"] = "always"
        if self.opts.log:
            env["VIREO_LOG"] = self.opts.log
        self.agent_runs += 1
        self.agent = Agent(self.sb, args, env, lambda line: self.display.say("vireo", line))
        self.display.say("demo", f"vireo started (pid {self.agent.proc.pid}): "
                                 f"vireo {' '.join(args)} in its own mount namespace")

    def data_messages(self):
        with self._subs_lock:
            return self._old_data + self.data_sub.messages()

    def request_messages(self):
        with self._subs_lock:
            return self._old_requests + self.request_sub.messages()

    def outage(self, seconds):
        """Stops the broker for `seconds` while the sensors keep talking, then
        brings it back on the same port with new subscribers."""
        say = self.display.say
        say("demo", f"broker down for {seconds:g} s; the sensors keep talking and vireo "
                    "spools their readings")
        self.broker.stop()
        time.sleep(seconds)
        self.broker.start()
        data = self.broker.subscribe_collect(TOPICS["publish_data"], qos=1)
        requests = self.broker.subscribe_collect(TOPICS["subscribe"], qos=0)
        with self._subs_lock:
            old = (self.data_sub, self.request_sub)
            self._old_data += self.data_sub.messages()
            self._old_requests += self.request_sub.messages()
            self.data_sub, self.request_sub = data, requests
        for sub in old:
            sub.stop()
        say("demo", "broker back: vireo reconnects within its reconnect delay and sends "
                    "the backlog first")

    def pids(self):
        found = [("mosquitto", self.broker.proc), ("mosquitto_sub data", self.data_sub.proc),
                 ("mosquitto_sub requests", self.request_sub.proc),
                 ("vireo", self.agent.proc if self.agent else None)]
        return [(name, p.pid) for name, p in found if p is not None]

    def temp_dirs(self):
        return [d for d in (self.sb.dir if self.sb else None,
                            self.broker.directory if self.broker else None) if d]

    # Running ------------------------------------------------------------
    def poll_agent(self):
        """Reports an ended agent; after a reboot request it starts vireo
        again, as the gateway would after rebooting. Returns False when the
        agent ended for good."""
        if self.agent is None or self.stop_event.is_set():
            return True
        status = self.agent.proc.poll()
        if status is None:
            return True
        self.agent.stop()
        self.exits.append(status)
        meaning = EXIT_MEANINGS.get(status, f"killed by signal {-status}" if status < 0
                                    else "unexpected status")
        self.display.say("demo", f"vireo ended with status {status}: {meaning}")
        if status in REBOOT_STATUSES:
            self.display.say("demo", "the platform would reboot the gateway now; "
                                     "starting vireo again as after the reboot")
            if self.stop_event.wait(1.0):
                return True
            self.start_agent()
            return True
        self.agent = None
        return False

    def send(self, line):
        if self.agent is None or self.agent.proc.poll() is not None:
            self.display.say("demo", "vireo is not running")
            return False
        return self.agent.send(line)

    def _watch(self):
        shown_data = shown_requests = 0
        last_states = None
        installed = None
        phase = True
        next_led = 0.0
        while not self.stop_event.wait(0.1):
            data = self.data_messages()
            for _, payload in data[shown_data:]:
                self.display.say("data", show_payload(payload))
            shown_data = len(data)
            requests = self.request_messages()
            for _, payload in requests[shown_requests:]:
                self.display.say("request", show_payload(payload))
            shown_requests = len(requests)
            for line in self._broker_lines():
                self.display.say("broker", line)
            digest = self.installed_update_sha256()
            if digest != installed:
                installed = digest
                if digest is not None:
                    ok = "matches" if digest == self.update_sha256 else "DOES NOT match"
                    self.display.say("update", f"{UPDATE_DESTINATION} installed; its sha256 "
                                               f"{ok} the announced one")
            now = time.monotonic()
            if now >= next_led:
                next_led = now + 0.5
                phase = not phase
                states = led_states(self.sb.leds_dir)
                if self.display.fancy:
                    self.display.set_status(render_leds(self.display, states, phase,
                                                        self.watchdog_feeds()))
                elif states != last_states:
                    changes = [f"{r} {s}" for r, s in states.items()
                               if last_states is None or last_states[r] != s]
                    self.display.say("leds", ", ".join(changes))
                last_states = states

    def _broker_lines(self):
        try:
            with open(self.broker.log_path, "rb") as f:
                f.seek(self._broker_log_offset)
                data = f.read()
        except OSError:
            return []
        end = data.rfind(b"\n") + 1
        self._broker_log_offset += end
        shown = []
        for line in data[:end].decode("utf-8", errors="replace").splitlines():
            message = line.split(": ", 1)[1] if ": " in line else line
            if ((THING_NAME in message and ("connected" in message or "closed" in message))
                    or "Error" in message or "denied" in message):
                shown.append(message)
        return shown

    def watchdog_feeds(self):
        try:
            return os.path.getsize(self.watchdog_path)
        except OSError:
            return 0

    def installed_update_sha256(self):
        path = os.path.join(self.sb.etc_dir, UPDATE_DESTINATION[len("/etc/"):])
        try:
            with open(path, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()
        except OSError:
            return None

    def active_config(self):
        try:
            with open(self.sb.config_path("config_active.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def device_file(self, path):
        """Host path of a file the agent sees under /mnt/config/vireo."""
        return self.sb.config_path(os.path.relpath(path, "/mnt/config/vireo"))

    # Tear-down ----------------------------------------------------------
    def close(self):
        # The agent goes first, so it never sees its peers disappear.
        if self.agent is not None:
            self.agent.stop()
        self.stop_event.set()
        self._sensors_stop.set()
        if self._watcher is not None:
            self._watcher.join(timeout=5)
        if self.sb is not None:
            states = led_states(self.sb.leds_dir)
            self.display.say("leds", ", ".join(f"{r} {s}" for r, s in states.items()))
        for sub in (self.data_sub, self.request_sub):
            if sub is not None:
                sub.stop()
        if self.broker is not None:
            self.broker.close()
        for svc in (self.config_service, self.creds_service, self.update_service):
            if svc is not None:
                svc.stop()
        for sensor in (self.tcp, self.serial):
            if sensor is not None:
                sensor.close()
        if self.sb is not None:
            self.sb.cleanup()


def show_payload(payload):
    text = payload.decode("utf-8", errors="replace")
    if text.endswith("\n"):
        text = text[:-1]
    return text.replace("\r", "\\r").replace("\n", "⏎")
