#!/usr/bin/env python3
"""vireo's download path beside `curl -o`, over HTTP and HTTPS from a local
service on 127.0.0.1.

    python3 bench/download.py [--vireo out/release/vireo_bench_download]
                              [--vireo before=/tmp/old_build] [--mib 128] [--runs 3]

Each client fetches the same file in turn (interleaved, `--runs` rounds;
several vireo builds may be named, to compare them in one run); the CPU time
(user + system, from wait4) and the peak resident set (GNU time's %M: a
process forked from this one would count this one's pages) of each client
are taken, and the medians printed as a Markdown table: CPU milliseconds per
MiB, against curl, peak RSS. Measures only. Needs curl and /usr/bin/time
(Debian packages curl, time).
"""

import argparse
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass


def serve(directory, context):
    server = ThreadingHTTPServer(("127.0.0.1", 0), partial(QuietHandler, directory=directory))
    server.daemon_threads = True
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    thread.daemon = True
    thread.start()
    return server


def make_cert(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=bench",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def make_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def measure(args, env, out, expected_size):
    """(cpu seconds, peak RSS KiB, wall seconds) of one client run."""
    if os.path.exists(out):
        os.unlink(out)
    rss_file = out + ".rss"
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file, *args], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # time's own share is a fork and a wait.
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0 or os.path.getsize(out) != expected_size:
        sys.exit(f"{args[0]} failed ({proc.returncode}): {err.strip()}")
    with open(rss_file, encoding="ascii") as f:
        rss = int(f.read().split()[-1])
    return usage.ru_utime + usage.ru_stime, rss, wall


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--vireo", action="append", metavar="[LABEL=]PATH",
                   help="a vireo_bench_download build (default out/release's)")
    p.add_argument("--mib", type=int, default=128)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    if not shutil.which("curl") or not os.access("/usr/bin/time", os.X_OK):
        sys.exit("curl and /usr/bin/time are needed (Debian packages curl, time)")
    builds = {}
    for entry in args.vireo or [os.path.join(ROOT, "out/release/vireo_bench_download")]:
        label, _, path = entry.rpartition("=")
        builds[label or "vireo"] = path

    work = tempfile.mkdtemp(prefix="vireo-bench-dl-")
    servers = []
    try:
        files = os.path.join(work, "www")
        os.mkdir(files)
        make_file(os.path.join(files, "update.bin"), args.mib)
        size = args.mib << 20
        cert, key = make_cert(work)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        urls = {}
        for scheme, ctx in (("http", None), ("https", context)):
            server = serve(files, ctx)
            servers.append(server)
            urls[scheme] = f"{scheme}://127.0.0.1:{server.server_address[1]}/update.bin"

        out = os.path.join(work, "out.bin")
        env = dict(os.environ, SSL_CERT_FILE=cert)
        clients = {label: partial(lambda path, url: [path, url, out], path)
                   for label, path in builds.items()}
        clients["curl"] = lambda url: ["curl", "-sS", "--cacert", cert, "-o", out, url]
        samples = {(c, s): [] for c in clients for s in urls}
        for _ in range(args.runs):
            for scheme, url in urls.items():
                for name, command in clients.items():
                    samples[(name, scheme)].append(measure(command(url), env, out, size))

        print(f"{args.mib} MiB, median of {args.runs} runs\n")
        print("| scheme | client | CPU ms/MiB | vs curl | peak RSS (MiB) | wall (s) |")
        print("|---|---|---:|---:|---:|---:|")
        for scheme in urls:
            per_mib = {}
            for name in clients:
                runs = samples[(name, scheme)]
                per_mib[name] = statistics.median(r[0] for r in runs) * 1000 / args.mib
            for name in clients:
                runs = samples[(name, scheme)]
                rss = statistics.median(r[1] for r in runs) / 1024
                wall = statistics.median(r[2] for r in runs)
                ratio = per_mib[name] / per_mib["curl"] if per_mib["curl"] else float("nan")
                print(f"| {scheme} | {name} | {per_mib[name]:.2f} | {ratio:.2f}× | {rss:.1f} "
                      f"| {wall:.2f} |")
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
