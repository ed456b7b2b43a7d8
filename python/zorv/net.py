"""Finding the display server and writing one message to it, as the C
library does (client/net.cpp): the same environment variables read at every
call, the same deadlines, the same lines printed.

DAXOHOST      the server's host (required); DAXOPORT its port (7653 when
              unset; read as C's atoi reads it, keeping the low 16 bits).
ZORV_CONNECT_TIMEOUT  seconds to make the connection (default 5).
ZORV_TIMEOUT          seconds a message may make no progress (default 10);
              a transfer that keeps moving is never cut.
Both deadlines: "5", "0.25"; 0 waits as long as it takes; any other text
gives the default.
"""

import errno
import os
import re
import select
import socket
import struct
import sys
import time

HOST_ENV = "DAXOHOST"
PORT_ENV = "DAXOPORT"
DEFAULT_PORT = 7653
CONNECT_TIMEOUT_ENV = "ZORV_CONNECT_TIMEOUT"
WRITE_TIMEOUT_ENV = "ZORV_TIMEOUT"
DEFAULT_CONNECT_TIMEOUT_MS = 5 * 1000
DEFAULT_WRITE_TIMEOUT_MS = 10 * 1000
MAX_TIMEOUT_MS = 2000 * 1000 * 1000
WAIT_FOREVER = -1
# A writer waiting for room tries again at least this often: a socket takes
# bytes well before poll calls it writable.
ROOM_CHECK_MS = 200
# Pieces smaller than this are gathered before they are written.
GATHER_BYTES = 64 * 1024

_C_SPACE = " \t\n\v\f\r"
_LONG_MAX = 2**63 - 1
_LONG_MIN = -2**63


def parse_port(text):
    """The port as strtol reads the text, keeping the low 16 bits: "" is 0,
    "7000abc" 7000, "70000" 4464, "-1" 65535."""
    m = re.match(r"[%s]*([+-]?)([0-9]*)" % re.escape(_C_SPACE), text)
    v = int(m.group(2)) if m.group(2) else 0
    if m.group(1) == "-":
        v = -v
    v = max(_LONG_MIN, min(_LONG_MAX, v))
    return v & 0xFFFF


def parse_timeout_ms(text, fallback_ms):
    """A deadline's text in seconds as milliseconds, as the C library reads
    it: digits with an optional fraction, rounded up to a whole millisecond;
    0 is WAIT_FOREVER; anything else gives fallback_ms."""
    if text is None:
        return fallback_ms
    m = re.fullmatch(r"[%s]*([0-9]*)(?:\.([0-9]*))?[%s]*" % (re.escape(_C_SPACE),
                                                           re.escape(_C_SPACE)), text)
    if m is None or not (m.group(1) or m.group(2)):
        return fallback_ms
    whole = int(m.group(1) or "0")
    fraction = m.group(2) or ""
    ms = whole * 1000 + int((fraction[:3] + "000")[:3])
    if fraction[3:].strip("0"):
        ms += 1
    if ms == 0:
        return WAIT_FOREVER
    return min(ms, MAX_TIMEOUT_MS)


def timeout_from_env(name, fallback_ms):
    return parse_timeout_ms(os.environ.get(name), fallback_ms)


