#!/usr/bin/env python3
"""vireo's TCP and serial bridges beside the off-the-shelf pipelines a user
would pick instead, on one private TLS mosquitto broker (MQTT 5, QoS 1).

    python3 bench/run.py            # full run, writes bench/RESULTS.md,
                                    # bench/results.json and bench/results.svg
    python3 bench/run.py --quick    # small counts, one run, writes bench/quick/
    python3 bench/run.py --only instructions,syscalls,allocs \
        --bridges vireo-serial,socat-pty  # those figures only, printed and
                                          # written to bench/quick/

Measures only; nothing here passes or fails on a number. See RESULTS.md for
what each figure means and how it is taken.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import pty
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

PACKAGES = {  # program -> Debian package
    "mosquitto": "mosquitto",
    "mosquitto_pub": "mosquitto-clients",
    "mosquitto_sub": "mosquitto-clients",
    "socat": "socat",
    "strace": "strace",
    "valgrind": "valgrind",
    "openssl": "openssl",
    "unshare": "util-linux",
}


def ensure_tools():
    missing = sorted({pkg for prog, pkg in PACKAGES.items() if shutil.which(prog) is None})
    if not missing:
        return
    print(f"installing {' '.join(missing)}", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-q"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing],
                   check=True, env=env)


ensure_tools()

from support.mosquitto import Broker  # noqa: E402
from support.pki import make_pki  # noqa: E402
from support.sandbox import _MOUNT_SCRIPT, Sandbox  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")

# Every process the bench starts, so that an interrupt can stop them all.
_PROCS = []


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    _PROCS.append(p)
    return p


def stop_proc(p, sig=signal.SIGTERM, timeout=10):
    if p is None:
        return
    if p.poll() is None:
        try:
            os.kill(p.pid, sig)
            p.wait(timeout=timeout)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait(timeout=timeout)
    for f in (p.stdin, p.stdout):
        if f:
            try:
                f.close()
            except OSError:
                pass
    if p in _PROCS:
        _PROCS.remove(p)


def stop_everything():
    for p in list(_PROCS):
        stop_proc(p, signal.SIGKILL, timeout=5)


# --- /proc readings -----------------------------------------------------------


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def context_switches(pid):
    """Voluntary + involuntary switches of every live thread."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def smaps_rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                out[parts[0][:-1]] = int(parts[1])
    return {"rss_kib": out.get("Rss", 0), "pss_kib": out.get("Pss", 0),
            "private_kib": out.get("Private_Clean", 0) + out.get("Private_Dirty", 0),
            "private_dirty_kib": out.get("Private_Dirty", 0)}


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    out.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass
    return out


def has_open(pid, path):
    """Whether pid, or a child of it (the program under strace), has path open."""
    for p in [pid, *children(pid)]:
        try:
            if any(os.readlink(f"/proc/{p}/fd/{fd}") == path for fd in os.listdir(f"/proc/{p}/fd")):
                return True
        except (FileNotFoundError, ProcessLookupError):
            pass
    return False


# --- what goes in and what comes out -------------------------------------------


def make_line(seq, size):
    head = f"{seq:08d} ".encode()
    return head + b"x" * (size - len(head))


WARMUP = b"W"  # burst lines start with a digit; lines starting with W are ignored


