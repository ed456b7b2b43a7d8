"""Read a zorv display server recording (.zrec) with nothing but NumPy.

A recording holds every message the server accepted, exactly as it arrived,
with its arrival time. This module reads format versions 1 and 2, decodes
the messages and gives their records as NumPy arrays:

    import zorv.recording as zr        # or, as before: import zorv_recording as zr

    for entry in zr.Recording("run.zrec"):          # every entry, in file order
        print(entry.arrival, entry.name, [r.kind for r in entry.records])

    frames = zr.load_object("run.zrec", "phi2d")     # one object's frames
    frames.values[0]        # record 0 of every frame: array (frames, nx, ny)
    frames.time, frames.arrival, frames.bbox[0], frames.index

Values keep the shapes the server's .npy export gives them: a field
(nx, ny) with value [i, j] at x index i, y index j; a volume (nx, ny, nz);
a box-form curve (n,); a point-form curve (n, 2), row i = (x_i, y_i). Sizes
that do not describe the values (negative ones) give the flat shape (n,).

Damage. Version 2 entries carry CRC-32C checksums. A damaged entry is
reported as a Damage(offset, reason) in Recording.damage (and passed to
`on_damage` when given), and reading goes on at the next "ZENT" marker whose
header checksum holds, searched from the byte after the damaged entry's
start (so a header with a valid checksum and a false length hides nothing;
a length that runs past the end of the file is such a lie when a valid
header follows). Damaged stretches that follow each other, with no good
entry between them, are one Damage: the first one's offset and reason, then
how many more followed. An entry whose message does not decode is reported
the same way and left out. A cut last entry (a crash while writing) is reported
and ends the reading. Nothing is ever allocated from a length field beyond
what the file holds.

Directories. A server recording with --record DIR writes a directory of
segment files, segment-NNNNNNNN.zrec, each a recording of its own. Every
name above that takes a path takes such a directory too: its segments are
read in the order of their numbers as one recording (a symbolic link or
another file named like a segment is left out; other files are ignored).
Offsets in Damage and Entry are then within the entry's segment; Damage
reasons start with the segment's file name.

Cost. Reading any file, crafted ones included, takes time linear in its
size, as zorv_server's reader does: the message bytes checksummed for
entries that then fail have a budget of the file's size (real damage never
spends it, since damaged entries do not overlap). Beyond it an entry inside
which another valid entry header starts is reported as not checked and
reading goes on at that header; an entry with no valid header inside is
checked and, when it fails, left whole. Recording.bytes_read counts the
bytes looked at (headers, checksummed messages, searched stretches): at most
a few times the file's size.
"""

import collections
import mmap
import os
import re

import numpy as np

__all__ = ["Recording", "Entry", "Record", "Damage", "Frames", "load_object",
           "decode_message", "crc32c", "RecordingError", "segment_paths"]

MAGIC = b"ZORVREC\0"
NEWEST_VERSION = 2  # the newest format this module reads
HEADER_BYTES = 16
V1_ENTRY_HEADER_BYTES = 16
V2_ENTRY_HEADER_BYTES = 32
V2_MARKER = b"ZENT"
# Message bytes checksummed for entries that then fail, per byte of the file.
RESYNC_BUDGET_PER_FILE_BYTE = 1

COMMAND_WORD = 201
CURVE, FIELD, VOLUME = 101, 201, 301
CURVE_TRAILER_BYTES = 6   # 00 00 and a zero word
FIELD_TRAILER_BYTES = 5   # 00 and a zero word


class RecordingError(Exception):
    """The file cannot be read as a recording at all."""


Damage = collections.namedtuple("Damage", "offset reason")

# The segments of a recording directory, as zorv_server names them.
SEGMENT_NAME = re.compile(r"segment-([0-9]{1,19})\.zrec\Z")


