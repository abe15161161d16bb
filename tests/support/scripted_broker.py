"""A scripted MQTT 5 "broker" over TLS for what a real broker will not do on
request: oversized or malformed packets, packet types a client never gets,
silence after CONNECT.

Each accepted connection runs the next script of the list (the last one
repeats) in its own thread. A script is a function of a `Connection`:

    def oversized(c):
        c.expect_connect()
        c.send(connack())
        c.send(publish("t", b"x" * 20000))
        c.read_until_closed()

    with ScriptedBroker(pki, [oversized, well_behaved]) as broker:
        ...
        broker.wait_connections(2)

The server certificate comes from the test PKI and clients must present a
certificate signed by its CA, as with the real broker.
"""

import socket
import ssl
import threading
import time

from support.mosquitto import free_port

READ_LIMIT_S = 120.0

CONNECT, CONNACK, PUBLISH, PUBACK, SUBSCRIBE, SUBACK, PINGREQ, PINGRESP, DISCONNECT = (
    1, 2, 3, 4, 8, 9, 12, 13, 14)


def varint(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(first_byte, body):
    return bytes([first_byte]) + varint(len(body)) + body


def connack(reason=0, properties=b""):
    # flags, reason code, properties
    return packet(0x20, bytes([0, reason]) + varint(len(properties)) + properties)


def server_keep_alive(seconds):
    return bytes([0x13]) + seconds.to_bytes(2, "big")


def maximum_packet_size(size):
    return bytes([0x27]) + size.to_bytes(4, "big")


def puback(packet_id):
    return packet(0x40, packet_id.to_bytes(2, "big"))


def disconnect(reason):
    return packet(0xE0, bytes([reason, 0]))


def parse_publish(first_byte, body):
    """(topic, packet id or None, payload, dup) of a PUBLISH body."""
    qos = (first_byte >> 1) & 3
    n = int.from_bytes(body[:2], "big")
    topic, at = body[2:2 + n].decode(), 2 + n
    packet_id = None
    if qos:
        packet_id, at = int.from_bytes(body[at:at + 2], "big"), at + 2
    props = 0
    shift = 0
    while True:
        byte = body[at]
        at += 1
        props += (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return topic, packet_id, body[at + props:], bool(first_byte & 0x08)


def suback(packet_id, reason=0):
    return packet(0x90, packet_id.to_bytes(2, "big") + bytes([0, reason]))


def publish(topic, payload):
    name = topic.encode()
    return packet(0x30, len(name).to_bytes(2, "big") + name + b"\x00" + payload)


class Connection:
    def __init__(self, sock, index):
        self.sock = sock
        self.index = index
        self.accepted_at = time.monotonic()
        self.closed_at = None
        self.received = []  # (packet type, body) in order
        self.first_bytes = []  # beside received: flags of each packet
        self._buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self._buf += chunk

    def read_packet(self):
        """The next (type, body); raises EOFError when the client closed."""
        while len(self._buf) < 2:
            self._fill()
        length, shift, at = 0, 0, 1
        while True:
            while len(self._buf) <= at:
                self._fill()
            byte = self._buf[at]
            length += (byte & 0x7F) << shift
            shift += 7
            at += 1
            if not byte & 0x80:
                break
        while len(self._buf) < at + length:
            self._fill()
        first = self._buf[0]
        kind, body = first >> 4, self._buf[at:at + length]
        self._buf = self._buf[at + length:]
        self.first_bytes.append(first)
        self.received.append((kind, body))
        return kind, body

    def expect_connect(self):
        kind, body = self.read_packet()
        if kind != CONNECT:
            raise AssertionError(f"connection {self.index}: packet type {kind} before CONNECT")
        return body

    def send(self, data):
        self.sock.sendall(data)

    def serve(self):
        """Acts as a minimal well-behaved broker until the client leaves:
        CONNACK, SUBACK for every SUBSCRIBE, PINGRESP for every PINGREQ,
        PUBACK for every QoS 1 PUBLISH."""
        self.expect_connect()
        self.send(connack())
        while True:
            kind, body = self.read_packet()
            if kind == PUBLISH and (self.first_bytes[-1] >> 1) & 3 == 1:
                self.send(puback(parse_publish(self.first_bytes[-1], body)[1]))
            elif kind == SUBSCRIBE:
                self.send(suback(int.from_bytes(body[:2], "big")))
            elif kind == PINGREQ:
                self.send(packet(0xD0, b""))
            elif kind == DISCONNECT:
                return

    def read_until_closed(self):
        while True:
            self.read_packet()

    def types(self):
        return [kind for kind, _ in self.received]

    def publishes(self):
        """(topic, packet id, payload, dup) of every PUBLISH received."""
        return [parse_publish(first, body)
                for first, (kind, body) in zip(list(self.first_bytes), list(self.received))
                if kind == PUBLISH]


class ScriptedBroker:
    def __init__(self, pki, scripts, host="127.0.0.1"):
        self.host = host
        self.port = free_port(host)
        self.scripts = list(scripts)
        self.connections = []
        self.failures = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(pki["server_cert"], pki["server_key"])
        self._ctx.load_verify_locations(pki["ca"])
        self._ctx.verify_mode = ssl.CERT_REQUIRED
        self._server = socket.create_server((host, self.port))
        self._server.settimeout(0.1)
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept, daemon=True)

    def start(self):
        self._acceptor.start()
        return self

    def _accept(self):
        while not self._stop.is_set():
            try:
                raw, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._run, args=(raw,), daemon=True)
            self._threads.append(t)
            t.start()

    def _run(self, raw):
        raw.settimeout(READ_LIMIT_S)
        try:
            sock = self._ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            raw.close()
            with self._cond:
                self.failures.append(f"TLS handshake: {e}")
            return
        with self._cond:
            conn = Connection(sock, len(self.connections))
            self.connections.append(conn)
            self._cond.notify_all()
        script = self.scripts[min(conn.index, len(self.scripts) - 1)]
        try:
            script(conn)
        except (EOFError, ConnectionError, ssl.SSLError, socket.timeout, OSError):
            pass
        except AssertionError as e:
            with self._cond:
                self.failures.append(str(e))
        finally:
            conn.closed_at = time.monotonic()
            try:
                sock.close()
            except OSError:
                pass
            with self._cond:
                self._cond.notify_all()

    def wait_connections(self, count, timeout=20.0):
        """Waits until `count` connections were accepted; returns them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.connections)} of {count} connections "
                                       f"after {timeout} s")
                self._cond.wait(left)
            return list(self.connections[:count])

    def wait_received(self, conn, kind, timeout=20.0):
        """Waits until connection `conn` received a packet of type `kind`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while kind not in conn.types():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no packet of type {kind} on connection "
                                       f"{conn.index}: {conn.types()}")
                self._cond.wait(min(left, 0.05))

    def close(self):
        self._stop.set()
        self._acceptor.join(timeout=5)
        self._server.close()
        with self._cond:
            conns = list(self.connections)
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
