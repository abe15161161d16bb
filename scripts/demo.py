#!/usr/bin/env python3
"""A local world around the real vireo binary, on loopback addresses only.

    python3 scripts/demo.py [--bin PATH] [-d] [--check [--timeout S]]

It starts a mosquitto broker with mutual TLS (a fresh demo CA), a
configuration service and a credentials service over HTTPS that provision
the device, a download server for system updates, a TCP sensor and a serial
sensor on a pseudo-terminal, and vireo itself (with -i) inside a private
mount namespace that gives it its own /etc/hostname, /mnt/config/vireo,
sysfs LEDs and a watchdog file. The terminal shows the provisioning, the
agent's log, the data topic and the four LEDs; typed lines go to vireo's
standard input. Ctrl+C stops everything. Run as root.

--check runs the same world without a user for a bounded time and exits 0
when provisioning, data from both links, injected commands, a JSON-RPC
round trip and a system update with its reboot all worked, 1 otherwise.
"""

import argparse
import codecs
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

from demo_world import (CERT_PATH, DEVICE_ID, HOSTNAME, KEY_PATH, PLATFORM, REPO, THING_NAME,
                        TOPICS, UNKNOWN_METHOD_ID, UPDATE_DESTINATION, UPDATE_FILE, UPDATE_ID,
                        UPDATE_VERSION, World, led_states)
from support import sandbox as sandbox_module

COLOURS = {"green": "32", "red": "31", "dim": "2", "cyan": "36", "magenta": "35",
           "yellow": "33", "blue": "34", "bold": "1"}
SOURCE_COLOURS = {"vireo": None, "config": "yellow", "creds": "yellow", "update": "yellow",
                  "broker": "magenta", "data": "cyan", "request": "blue", "you": "bold",
                  "demo": "dim", "leds": None}


class Display:
    """Lines scroll above a two-line footer (LED status, input line) when the
    terminal is ours; otherwise every line is printed as it comes."""

    def __init__(self, fancy):
        self.fancy = fancy
        self._lock = threading.RLock()
        self._status = ""
        self._input = ""
        self._footer = False

    def colour(self, text, name):
        if not self.fancy or not name:
            return text
        return f"\x1b[{COLOURS[name]}m{text}\x1b[0m"

    def say(self, source, text):
        prefix = self.colour(f"{source:<8}│", SOURCE_COLOURS.get(source))
        with self._lock:
            self._erase()
            for line in text.split("\n"):
                sys.stdout.write(f"{prefix} {line}\n")
            self._draw()
            sys.stdout.flush()

    def raw(self, text):
        with self._lock:
            self._erase()
            sys.stdout.write(text + "\n")
            self._draw()
            sys.stdout.flush()

    def set_status(self, text):
        with self._lock:
            if text == self._status:
                return
            self._status = text
            if self.fancy:
                self._erase()
                self._draw()
                sys.stdout.flush()

    def set_input(self, text):
        with self._lock:
            self._input = text
            if self.fancy:
                self._erase()
                self._draw()
                sys.stdout.flush()

    def close(self):
        with self._lock:
            self._erase()
            self.fancy = False
            sys.stdout.flush()

    def _erase(self):
        if self._footer:
            sys.stdout.write("\r\x1b[2K\x1b[1A\r\x1b[2K")
            self._footer = False

    def _draw(self):
        if not self.fancy:
            return
        width = max(20, shutil.get_terminal_size().columns) - 1
        prompt = "› "
        shown = self._input[-(width - len(prompt)):] if self._input else ""
        sys.stdout.write(self._status + "\n" + self.colour(prompt, "bold") + shown)
        self._footer = True


# -- what the user sees and types ---------------------------------------------

def examples(world):
    update = {
        "jsonrpc": "2.0", "method": "systemUpdate",
        "params": {"version": UPDATE_VERSION, "files": [{
            "url": world.update_service.url(UPDATE_FILE),
            "destination": UPDATE_DESTINATION,
            "checksum": {"type": "sha256", "value": world.update_sha256}}]},
        "id": UPDATE_ID,
    }
    return [
        ("an unknown method: the error response appears on the data topic",
         "rpc " + compact({"jsonrpc": "2.0", "method": "getStatus", "id": UNKNOWN_METHOD_ID})),
        (f"a system update of {UPDATE_DESTINATION} from the local download server "
         "(vireo answers, exits with 100 three seconds later, and the demo restarts it)",
         "rpc " + compact(update)),
        ("text injected as if the TCP peer had sent it", "tcp hello from the console"),
        ("text injected as if the serial device had sent it", "serial hello from the console"),
        ("a broker outage of 8 s: vireo keeps reading the sensors, spools their readings "
         "on disk and sends them, in order, once the broker is back", "outage 8"),
        ("a factory reset: wipes the demo device's credentials and active configuration "
         "(only inside the demo), exits with 102, and provisioning runs again",
         "rpc " + compact({"jsonrpc": "2.0", "method": "factoryReset", "id": 9})),
        ("end vireo (status 0) and with it the demo", "exit"),
    ]