def segment_paths(path):
    """The segment files of a recording directory, in order: regular files
    named segment-<number>.zrec (not symbolic links)."""
    found = []
    for name in os.listdir(path):
        m = SEGMENT_NAME.match(name)
        full = os.path.join(path, name)
        if m and not os.path.islink(full) and os.path.isfile(full):
            found.append((int(m.group(1)), full))
    return [p for _, p in sorted(found)]


class Record:
    """One record of a message: kind is "curve", "field" or "volume"."""

    __slots__ = ("kind", "time", "count", "nx", "ny", "nz", "box", "bbox",
                 "values")

    def __init__(self, kind, time, count=0, nx=0, ny=0, nz=0, box=False,
                 bbox=(), values=None):
        self.kind, self.time, self.count = kind, time, count
        self.nx, self.ny, self.nz, self.box = nx, ny, nz, box
        self.bbox = bbox
        self.values = values if values is not None else np.zeros(0, "<f4")

    @property
    def form(self):
        """For curves, "box" or "points"; None otherwise."""
        if self.kind != "curve":
            return None
        return "box" if self.box else "points"

    def __repr__(self):
        return "Record(%s, time=%r, shape=%r)" % (
            self.kind + (" " + self.form if self.form else ""), self.time,
            self.values.shape)


class Entry:
    """One entry of a recording and the message it holds."""

    __slots__ = ("index", "offset", "arrival_us", "name", "object_count",
                 "records")

    def __init__(self, index, offset, arrival_us, name, object_count, records):
        self.index, self.offset, self.arrival_us = index, offset, arrival_us
        self.name, self.object_count, self.records = name, object_count, records

    @property
    def arrival(self):
        """The arrival time as numpy.datetime64 (microseconds, UTC)."""
        return np.datetime64(self.arrival_us, "us")

    @property
    def time(self):
        """The frame's time stamp: its first record's, NaN without records."""
        return self.records[0].time if self.records else float("nan")

    def __repr__(self):
        return "Entry(%d, %s, %r, %r)" % (self.index, self.arrival, self.name,
                                          self.records)


class DecodeError(ValueError):
    pass


# ---------------------------------------------------------------- CRC-32C

def _crc_table():
    t = np.arange(256, dtype=np.uint32)
    for _ in range(8):
        t = np.where(t & 1, (t >> 1) ^ np.uint32(0x82F63B78), t >> 1)
    return t.astype(np.uint32)


_TABLE = _crc_table()
_TABLE_LIST = [int(v) for v in _TABLE]


def _crc_bytes(reg, data):
    t = _TABLE_LIST
    for b in data:
        reg = t[(reg ^ b) & 0xFF] ^ (reg >> 8)
    return reg


def _gf2_times(mat, vec):
    s, i = 0, 0
    while vec:
        if vec & 1:
            s ^= mat[i]
        vec >>= 1
        i += 1
    return s


def _gf2_square(mat):
    return [_gf2_times(mat, m) for m in mat]


_SHIFT_CACHE = {}


def _shift_matrix(nbytes):
    """The matrix that runs the register over nbytes zero bytes."""
    m = _SHIFT_CACHE.get(nbytes)
    if m is not None:
        return m
    # One zero bit: shift right, xor the polynomial when the low bit was set.
    odd = [0x82F63B78] + [1 << (i - 1) for i in range(1, 32)]
    result = [1 << i for i in range(32)]  # identity
    power = _gf2_square(_gf2_square(_gf2_square(odd)))  # eight bits
    n = nbytes
    while n:
        if n & 1:
            result = [_gf2_times(power, c) for c in result]
        n >>= 1
        if n:
            power = _gf2_square(power)
    _SHIFT_CACHE[nbytes] = result
    return result


