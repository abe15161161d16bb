"""A configurable HTTP(S) service on 127.0.0.1 for tests.

Each path answers with its own status and body, in one of these modes:

    normal          the whole answer at once
    slow            the whole answer after `delay` seconds
    hang            reads the request and never answers (until the service stops)
    close_mid_body  announces the whole body, sends half of it and closes
    trickle         sends the body `chunk` bytes at a time, `delay` seconds apart

A path with `location` answers with that Location header (redirects). Unknown
paths answer 404 with an empty body. Every request is recorded (method, path,
header pairs) before it is answered.

As a class:

    with HttpService(tls=("cert.pem", "key.pem")) as svc:
        svc.route("/creds/42", 200, b'{"...": 1}')
        url = svc.url("/creds")
        ...
        svc.requests  # [{"method": "GET", "path": "/creds/42", "headers": [...]}]

As a program (C++ tests spawn it): prints the port on the first line of
standard output, then serves until killed or until standard input closes:

    python3 http_service.py --routes routes.json [--cert C --key K] [--request-log FILE]

routes.json maps paths to {"status", "body", "mode", "delay", "chunk", "location"}.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODES = ("normal", "slow", "hang", "close_mid_body", "trickle")
# Upper bound for any wait inside a handler, so no thread outlives a test run.
MAX_WAIT_S = 600.0


class Route:
    def __init__(self, status=200, body=b"", mode="normal", delay=0.0, chunk=1, location=None):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        self.status = int(status)
        self.body = body.encode() if isinstance(body, str) else bytes(body)
        self.mode = mode
        self.delay = float(delay)
        self.chunk = max(1, int(chunk))
        self.location = location

    @classmethod
    def from_json(cls, entry):
        return cls(
            status=entry.get("status", 200),
            body=entry.get("body", ""),
            mode=entry.get("mode", "normal"),
            delay=entry.get("delay", 0.0),
            chunk=entry.get("chunk", 1),
            location=entry.get("location"),
        )


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, service, ssl_context):
        self.service = service
        self.ssl_context = ssl_context
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a client
        # that never completes it cannot stall the others.
        if self.ssl_context is not None:
            try:
                request.settimeout(30)
                request = self.ssl_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                request.close()
                return
        self.service._track(request)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        svc = self.server.service
        svc._record(self.command, self.path, list(self.headers.items()))
        route = svc._route_for(self.path)
        if route.mode == "hang":
            svc._stopping.wait(MAX_WAIT_S)
            return
        if route.mode == "slow" and svc._stopping.wait(min(route.delay, MAX_WAIT_S)):
            return
        self.send_response(route.status)
        if route.location:
            self.send_header("Location", route.location)
        self.send_header("Content-Length", str(len(route.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if route.mode == "close_mid_body":
            self.wfile.write(route.body[: len(route.body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if route.mode == "trickle":
            self.wfile.flush()
            for i in range(0, len(route.body), route.chunk):
                if i and svc._stopping.wait(route.delay):
                    return
                self.wfile.write(route.body[i : i + route.chunk])
                self.wfile.flush()
            return
        self.wfile.write(route.body)

    do_HEAD = do_GET


class HttpService:
    def __init__(self, routes=None, tls=None, request_log=None):
        """routes: {path: Route}; tls: (cert_file, key_file) or None;
        request_log: a file that gets one JSON line per request."""
        self._routes = dict(routes or {})
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._connections = []
        self._request_log = request_log
        self.requests = []
        ctx = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls[0], tls[1])
        self.scheme = "https" if ctx else "http"
        self._server = _Server(self, ctx)
        self.port = self._server.server_address[1]
        self._thread = None

    def route(self, path, status=200, body=b"", **options):
        with self._lock:
            self._routes[path] = Route(status, body, **options)

    def url(self, path=""):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05})
        self._thread.daemon = True
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            conns, self._connections = self._connections, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        if self._thread:
            self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def paths_requested(self):
        with self._lock:
            return [r["path"] for r in self.requests]

    def _route_for(self, path):
        with self._lock:
            return self._routes.get(path) or Route(404, b"")

    def _record(self, method, path, headers):
        entry = {"method": method, "path": path, "headers": headers}
        with self._lock:
            self.requests.append(entry)
            if self._request_log:
                with open(self._request_log, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def _track(self, conn):
        with self._lock:
            self._connections.append(conn)


def main(argv=None):
    p = argparse.ArgumentParser(description="Configurable HTTP(S) test service on 127.0.0.1")
    p.add_argument("--routes", help="JSON file mapping paths to route settings")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--request-log")
    args = p.parse_args(argv)
    routes = {}
    if args.routes:
        with open(args.routes, encoding="utf-8") as f:
            routes = {path: Route.from_json(entry) for path, entry in json.load(f).items()}
    tls = (args.cert, args.key) if args.cert else None
    svc = HttpService(routes, tls=tls, request_log=args.request_log).start()
    sys.stdout.write(f"{svc.port}\n")
    sys.stdout.flush()
    # Serve until the parent closes our standard input or kills us.
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    svc.stop()


if __name__ == "__main__":
    main()
