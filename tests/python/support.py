"""Shared pieces of the Python tests: a zorv_server child on free loopback
ports, a sender of wire-format messages, and a version 2 recording writer
built from the file format (so the readers can be tested against files the
server does not write yet)."""

import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

import numpy as np

DEADLINE_S = 30  # generous: the machine is shared


class Server:
    """zorv_server as a child process; stopped with SIGTERM on exit."""

    def __init__(self, server, *args, env=None):
        self.proc = subprocess.Popen(
            [server, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.port = self.http_port = None
        self.lines = []
        end = time.monotonic() + DEADLINE_S
        while (self.port is None or self.http_port is None) and time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            if line.startswith("zorv_server: protocol on "):
                self.port = int(line.rsplit(":", 1)[1])
            elif line.startswith("zorv_server: http on "):
                self.http_port = int(line.rstrip().rstrip("/").rsplit(":", 1)[1])
        if self.port is None or self.http_port is None:
            self.stop()
            raise RuntimeError("zorv_server did not start: %r" % self.lines)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.http_port

    def get(self, path):
        """(status, headers, body) of a GET on the HTTP API."""
        import urllib.error
        import urllib.request
        try:
            with urllib.request.urlopen(self.url + path, timeout=DEADLINE_S) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def send(self, message):
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE_S) as s:
            s.sendall(message)

    def wait_accepted(self, n):
        """Waits until /api/stats counts n accepted messages."""
        import json
        import urllib.request
        end = time.monotonic() + DEADLINE_S
        while time.monotonic() < end:
            with urllib.request.urlopen(self.url + "/api/stats") as r:
                if json.load(r)["accepted"] >= n:
                    return
            time.sleep(0.05)
        raise AssertionError("the server did not accept %d messages in time" % n)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(DEADLINE_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------- messages

def _f32(values):
    return np.asarray(values, dtype=">f4").tobytes()


def curve_box(time, values, lo, hi):
    v = np.asarray(values, np.float32)
    return (struct.pack(">ifiB", 101, time, v.size, 1) + _f32([lo, hi]) + _f32(v)
            + b"\0\0" + b"\0" * 4)


def curve_points(time, x, y):
    xy = np.column_stack([x, y]).astype(np.float32)
    return struct.pack(">ifiB", 101, time, len(x), 0) + _f32(xy.ravel()) + b"\0\0" + b"\0" * 4


def field(time, values, bbox):
    v = np.asarray(values, np.float32)
    nx, ny = v.shape
    return (struct.pack(">ifiiiB", 201, time, nx, ny, nx * ny, 1) + _f32(bbox)
            + _f32(v.ravel()) + b"\0" + b"\0" * 4)


def volume(time, values):
    v = np.asarray(values, np.float32)
    nx, ny, nz = v.shape
    return struct.pack(">ifiiii", 301, time, nx, ny, nz, v.size) + _f32(v.ravel())


def piece2d(time, shape, first, values, bbox):
    """A 2D piece record: `values` (nx, ny) at global indices `first` of a
    field of global `shape`."""
    v = np.asarray(values, np.float32)
    nx, ny = v.shape
    return (struct.pack(">ifiiiiiii", 202, time, *shape, *first, nx, ny, nx * ny)
            + _f32(bbox) + _f32(v.ravel()))


def piece3d(time, shape, first, values):
    v = np.asarray(values, np.float32)
    nx, ny, nz = v.shape
    return (struct.pack(">ifiiiiiiiiii", 302, time, *shape, *first, nx, ny, nz, v.size)
            + _f32(v.ravel()))


def message(name, *records, count=None):
    if isinstance(name, str):
        name = name.encode()
    n = len(records) if count is None else count
    return struct.pack(">ii", 201, len(name)) + name + struct.pack(">i", n) + b"".join(records)


# ---------------------------------------------------------------- version 2

CRC_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    CRC_TABLE.append(_c)


def crc32c_reference(data):
    """The plain byte-at-a-time CRC-32C, independent of the module's."""
    c = 0xFFFFFFFF
    for b in data:
        c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def v2_header(arrival_us, length, message_crc):
    """A version 2 entry header with a valid header checksum, whatever the
    length and message checksum say."""
    head = b"ZENT" + struct.pack("<IqQI", 0, arrival_us, length, message_crc)
    return head + struct.pack("<I", crc32c_reference(head))


def v2_entry(arrival_us, data):
    return v2_header(arrival_us, len(data), crc32c_reference(data)) + data


def write_v2(path, entries):
    """Writes (arrival_us, message bytes) pairs as a version 2 recording;
    returns the offset of each entry."""
    offsets, out = [], bytearray(b"ZORVREC\0" + struct.pack("<II", 2, 0))
    for arrival, data in entries:
        offsets.append(len(out))
        out += v2_entry(arrival, data)
    with open(path, "wb") as f:
        f.write(out)
    return offsets


def write_v1(path, entries):
    """Writes (arrival_us, message bytes) pairs as a version 1 recording
    (16-byte entry headers, no checksums), as older servers wrote them."""
    out = bytearray(b"ZORVREC\0" + struct.pack("<II", 1, 0))
    for arrival, data in entries:
        out += struct.pack("<qQ", arrival, len(data)) + data
    with open(path, "wb") as f:
        f.write(out)


def tempdir():
    return tempfile.TemporaryDirectory(prefix="zorv-test-")


# ---------------------------------------------------------------- senders

class Sink:
    """A loopback listener that keeps every connection's bytes, from accept
    to the sender's close: one message per connection. Also plays a server
    that never reads (read=False) or closes each connection at once
    (read="close")."""

    def __init__(self, read=True):
        import threading
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if read is False:
            # Small buffers, so that a never-read connection fills soon.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.read = read
        self._messages = []
        self._held = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def env(self, **more):
        """os.environ pointed at this sink."""
        return dict(os.environ, DAXOHOST="127.0.0.1", DAXOPORT=str(self.port), **more)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if self.read is False:
                self._held.append(conn)
                continue
            if self.read == "close":
                conn.close()
                continue
            chunks = []
            with conn:
                conn.settimeout(DEADLINE_S)
                while True:
                    try:
                        data = conn.recv(1 << 20)
                    except OSError:
                        break
                    if not data:
                        break
                    chunks.append(data)
            with self._cond:
                self._messages.append(b"".join(chunks))
                self._cond.notify_all()

    def take(self, n=1):
        """The next n messages, in arrival order (waits for them)."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._messages) >= n, DEADLINE_S):
                raise AssertionError("%d messages expected, %d arrived"
                                     % (n, len(self._messages)))
            got, self._messages = self._messages[:n], self._messages[n:]
            return got

    def close(self):
        self.listener.close()
        for conn in self._held:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def load_c_library():
    """The shared C library of this build (ZORV_SHARED_LIB), with the
    argument types of the value bindings the tests call."""
    import ctypes
    lib = ctypes.CDLL(os.environ["ZORV_SHARED_LIB"])
    dp = ctypes.POINTER(ctypes.c_double)
    ip = ctypes.POINTER(ctypes.c_int)
    s, d, i = ctypes.c_char_p, ctypes.c_double, ctypes.c_int
    for name, args in {
            "zorv_ser": [s, d, dp, dp, i], "zorv_mser": [s, i, dp, dp, dp, ip],
            "zorv_bbser": [s, d, dp, i, dp], "zorv_bbmser": [s, i, dp, dp, ip, dp],
            "zorv_bbser2d": [s, d, dp, i, i, dp], "zorv_bbmser2d": [s, i, dp, dp, ip, ip, dp],
            "zorv_ser3d": [s, d, i, i, i, dp], "zorv_mser3d": [s, i, dp, ip, ip, ip, dp],
            "zorv_bbser2d_": [s, dp, dp, ip, ip, dp],
            "zorv_tile2d": [s, d, dp, i, i, i, i, i, i, dp],
            "zorv_mtile2d": [s, i, dp, dp, ip, ip, ip, ip, ip, ip, dp],
            "zorv_tile3d": [s, d, i, i, i, i, i, i, i, i, i, dp],
            "zorv_mtile3d": [s, i, dp, ip, ip, ip, ip, ip, ip, ip, ip, ip, dp]}.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, i
    return lib


def doubles(a):
    """A C double* to a contiguous float64 copy of a (kept alive by the
    returned pair)."""
    import ctypes
    a = np.ascontiguousarray(a, dtype=np.float64).reshape(-1)
    return a, a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def ints(a):
    import ctypes
    a = np.ascontiguousarray(a, dtype=np.intc).reshape(-1)
    return a, a.ctypes.data_as(ctypes.POINTER(ctypes.c_int))