def crc32c(data):
    """CRC-32C (Castagnoli) of bytes-like data, as the recording uses it."""
    data = memoryview(data).cast("B")
    n = len(data)
    if n < 4096:
        return _crc_bytes(0xFFFFFFFF, bytes(data)) ^ 0xFFFFFFFF
    # Many lanes of the data at once, each from a zero register, then joined:
    # the register is linear, so crc(A + B) = shift_|B|(crc(A)) ^ crc0(B).
    # Lanes are a power of two long so that few shift matrices are needed.
    lane = 1 << max(8, min(16, (int(n ** 0.5)).bit_length()))
    head = n % lane
    total = _crc_bytes(0xFFFFFFFF, bytes(data[:head]))
    lanes = (n - head) // lane
    cols = np.ascontiguousarray(
        np.frombuffer(data[head:], dtype=np.uint8).reshape(lanes, lane).T)
    reg = np.zeros(lanes, dtype=np.uint32)
    for j in range(lane):
        reg = _TABLE[(reg ^ cols[j]) & 0xFF] ^ (reg >> 8)
    shift = _shift_matrix(lane)
    for r in reg.tolist():
        total = _gf2_times(shift, total) ^ r
    return total ^ 0xFFFFFFFF


# ---------------------------------------------------------------- messages

