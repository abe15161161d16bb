#!/usr/bin/env python3
"""vireo's memory while the broker stalls.

A broker that announces no Receive Maximum (mosquitto with
max_inflight_messages 0) is stopped (SIGSTOP) for --stall seconds while a
serial device keeps sending --size-byte lines at --rate lines/s; then it
goes on. Reports vireo's resident memory before the stall and its peak, and
checks that every line arrived once and in order.

    python3 bench/stall.py --vireo out/release/vireo [--vireo OTHER ...]

Measures only; prints a Markdown table for bench/RESULTS.md.
"""

import argparse
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run  # noqa: E402  (the bench's world, bridges and receiver)


def rss_kib(pid):
    return run.status_kib(pid, "VmRSS")


def stall_once(vireo_bin, stall, rate, size, lead):
    world = run.World(vireo_bin)
    try:
        world.broker.stop()
        with open(world.broker.conf_path, "a") as f:
            f.write("max_inflight_messages 0\n")
        world.broker.start()
        total = int(rate * (lead + stall + lead))
        bridge, rx = run.bring_up(world, "vireo-serial", total, keep_times=False)
        pid = bridge.procs[0].pid
        samples = []
        stop_sampling = threading.Event()

        def sample():
            while not stop_sampling.is_set():
                try:
                    samples.append((time.monotonic(), rss_kib(pid)))
                except OSError:
                    return
                time.sleep(0.05)

        def feed():
            start = time.monotonic()
            for i in range(total):
                delay = start + i / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                # Blocks while vireo does not read: a device that waits.
                bridge.source.write(run.make_line(i, size) + b"\n")

        sampler = threading.Thread(target=sample, daemon=True)
        feeder = threading.Thread(target=feed, daemon=True)
        sampler.start()
        t0 = time.monotonic()
        feeder.start()
        time.sleep(lead)
        before = rss_kib(pid)
        os.kill(world.broker.proc.pid, signal.SIGSTOP)
        time.sleep(stall)
        os.kill(world.broker.proc.pid, signal.SIGCONT)
        stalled_until = time.monotonic()
        feeder.join(timeout=lead + stall + 600)
        arrived = rx.wait_lines(total, timeout=300)
        stop_sampling.set()
        sampler.join(timeout=5)
        peak = max(v for t, v in samples if t >= t0 + lead)
        peak_in_stall = max(v for t, v in samples if t0 + lead <= t <= stalled_until)
        seqs = [int(line.split(b" ", 1)[0]) for line in rx.lines]
        in_order = seqs == sorted(seqs)
        dups = len(seqs) - len(set(seqs))
        lost = total - len(set(seqs))
        bridge.stop()
        rx.stop()
        return {"before": before, "peak": peak, "peak_in_stall": peak_in_stall,
                "lines": total, "lost": lost, "dups": dups, "in_order": in_order,
                "complete": arrived}
    finally:
        world.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vireo", action="append", required=True,
                    help="agent binary (repeat to compare; label=path also works)")
    ap.add_argument("--stall", type=float, default=30.0, help="seconds the broker is stopped")
    ap.add_argument("--rate", type=float, default=400.0, help="lines per second")
    ap.add_argument("--size", type=int, default=4000, help="bytes per line")
    ap.add_argument("--lead", type=float, default=5.0, help="seconds before and after the stall")
    args = ap.parse_args()
    rows = []
    try:
        for entry in args.vireo:
            label, _, path = entry.rpartition("=")
            path = os.path.abspath(path)
            r = stall_once(path, args.stall, args.rate, args.size, args.lead)
            rows.append((label or path, r))
            print(label or path, r, flush=True)
    finally:
        run.stop_everything()
    print(f"\nBroker stopped {args.stall:g} s, {args.size}-byte lines at {args.rate:g}/s, "
          f"no Receive Maximum announced.\n")
    print("| binary | RSS before | peak during the stall | peak after | growth | lines | "
          "lost | repeated | in order |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label, r in rows:
        growth = max(r["peak"], r["peak_in_stall"]) - r["before"]
        print(f"| {label} | {r['before'] / 1024:.1f} MiB | {r['peak_in_stall'] / 1024:.1f} MiB | "
              f"{r['peak'] / 1024:.1f} MiB | {growth / 1024:+.1f} MiB | {r['lines']} | "
              f"{r['lost']} | {r['dups']} | {'yes' if r['in_order'] else 'no'} |")


if __name__ == "__main__":
    main()