class Receiver:
    """mosquitto_sub on the run's topic. Rebuilds the byte stream the bridge
    was fed (each message is one line, or for a chunking bridge one piece of
    the stream), drops warm-up lines, keeps every other line in arrival
    order with the time its message was read."""

    qos = 1

    def __init__(self, broker, topic, chunked, expected_lines, keep_times):
        self.chunked = chunked
        self.expected_lines = expected_lines
        self.keep_times = keep_times
        self.lines = []
        self.times = []
        self.messages = 0
        self.pending = b""
        self.ready = threading.Event()
        self.arrived = threading.Condition()
        self.done = threading.Event()
        self.done_at = None
        args = ["mosquitto_sub", *broker.client_args(), "-i", f"bench-sub-{os.getpid()}-{id(self)}",
                "-t", topic, "-q", str(self.qos), "-N", "-F", "%l %p"]
        self.proc = spawn(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        buf = b""
        stream = self.proc.stdout
        while True:
            chunk = stream.read1(1 << 20)
            if not chunk:
                return
            now = time.monotonic()
            buf += chunk
            pos, pieces = 0, []
            while True:
                sp = buf.find(b" ", pos)
                if sp < 0:
                    break
                end = sp + 1 + int(buf[pos:sp])
                if end > len(buf):
                    break
                pieces.append(buf[sp + 1:end])
                pos = end
            buf = buf[pos:]
            if pieces:
                self._take(pieces, now)

    def _take(self, pieces, now):
        self.messages += len(pieces)
        sep = b"" if self.chunked else b"\n"
        text = self.pending + sep.join(pieces) + sep
        cut = text.rfind(b"\n")
        if cut < 0:
            self.pending = text
            return
        self.pending = text[cut + 1:]
        for line in text[:cut].split(b"\n"):
            if line.startswith(WARMUP):
                self.ready.set()
                continue
            self.lines.append(line)
            if self.keep_times:
                self.times.append(now)
        with self.arrived:
            self.arrived.notify_all()
        if self.expected_lines and len(self.lines) >= self.expected_lines and not self.done.is_set():
            self.done_at = now
            self.done.set()

    def wait_lines(self, n, timeout):
        with self.arrived:
            return self.arrived.wait_for(lambda: len(self.lines) >= n, timeout)

    def stop(self):
        stop_proc(self.proc)
        self.thread.join(timeout=5)


# --- bridges ------------------------------------------------------------------


class NotifySink:
    """The service manager's end of NOTIFY_SOCKET: takes and counts the
    agent's notifications so that their cost is part of every run."""

    def __init__(self, path):
        self.path = path
        self.messages = 0
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while True:
            try:
                self.sock.recv(4096)
            except OSError:
                return
            self.messages += 1


class TcpSource:
    """The data server the TCP bridges connect to; sends what it is fed."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.conn = None

    def wait_ready(self, timeout):
        self.server.settimeout(timeout)
        self.conn, _ = self.server.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return True

    def write(self, data):
        self.conn.sendall(data)

    def end(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def close(self):
        self.end()
        self.server.close()


class PtySource:
    """A pseudo-terminal: the bridge reads the slave by its path, the bench
    writes into the master and keeps a raw slave descriptor open."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.pid_to_watch = None

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if has_open(self.pid_to_watch, self.path):
                return True
            time.sleep(0.02)
        return False

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def end(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def close(self):
        self.end()
        os.close(self.slave)


class PipeSource:
    def __init__(self):
        self.proc = None

    def wait_ready(self, timeout):
        return True

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def end(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def close(self):
        self.end()


class Bridge:
    """One running bridge: its processes and the source the bench feeds."""

    def __init__(self, name, procs, source, chunked, vireo=False):
        self.name = name
        self.procs = procs
        self.source = source
        self.chunked = chunked
        self.vireo = vireo
        self.traced = False  # under strace, which passes no SIGINT on to its child
        self.watchdog_device = None  # the stand-in file, for the shipped configuration

    def watchdog_bytes(self):
        """Bytes written so far to the stand-in watchdog device, None without one."""
        if self.watchdog_device is None:
            return None
        return os.path.getsize(self.watchdog_device)

    def pids(self):
        return [p.pid for p in self.procs]

    def cpu(self):
        return sum(cpu_seconds(pid) for pid in self.pids())

    def hwm_kib(self):
        return sum(status_kib(pid, "VmHWM") for pid in self.pids())

    def alive(self):
        return all(p.poll() is None for p in self.procs)

    def stop(self, graceful_timeout=10):
        """Ends the bridge the way its user would: SIGINT for vireo, end of
        input for a pipeline."""
        if self.vireo:
            if self.traced:
                for pid in children(self.procs[0].pid):
                    os.kill(pid, signal.SIGINT)
            stop_proc(self.procs[0], signal.SIGINT, graceful_timeout)
        else:
            self.source.end()
            deadline = time.monotonic() + graceful_timeout
            for p in self.procs:
                try:
                    p.wait(timeout=max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
            for p in self.procs:
                stop_proc(p)
        self.source.close()


class World:
    def __init__(self, vireo_bin):
        self.vireo_bin = vireo_bin
        self.sb = Sandbox()
        self.pki = make_pki(os.path.join(self.sb.dir, "pki"))
        self.broker = Broker(self.pki)
        self._quiet_broker_log()
        self.broker.start()
        self.counter = 0

    def _quiet_broker_log(self):
        # "log_type all" writes several lines per message: the broker would
        # spend its time logging instead of routing.
        with open(self.broker.conf_path) as f:
            text = f.read()
        text = text.replace("log_type all\n", "log_type error\nlog_type warning\nlog_type notice\n")
        with open(self.broker.conf_path, "w") as f:
            f.write(text)

    def next_id(self, name):
        self.counter += 1
        return f"bench-{name}-{self.counter}", f"bench/{self.counter}/{name}"

    def vireo_command(self, wrapper=()):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _MOUNT_SCRIPT,
                "sh", *wrapper, self.vireo_bin]

    def watchdog_section(self, client_id):
        """The shipped configuration's watchdog, on an empty regular file that
        stands in for the device: it grows by what every feed writes."""
        device = os.path.join(self.sb.dir, f"watchdog-{client_id}")
        open(device, "wb").close()
        return {"device": device, "hardware_timeout_s": 60, "event_timeout_s": 300}

    def vireo_config(self, client_id, topic, serial=None, tcp=None, watchdog=None):
        doc = {"mqtt": {
            "client_id": client_id,
            "addr": "127.0.0.1",
            "port": self.broker.port,
            "ca_path": self.pki["ca"],
            "client_cert_path": self.pki["client_cert"],
            "client_key_path": self.pki["client_key"],
            "credentials_url": "https://127.0.0.1:9/credentials",
            "configuration_url": "https://127.0.0.1:9/configuration",
            "topics": {"publish_data": topic, "publish_response": topic + "/response",
                       "subscribe": topic + "/request"},
        }}
        if watchdog:
            doc["mqtt"]["watchdog"] = watchdog
        if serial:
            doc["serial"] = serial
        if tcp:
            doc["tcp"] = tcp
        self.sb.write_config(doc, "config_active.json")

    def start_vireo(self, client_id, wrapper=()):
        log = os.path.join(self.sb.dir, f"vireo-{client_id}.log")
        err = open(log, "wb")
        # As the shipped Type=notify unit runs it: with a notification socket.
        notify = NotifySink(os.path.join(self.sb.dir, f"notify-{client_id}"))
        env = self.sb.env({"NOTIFY_SOCKET": notify.path})
        p = spawn(self.vireo_command(wrapper), stdin=subprocess.DEVNULL,
                  stdout=subprocess.DEVNULL, stderr=err, env=env)
        err.close()
        p.log_path = log
        return p

    def pub_args(self, client_id, topic):
        return ["mosquitto_pub", *self.broker.client_args(), "-i", client_id, "-t", topic,
                "-q", "1", "-l"]

    def start(self, kind, topic_name=None, wrapper=None):
        """Starts bridge `kind`; wrapper(tag) gives a command prefix per
        process (callgrind). Returns (bridge, topic)."""
        wrap = wrapper or (lambda tag: [])
        client_id, topic = self.next_id(topic_name or kind)
        slow = 60 if wrapper else 0
        if kind in VIREO:
            # The -nowd rows leave the watchdog section out, as every figure
            # before the shipped configuration was measured.
            watchdog = None if kind.endswith("-nowd") else self.watchdog_section(client_id)
            if kind.startswith("vireo-serial"):
                src = PtySource()
                self.vireo_config(client_id, topic, watchdog=watchdog, serial={
                    "tty_path": src.path, "baud_rate": 115200, "read_timeout_s": 3600,
                    "retry_delay_s": 1})
            else:
                src = TcpSource()
                self.vireo_config(client_id, topic, watchdog=watchdog, tcp={
                    "addr": "127.0.0.1", "port": src.port, "read_timeout_s": 3600,
                    "retry_delay_s": 1})
            p = self.start_vireo(client_id, wrap("vireo"))
            src.pid_to_watch = p.pid
            bridge = Bridge(kind, [p], src, chunked=kind.startswith("vireo-tcp"), vireo=True)
            bridge.watchdog_device = watchdog and watchdog["device"]
        elif kind == "pub-stdin":
            src = PipeSource()
            p = spawn([*wrap("pub"), *self.pub_args(client_id, topic)], stdin=subprocess.PIPE,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            src.proc = p
            bridge = Bridge(kind, [p], src, chunked=False)
        elif kind in ("socat-tcp", "socat-pty"):
            if kind == "socat-tcp":
                src = TcpSource()
                address = f"TCP:127.0.0.1:{src.port}"
            else:
                src = PtySource()
                address = f"GOPEN:{src.path},rawer"
            s = spawn([*wrap("socat"), "socat", "-u", address, "STDOUT"], stdin=subprocess.DEVNULL,
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            p = spawn([*wrap("pub"), *self.pub_args(client_id, topic)], stdin=s.stdout,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            s.stdout.close()
            s.stdout = None
            if kind == "socat-pty":
                src.pid_to_watch = s.pid
            bridge = Bridge(kind, [s, p], src, chunked=False)
        else:
            raise ValueError(kind)
        bridge.start_timeout = 20 + slow
        return bridge, topic

    def close(self):
        self.broker.close()
        self.sb.cleanup()


def bring_up(world, kind, expected_lines, keep_times, wrapper=None, traced=False):
    """Starts a subscriber and the bridge, and returns once a warm-up line
    has gone all the way through."""
    bridge, topic = world.start(kind, wrapper=wrapper)
    bridge.traced = traced
    rx = Receiver(world.broker, topic, bridge.chunked, expected_lines, keep_times)
    try:
        if not bridge.source.wait_ready(bridge.start_timeout):
            raise RuntimeError(f"{kind}: input never opened")
        deadline = time.monotonic() + bridge.start_timeout
        n = 0
        while not rx.ready.wait(0.5):
            if time.monotonic() > deadline or not bridge.alive():
                raise RuntimeError(f"{kind}: warm-up line never arrived")
            bridge.source.write(WARMUP + b"%d\n" % n)
            n += 1
    except BaseException:
        bridge.stop(2)
        rx.stop()
        if bridge.vireo:  # the sandbox and its logs go when the bench ends
            with open(bridge.procs[0].log_path, errors="replace") as f:
                tail = f.readlines()[-20:]
            print(f"{kind} failed to start; the end of its log:\n" + "".join(tail),
                  file=sys.stderr, flush=True)
        raise
    return bridge, rx


# --- measurements ---------------------------------------------------------------


def measure_throughput(world, kind, count, size, timeout):
    lines = [make_line(i, size) for i in range(count)]
    blob = b"\n".join(lines) + b"\n"
    bridge, rx = bring_up(world, kind, count, keep_times=False)
    try:
        cpu0 = bridge.cpu()
        hwm0 = bridge.hwm_kib()
        wd0 = bridge.watchdog_bytes()
        others0 = (cpu_seconds(world.broker.proc.pid), cpu_seconds(rx.proc.pid))
        t0 = time.monotonic()
        writer_error = []

        def feed():
            try:
                for at in range(0, len(blob), 65536):
                    bridge.source.write(blob[at:at + 65536])
            except OSError as e:
                writer_error.append(repr(e))

        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        finished = rx.done.wait(timeout)
        end = rx.done_at if finished else time.monotonic()
        cpu1 = bridge.cpu() if bridge.alive() else None
        hwm1 = bridge.hwm_kib() if bridge.alive() else None
        wd1 = bridge.watchdog_bytes()
        others1 = (cpu_seconds(world.broker.proc.pid), cpu_seconds(rx.proc.pid))
        time.sleep(0.3)  # anything extra (a duplicate) would arrive now
    finally:
        bridge.stop()
        rx.stop()
    got = rx.lines
    in_order = got == lines
    result = {
        "lines": count, "size": size, "complete": finished, "in_order": in_order,
        "received_lines": len(got), "mqtt_messages": rx.messages,
        "seconds": end - t0,
        "msg_per_s": len(got[:count]) / (end - t0) if end > t0 else None,
        "cpu_s": None if cpu1 is None else cpu1 - cpu0,
        "cpu_us_per_msg": None if cpu1 is None else (cpu1 - cpu0) / count * 1e6,
        "hwm_before_kib": hwm0, "hwm_kib": hwm1,
        "watchdog_bytes_per_line": None if wd0 is None else (wd1 - wd0) / count,
        "writer_error": writer_error,
        "broker_cpu_share": (others1[0] - others0[0]) / (end - t0),
        "subscriber_cpu_share": (others1[1] - others0[1]) / (end - t0),
    }
    if not in_order:
        result["first_difference"] = next(
            (i for i, (a, b) in enumerate(zip(got, lines)) if a != b), min(len(got), count))
    return result


def measure_paced(world, kind, count, size, period, timeout):
    """CPU per line at a steady rate: line i is due at start + i * period on
    the monotonic clock, so a late write is not followed by a late schedule."""
    lines = [make_line(i, size) + b"\n" for i in range(count)]
    bridge, rx = bring_up(world, kind, count, keep_times=False)
    lag = 0.0
    try:
        time.sleep(0.5)  # a warm-up line still on its way would cost CPU now
        messages0 = rx.messages
        wd0 = bridge.watchdog_bytes()
        cpu0 = bridge.cpu()
        start = time.monotonic()
        for i, line in enumerate(lines):
            at = start + i * period
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            # A sleep can overrun too: lateness is taken at the write.
            lag = max(lag, time.monotonic() - at)
            bridge.source.write(line)
        last_write = time.monotonic()
        finished = rx.done.wait(timeout)
        end = rx.done_at if finished else time.monotonic()
        cpu1 = bridge.cpu() if bridge.alive() else None
        wd1 = bridge.watchdog_bytes()
        time.sleep(0.3)  # anything extra (a duplicate) would arrive now
    finally:
        bridge.stop()
        rx.stop()
    return {
        "lines": count, "size": size, "period_s": period, "complete": finished,
        "in_order": rx.lines == [x[:-1] for x in lines], "received_lines": len(rx.lines),
        "mqtt_messages": rx.messages - messages0,
        "write_s": last_write - start, "seconds": end - start, "max_lag_ms": lag * 1e3,
        "cpu_s": None if cpu1 is None else cpu1 - cpu0,
        "cpu_us_per_line": None if cpu1 is None else (cpu1 - cpu0) / count * 1e6,
        "watchdog_bytes_per_line": None if wd0 is None else (wd1 - wd0) / count,
    }


def measure_latency(world, kind, count, size, period):
    bridge, rx = bring_up(world, kind, count, keep_times=True)
    written = []
    try:
        start = time.monotonic() + 0.05
        for seq in range(count):
            at = start + seq * period
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            line = make_line(seq, size) + b"\n"
            written.append(time.monotonic())
            bridge.source.write(line)
        rx.done.wait(10)
        time.sleep(0.2)
    finally:
        bridge.stop()
        rx.stop()
    lat = []
    seen = set()
    for line, t in zip(rx.lines, rx.times):
        seq = int(line[:8])
        if seq in seen or seq >= count:
            continue
        seen.add(seq)
        lat.append((t - written[seq]) * 1e3)
    lat.sort()
    pick = (lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]) if lat else (lambda q: None)
    return {"lines": count, "received": len(seen),
            "in_order": [int(x[:8]) for x in rx.lines] == list(range(count)),
            "p50_ms": pick(0.50), "p99_ms": pick(0.99), "max_ms": lat[-1] if lat else None}


def callgrind_total(path):
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {path}")


def strace_calls(path):
    """strace -c's table: (total calls, calls per system call name)."""
    by_name, total = {}, None
    with open(path, errors="replace") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not fields[0][0].isdigit():
                continue
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                by_name[fields[-1]] = int(fields[3])
    if total is None:
        raise RuntimeError(f"no totals in {path}")
    return total, by_name


def memcheck_allocs(path):
    """memcheck's heap summary: every malloc, calloc, realloc, memalign and
    operator new of the process counts as one allocation."""
    with open(path, errors="replace") as f:
        m = re.search(r"total heap usage: ([\d,]+) allocs, [\d,]+ frees, ([\d,]+) bytes", f.read())
    if not m:
        raise RuntimeError(f"no heap summary in {path}")
    allocs = int(m.group(1).replace(",", ""))
    return allocs, {"allocs": allocs, "bytes allocated": int(m.group(2).replace(",", ""))}


# measurement -> (command prefix given the output file, reading of that file)
TOOLS = {
    "instructions": (lambda path: ["valgrind", "--tool=callgrind", f"--callgrind-out-file={path}"],
                     lambda path: (callgrind_total(path), {})),
    "syscalls": (lambda path: ["strace", "-f", "-c", "-o", path], strace_calls),
    "allocs": (lambda path: ["valgrind", "--tool=memcheck", "--leak-check=no",
                             f"--log-file={path}"], memcheck_allocs),
}
MODES = ("burst", "one-per-read")


def feed_one_per_read(bridge, rx, lines, period):
    """Writes a line only once the previous one has reached the subscriber,
    so the bridge had read it alone; and no more often than `period`."""
    for i, line in enumerate(lines):
        at = time.monotonic()
        bridge.source.write(line + b"\n")
        if not rx.wait_lines(i + 1, 120):
            raise RuntimeError(f"{bridge.name}: line {i} never arrived")
        rest = at + period - time.monotonic()
        if rest > 0:
            time.sleep(rest)


def wrapped_run(world, kind, tool, count, size, mode, period, workdir):
    """One run of bridge `kind` with every process under `tool`: `count`
    lines (0: only start, pass the warm-up line and stop). Returns the
    tool's totals over the processes and what the subscriber got."""
    files = {}

    def wrapper(tag):
        path = os.path.join(workdir, f"{kind}-{tool}-{mode}-{count}-{tag}.out")
        files[tag] = path
        return TOOLS[tool][0](path)

    lines = [make_line(i, size) for i in range(count)]
    failed = []
    while True:
        try:
            bridge, rx = bring_up(world, kind, count, keep_times=False, wrapper=wrapper,
                                  traced=tool == "syscalls")
            break
        except RuntimeError as e:
            # Seen once in many runs (vireo-tcp under memcheck): rather a
            # second start, reported, than a long run lost.
            if failed:
                raise
            failed.append(str(e))
            print(f"{kind} under {tool}: {e}; starting it once more", file=sys.stderr, flush=True)
    try:
        if count:
            time.sleep(1)  # a warm-up line still on its way would count as a message
            messages0 = rx.messages
            wd0 = bridge.watchdog_bytes()
            if mode == "burst":
                blob = b"\n".join(lines) + b"\n"
                threading.Thread(target=lambda: bridge.source.write(blob), daemon=True).start()
            else:
                feed_one_per_read(bridge, rx, lines, period)
            if not rx.done.wait(600):
                raise RuntimeError(f"{kind}: {len(rx.lines)} of {count} lines under {tool}")
            wd1 = bridge.watchdog_bytes()
            time.sleep(0.5)  # anything extra (a duplicate) would arrive now
    finally:
        bridge.stop(graceful_timeout=60)
        rx.stop()
    total, details = 0, {}
    for tag, path in files.items():
        t, d = TOOLS[tool][1](path)
        total += t
        for name, v in d.items():
            details[f"{tag} {name}"] = v
    out = {"total": total, "details": details, "start_failures": failed}
    if count:
        out.update(in_order=rx.lines == lines, mqtt_messages=rx.messages - messages0,
                   watchdog_bytes=None if wd0 is None else wd1 - wd0)
    return out


def measure_cost(world, kind, tool, modes, counts, size, period, workdir):
    """Per line: `tool`'s count with `counts[mode]` lines minus the same
    count for a run that only starts, passes its warm-up line and stops."""
    base = wrapped_run(world, kind, tool, 0, size, "start", period, workdir)
    out = {}
    for mode in modes:
        n = counts[mode]
        r = wrapped_run(world, kind, tool, n, size, mode, period, workdir)
        extra = r["total"] - base["total"]
        out[mode] = {
            "lines": n, "startup": base["total"], "total": r["total"],
            "per_line": extra / n, "mqtt_messages": r["mqtt_messages"],
            "per_message": extra / r["mqtt_messages"] if r["mqtt_messages"] else None,
            "in_order": r["in_order"],
            "watchdog_bytes_per_line": None if r["watchdog_bytes"] is None
            else r["watchdog_bytes"] / n,
            "details_per_line": {k: (v - base["details"].get(k, 0)) / n
                                 for k, v in r["details"].items()},
            "start_failures": (base["start_failures"] if mode == modes[0] else [])
            + r["start_failures"],
        }
    return out


def measure_idle(world, seconds):
    """vireo in the shipped configuration with both links connected but
    silent, beside an idle mosquitto_sub; both watched over the same window."""
    client_id, topic = world.next_id("idle")
    src_pty, src_tcp = PtySource(), TcpSource()
    watchdog = world.watchdog_section(client_id)
    world.vireo_config(client_id, topic, watchdog=watchdog,
                       serial={"tty_path": src_pty.path, "baud_rate": 115200,
                               "read_timeout_s": 3600},
                       tcp={"addr": "127.0.0.1", "port": src_tcp.port, "read_timeout_s": 3600})
    vireo = world.start_vireo(client_id)
    src_pty.pid_to_watch = vireo.pid
    sub = spawn(["mosquitto_sub", *world.broker.client_args(), "-i", client_id + "-sub",
                 "-t", topic + "/idle", "-q", "1"], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        src_tcp.wait_ready(20)
        if not src_pty.wait_ready(20):
            raise RuntimeError("idle vireo never opened the serial device")
        time.sleep(2)  # let both finish connecting
        # The blocking pool's threads end after a while without work; a
        # thread that ends inside the window would take its context
        # switches out of the sum. The window starts once they are gone.
        until = time.monotonic() + 30
        while len(os.listdir(f"/proc/{vireo.pid}/task")) > 1 and time.monotonic() < until:
            time.sleep(0.5)

        def snap(pid):
            return {"cpu": cpu_seconds(pid), "ctx": context_switches(pid),
                    "threads": len(os.listdir(f"/proc/{pid}/task"))}

        before = {"vireo": snap(vireo.pid), "mosquitto_sub": snap(sub.pid)}
        wd0 = os.path.getsize(watchdog["device"])
        time.sleep(seconds)
        wd1 = os.path.getsize(watchdog["device"])
        out = {}
        for name, pid in (("vireo", vireo.pid), ("mosquitto_sub", sub.pid)):
            after = snap(pid)
            out[name] = {**smaps_rollup(pid),
                         "cpu_ms": (after["cpu"] - before[name]["cpu"]) * 1e3,
                         "context_switches": after["ctx"] - before[name]["ctx"],
                         "threads": after["threads"]}
        out["vireo"]["watchdog_bytes"] = wd1 - wd0
        out["seconds"] = seconds
        return out
    finally:
        stop_proc(vireo, signal.SIGINT)
        stop_proc(sub)
        src_pty.close()
        src_tcp.close()


# --- summary ---------------------------------------------------------------------

SHIPPED = ["vireo-serial", "vireo-tcp"]  # with the watchdog section; the goals are theirs
VIREO = ["vireo-serial", "vireo-serial-nowd", "vireo-tcp", "vireo-tcp-nowd"]
PEERS = ["socat-pty", "socat-tcp", "pub-stdin"]
MATCH = {"vireo-serial": "socat-pty", "vireo-tcp": "socat-tcp",
         "vireo-serial-nowd": "socat-pty", "vireo-tcp-nowd": "socat-tcp"}


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def summarise(raw):
    s = {}
    for test, per_bridge in raw["throughput"].items():
        s[test] = {}
        for kind, runs in per_bridge.items():
            ok = [r for r in runs if r["complete"] and r["in_order"]]
            s[test][kind] = {
                "msg_per_s": spread([r["msg_per_s"] for r in ok]),
                "cpu_us_per_msg": spread([r["cpu_us_per_msg"] for r in ok]),
                "hwm_kib": spread([r["hwm_kib"] for r in ok]),
                "watchdog_bytes_per_line": spread([r["watchdog_bytes_per_line"] for r in ok]),
                "hwm_growth_kib": spread([r["hwm_kib"] - r["hwm_before_kib"] for r in ok
                                          if r["hwm_kib"] is not None]),
                "mqtt_messages": spread([r["mqtt_messages"] for r in ok]),
                "mqtt_msg_per_s": spread([r["mqtt_messages"] / r["seconds"] for r in ok]),
                "broker_cpu_share": spread([r["broker_cpu_share"] for r in ok]),
                "subscriber_cpu_share": spread([r["subscriber_cpu_share"] for r in ok]),
                "faulty_runs": len(runs) - len(ok),
            }
    s["latency"] = {kind: {"p50_ms": spread([r["p50_ms"] for r in runs]),
                           "p99_ms": spread([r["p99_ms"] for r in runs]),
                           "lost": sum(r["lines"] - r["received"] for r in runs),
                           "out_of_order_runs": sum(not r["in_order"] for r in runs)}
                    for kind, runs in raw["latency"].items()}
    s["paced"] = {}
    for kind, runs in raw["paced"].items():
        ok = [r for r in runs if r["complete"] and r["in_order"]]
        s["paced"][kind] = {
            "cpu_us_per_line": spread([r["cpu_us_per_line"] for r in ok]),
            "watchdog_bytes_per_line": spread([r["watchdog_bytes_per_line"] for r in ok]),
            "mqtt_messages": spread([r["mqtt_messages"] for r in ok]),
            "lines_per_s": spread([(r["lines"] - 1) / r["write_s"] for r in ok
                                   if r["write_s"] > 0]),
            "max_lag_ms": spread([r["max_lag_ms"] for r in ok]),
            "faulty_runs": len(runs) - len(ok),
        }
    return s


def med(x):
    return None if x is None else x["median"]


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_num(v, digits=1):
    if v is None:
        return "—"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


def fmt_spread(x, digits=1):
    if x is None:
        return "—"
    return f"{fmt_num(x['median'], digits)} ({fmt_num(x['min'], digits)}–{fmt_num(x['max'], digits)})"


def pct(v):
    return "—" if v is None else f"{v * 100:.0f} %"


def fmt_ratio(r):
    return "—" if r is None else f"{r:.2f}"


# --- plot (plain SVG) -------------------------------------------------------------


COLOURS = {"vireo-serial": "#1b7837", "vireo-serial-nowd": "#7fbf7b", "vireo-tcp": "#2166ac",
           "vireo-tcp-nowd": "#92c5de", "socat-pty": "#762a83",
           "socat-tcp": "#9970ab", "pub-stdin": "#c2a5cf"}


def svg_bars(title, unit, groups, bridges, values, x0, y0, width, height):
    """Grouped bars with min–max whiskers; values[group][bridge] = spread."""
    top = max([v["max"] for g in groups for b in bridges for v in [values[g].get(b)] if v]
              + [1e-9])
    out = [f'<text x="{x0}" y="{y0 - 8}" font-size="14" font-weight="bold">{title}</text>',
           f'<line x1="{x0}" y1="{y0 + height}" x2="{x0 + width}" y2="{y0 + height}" stroke="#333"/>']
    for k in range(5):
        v = top * k / 4
        y = y0 + height - height * k / 4
        out.append(f'<text x="{x0 - 6}" y="{y + 4}" font-size="10" text-anchor="end">'
                   f'{fmt_num(v, 1)}</text>')
        out.append(f'<line x1="{x0}" y1="{y}" x2="{x0 + width}" y2="{y}" stroke="#ddd"/>')
    out.append(f'<text x="{x0 - 40}" y="{y0 + height / 2}" font-size="11" '
               f'transform="rotate(-90 {x0 - 40} {y0 + height / 2})" text-anchor="middle">{unit}</text>')
    gw = width / len(groups)
    bw = gw * 0.8 / len(bridges)
    for gi, g in enumerate(groups):
        gx = x0 + gi * gw + gw * 0.1
        out.append(f'<text x="{gx + gw * 0.4}" y="{y0 + height + 16}" font-size="11" '
                   f'text-anchor="middle">{g}</text>')
        for bi, b in enumerate(bridges):
            v = values[g].get(b)
            if not v:
                continue
            x = gx + bi * bw
            h = height * v["median"] / top
            out.append(f'<rect x="{x:.1f}" y="{y0 + height - h:.1f}" width="{bw - 2:.1f}" '
                       f'height="{h:.1f}" fill="{COLOURS[b]}"/>')
            cx = x + (bw - 2) / 2
            ylo = y0 + height - height * v["min"] / top
            yhi = y0 + height - height * v["max"] / top
            out.append(f'<line x1="{cx:.1f}" y1="{ylo:.1f}" x2="{cx:.1f}" y2="{yhi:.1f}" '
                       f'stroke="#000"/>')
            out.append(f'<text x="{cx:.1f}" y="{yhi - 4:.1f}" font-size="9" '
                       f'text-anchor="middle">{fmt_num(v["median"], 1)}</text>')
    return out


def write_svg(path, summary, tests, bridges):
    width, height = 1040, 400
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'font-family="sans-serif">', f'<rect width="{width}" height="{height}" fill="white"/>']
    # One panel per size: vireo-tcp's chunks would flatten every other bar.
    for i, t in enumerate(tests):
        tp = {t: {b: summary[t][b]["msg_per_s"] for b in bridges if b in summary[t]}}
        parts += svg_bars(f"Throughput {t}", "lines/s (median, min–max)", [t], bridges, tp,
                          70 + i * 340, 50, 250, 260)
    lat = {q: {b: summary["latency"][b][f"{q}_ms"] for b in bridges if b in summary["latency"]}
           for q in ("p50", "p99")}
    parts += svg_bars("Latency, a line every 10 ms", "ms (median, min–max)", ["p50", "p99"],
                      bridges, lat, 750, 50, 270, 260)
    for i, b in enumerate(bridges):
        x = 70 + i * 140
        parts.append(f'<rect x="{x}" y="{height - 34}" width="12" height="12" '
                     f'fill="{COLOURS[b]}"/>')
        parts.append(f'<text x="{x + 16}" y="{height - 24}" font-size="12">{b}</text>')
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


# --- report ------------------------------------------------------------------------


def machine_info(vireo_bin):
    def run(args):
        try:
            return subprocess.run(args, capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.TimeoutExpired):
            return ""

    model = re.search(r"Model name:\s*(.+)", run(["lscpu"]))
    tree = os.path.dirname(vireo_bin)  # the tree the binary was built in
    commit = run(["git", "-C", tree, "rev-parse", "--short", "HEAD"]).strip()
    dirty = run(["git", "-C", tree, "status", "--porcelain", "--untracked-files=no"]).strip()
    mosq = run(["mosquitto", "-h"]).splitlines()
    socat = re.search(r"socat version (\S+)", run(["socat", "-V"]))
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    return {
        "cpu": model.group(1).strip() if model else platform.processor(),
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "load_at_start": load,
        "vireo_commit": commit + (" (tree with uncommitted changes)" if dirty else ""),
        "vireo_version": run([vireo_bin, "--version"]).strip(),
        "vireo_binary": vireo_bin,
        "mosquitto": mosq[0].strip() if mosq else "",
        "socat": socat.group(1) if socat else "",
        "valgrind": run(["valgrind", "--version"]).strip(),
        "strace": run(["strace", "-V"]).splitlines()[0].replace(" -- version", "")
        if run(["strace", "-V"]) else "",
        "python": platform.python_version(),
    }


def shown_path(path):
    rel = os.path.relpath(path, ROOT)
    return path if rel.startswith("..") else rel


def overlap(a, b):
    """A note when the runs' min–max ranges of the two bridges overlap."""
    if a and b and a["min"] <= b["max"] and b["min"] <= a["max"]:
        return " (the min–max ranges of the runs overlap)"
    return ""


PACED_RATE = 500  # lines/s of the paced CPU measurement
FLAT_KIB = 1024  # growth of the peak during a burst that still counts as flat


def pairs(bridges):
    """(shipped vireo bridge, its matching pipeline) for those both selected."""
    return [(v, MATCH[v]) for v in SHIPPED if v in bridges and MATCH[v] in bridges]


def cost(costs, tool, kind, mode, key="per_line"):
    x = costs.get(tool, {}).get(kind, {}).get(mode)
    return None if x is None else x[key]


def faults(raw, costs):
    """Every run that lost, repeated or reordered a line."""
    out = [f"{test} {kind} run {i + 1}: {r}" for test, per in raw["throughput"].items()
           for kind, runs in per.items() for i, r in enumerate(runs)
           if not (r["complete"] and r["in_order"])]
    out += [f"latency {kind} run {i + 1}: {r['received']} of {r['lines']} lines, "
            f"{'in' if r['in_order'] else 'out of'} order"
            for kind, runs in raw["latency"].items() for i, r in enumerate(runs)
            if not r["in_order"]]
    out += [f"paced {kind} run {i + 1}: {r['received_lines']} of {r['lines']} lines, "
            f"{'in' if r['in_order'] else 'out of'} order"
            for kind, runs in raw["paced"].items() for i, r in enumerate(runs)
            if not (r["complete"] and r["in_order"])]
    out += [f"{tool} {mode} {kind}: lines lost, repeated or out of order"
            for tool, per in costs.items() for kind, modes in per.items()
            for mode, r in modes.items() if not r["in_order"]]
    return out


def goal_lines(s, tests, costs, idle, bridges, raw):
    """The goals of the shipped rows (with the watchdog section)."""
    out = []

    def verdict(ok):
        return "**met**" if ok else "**not met**"

    def ratio_goal(what, a, b, goal, extra=""):
        """what: a/b ≤ goal; a and b are figures, not spreads."""
        r = ratio(a, b)
        if r is None:
            out.append(f"- {what} = {fmt_num(a, 0)}/{fmt_num(b, 0)}: not measured")
            return
        out.append(f"- {what} = {fmt_num(a, 0)}/{fmt_num(b, 0)} = {fmt_ratio(r)} "
                   f"(goal ≤ {goal}): {verdict(r <= goal)}{extra}")

    for v, peer in pairs(bridges):
        for t in tests:
            a, b = s[t][v]["msg_per_s"], s[t][peer]["msg_per_s"]
            r = ratio(med(a), med(b))
            out.append(f"- Throughput {t}, {v}/{peer} = {fmt_ratio(r)} (goal ≥ 1): "
                       f"{verdict(r is not None and r >= 1)}{overlap(a, b)}")
        for t in tests:
            a, b = s[t][v]["cpu_us_per_msg"], s[t][peer]["cpu_us_per_msg"]
            r = ratio(med(a), med(b))
            out.append(f"- CPU per line {t}, {v}/{peer} = {fmt_ratio(r)} (goal ≤ 0.5): "
                       f"{verdict(r is not None and r <= 0.5)}{overlap(a, b)}")
        if v in s["paced"] and peer in s["paced"]:
            a, b = s["paced"][v]["cpu_us_per_line"], s["paced"][peer]["cpu_us_per_line"]
            r = ratio(med(a), med(b))
            out.append(f"- CPU per line paced at {PACED_RATE} lines/s, {v}/{peer} = "
                       f"{fmt_num(med(a), 1)}/{fmt_num(med(b), 1)} µs = {fmt_ratio(r)} "
                       f"(goal ≤ 0.7): {verdict(r is not None and r <= 0.7)}{overlap(a, b)}")
        if cost(costs, "instructions", v, "burst") is not None:
            ratio_goal(f"Instructions per line in a burst, {v}/pub-stdin",
                       cost(costs, "instructions", v, "burst"),
                       cost(costs, "instructions", "pub-stdin", "burst"), 0.5)
        if cost(costs, "instructions", v, "one-per-read") is not None:
            got = costs["instructions"][v]["one-per-read"]
            ratio_goal(f"Instructions per line, one line per read, {v}/pub-stdin",
                       cost(costs, "instructions", v, "one-per-read"),
                       cost(costs, "instructions", "pub-stdin", "one-per-read"), 0.8,
                       f" ({got['mqtt_messages']:,} MQTT messages for {got['lines']:,} lines)")
        calls = cost(costs, "syscalls", v, "one-per-read")
        if calls is not None:
            out.append(f"- System calls per line, one line per read, {v} = {fmt_num(calls, 2)} "
                       f"(goal ≤ 7): {verdict(calls <= 7)}")
        for t in tests:
            r = ratio(med(s[t][v]["hwm_kib"]), med(s[t][peer]["hwm_kib"]))
            grown = med(s[t][v]["hwm_growth_kib"])
            peer_grown = med(s[t][peer]["hwm_growth_kib"])
            out.append(f"- Peak memory {t}, {v}/{peer} = {fmt_ratio(r)} (goal ≤ 0.33): "
                       f"{verdict(r is not None and r <= 1 / 3)}; flat under the burst "
                       f"(grew {fmt_num(grown, 0)} KiB, peer {fmt_num(peer_grown, 0)} KiB; goal: "
                       f"under {FLAT_KIB} KiB): {verdict(grown is not None and grown < FLAT_KIB)}")
        if v in s["latency"] and peer in s["latency"]:
            a, b = s["latency"][v]["p99_ms"], s["latency"][peer]["p99_ms"]
            r = ratio(med(a), med(b))
            out.append(f"- Latency p99, {v}/{peer} = {fmt_ratio(r)} (goal ≤ 1): "
                       f"{verdict(r is not None and r <= 1)}{overlap(a, b)}")
    bad = faults(raw, costs)
    out.append(f"- No line lost, repeated or reordered, in every run of every bridge: "
               f"{verdict(not bad)}" + (f" ({len(bad)} faulty runs, listed below)" if bad else ""))
    if idle:
        v, m = idle["vireo"], idle["mosquitto_sub"]
        r = ratio(v["private_dirty_kib"], m["private_dirty_kib"])
        out.append(f"- Idle private dirty memory, vireo (shipped configuration)/mosquitto_sub = "
                   f"{fmt_num(v['private_dirty_kib'], 0)}/{fmt_num(m['private_dirty_kib'], 0)} KiB = "
                   f"{fmt_ratio(r)} (goal ≤ 1.1): {verdict(r is not None and r <= 1.1)}; "
                   f"all private memory (clean and dirty) {fmt_num(v['private_kib'], 0)}/"
                   f"{fmt_num(m['private_kib'], 0)} KiB")
        per_min = v["context_switches"] * 60 / idle["seconds"]
        out.append(f"- Idle context switches: vireo {per_min:.0f} per minute with a 50 s "
                   f"keep-alive (mosquitto_sub {m['context_switches'] * 60 / idle['seconds']:.0f}); "
                   f"goal: a few besides the keep-alive, taken as at most 8 per minute of which the "
                   f"ping and its answer are about 2: {verdict(per_min <= 8)}")
    return out


COST_TITLES = {"instructions": "Instructions (callgrind)", "syscalls": "System calls (strace -c)",
               "allocs": "Heap allocations (memcheck)"}
MODE_TITLES = {"burst": "in a burst", "one-per-read": "one line per read"}


def cost_lines(costs, bridges):
    """Per-line tables of the tools' counts, with same-run ratios."""
    L = []
    for tool, per in costs.items():
        shown = [b for b in bridges if b in per]
        modes = [m for m in MODES if any(m in per[b] for b in shown)]
        L.append(f"### {COST_TITLES[tool]}\n")
        L.append("| bridge | start-up only | "
                 + " | ".join(f"per line, {MODE_TITLES[m]} | per MQTT message, {MODE_TITLES[m]}"
                              for m in modes) + " | MQTT messages / lines |")
        L.append("|---|---|" + "---|---|" * len(modes) + "---|")
        for b in shown:
            x = per[b]
            startup = next(iter(x.values()))["startup"]
            L.append(f"| {b} | {startup:,} | "
                     + " | ".join(f"{fmt_num(cost(costs, tool, b, m), 1)} | "
                                  f"{fmt_num(cost(costs, tool, b, m, 'per_message'), 1)}"
                                  for m in modes)
                     + " | " + ", ".join(f"{x[m]['mqtt_messages']:,} / {x[m]['lines']:,}"
                                         for m in modes if m in x) + " |")
        L.append("")
        rows = [(v, peer) for v in VIREO if v in shown
                for peer in (MATCH[v], "pub-stdin") if peer in shown]
        if rows:
            L.append("| ratio | " + " | ".join(f"per line, {MODE_TITLES[m]} | "
                                               f"per MQTT message, {MODE_TITLES[m]}"
                                               for m in modes) + " |")
            L.append("|---|" + "---|---|" * len(modes))
            for v, peer in rows:
                L.append(f"| {v} / {peer} | " + " | ".join(
                    f"{fmt_ratio(ratio(cost(costs, tool, v, m), cost(costs, tool, peer, m)))} | "
                    f"{fmt_ratio(ratio(cost(costs, tool, v, m, 'per_message'), cost(costs, tool, peer, m, 'per_message')))}"
                    for m in modes) + " |")
            L.append("")
        if tool != "instructions":
            L.append("Per line, by process" + (" and system call" if tool == "syscalls" else "")
                     + " (0.05 and more):\n")
            for b in shown:
                for m in modes:
                    if m not in per[b]:
                        continue
                    d = per[b][m]["details_per_line"]
                    top = sorted(((v, k) for k, v in d.items() if abs(v) >= 0.05), reverse=True)
                    L.append(f"- {b}, {MODE_TITLES[m]}: "
                             + (", ".join(f"{k} {fmt_num(v, 2)}" for v, k in top) or "—"))
            L.append("")
        fed = [f"{b} {MODE_TITLES[m]} {fmt_num(per[b][m]['watchdog_bytes_per_line'], 2)}"
               for b in shown for m in modes
               if per[b].get(m, {}).get("watchdog_bytes_per_line") is not None]
        if fed:
            L.append("Bytes written to the stand-in watchdog device per line, over the lines "
                     "of the run: " + "; ".join(fed) + "\n")
    return L


def write_report(path, info, args, tests, s, costs, idle, raw, svg_name, bridges):
    L = []
    L.append("# vireo bridges beside the usual pipelines\n")
    L.append("Written by `bench/run.py`; rerun it to refresh. Figures are medians with "
             "min–max over the runs; ratios are vireo's median over the peer's median, taken "
             "in the same run.\n")
    L.append("## How it was run\n")
    L.append(f"- Command: `{info['command']}` ({info['runs']} run{'s' if info['runs'] != 1 else ''}, interleaved: every "
             "bridge once per test, then the next run)")
    L.append(f"- Date: {info['date']}, total time {info['minutes']:.1f} min")
    L.append(f"- Machine: {info['cpu']}, {info['cores']} cores, kernel {info['kernel']}; "
             f"load average at start {' '.join(info['load_at_start'])}. The machine is shared: "
             "other developers' builds ran on the same 2 cores during the run, so absolute "
             "times are noisy; compare the ratios and the instruction counts.")
    L.append(f"- vireo: commit {info['vireo_commit']}, `{info['vireo_version']}`, binary "
             f"`{shown_path(info['vireo_binary'])}` (Release) built {info['vireo_built']}, "
             f"SHA-256 {info['vireo_sha256']}…")
    L.append(f"- {info['mosquitto']}; socat {info['socat']}; {info['valgrind']}; "
             f"{info['strace']}; Python {info['python']}")
    if args.only:
        L.append(f"- Only {', '.join(args.only)} measured, for {', '.join(bridges)}")
    L.append("")
    L.append("## What runs\n")
    L.append("One mosquitto broker on 127.0.0.1 with a TLS listener that requires client "
             "certificates from a fresh test CA. Every publisher and the subscriber use "
             "MQTT 5, QoS 1 and that CA with a client certificate. Each measurement starts "
             "a fresh bridge and a fresh `mosquitto_sub -q 1` on a topic of its own.\n")
    L.append("| bridge | what it is | input written by the bench |")
    L.append("|---|---|---|")
    L.append("| vireo-serial | vireo (info log level) in the shipped configuration: the MQTT "
             "section's `watchdog` section on a stand-in device (below), and a `serial` "
             "section on a pseudo-terminal, 115200 baud | lines into the pty master |")
    L.append("| vireo-serial-nowd | the same without the `watchdog` section (how every vireo "
             "figure before this configuration was taken) | lines into the pty master |")
    L.append("| vireo-tcp | vireo in the shipped configuration (`watchdog` section as above), "
             "`tcp` section, connects to the bench's data server | "
             "lines sent on the accepted TCP connection |")
    L.append("| vireo-tcp-nowd | the same without the `watchdog` section | "
             "lines sent on the accepted TCP connection |")
    L.append("| socat-pty | `socat -u GOPEN:<pty>,rawer STDOUT \\| mosquitto_pub -l -q 1 -V mqttv5 "
             "--cafile --cert --key` | lines into the pty master |")
    L.append("| socat-tcp | `socat -u TCP:127.0.0.1:<port> STDOUT \\| mosquitto_pub -l ...` | "
             "lines on the TCP connection |")
    L.append("| pub-stdin | `mosquitto_pub -l ...` fed on standard input from a pipe | "
             "lines into the pipe |")
    L.append("")
    L.append("`socat -u` (one direction) instead of `socat ... -`: with `-` socat also reads "
             "its own standard input and shuts the link down shortly after that input ends.\n")
    L.append("**Shipped configuration.** Every gateway runs vireo with a `watchdog` section, "
             "in which vireo feeds a hardware watchdog device while MQTT is healthy: "
             "`\"watchdog\": {\"device\": <file>, \"hardware_timeout_s\": 60, "
             "\"event_timeout_s\": 300}`. The bench has no watchdog hardware: the device is an "
             "empty regular file in the sandbox directory, created before each start, so a "
             "feed is an ordinary write to a file (the kernel's watchdog driver, which a real "
             "feed also goes through, is not in the figures). The file only grows, so its size "
             "after minus before a measurement is the bytes the feeds wrote; they are shown "
             "per line (\"watchdog B/line\") where the bench reads them: throughput, paced CPU, "
             "the runs under a tool and idle. Every vireo runs as the shipped Type=notify unit "
             "does, with a NOTIFY_SOCKET whose messages the bench takes. The goals are "
             "reckoned for the shipped rows (vireo-serial, vireo-tcp); the -nowd rows are "
             "shown beside them, with their ratios, to show what the watchdog costs.\n")
    L.append("Each bridge must first pass a warm-up line (re-sent every 0.5 s until it "
             "arrives), so connection set-up is outside every figure.\n")
    L.append("- **Throughput**: all lines written as fast as the input takes them (64 KiB "
             "writes; the pipe, pty or socket pushes back). Time from the first write to the "
             "arrival of the last line at the subscriber. The subscriber rebuilds the byte "
             "stream and checks every line arrived once and in order; a run that loses, "
             "repeats or reorders a line is counted as faulty and left out of the figures. "
             "vireo's TCP link publishes one message per read (chunks of up to 1024 bytes, "
             "not lines), so for vireo-tcp the stream is the concatenation of the payloads, "
             "and its rate is counted in lines delivered per second like the others; the "
             "number of MQTT messages is shown separately.")
    L.append("- **CPU per line**: user+system time of the bridge processes (socat plus "
             "mosquitto_pub for a pipeline) from `/proc/<pid>/stat`, read just before the "
             "first write and just after the last line arrived, divided by the lines.")
    L.append(f"- **CPU per line paced at {PACED_RATE} lines/s**: {args.paced_cpu_lines:,} lines "
             f"of 64 bytes, line i written at start + i × {1000 / PACED_RATE:g} ms on the "
             "monotonic clock (a late write does not push the later ones back; the largest "
             "lateness of a write and the rate achieved are shown). CPU as above, read just "
             "before the first write and just after the last line arrived, divided by the "
             "lines; the same checks of every line as for throughput. Run in the same "
             "interleaved rounds as throughput. `/proc/<pid>/stat` counts in "
             f"1/{CLK_TCK} s, which over {args.paced_cpu_lines:,} lines is "
             f"{1e6 / CLK_TCK / args.paced_cpu_lines:.1f} µs per line per process.")
    L.append("- **Instructions, system calls and allocations per line**: every bridge process "
             "runs under a tool: `valgrind --tool=callgrind` (instructions, Ir), "
             "`strace -f -c` (system calls of all threads, with their names), "
             "`valgrind --tool=memcheck` (its \"total heap usage ... allocs\": every malloc, "
             "calloc, realloc, memalign and operator new). A run with lines minus a run "
             "that only starts, passes the warm-up line and stops, divided by the lines "
             "(64-byte lines); a pipeline's figure is the sum of socat and mosquitto_pub. "
             f"*In a burst*: {args.cost_lines:,} lines written at once, so a read takes "
             f"as much as has arrived. *One line per read* (a slow sensor): "
             f"{args.paced_lines:,} lines, each written only once the previous one has "
             f"reached the subscriber and at least {args.paced_ms} ms after the previous write, so every "
             "read of the bridge gets exactly one line; the MQTT messages the subscriber "
             "got are shown beside the lines (for the chunking vireo-tcp they are equal "
             "only if no two lines shared a read). Per MQTT message divides by the "
             "messages instead of the lines. The tools slow the processes down (valgrind "
             "by tens of times); in a burst that can change how many lines one read "
             "takes, one line per read does not depend on timing.")
    L.append("- **Peak memory**: `VmHWM` of the bridge processes (sum for a pipeline) just "
             "after the burst; growth = `VmHWM` after minus before the burst.")
    L.append(f"- **Latency**: {args.latency_lines} lines of 64 bytes, one every 10 ms, each "
             "with its sequence number; the write time is taken just before the write and "
             "the arrival time when the subscriber's output is read (the subscriber's own "
             "delay is in every bridge's figure alike).")
    L.append(f"- **Idle**: vireo in the shipped configuration (with the `watchdog` section "
             f"and its stand-in device) with both links connected but silent (read time limits "
             f"3600 s) beside an idle `mosquitto_sub`, both watched over the same "
             f"{args.idle_seconds} s, which starts once vireo's blocking-pool threads have "
             f"ended (they end 10 s after their last work): memory from "
             f"`/proc/<pid>/smaps_rollup` at the end "
             "(private dirty memory is the anonymous memory a process wrote: heap, stacks, "
             "relocated data), context switches of all threads, CPU time and bytes written "
             "to the watchdog device over the window.")
    L.append("")
    L.append("## Goals (same-run ratios, shipped configuration)\n")
    L.extend(goal_lines(s, tests, costs, idle, bridges, raw))
    L.append("")
    if svg_name:
        L.append(f"![throughput and latency]({svg_name})\n")
    if tests:
        L.append("## Throughput and CPU\n")
    for t in tests:
        L.append(f"### {t}\n")
        L.append("| bridge | lines/s | CPU µs/line | watchdog B/line | peak memory KiB | "
                 "growth in burst KiB | MQTT messages | MQTT messages/s | broker CPU | "
                 "subscriber CPU | faulty runs |")
        L.append("|---|---|---|---|---|---|---|---|---|---|---|")
        for b in bridges:
            x = s[t][b]
            L.append(f"| {b} | {fmt_spread(x['msg_per_s'], 0)} | "
                     f"{fmt_spread(x['cpu_us_per_msg'], 1)} | "
                     f"{fmt_num(med(x.get('watchdog_bytes_per_line')), 2)} | "
                     f"{fmt_spread(x['hwm_kib'], 0)} | "
                     f"{fmt_spread(x['hwm_growth_kib'], 0)} | {fmt_num(med(x['mqtt_messages']), 0)} | "
                     f"{fmt_num(med(x['mqtt_msg_per_s']), 0)} | "
                     f"{pct(med(x['broker_cpu_share']))} | {pct(med(x['subscriber_cpu_share']))} | "
                     f"{x['faulty_runs']} |")
        L.append("")
        rows = [(v, peer) for v in VIREO if v in bridges
                for peer in (MATCH[v], "pub-stdin") if peer in bridges]
        if rows:
            L.append("| ratio | lines/s | CPU/line | peak memory |")
            L.append("|---|---|---|---|")
            for v, peer in rows:
                L.append(f"| {v} / {peer} | "
                         + " | ".join(fmt_ratio(ratio(med(s[t][v][k]), med(s[t][peer][k])))
                                      for k in ("msg_per_s", "cpu_us_per_msg", "hwm_kib"))
                         + " |")
            L.append("")
    if s["paced"]:
        L.append(f"## CPU per line paced at {PACED_RATE} lines/s\n")
        L.append("| bridge | CPU µs/line | watchdog B/line | lines/s written | latest write ms | "
                 "MQTT messages | faulty runs |")
        L.append("|---|---|---|---|---|---|---|")
        for b in bridges:
            x = s["paced"].get(b)
            if x is None:
                continue
            L.append(f"| {b} | {fmt_spread(x['cpu_us_per_line'], 1)} | "
                     f"{fmt_num(med(x['watchdog_bytes_per_line']), 2)} | "
                     f"{fmt_num(med(x['lines_per_s']), 0)} | {fmt_spread(x['max_lag_ms'], 1)} | "
                     f"{fmt_num(med(x['mqtt_messages']), 0)} | {x['faulty_runs']} |")
        L.append("")
        rows = [(v, peer) for v in VIREO if v in s["paced"]
                for peer in (MATCH[v], "pub-stdin") if peer in s["paced"]]
        if rows:
            L.append("| ratio | CPU/line |")
            L.append("|---|---|")
            for v, peer in rows:
                L.append(f"| {v} / {peer} | {fmt_ratio(ratio(med(s['paced'][v]['cpu_us_per_line']), med(s['paced'][peer]['cpu_us_per_line'])))} |")
            L.append("")
    if costs:
        L.append("## Instructions, system calls and allocations per line\n")
        L.extend(cost_lines(costs, bridges))
    if s["latency"]:
        L.append("## Latency\n")
        L.append("| bridge | p50 ms | p99 ms | lines lost | runs out of order |")
        L.append("|---|---|---|---|---|")
        for b in bridges:
            x = s["latency"][b]
            L.append(f"| {b} | {fmt_spread(x['p50_ms'], 2)} | {fmt_spread(x['p99_ms'], 2)} | "
                     f"{x['lost']} | {x['out_of_order_runs']} |")
        L.append("")
    if idle:
        L.append(f"## Idle over {idle['seconds']} s\n")
        L.append("| process | RSS KiB | PSS KiB | private KiB | of which dirty KiB | threads | "
                 "context switches | CPU ms | watchdog bytes |")
        L.append("|---|---|---|---|---|---|---|---|---|")
        for name in ("vireo", "mosquitto_sub"):
            x = idle[name]
            L.append(f"| {name} | {x['rss_kib']} | {x['pss_kib']} | {x['private_kib']} | "
                     f"{x['private_dirty_kib']} | "
                     f"{x['threads']} | {x['context_switches']} | {x['cpu_ms']:.0f} | "
                     f"{x.get('watchdog_bytes', '—')} |")
        L.append("")
    bad = faults(raw, costs) + [
        f"{tool} {mode} {kind}: a start failed and was tried once more: {e}"
        for tool, per in costs.items() for kind, modes in per.items()
        for mode, r in modes.items() for e in r["start_failures"]]
    if bad:
        L.append("## Faulty runs\n")
        L.extend(f"- {x}" for x in bad)
        L.append("")
    notes = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        if NOTES_MARK in old:
            notes = old[old.index(NOTES_MARK):]
    with open(path, "w") as f:
        f.write("\n".join(L) + "\n" + (notes or NOTES_MARK + "\n"))


NOTES_MARK = "<!-- notes: kept across reruns -->"


# --- main ----------------------------------------------------------------------------


MEASUREMENTS = ("throughput", "paced", "latency", "instructions", "syscalls", "allocs", "idle")


def names(text, allowed, what):
    picked = [x.strip() for x in text.split(",") if x.strip()]
    unknown = [x for x in picked if x not in allowed]
    if unknown or not picked:
        raise argparse.ArgumentTypeError(f"unknown {what} {', '.join(unknown)} "
                                         f"(choose from {', '.join(allowed)})")
    return picked


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small counts, one run (smoke check)")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--vireo", default=os.environ.get(
        "VIREO_BIN", os.path.join(ROOT, "out", "release", "vireo")))
    ap.add_argument("--out", help="directory for RESULTS.md, results.json, results.svg")
    ap.add_argument("--only", type=lambda t: names(t, MEASUREMENTS, "measurement"),
                    help="comma-separated measurements to take, of " + ", ".join(MEASUREMENTS)
                    + "; writes to bench/quick/ unless --out says otherwise")
    ap.add_argument("--bridges", type=lambda t: names(t, VIREO + PEERS, "bridge"),
                    default=VIREO + PEERS,
                    help="comma-separated bridges to measure, of " + ", ".join(VIREO + PEERS))
    ap.add_argument("--modes", type=lambda t: names(t, MODES, "mode"), default=list(MODES),
                    help="for instructions, syscalls and allocs: " + ", ".join(MODES))
    ap.add_argument("--no-callgrind", action="store_true",
                    help="leave out the valgrind measurements (instructions, allocs)")
    ap.add_argument("--sub-qos", type=int, choices=(0, 1), default=1,
                    help="QoS of the checking subscriber (publishers always use 1)")
    ap.add_argument("--callgrind-dir",
                    help="keep the callgrind profiles, strace tables and memcheck logs here")
    ap.add_argument("--cost-lines", type=int, help="lines of a burst under a tool")
    ap.add_argument("--paced-lines", type=int, help="lines written one per read under a tool")
    ap.add_argument("--paced-ms", type=int, default=10,
                    help="least time between two lines written one per read")
    ap.add_argument("--paced-cpu-lines", type=int,
                    help=f"lines of the paced CPU measurement ({PACED_RATE} lines/s)")
    args = ap.parse_args()
    if args.quick:
        defaults = dict(runs=1, small=2000, large=500, latency_lines=100, cost_lines=300,
                        paced_lines=100, paced_cpu_lines=500, idle_seconds=5, timeout=60)
    else:
        defaults = dict(runs=3, small=100_000, large=20_000, latency_lines=1000,
                        cost_lines=5000, paced_lines=500, paced_cpu_lines=5000,
                        idle_seconds=60, timeout=180)
    for k, v in defaults.items():
        if getattr(args, k, None) is None:
            setattr(args, k, v)
    todo = [m for m in (args.only or MEASUREMENTS)
            if not (args.no_callgrind and m in ("instructions", "allocs"))]
    out_dir = args.out or (os.path.join(HERE, "quick") if args.quick or args.only else HERE)
    os.makedirs(out_dir, exist_ok=True)
    if os.geteuid() != 0:
        sys.exit("run as root: vireo runs in a private mount namespace")
    args.vireo = os.path.abspath(args.vireo)
    if not os.access(args.vireo, os.X_OK):
        sys.exit(f"no vireo binary at {args.vireo} (build it or pass --vireo)")
    Receiver.qos = args.sub_qos

    def on_term(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    begun = time.monotonic()
    info = machine_info(args.vireo)
    info["command"] = "python3 " + " ".join(
        [os.path.relpath(sys.argv[0], ROOT)] + [a for a in sys.argv[1:]])
    info["runs"] = args.runs
    info["date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    bridges = [b for b in VIREO + PEERS if b in args.bridges]
    tests = {f"{args.small:,} × 64 B": (args.small, 64), f"{args.large:,} × 1000 B": (args.large, 1000)}
    if "throughput" not in todo:
        tests = {}
    raw = {"throughput": {t: {b: [] for b in bridges} for t in tests},
           "latency": {b: [] for b in bridges} if "latency" in todo else {},
           "paced": {b: [] for b in bridges} if "paced" in todo else {}}
    costs = {}
    idle = None
    scratch = args.callgrind_dir or tempfile.mkdtemp(prefix="vireo-bench-")
    os.makedirs(scratch, exist_ok=True)
    # A copy, so that a rebuild during the run changes no figure half-way.
    binary = os.path.join(scratch, "vireo")
    shutil.copy2(args.vireo, binary)
    # Pages of a file not yet written back count as private dirty memory of
    # every process that maps it: write the copy out before measuring.
    os.sync()
    with open(binary, "rb") as f:
        info["vireo_sha256"] = hashlib.sha256(f.read()).hexdigest()[:16]
    info["vireo_built"] = datetime.datetime.fromtimestamp(
        os.stat(binary).st_mtime, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    print(f"vireo {info['vireo_sha256']} built {info['vireo_built']}", flush=True)
    os.environ["VIREO_BIN"] = binary
    world = World(binary)
    try:
        for run in range(args.runs if tests or raw["latency"] or raw["paced"] else 0):
            for t, (count, size) in tests.items():
                for b in bridges:
                    r = measure_throughput(world, b, count, size, args.timeout)
                    raw["throughput"][t][b].append(r)
                    print(f"run {run + 1} {t:>16} {b:17} {fmt_num(r['msg_per_s'], 0):>8} lines/s "
                          f"cpu {fmt_num(r['cpu_us_per_msg'])} µs/line hwm {r['hwm_kib']} KiB"
                          + ("" if r["complete"] and r["in_order"] else "  FAULTY"), flush=True)
            for b in raw["paced"]:
                r = measure_paced(world, b, args.paced_cpu_lines, 64, 1 / PACED_RATE,
                                  args.timeout)
                raw["paced"][b].append(r)
                wd = r["watchdog_bytes_per_line"]
                print(f"run {run + 1} paced {PACED_RATE}/s {b:17} cpu "
                      f"{fmt_num(r['cpu_us_per_line'])} µs/line, latest write "
                      f"{r['max_lag_ms']:.1f} ms"
                      + ("" if wd is None else f", watchdog {wd:.2f} B/line")
                      + ("" if r["complete"] and r["in_order"] else "  FAULTY"), flush=True)
            for b in raw["latency"]:
                r = measure_latency(world, b, args.latency_lines, 64, 0.010)
                raw["latency"][b].append(r)
                print(f"run {run + 1} latency {b:17} p50 {fmt_num(r['p50_ms'], 2)} ms "
                      f"p99 {fmt_num(r['p99_ms'], 2)} ms ({r['received']}/{r['lines']})",
                      flush=True)
        counts = {"burst": args.cost_lines, "one-per-read": args.paced_lines}
        for tool in (t for t in TOOLS if t in todo):
            costs[tool] = {}
            for b in bridges:
                r = costs[tool][b] = measure_cost(world, b, tool, args.modes, counts, 64,
                                                  args.paced_ms / 1000, scratch)
                for mode, x in r.items():
                    print(f"{tool:12} {b:17} {MODE_TITLES[mode]:17} "
                          f"{fmt_num(x['per_line'], 1):>9} per line, "
                          f"{fmt_num(x['per_message'], 1):>9} per MQTT message "
                          f"({x['mqtt_messages']:,} messages for {x['lines']:,} lines"
                          + ("" if x["in_order"] else ", FAULTY") + ")", flush=True)
        if "idle" in todo:
            idle = measure_idle(world, args.idle_seconds)
            print(f"idle {json.dumps(idle)}", flush=True)
    finally:
        stop_everything()
        world.close()
        if not args.callgrind_dir:
            shutil.rmtree(scratch, ignore_errors=True)
    info["minutes"] = (time.monotonic() - begun) / 60
    summary = summarise(raw)
    test_names = list(tests)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"info": info, "summary": summary, "per_line": costs, "idle": idle,
                   "raw": raw}, f, indent=1)
    svg = "results.svg" if tests and raw["latency"] else None
    if svg:
        write_svg(os.path.join(out_dir, svg), summary, test_names, bridges)
    write_report(os.path.join(out_dir, "RESULTS.md"), info, args, test_names, summary, costs,
                 idle, raw, svg, bridges)
    if costs:
        print("\n".join(cost_lines(costs, bridges)))
    print("\n".join(goal_lines(summary, test_names, costs, idle, bridges, raw)))
    print(f"written to {out_dir}/RESULTS.md")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        stop_everything()
        sys.exit(130)