def compact(doc):
    return json.dumps(doc, separators=(",", ":"))


def banner(world):
    d = world.display
    lines = [
        "",
        d.colour("vireo demo world", "bold") + " (loopback only; everything below is this "
        "run's own and goes away with Ctrl+C)",
        f"  broker         mosquitto on localhost:{world.broker.port}, mutual TLS, demo CA",
        f"  configuration  {world.config_service.url('/configuration')}",
        f"  credentials    {world.creds_service.url('/credentials')}",
        f"  downloads      {world.update_service.url('/files/')}",
        f"  TCP sensor     127.0.0.1:{world.tcp.port}, a reading every second",
        f"  serial sensor  {world.serial.path} (pseudo-terminal), a reading every second",
        f"  device         {HOSTNAME}: platform {PLATFORM}, sysfs LEDs, watchdog file, "
        "/mnt/config/vireo/config.json (private mount namespace)",
        f"  data topic     {TOPICS['publish_data']}  (requests: {TOPICS['subscribe']})",
        "  pids           " + ", ".join(f"{n} {p}" for n, p in world.pids()),
        "  files          " + ", ".join(world.temp_dirs()),
        "",
        "Type a line and press Enter: it goes to vireo's standard input. Try:",
    ]
    for text, command in examples(world):
        lines.append(f"  # {text}")
        lines.append(f"  {d.colour(command, 'bold')}")
    lines.append("  # 'help' shows this list again; Ctrl+C stops everything")
    lines.append("")
    d.raw("\n".join(lines))


class LineEditor:
    """Our own input line while the terminal is in non-canonical mode:
    printable text, Backspace, Ctrl+U; Enter submits; Ctrl+C and Ctrl+D on an
    empty line stop the demo. Escape sequences (arrow keys) are skipped."""

    def __init__(self, display):
        self.display = display
        self.text = ""
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._escape = False

    def feed(self, data):
        """Returns (submitted lines, stop requested)."""
        lines, stop = [], False
        for ch in self._decoder.decode(data):
            if self._escape:
                if ch.isalpha() or ch == "~":
                    self._escape = False
                continue
            if ch == "\x1b":
                self._escape = True
            elif ch == "\x03":
                stop = True
            elif ch == "\x04":
                stop = stop or not self.text
            elif ch in "\r\n":
                lines.append(self.text)
                self.text = ""
            elif ch in "\x7f\x08":
                self.text = self.text[:-1]
            elif ch == "\x15":
                self.text = ""
            elif ch == "\t":
                self.text += " "
            elif ch >= " ":
                self.text += ch
        self.display.set_input(self.text)
        return lines, stop


class TerminalMode:
    """Non-canonical input without echo or signal keys, restored on exit."""

    def __init__(self, fd):
        self.fd = fd
        self.saved = termios.tcgetattr(fd)

    def __enter__(self):
        mode = termios.tcgetattr(self.fd)
        mode[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN)
        mode[0] &= ~termios.IXON
        mode[6][termios.VMIN] = 1
        mode[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, mode)
        return self

    def __exit__(self, *exc):
        termios.tcsetattr(self.fd, termios.TCSANOW, self.saved)


def submit(world, line):
    if line.strip() == "help":
        for text, command in examples(world):
            world.display.say("demo", f"{command}\n  ({text})")
        return
    if not line.strip():
        return
    world.display.say("you", line)
    words = line.split()
    if words[0] == "outage":
        # The demo's own command, not vireo's: the broker goes away for a while.
        seconds = float(words[1]) if len(words) > 1 else 8.0
        threading.Thread(target=world.outage, args=(seconds,), daemon=True).start()
        return
    world.send(line)


def run_interactive(world, editor):
    stdin_open = True
    pending = b""
    while not world.stop_event.is_set():
        if not world.poll_agent():
            return
        if not stdin_open:
            world.stop_event.wait(0.1)
            continue
        ready, _, _ = select.select([0], [], [], 0.1)
        if not ready:
            continue
        data = os.read(0, 4096)
        if editor is not None:
            lines, stop = editor.feed(data)
            for line in lines:
                submit(world, line)
            if stop:
                return
            continue
        if not data:
            stdin_open = False
            continue
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            submit(world, line.decode("utf-8", errors="replace").rstrip("\r"))


