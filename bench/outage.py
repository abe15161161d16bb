#!/usr/bin/env python3
"""Lines lost during a broker outage, and what the spool writes for them.

A pseudo-terminal stands for a serial device that cannot wait: lines are
written at a steady pace without blocking, and a line whose write would
block is lost (a UART overflowing). The broker is stopped for the outage and
started again; afterwards every line written is looked for at a subscriber.

    python3 bench/outage.py                   # 5-minute outage, all three
    python3 bench/outage.py --outage 30       # shorter
    python3 bench/outage.py --bridges vireo-spool --healthy 20

Bridges: vireo without a spool, vireo with one, and `socat | mosquitto_pub -l`.
For vireo with a spool the bytes it wrote are counted with `strace -y`
(writes to files under the spool directory): per line while the broker keeps
up, and per line written during the outage. Measures only.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from support.line_device import LineDevice  # noqa: E402
from support.mosquitto import Broker  # noqa: E402
from support.pki import make_pki  # noqa: E402
from support import sandbox as sandbox_mod  # noqa: E402

TOPIC = "bench/outage/data"
CLIENT_ID = "vireo-bench-outage"


def received_names(sub):
    out = set()
    for p in sub.payloads():
        out.update(re.findall(rb"L\d{7}", p))
    return out


def spool_bytes(strace_path, spool_dir):
    """Bytes written to files under spool_dir, from `strace -y` output."""
    total = 0
    pattern = re.compile(r"(?:write|pwrite64|writev)\(\d+<([^>]*)>.*\)\s+=\s+(\d+)")
    try:
        with open(strace_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = pattern.search(line)
                if m and m.group(1).startswith(spool_dir):
                    total += int(m.group(2))
    except FileNotFoundError:
        pass
    return total


class Run:
    def __init__(self, kind, args):
        self.kind = kind
        self.args = args
        self.sb = sandbox_mod.Sandbox()
        self.pki = make_pki(os.path.join(self.sb.dir, "pki"))
        self.broker = Broker(self.pki)
        self.broker.start()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.spool = os.path.join(self.sb.dir, "spool")
        self.subs = []
        self.procs = []
        self.strace = None
        self.strace_out = os.path.join(self.sb.dir, "strace.txt")

    def subscribe(self):
        self.subs.append(self.broker.subscribe_collect(TOPIC, qos=1))

    def received(self):
        out = set()
        for s in self.subs:
            out |= received_names(s)
        return out

    def start_bridge(self):
        tty_path = os.ttyname(self.slave)
        if self.kind == "socat-mosquitto_pub":
            pub = ["mosquitto_pub", *self.broker.client_args(), "-t", TOPIC, "-q", "1", "-l",
                   "-i", CLIENT_ID]
            cmd = f"socat -u {tty_path},raw,echo=0 STDOUT | {' '.join(pub)}"
            p = subprocess.Popen(["sh", "-c", cmd], stdin=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
            self.procs.append(p)
            return
        doc = {
            "mqtt": {
                "client_id": CLIENT_ID, "addr": "127.0.0.1", "port": self.broker.port,
                "ca_path": self.pki["ca"], "client_cert_path": self.pki["client_cert"],
                "client_key_path": self.pki["client_key"],
                "credentials_url": "https://127.0.0.1:9/c",
                "configuration_url": "https://127.0.0.1:9/d",
                "topics": {"publish_data": TOPIC, "publish_response": TOPIC + "/r",
                           "subscribe": TOPIC + "/in"},
            },
            "serial": {"tty_path": tty_path, "baud_rate": 115200, "read_timeout_s": 100000},
        }
        if self.kind == "vireo-spool":
            doc["spool"] = {"path": self.spool}
        self.sb.write_config(doc, "config_active.json")
        p = self.sb.start([])
        self.procs.append(p)
        if self.kind == "vireo-spool":
            time.sleep(0.5)
            self.strace = subprocess.Popen(
                ["strace", "-f", "-y", "-qq", "-e", "trace=write,pwrite64,writev",
                 "-o", self.strace_out, "-p", str(p.pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)

    def written_to_spool(self):
        return spool_bytes(self.strace_out, self.spool)

    def close(self):
        if self.strace:
            self.strace.send_signal(signal.SIGINT)
            self.strace.wait(10)
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL) if self.kind.startswith("socat") else p.kill()
                except ProcessLookupError:
                    pass
                p.wait(10)
        for s in self.subs:
            s.stop()
        self.broker.close()
        os.close(self.master)
        os.close(self.slave)
        self.sb.cleanup()


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def measure(kind, args):
    run = Run(kind, args)
    try:
        run.subscribe()
        run.start_bridge()
        time.sleep(2)
        device = LineDevice(run.master, args.rate, args.line_bytes, b"L%07d")
        time.sleep(args.healthy)
        healthy_lines = device.count()
        wait_until(lambda: set(device.written) <= run.received(), 30)
        healthy_bytes = run.written_to_spool() if kind == "vireo-spool" else None
        before = device.count()
        run.broker.stop()
        time.sleep(args.outage)
        outage_lines = device.count() - before
        run.broker.start()
        run.subscribe()
        time.sleep(args.after)
        device.stop()
        wait_until(lambda: set(device.written) <= run.received(), args.drain)
        got = run.received()
        missing = [n for n in device.written if n not in got]
        result = {
            "bridge": kind,
            "lines": device.count(),
            "outage_lines": outage_lines,
            "lost_on_write": device.lost,
            "lost_after_read": len(missing),
        }
        if kind == "vireo-spool":
            time.sleep(1)
            total = run.written_to_spool()
            result["healthy_bytes_per_line"] = healthy_bytes / max(1, healthy_lines)
            result["outage_bytes_per_line"] = (total - healthy_bytes) / max(1, outage_lines)
            result["spool_bytes_total"] = total
        return result
    finally:
        run.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--outage", type=float, default=300, help="seconds the broker is down")
    ap.add_argument("--healthy", type=float, default=20, help="seconds of streaming before it")
    ap.add_argument("--after", type=float, default=10, help="seconds of streaming after it")
    ap.add_argument("--drain", type=float, default=120, help="longest wait for the backlog")
    ap.add_argument("--rate", type=float, default=50, help="lines per second")
    ap.add_argument("--line-bytes", type=int, default=64, help="bytes per line, newline included")
    ap.add_argument("--bridges", default="vireo,vireo-spool,socat-mosquitto_pub")
    args = ap.parse_args()
    bin_path = os.environ.get("VIREO_BIN") or os.path.join(ROOT, "out", "release", "vireo")
    sandbox_mod.VIREO_BIN = os.path.abspath(bin_path)
    print(f"outage {args.outage:g} s at {args.rate:g} lines/s of {args.line_bytes} bytes",
          flush=True)
    for kind in args.bridges.split(","):
        r = measure(kind, args)
        line = (f"{r['bridge']:<22} lines {r['lines']:>6}  during outage {r['outage_lines']:>6}"
                f"  lost: not written {r['lost_on_write']:>6}, not delivered"
                f" {r['lost_after_read']:>6}")
        if "healthy_bytes_per_line" in r:
            line += (f"  spool bytes/line healthy {r['healthy_bytes_per_line']:.2f},"
                     f" outage {r['outage_bytes_per_line']:.1f}")
        print(line, flush=True)


if __name__ == "__main__":
    main()
