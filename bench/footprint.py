#!/usr/bin/env python3
"""What an idle agent costs a small gateway, beside an idle mosquitto_sub on
the same broker at the same time: shared libraries mapped, resident and
private memory, threads, instructions from start to the first connection,
and the stripped binaries and packages for amd64 and arm64 with their
dependencies.

    python3 bench/footprint.py [--vireo out/release/vireo] [--arm64 out/aarch64/vireo]
                               [--seconds 30] [--runs 3]

Measures only; writes the "Footprint" section of bench/RESULTS.md (kept
across reruns of run.py) and prints it."""

import argparse
import glob
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (world, sources and process helpers of the main bench)

BEGIN = "<!-- footprint: written by bench/footprint.py -->"
END = "<!-- /footprint -->"


def mapped_libraries(pid):
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and ".so" in os.path.basename(parts[5]):
                libs.add(parts[5])
    return sorted(libs)


def snapshot(pid):
    return {**run.smaps_rollup(pid), "threads": len(os.listdir(f"/proc/{pid}/task")),
            "libraries": mapped_libraries(pid)}


def idle_side_by_side(world, seconds):
    client_id, topic = world.next_id("footprint")
    src_pty, src_tcp = run.PtySource(), run.TcpSource()
    world.vireo_config(client_id, topic,
                       serial={"tty_path": src_pty.path, "baud_rate": 115200,
                               "read_timeout_s": 3600},
                       tcp={"addr": "127.0.0.1", "port": src_tcp.port, "read_timeout_s": 3600})
    vireo = world.start_vireo(client_id)
    src_pty.pid_to_watch = vireo.pid
    sub = run.spawn(["mosquitto_sub", *world.broker.client_args(), "-i", client_id + "-sub",
                     "-t", topic + "/idle", "-q", "1"], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        src_tcp.wait_ready(20)
        if not src_pty.wait_ready(20):
            raise RuntimeError("idle vireo never opened the serial device")
        time.sleep(seconds)
        # The agent runs as the child of unshare's sh: find the real process.
        pid = agent_pid(vireo.pid)
        return {"vireo": snapshot(pid), "mosquitto_sub": snapshot(sub.pid)}
    finally:
        run.stop_proc(vireo, signal.SIGINT)
        run.stop_proc(sub)
        src_pty.close()
        src_tcp.close()


def agent_pid(pid):
    """The vireo process itself (the sandbox's sh execs it, so usually pid)."""
    for _ in range(50):
        with open(f"/proc/{pid}/comm") as f:
            if f.read().strip() == "vireo":
                return pid
        time.sleep(0.1)
    return pid


def startup_instructions(world, workdir):
    """Instructions from exec to the moment the broker saw the agent's
    CONNECT (a callgrind dump taken then)."""
    client_id, topic = world.next_id("startup")
    world.vireo_config(client_id, topic)
    out = os.path.join(workdir, f"callgrind.{client_id}")
    since = len(world.broker.log_text())
    p = world.start_vireo(client_id, ["valgrind", "--tool=callgrind", "--dump-instr=no",
                                      f"--callgrind-out-file={out}.%p"])
    try:
        # Logged at notice level, which the bench's broker keeps.
        world.broker.wait_for_log(f"as {client_id} (", timeout=120, since=since)
        subprocess.run(["callgrind_control", "--dump=connected", str(p.pid)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            # The dump on request is "<out>.<pid>.1"; "<out>.<pid>" itself is
            # there from the start and only complete at the exit.
            dumps = [f for f in glob.glob(out + ".*.*") if re.search(r"\.\d+\.\d+$", f)]
            if dumps:
                try:
                    return run.callgrind_total(sorted(dumps)[0])
                except RuntimeError:
                    pass  # still being written
            time.sleep(0.2)
        raise RuntimeError("no callgrind dump at the first connection")
    finally:
        run.stop_proc(p, signal.SIGINT, timeout=60)


def stripped_size(binary, strip):
    with tempfile.NamedTemporaryFile() as t:
        subprocess.run([strip, "-o", t.name, binary], check=True)
        return os.path.getsize(t.name)


def package_facts(build_dir):
    debs = sorted(glob.glob(os.path.join(build_dir, "vireo_*.deb")), key=os.path.getmtime)
    if not debs:
        return None
    deb = debs[-1]
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True,
                             text=True, check=True).stdout.strip()
    return {"file": os.path.basename(deb), "size": os.path.getsize(deb), "depends": depends}


def median_of(runs, name, key):
    return statistics.median(r[name][key] for r in runs)


def report(runs, seconds, startup, sizes):
    L = [BEGIN, "## Footprint\n",
         f"`python3 bench/footprint.py`: {len(runs)} runs, each an idle agent (both links "
         f"connected, silent) beside an idle `mosquitto_sub` on the same broker, read after "
         f"{seconds} s from `/proc/<pid>/smaps_rollup`, `maps` and `task`; medians.\n",
         "| process | shared libraries | RSS KiB | PSS KiB | private dirty KiB | threads |",
         "|---|---|---|---|---|---|"]
    for name in ("vireo", "mosquitto_sub"):
        L.append(f"| {name} | {median_of(runs, name, 'nlibs'):.0f} | "
                 f"{median_of(runs, name, 'rss_kib'):.0f} | {median_of(runs, name, 'pss_kib'):.0f} | "
                 f"{median_of(runs, name, 'private_dirty_kib'):.0f} | "
                 f"{median_of(runs, name, 'threads'):.0f} |")
    v = median_of(runs, "vireo", "private_dirty_kib")
    m = median_of(runs, "mosquitto_sub", "private_dirty_kib")
    L.append(f"\nIdle private dirty memory: vireo/mosquitto_sub = {v / m:.2f} "
             f"(goal ≤ 1.00: {'met' if v <= m else 'not met'}).\n")
    if startup is not None:
        L.append(f"Instructions from start to the first connection (callgrind, dumped when "
                 f"the broker logged the agent's CONNECT): {startup:,}.\n")
    if sizes:
        L.append("| architecture | `vireo` stripped | package | Depends |")
        L.append("|---|---|---|---|")
        for arch, s in sizes.items():
            pkg = s.get("package")
            pkg_size = f"{pkg['size']:,} bytes" if pkg else "—"
            depends = pkg["depends"] if pkg else "—"
            L.append(f"| {arch} | {s['stripped']:,} bytes | {pkg_size} | {depends} |")
        L.append("")
    libs = runs[-1]["vireo"]["libraries"]
    L.append("<details><summary>Libraries mapped by the idle agent</summary>\n")
    L.extend(f"- `{lib}`" for lib in libs)
    L.append("\n</details>\n")
    L.append(END)
    return "\n".join(L)


def write_section(path, text):
    old = open(path).read() if os.path.exists(path) else ""
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + text + old[old.index(END) + len(END):]
    else:
        new = old.rstrip("\n") + "\n\n" + text + "\n"
    with open(path, "w") as f:
        f.write(new)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--vireo", default=os.path.join(HERE, "..", "out", "release", "vireo"))
    ap.add_argument("--arm64", default=os.path.join(HERE, "..", "out", "aarch64", "vireo"))
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: vireo runs in a private mount namespace")
    args.vireo = os.path.abspath(args.vireo)
    # A binary just linked is still dirty in the page cache, and its mapped
    # pages would count as the agent's private dirty memory.
    os.sync()
    os.environ["VIREO_BIN"] = args.vireo

    sizes = {"amd64": {"stripped": stripped_size(args.vireo, "strip"),
                       "package": package_facts(os.path.dirname(args.vireo))}}
    if os.path.exists(args.arm64):
        sizes["arm64"] = {"stripped": stripped_size(args.arm64, "aarch64-linux-gnu-strip"),
                          "package": package_facts(os.path.dirname(os.path.abspath(args.arm64)))}

    world = run.World(args.vireo)
    workdir = tempfile.mkdtemp(prefix="vireo-footprint-")
    runs, startup = [], None
    try:
        for i in range(args.runs):
            r = idle_side_by_side(world, args.seconds)
            for name in r:
                r[name]["nlibs"] = len(r[name]["libraries"])
            runs.append(r)
            print(f"run {i + 1}: vireo {r['vireo']['private_dirty_kib']} KiB private dirty, "
                  f"{r['vireo']['nlibs']} libraries, {r['vireo']['threads']} threads; "
                  f"mosquitto_sub {r['mosquitto_sub']['private_dirty_kib']} KiB, "
                  f"{r['mosquitto_sub']['nlibs']} libraries", flush=True)
        if not args.no_callgrind:
            try:
                startup = startup_instructions(world, workdir)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                print(f"start-up instructions not measured: {e}", flush=True)
    finally:
        run.stop_everything()
        world.close()
    text = report(runs, args.seconds, startup, sizes)
    write_section(args.out, text)
    print(text)


if __name__ == "__main__":
    main()