# -- the non-interactive check -------------------------------------------------

class CheckFailed(Exception):
    pass


class Check:
    def __init__(self, world, timeout):
        self.world = world
        self.deadline = time.monotonic() + timeout

    def wait_until(self, what, predicate):
        while True:
            result = predicate()
            if result:
                return result
            if self.world.stop_event.is_set():
                raise CheckFailed(f"interrupted while waiting for {what}")
            if not self.world.poll_agent():
                raise CheckFailed(f"vireo ended ({self.world.exits[-1]}) before {what}")
            if time.monotonic() >= self.deadline:
                raise CheckFailed(f"timed out waiting for {what}")
            time.sleep(0.1)

    def passed(self, text):
        self.world.display.say("check", "✔ " + text)

    def data_payloads(self):
        return [p for _, p in self.world.data_messages()]

    def responses(self, request_id):
        found = []
        for payload in self.data_payloads():
            try:
                doc = json.loads(payload)
            except ValueError:
                continue
            if isinstance(doc, dict) and doc.get("id") == request_id:
                found.append(doc)
        return found

    def send(self, line):
        if not self.world.send(line):
            raise CheckFailed(f"could not type {line!r} into vireo")

    def run(self):
        w = self.world

        def provisioned():
            # The first copy of the initial configuration has no client_id yet.
            active = w.active_config()
            if not active or "client_id" not in active.get("mqtt", {}):
                return None
            return active

        active = self.wait_until("the active configuration with credentials", provisioned)
        mqtt = active["mqtt"]
        expect = {"client_id": THING_NAME, "addr": "localhost", "port": w.broker.port,
                  "topics": TOPICS}
        got = {k: mqtt.get(k) for k in expect}
        if got != expect:
            raise CheckFailed(f"active configuration holds {got}, expected {expect}")
        for path, key in ((CERT_PATH, "certificatePem"), (KEY_PATH, "privateKey")):
            with open(w.device_file(path), encoding="ascii") as f:
                issued = [c[key] if key in c else c["keyPair"][key]
                          for c in w.creds_service.issued]
                if [f.read()] != issued:
                    raise CheckFailed(f"{path} does not hold what the credentials service issued")
        if w.config_service.paths_requested() != [f"/configuration/{DEVICE_ID}"]:
            raise CheckFailed(f"configuration requests: {w.config_service.paths_requested()}")
        self.passed(f"provisioned as {THING_NAME} with a certificate from the credentials "
                    f"service and the broker localhost:{w.broker.port} from the configuration "
                    "service")

        self.wait_until("a TCP reading on the data topic",
                        lambda: any(p.startswith(b"tcp-sensor ") for p in self.data_payloads()))
        self.wait_until("a serial reading on the data topic",
                        lambda: any(p.startswith(b"serial-sensor ")
                                    for p in self.data_payloads()))
        self.passed("readings from both links arrive on " + TOPICS["publish_data"])

        for command, payload in (("tcp", b"check: injected over tcp"),
                                 ("serial", b"check: injected over serial")):
            self.send(f"{command} {payload.decode()}")
            self.wait_until(f"the injected {command} text on the data topic",
                            lambda payload=payload: payload in self.data_payloads())
        self.passed("tcp and serial injections are published")

        unknown = examples(w)[0][1]
        self.send(unknown)
        self.wait_until("the injected request on the subscribe topic",
                        lambda: unknown[4:].encode() in [p for _, p in
                                                         w.request_messages()])
        reply = self.wait_until("the JSON-RPC error response",
                                lambda: self.responses(UNKNOWN_METHOD_ID))[0]
        if reply != {"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found",
                                                 "data": None}, "id": UNKNOWN_METHOD_ID}:
            raise CheckFailed(f"unexpected response {reply}")
        self.passed("an injected request went through the broker and was answered "
                    "with -32601 on the data topic")

        def lit():
            states = led_states(w.sb.leds_dir)
            if all(s == "SolidGreen" for s in states.values()) and w.watchdog_feeds() > 0:
                return states
            return None

        self.wait_until("all four LEDs solid green and a fed watchdog", lit)
        self.passed("all four LEDs are solid green and the watchdog file is fed")

        update = examples(w)[1][1]
        runs = w.agent_runs
        since = len(w.broker.log_text())
        self.send(update)
        reply = self.wait_until("the systemUpdate response",
                                lambda: self.responses(UPDATE_ID))[0]
        if reply.get("result") != {"message": "System image prepared for installation. "
                                              "Rebooting now.", "status": "success"}:
            raise CheckFailed(f"unexpected systemUpdate response {reply}")
        self.wait_until("the reboot request (status 100)",
                        lambda: 100 in w.exits and w.agent_runs > runs)
        if w.installed_update_sha256() != w.update_sha256:
            raise CheckFailed(f"{UPDATE_DESTINATION} is missing or differs from the download")
        self.passed(f"systemUpdate installed {UPDATE_DESTINATION} and ended with status 100")

        self.wait_until("the restarted agent at the broker",
                        lambda: f"as {THING_NAME} " in w.broker.log_text()[since:])
        count = len(self.data_payloads())
        self.wait_until("readings after the restart", lambda: len(self.data_payloads()) > count)
        if len(w.creds_service.issued) != 1:
            raise CheckFailed("the restarted agent fetched credentials again")
        self.passed("after the simulated reboot vireo runs on its stored configuration")

        def last_seq(prefix):
            # The sensors count anew for each connection: the latest, not the largest.
            found = [int(m.group(1)) for p in self.data_payloads()
                     for m in [re.match(prefix + rb" seq=(\d+) ", p)] if m]
            return found[-1] if found else 0

        # Both links read again (the TCP link reconnects after its delay).
        mark = len(self.data_payloads())
        for name in (b"serial-sensor", b"tcp-sensor"):
            self.wait_until(f"a fresh {name.decode()} reading",
                            lambda name=name: any(p.startswith(name)
                                                  for p in self.data_payloads()[mark:]))
        before = {name: last_seq(name) for name in (b"serial-sensor", b"tcp-sensor")}
        w.outage(6)
        after = {name: last_seq(name) + 6 for name in before}
        for name in before:
            want = set(range(before[name] + 1, after[name]))
            self.wait_until(f"every {name.decode()} reading of the outage",
                            lambda name=name, want=want: want <= {
                                int(m.group(1)) for p in self.data_payloads()
                                for m in [re.match(name + rb" seq=(\d+) ", p)] if m})
        self.passed("readings taken while the broker was down arrive after it is back "
                    "(store and forward)")