def _npy_shape(kind, box, nx, ny, nz, n):
    def product(sizes):
        p = 1
        for s in sizes:
            if s <= 0:
                return -1
            p *= s
        return p
    if kind == "field" and product((nx, ny)) == n:
        return (nx, ny)
    if kind == "volume" and product((nx, ny, nz)) == n:
        return (nx, ny, nz)
    if kind == "curve" and not box and n % 2 == 0:
        return (n // 2, 2)
    return (n,)


def decode_message(buf):
    """Decodes one message in wire format into (name, object_count, records).

    Raises DecodeError with the decoder's reason for a malformed message."""
    buf = memoryview(buf).cast("B")
    size = len(buf)
    pos = 0

    def take(n):
        nonlocal pos
        if n > size - pos:
            raise DecodeError("truncated")
        part = buf[pos:pos + n]
        pos += n
        return part

    def i32():
        return int.from_bytes(take(4), "big", signed=True)

    def f32():
        return float(np.frombuffer(take(4), ">f4")[0])

    def floats(count):
        if count <= 0:
            return np.zeros(0, "<f4")
        return np.frombuffer(take(4 * count), ">f4").astype("<f4")

    def trailer(n):
        if any(take(n)):
            raise DecodeError("bad_trailer")

    if i32() != COMMAND_WORD:
        raise DecodeError("bad_command")
    name = bytes(take(int.from_bytes(take(4), "big")))
    object_count = i32()
    records = []
    for _ in range(max(object_count, 0)):
        rtype = i32()
        if rtype == CURVE:
            time, n = f32(), i32()
            flag = take(1)[0]
            if flag not in (0, 1):
                raise DecodeError("bad_flag")
            box = flag == 1
            bbox = (f32(), f32()) if box else ()
            values = floats(n if box else 2 * max(n, 0))
            trailer(CURVE_TRAILER_BYTES)
            shape = _npy_shape("curve", box, 0, 0, 0, values.size)
            records.append(Record("curve", time, n, box=box, bbox=bbox,
                                  values=values.reshape(shape)))
        elif rtype == FIELD:
            time, nx, ny, count = f32(), i32(), i32(), i32()
            if count != _wrap32(nx * ny):
                raise DecodeError("inconsistent_count")
            if take(1)[0] != 1:
                raise DecodeError("bad_flag")
            bbox = tuple(f32() for _ in range(4))
            values = floats(count)
            trailer(FIELD_TRAILER_BYTES)
            shape = _npy_shape("field", False, nx, ny, 0, values.size)
            records.append(Record("field", time, count, nx, ny, bbox=bbox,
                                  values=values.reshape(shape)))
        elif rtype == VOLUME:
            time, nx, ny, nz, count = f32(), i32(), i32(), i32(), i32()
            if count != _wrap32(_wrap32(nx * ny) * nz):
                raise DecodeError("inconsistent_count")
            values = floats(count)
            shape = _npy_shape("volume", False, nx, ny, nz, values.size)
            records.append(Record("volume", time, count, nx, ny, nz,
                                  values=values.reshape(shape)))
        else:
            raise DecodeError("unknown_record")
    if pos != size:
        raise DecodeError("trailing_bytes")
    return name, object_count, records


def _wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def _name_of(buf):
    """The object name of a message without decoding its records."""
    if len(buf) < 8 or int.from_bytes(buf[0:4], "big") != COMMAND_WORD:
        return None
    n = int.from_bytes(buf[4:8], "big")
    if n > len(buf) - 8:
        return None
    return bytes(buf[8:8 + n])


# ---------------------------------------------------------------- recordings

class Recording:
    """A recording file, read entry by entry.

    Iterating gives the decoded entries (Entry); raw_entries() gives
    (index, offset, arrival_us, message bytes) without decoding. Problems met
    while reading are in .damage as Damage(offset, reason). Of the last
    reading: bytes_read (bytes looked at), resync_bytes (message bytes
    checksummed for entries that failed) and unchecked_entries (entries not
    checked once the budget was spent)."""

    def __init__(self, path, on_damage=None):
        self.path = os.fspath(path)
        self.damage = []
        self.bytes_read = self.resync_bytes = self.unchecked_entries = 0
        self._on_damage = on_damage
        self._segments = None
        if os.path.isdir(self.path):
            # Each segment is opened (and a newer one refused) up front.
            self._segments = [Recording(p, on_damage=self._segment_damage(p))
                              for p in segment_paths(self.path)]
            self.version = max((r.version for r in self._segments),
                               default=NEWEST_VERSION)
            return
        with open(self.path, "rb") as f:
            header = f.read(HEADER_BYTES)
        if len(header) < HEADER_BYTES:
            raise RecordingError("%s: not a recording (shorter than a header)"
                                 % self.path)
        if header[:8] != MAGIC:
            raise RecordingError("%s: not a recording (wrong magic)" % self.path)
        self.version = int.from_bytes(header[8:12], "little")
        if self.version > NEWEST_VERSION:
            # A newer layout read as this one would give wrong frames.
            raise RecordingError("%s: written by a newer zorv; version %d"
                                 % (self.path, self.version))
        if self.version not in (1, 2):
            raise RecordingError("%s: unsupported recording version %d"
                                 % (self.path, self.version))

    def _report(self, offset, reason):
        d = Damage(offset, reason)
        self.damage.append(d)
        if self._on_damage:
            self._on_damage(d)

    def _segment_damage(self, segment):
        name = os.path.basename(segment)

        def report(d):
            self._report(d.offset, "%s: %s" % (name, d.reason))
        return report

    def _raw_segments(self):
        index = 0
        for part in self._segments:
            for _, offset, arrival, buf in part.raw_entries():
                yield index, offset, arrival, buf
                index += 1
            self.bytes_read += part.bytes_read
            self.resync_bytes += part.resync_bytes
            self.unchecked_entries += part.unchecked_entries

    def raw_entries(self):
        self.damage = []
        self.bytes_read = self.resync_bytes = self.unchecked_entries = 0
        if self._segments is not None:
            yield from self._raw_segments()
            return
        self._valid_at = None
        with open(self.path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size <= HEADER_BYTES:
                return
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mm:
                walk = self._walk_v1 if self.version == 1 else self._walk_v2
                index = 0
                for offset, arrival, start, length in walk(mm, size):
                    yield index, offset, arrival, mm[start:start + length]
                    index += 1

    def _walk_v1(self, mm, size):
        pos = HEADER_BYTES
        while pos < size:
            if size - pos < V1_ENTRY_HEADER_BYTES:
                self._report(pos, "cut short (%d of %d header bytes)"
                             % (size - pos, V1_ENTRY_HEADER_BYTES))
                return
            arrival = int.from_bytes(mm[pos:pos + 8], "little", signed=True)
            length = int.from_bytes(mm[pos + 8:pos + 16], "little")
            if length > size - pos - V1_ENTRY_HEADER_BYTES:
                self._report(pos, "cut short (%d of %d bytes)"
                             % (size - pos, V1_ENTRY_HEADER_BYTES + length))
                return
            yield pos, arrival, pos + V1_ENTRY_HEADER_BYTES, length
            pos += V1_ENTRY_HEADER_BYTES + length

    @staticmethod
    def _header_ok(mm, pos):
        h = mm[pos:pos + V2_ENTRY_HEADER_BYTES]
        return (h[:4] == V2_MARKER
                and crc32c(h[:28]) == int.from_bytes(h[28:32], "little"))

    def _walk_v2(self, mm, size):
        budget = RESYNC_BUDGET_PER_FILE_BYTE * size
        # Damaged stretches that follow each other are reported as one (the
        # first one's offset and reason, and how many more followed): a
        # crafted file may hold a valid header every 32 bytes.
        pending = []  # [offset, reason, stretches]

        def damaged(offset, reason, *args):
            if pending:
                pending[2] += 1
            else:
                pending.extend([offset, reason % args, 1])

        def flush():
            if pending:
                offset, reason, n = pending
                if n > 1:
                    reason += ", then %d more damaged stretch%s" % (
                        n - 1, "" if n == 2 else "es")
                self._report(offset, reason)
                pending.clear()

        pos = HEADER_BYTES
        while pos < size:
            if size - pos < V2_ENTRY_HEADER_BYTES:
                flush()
                self._report(pos, "cut short (%d of %d header bytes)"
                             % (size - pos, V2_ENTRY_HEADER_BYTES))
                return
            self.bytes_read += V2_ENTRY_HEADER_BYTES
            if pos != self._valid_at and not self._header_ok(mm, pos):
                marker = mm[pos:pos + 4] == V2_MARKER
                damaged(pos, "entry header checksum mismatch" if marker
                        else "no entry marker")
                pos = self._resync(mm, size, pos + 1)
                continue
            h = mm[pos:pos + V2_ENTRY_HEADER_BYTES]
            arrival = int.from_bytes(h[8:16], "little", signed=True)
            length = int.from_bytes(h[16:24], "little")
            if length > size - pos - V2_ENTRY_HEADER_BYTES:
                # Cut short, unless a valid entry starts inside: then this
                # one is not the last, and its length cannot be right.
                after = self._resync(mm, size, pos + 1)
                if after == size:
                    flush()
                    self._report(pos, "cut short (%d of %d bytes)"
                                 % (size - pos, V2_ENTRY_HEADER_BYTES + length))
                    return
                damaged(pos, "entry length runs past the next entry")
                pos = after
                continue
            start = pos + V2_ENTRY_HEADER_BYTES
            end = start + length
            # Checking this entry could overspend the budget: then it is
            # checked only when no other valid entry header starts inside.
            thrifty = self.resync_bytes + length > budget
            if thrifty:
                inner = self._resync(mm, size, pos + 1, stop=end)
                if inner < end:
                    self.unchecked_entries += 1
                    damaged(pos, "entry not checked: the valid entry header at "
                            "offset %d starts inside it, and the "
                            "resynchronisation budget of %d bytes is spent",
                            inner, budget)
                    pos = inner
                    continue
            self.bytes_read += length
            if crc32c(memoryview(mm)[start:end]) != \
                    int.from_bytes(h[24:28], "little"):
                damaged(pos, "message checksum mismatch")
                self.resync_bytes += length
                # From the byte after its start: a false length must not hide
                # the entries it covers (none starts inside a thrifty entry).
                pos = self._resync(mm, size, end if thrifty else pos + 1)
            else:
                flush()
                yield pos, arrival, start, length
                pos = end
        flush()

    def _resync(self, mm, size, pos, stop=None):
        """The first valid entry header starting in [pos, stop) (stop: the
        end of the file when None), or stop when there is none."""
        stop = size if stop is None else min(stop, size)
        at = pos
        while True:
            at = mm.find(V2_MARKER, at, min(stop + len(V2_MARKER) - 1, size))
            if at < 0 or size - at < V2_ENTRY_HEADER_BYTES:
                self.bytes_read += stop - pos
                return stop
            if self._header_ok(mm, at):
                self.bytes_read += at - pos  # the header: where it is read
                self._valid_at = at  # not checked again there
                return at
            at += 1

    def __iter__(self):
        for index, offset, arrival, buf in self.raw_entries():
            try:
                name, count, records = decode_message(buf)
            except DecodeError as e:
                self._report(offset, "undecodable message (%s)" % e)
                continue
            yield Entry(index, offset, arrival, name, count, records)


class Frames:
    """One object's frames: per-frame arrays and per-record values.

    index, time, arrival_us, run: one element per frame (frame numbers as the
    server gives them, time stamps as float64 with NaN for a frame without
    records, arrival in microseconds since the Unix epoch, run numbers as the
    server gives them; run is set by load_object); arrival as
    datetime64[us]. values[r] and bbox[r] hold record r of every frame: an
    array (frames, ...) when every frame's record r has the same shape, else
    a list of arrays; bbox[r] is (frames, 4) float32 (NaN-padded: a box-form
    curve has two bounds, a volume none). records holds each frame's Record
    list as decoded."""

    def __init__(self, name, index, time, arrival_us, records):
        self.name = name
        self.index = np.asarray(index, dtype=np.int64)
        self.time = np.asarray(time, dtype=np.float64)
        self.arrival_us = np.asarray(arrival_us, dtype=np.int64)
        self.records = records
        width = max((len(r) for r in records), default=0)
        self.values, self.bbox = [], []
        for r in range(width):
            arrays = [rs[r].values if r < len(rs) else None for rs in records]
            shapes = {a.shape for a in arrays if a is not None}
            if len(shapes) == 1 and all(a is not None for a in arrays):
                self.values.append(np.stack(arrays))
            else:
                self.values.append(arrays)
            box = np.full((len(records), 4), np.nan, dtype=np.float32)
            for i, rs in enumerate(records):
                if r < len(rs) and rs[r].bbox:
                    box[i, :len(rs[r].bbox)] = rs[r].bbox
            self.bbox.append(box)

    @property
    def arrival(self):
        return self.arrival_us.astype("datetime64[us]")

    def __len__(self):
        return len(self.index)

    def __repr__(self):
        return "Frames(%r, %d frames)" % (self.name, len(self))


class RunCounter:
    """Runs numbered as the server numbers them: the first frame starts run
    0, and a frame whose time stamp is not above the latest time stamp of the
    current run starts the next one (a frame without one stays)."""

    def __init__(self):
        self.run = 0
        self._any = False
        self._last = None

    def next(self, t):
        if self._any and t is not None and self._last is not None and t <= self._last:
            self.run += 1
            self._last = None
        self._any = True
        if t is not None:
            self._last = t
        return self.run


def load_object(path, name, start=0, stop=None, on_damage=None, run=None):
    """Loads the frames start..stop (both included) of the object `name`
    (str or bytes) from a recording; with `run`, only those of that run.
    Frames are numbered as the server numbers them: from 0 per object, in
    file order, undecodable entries left out; runs likewise (RunCounter)."""
    if isinstance(name, str):
        name = name.encode("utf-8", "surrogateescape")
    rec = Recording(path, on_damage=on_damage)
    index, time, arrival, records, runs = [], [], [], [], []
    counter = RunCounter()
    n = 0
    for _, offset, arrival_us, buf in rec.raw_entries():
        if _name_of(buf) != name:
            continue
        try:
            _, _, recs = decode_message(buf)
        except DecodeError as e:
            rec._report(offset, "undecodable message (%s)" % e)
            continue
        i, n = n, n + 1
        r = counter.next(recs[0].time if recs else None)
        if i < start or (run is not None and r != run):
            continue
        if stop is not None and i > stop:
            break
        index.append(i)
        time.append(recs[0].time if recs else float("nan"))
        arrival.append(arrival_us)
        records.append(recs)
        runs.append(r)
    frames = Frames(name, index, time, arrival, records)
    frames.run = np.asarray(runs, dtype=np.int64)
    frames.damage = rec.damage
    return frames