def _format_seconds(ms):
    if ms % 1000 == 0:
        return "%d s" % (ms // 1000)
    return ("%d.%03d" % (ms // 1000, ms % 1000)).rstrip("0") + " s"


def _say(line):
    sys.stdout.write(line)
    sys.stdout.flush()


def _complain(line):
    sys.stderr.write(line)
    sys.stderr.flush()


def _first_address(host):
    """The host's first IPv4 address as the lookup lists it, or None. A text
    of digits and dots is an address read as inet_aton reads it ("127.1")."""
    if re.fullmatch(r"[0-9][0-9.]*", host) and not host.endswith("."):
        try:
            return socket.inet_ntoa(socket.inet_aton(host))
        except OSError:
            return None
    try:
        addresses = socket.gethostbyname_ex(host)[2]
    except (OSError, UnicodeError):
        return None
    return addresses[0] if addresses else None


_address_noted = False


def _printable(text):
    shown = "".join(c if " " <= c < "\x7f" else "?" for c in text[:64])
    return shown + ("..." if len(text) > 64 else "")


def describe_address_tried(tried, host, port_text):
    """The line that follows the first refused connection of a process: the
    address and port tried and the variables they came from."""
    port = ("%s=%s" % (PORT_ENV, _printable(port_text)) if port_text is not None
            else "%s not set: port %d" % (PORT_ENV, DEFAULT_PORT))
    return ("zorv_api: no server accepted a connection at %s (%s=%s, %s); said once.\n"
            % (tried, HOST_ENV, _printable(host), port))


def connect(who):
    """A connected non-blocking socket to the server, or None after printing
    the line that says why (the C library's lines)."""
    host = os.environ.get(HOST_ENV)
    if host is None:
        _say("Unknown server host name error ...\n")
        return None
    port_text = os.environ.get(PORT_ENV)
    port = parse_port(port_text) if port_text is not None else DEFAULT_PORT
    timeout_ms = timeout_from_env(CONNECT_TIMEOUT_ENV, DEFAULT_CONNECT_TIMEOUT_MS)
    address = _first_address(host)
    if address is None:
        _complain("initialize: gethostbyname(%s) failed.\n" % host)
        return None
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    except OSError:
        _say("Can't open stream socket.\n")
        return None
    sock.setblocking(False)
    err = sock.connect_ex((address, port))
    if err in (errno.EINPROGRESS, errno.EINTR):
        poller = select.poll()
        poller.register(sock, select.POLLOUT)
        # poll is continued across signals by Python, with the time left.
        if not poller.poll(None if timeout_ms == WAIT_FOREVER else timeout_ms):
            sock.close()
            _complain("%s: no connection to %s:%d within %s (%s); frame dropped.\n"
                      % (who, address, port, _format_seconds(timeout_ms),
                         CONNECT_TIMEOUT_ENV))
            return None
        err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    if err != 0:
        sock.close()
        _say("Can't connect to zorv server.\n")
        global _address_noted
        if not _address_noted:
            _address_noted = True
            _complain(describe_address_tried("%s:%d" % (address, port), host, port_text))
        return None
    return sock


class _Outgoing:
    """A message being written with the write deadline, counted from the
    last byte the socket took."""

    TIMED_OUT, PEER_GONE = "timed out", "peer gone"
    _FLAGS = socket.MSG_NOSIGNAL | socket.MSG_DONTWAIT | getattr(socket, "MSG_MORE", 0)

    def __init__(self, sock, timeout_ms):
        self.sock = sock
        self.timeout_ms = timeout_ms
        self.written = 0
        self.failure = None
        self._poller = select.poll()
        self._poller.register(sock, select.POLLOUT)

    def write(self, data):
        view = memoryview(data).cast("B")
        stalled_since = None
        while view:
            try:
                n = self.sock.send(view, self._FLAGS)
            except BlockingIOError:
                n = None
            except OSError:
                self.failure = self.PEER_GONE
                return False
            if n:
                view = view[n:]
                self.written += n
                stalled_since = None
                continue
            if n == 0:
                self.failure = self.PEER_GONE
                return False
            now = time.monotonic()
            if stalled_since is None:
                stalled_since = now
            wait = ROOM_CHECK_MS
            if self.timeout_ms != WAIT_FOREVER:
                left = self.timeout_ms - (now - stalled_since) * 1000
                if left <= 0:
                    self.failure = self.TIMED_OUT
                    return False
                wait = min(wait, max(1, int(left)))
            else:
                wait = None  # poll alone wakes us when room is made
            self._poller.poll(wait)
        return True

    def report(self, who):
        if self.failure != self.TIMED_OUT:
            return
        try:
            address, port = self.sock.getpeername()
        except OSError:
            address, port = "?", 0
        _complain("%s: the server at %s:%d took no data for %s (%s); frame dropped after "
                  "%d bytes.\n" % (who, address, port, _format_seconds(self.timeout_ms),
                                   WRITE_TIMEOUT_ENV, self.written))

    def close(self):
        if self.failure is not None:
            # Reset rather than close: no unsent bytes kept for a server that
            # takes none, and the server sees that the message was cut.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def send_message(who, pieces):
    """Connects, writes the pieces, closes. 0 when the whole message was
    written, 1 when no connection was made or the message could not be
    written whole (the server went away, or took nothing for the deadline)."""
    sock = connect(who)
    if sock is None:
        return 1
    out = _Outgoing(sock, timeout_from_env(WRITE_TIMEOUT_ENV, DEFAULT_WRITE_TIMEOUT_MS))
    try:
        gathered = bytearray()
        ok = True
        for piece in pieces:
            if len(piece) < GATHER_BYTES and len(gathered) + len(piece) <= GATHER_BYTES:
                gathered += piece
                continue
            if gathered:
                ok = out.write(gathered)
                gathered = bytearray()
                if not ok:
                    break
            if len(piece) < GATHER_BYTES:
                gathered += piece
            elif not out.write(piece):
                ok = False
                break
        if ok and gathered:
            ok = out.write(gathered)
        out.report(who)
    except BaseException:
        # Interrupted (Ctrl-C, a bad piece): the message is cut, say so.
        out.failure = out.failure or out.PEER_GONE
        raise
    finally:
        out.close()
    return 0 if ok else 1