# -- entry ---------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", default=os.environ.get("VIREO_BIN",
                                                   os.path.join(REPO, "out/release/vireo")),
                   help="the vireo binary (default: $VIREO_BIN or out/release/vireo)")
    p.add_argument("-d", "--debug", action="store_true", help="run vireo with -d")
    p.add_argument("--log", help="VIREO_LOG filter for vireo, e.g. vireo::mqtt=debug")
    p.add_argument("--check", action="store_true",
                   help="run without a user, check the world end to end, exit 0 or 1")
    p.add_argument("--timeout", type=float, default=180.0,
                   help="time limit of --check in seconds (default 180)")
    return p.parse_args(argv)


def preflight(opts):
    problems = []
    if os.geteuid() != 0:
        problems.append("run as root (the agent runs in a private mount namespace)")
    if not (os.path.isfile(opts.bin) and os.access(opts.bin, os.X_OK)):
        problems.append(f"no vireo binary at {opts.bin} (build it or pass --bin)")
    for tool in ("mosquitto", "mosquitto_sub", "mosquitto_pub", "openssl", "unshare"):
        if shutil.which(tool) is None:
            problems.append(f"{tool} is missing (bash scripts/install-deps.sh installs it)")
    return problems


def main(argv=None):
    opts = parse_args(argv)
    problems = preflight(opts)
    if problems:
        for text in problems:
            print(f"demo: {text}", file=sys.stderr)
        return 1
    sandbox_module.VIREO_BIN = os.path.abspath(opts.bin)

    terminal = (not opts.check and os.isatty(0) and os.isatty(1))
    display = Display(fancy=terminal)
    world = World(opts, display)

    def on_signal(signum, frame):
        world.stop_event.set()

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    mode = TerminalMode(0) if terminal else None
    status = 0
    try:
        world.start()
        if opts.check:
            try:
                Check(world, opts.timeout).run()
                display.say("check", "demo check passed")
            except CheckFailed as e:
                display.say("check", f"✘ {e}")
                status = 1
        else:
            banner(world)
            if mode is not None:
                with mode:
                    display.set_input("")
                    run_interactive(world, LineEditor(display))
            else:
                run_interactive(world, None)
    except (OSError, RuntimeError, subprocess.SubprocessError, TimeoutError) as e:
        display.say("demo", f"the demo world failed: {e}")
        status = 1
    finally:
        display.say("demo", "stopping vireo, the broker, the services and the sensors…")
        dirs = world.temp_dirs()
        world.close()
        display.close()
        left = [d for d in dirs if os.path.exists(d)]
        print("demo    │ stopped; " + (f"left behind: {', '.join(left)}" if left
                                        else "nothing left running, temporary files removed"))
    return status


if __name__ == "__main__":
    sys.exit(main())
