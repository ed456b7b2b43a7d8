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
reasons start with the segment's file name. A segment that the server's
retention deletes while the directory is read is skipped (listed in
Recording.skipped_segments), as zorv_export skips it: a segment already
opened is read to its end.

Pieces. Piece records (wire types 202 and 302: the pieces of one frame of a
parallel run) are records of kind "field" or "volume" with `piece` set.
load_object assembles them into frames exactly as zorv_server and
zorv_export do (PieceAssembler): the same frames, numbers and NaN where a
piece never came, and Frames.partial says which frames were published
before every point was covered.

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
import math
import mmap
import os
import re
import struct

import numpy as np

__all__ = ["Recording", "Entry", "Record", "Damage", "Frames", "load_object",
           "decode_message", "crc32c", "RecordingError", "segment_paths",
           "PieceAssembler", "WIRE_RECORDS"]

MAGIC = b"ZORVREC\0"
NEWEST_VERSION = 2  # the newest format this module reads
HEADER_BYTES = 16
V1_ENTRY_HEADER_BYTES = 16
V2_ENTRY_HEADER_BYTES = 32
V2_MARKER = b"ZENT"
# Message bytes checksummed for entries that then fail, per byte of the file.
RESYNC_BUDGET_PER_FILE_BYTE = 1

COMMAND_WORD = 201
CURVE, FIELD, VOLUME, PIECE2D, PIECE3D = 101, 201, 301, 202, 302
# Points of the frame pieces are assembled into (the server's limit).
MAX_PIECE_SHAPE_VALUES = 1 << 27


class RecordGrammar(collections.namedtuple(
        "RecordGrammar",
        "wire kind head fields box_head flags trailer sizes piece")):
    """One record of the wire, as client/zorv_wire.h describes it: the name
    of its type word there (ZORV_RECORD_<wire>), the kind of record it gives,
    its fixed head after the type word (a struct format, big-endian, and the
    names of its fields, "bbox" standing for four floats; a box-form curve
    has box_head more), the values its flag byte may take, the trailer bytes
    after its values (all zero), the fields whose signed 32-bit product the
    value count must be, and whether it is a piece of a larger frame."""

    @property
    def base_bytes(self):
        """The record's size without values, as zorv_wire.h gives it."""
        return 4 + struct.calcsize(self.head) + self.trailer


# Every record type the server accepts, by type word. A test holds this
# table to client/zorv_wire.h (type words and fixed sizes), so that a record
# kind added there and not here fails it.
WIRE_RECORDS = {
    CURVE: RecordGrammar("CURVE", "curve", ">fiB", ("time", "count", "flag"),
                         ">ff", (0, 1), 6, None, False),
    FIELD: RecordGrammar("FIELD", "field", ">fiiiB4f",
                         ("time", "nx", "ny", "count", "flag", "bbox"),
                         None, (1,), 5, ("nx", "ny"), False),
    VOLUME: RecordGrammar("VOLUME", "volume", ">fiiii",
                          ("time", "nx", "ny", "nz", "count"),
                          None, None, 0, ("nx", "ny", "nz"), False),
    PIECE2D: RecordGrammar("PIECE2D", "field", ">fiiiiiii4f",
                           ("time", "gnx", "gny", "i0", "j0", "nx", "ny",
                            "count", "bbox"),
                           None, None, 0, ("nx", "ny"), True),
    PIECE3D: RecordGrammar("PIECE3D", "volume", ">fiiiiiiiiii",
                           ("time", "gnx", "gny", "gnz", "i0", "j0", "k0",
                            "nx", "ny", "nz", "count"),
                           None, None, 0, ("nx", "ny", "nz"), True),
}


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
    """One record of a message: kind is "curve", "field" or "volume". A piece
    of a larger field or volume (wire types 202 and 302) has its own sizes in
    nx, ny (nz) and its place in `piece`: (gnx, gny, gnz, i0, j0, k0), the
    global shape and the global indices of its first point (a 2D piece has
    gnz 1 and k0 0); piece is None for every other record."""

    __slots__ = ("kind", "time", "count", "nx", "ny", "nz", "box", "bbox",
                 "values", "piece")

    def __init__(self, kind, time, count=0, nx=0, ny=0, nz=0, box=False,
                 bbox=(), values=None, piece=None):
        self.kind, self.time, self.count = kind, time, count
        self.nx, self.ny, self.nz, self.box = nx, ny, nz, box
        self.bbox, self.piece = bbox, piece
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


def _head_fields(grammar, raw):
    """The named fields of a record head unpacked as a tuple."""
    out, k = {}, 0
    for name in grammar.fields:
        if name == "bbox":
            out[name] = tuple(raw[k:k + 4])
            k += 4
        else:
            out[name] = raw[k]
            k += 1
    return out


def _check_piece(h, time_bits, box_bits, pieces):
    """The decoder's checks of a piece record's place; `pieces` holds the
    shape and box of the first piece of each time stamp (by its bits)."""
    shape = (h["gnx"], h["gny"], h.get("gnz", 1))
    if min(shape) <= 0 or shape[0] * shape[1] * shape[2] > MAX_PIECE_SHAPE_VALUES:
        raise DecodeError("bad_shape")
    first = (h["i0"], h["j0"], h.get("k0", 0))
    for f, n, g in zip(first, (h["nx"], h["ny"], h.get("nz", 1)), shape):
        if f < 0 or n <= 0 or f + n > g:
            raise DecodeError("piece_outside")
    seen = pieces.setdefault(time_bits, (shape, box_bits))
    if seen != (shape, box_bits):
        raise DecodeError("inconsistent_pieces")


def decode_message(buf):
    """Decodes one message in wire format into (name, object_count, records),
    record by record as WIRE_RECORDS describes them.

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

    def f32s(fmt):
        return struct.unpack(fmt, take(struct.calcsize(fmt)))

    if i32() != COMMAND_WORD:
        raise DecodeError("bad_command")
    name = bytes(take(int.from_bytes(take(4), "big")))
    object_count = i32()
    records = []
    seen = set()  # "whole", 2D or 3D pieces (by type word)
    pieces = {}
    for _ in range(max(object_count, 0)):
        rtype = i32() & 0xFFFFFFFF
        g = WIRE_RECORDS.get(rtype)
        if g is None:
            raise DecodeError("unknown_record")
        if not g.piece and seen - {"whole"}:
            raise DecodeError("inconsistent_pieces")
        raw = take(struct.calcsize(g.head))
        h = _head_fields(g, struct.unpack(g.head, raw))
        count = h["count"]
        if g.sizes:
            product = 1
            for s in g.sizes:
                product = _wrap32(product * h[s])
            if count != product:
                raise DecodeError("inconsistent_count")
        if g.flags is not None and h["flag"] not in g.flags:
            raise DecodeError("bad_flag")
        place = None
        if g.piece:
            if seen - {rtype}:
                raise DecodeError("inconsistent_pieces")
            box_bits = bytes(raw[-16:]) if "bbox" in g.fields else b""
            _check_piece(h, bytes(raw[:4]), box_bits, pieces)
            place = (h["gnx"], h["gny"], h.get("gnz", 1),
                     h["i0"], h["j0"], h.get("k0", 0))
        seen.add(rtype if g.piece else "whole")
        box = g.box_head is not None and h["flag"] == 1
        bbox = h.get("bbox", f32s(g.box_head) if box else ())
        n = max(count, 0)
        words = 2 * n if g.kind == "curve" and not box else n
        values = (np.frombuffer(take(4 * words), ">f4").astype("<f4") if words
                  else np.zeros(0, "<f4"))
        if any(take(g.trailer)):
            raise DecodeError("bad_trailer")
        nx, ny, nz = h.get("nx", 0), h.get("ny", 0), h.get("nz", 0)
        shape = _npy_shape(g.kind, box, nx, ny, nz, values.size)
        records.append(Record(g.kind, h["time"], count, nx, ny, nz, box=box,
                              bbox=bbox, values=values.reshape(shape),
                              piece=place))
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
        self.skipped_segments = []  # segments deleted while being read
        if os.path.isdir(self.path):
            # Each segment is opened (and a newer one refused) up front.
            self._segments = []
            self.skipped_segments = []
            for p in segment_paths(self.path):
                try:
                    self._segments.append(
                        Recording(p, on_damage=self._segment_damage(p)))
                except FileNotFoundError:  # deleted since it was listed
                    self.skipped_segments.append(p)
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
            try:
                for _, offset, arrival, buf in part.raw_entries():
                    yield index, offset, arrival, buf
                    index += 1
            except FileNotFoundError:
                # Retention deleted the segment before it was opened here: it
                # is skipped, as zorv_export skips it (an open segment stays
                # readable to its end).
                self.skipped_segments.append(part.path)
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
    list as decoded (an assembled frame: one record of the global shape);
    partial (set by load_object) is True for a frame assembled from pieces
    that lacks some of its points."""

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
    current run starts the next one (a frame without one, or with a NaN one,
    stays, and the next frame is compared with the run's latest real one)."""

    def __init__(self):
        self.run = 0
        self._any = False
        self._last = None

    def next(self, t):
        if t is not None and math.isnan(t):
            t = None
        if self._any and t is not None and self._last is not None and t <= self._last:
            self.run += 1
            self._last = None
        self._any = True
        if t is not None:
            self._last = t
        return self.run


def _llround(x):
    """Rounds half away from zero, as C's llround."""
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))


class _Frame:
    __slots__ = ("key", "kind", "time", "shape", "bbox", "bbox_bits", "values",
                 "covered", "cells", "total", "pieces", "first_ms", "bytes")


class PieceAssembler:
    """Frames of a parallel run assembled from their piece records, by the
    rules of zorv_server and zorv_export (their PieceAssembler): the pieces
    of one (object, time stamp) fill one frame of the global shape, NaN where
    no piece has been, a point covered twice keeping the later piece's value.
    A frame goes out complete when every point is covered, or partial when it
    is not `timeout_s` after its first piece arrived (it then arrives at that
    deadline), when a later time of its object completes first, when its
    object starts one frame more than `max_frames`, when the frames under
    assembly would cost more than `max_bytes`, or at the end (flush()).
    Pieces of a frame already published (one of the last 4096), of another
    shape or box than their frame's, or past `max_pieces` are left out.

    publish(name, record, partial, received_ms) is called with each frame:
    a Record of the global shape. Arrival times are ms since the epoch."""

    RECENTLY_PUBLISHED = 4096
    FRAME_OVERHEAD = 512   # bytes of bookkeeping charged per frame
    PIECE_OVERHEAD = 32    # and per piece

    def __init__(self, publish, timeout_s=3.0, max_frames=8,
                 max_bytes=1 << 30, max_pieces=65536):
        self._publish = publish
        self.timeout_ms = timeout_s * 1000.0
        self.max_frames, self.max_bytes = max_frames, max_bytes
        self.max_pieces = max_pieces
        self._frames = collections.OrderedDict()  # by first piece's arrival
        self._recent = collections.deque()
        self._recent_set = set()
        self._bytes = 0
        self.refused = collections.Counter()

    @classmethod
    def frame_cost(cls, cells):
        return cells * 4 + (cells + 63) // 64 * 8 + cls.FRAME_OVERHEAD

    def _out(self, f, partial, received_ms):
        del self._frames[f.key]
        self._bytes -= f.bytes
        self._recent.append(f.key)
        self._recent_set.add(f.key)
        if len(self._recent) > self.RECENTLY_PUBLISHED:
            self._recent_set.discard(self._recent.popleft())
        g = f.shape
        if f.kind == "field":
            nx, ny, nz, shape = g[0], g[1], 0, (g[0], g[1])
        else:
            nx, ny, nz, shape = g[0], g[1], g[2], g
        rec = Record(f.kind, f.time, f.total, nx, ny, nz, bbox=f.bbox,
                     values=f.values.reshape(shape))
        self._publish(f.key[0], rec, partial, received_ms)

    def expire(self, now_ms):
        while self._frames:
            f = next(iter(self._frames.values()))
            if f.first_ms + self.timeout_ms > now_ms:
                break
            self._out(f, True, f.first_ms + self.timeout_ms)

    def flush(self):
        while self._frames:
            f = next(iter(self._frames.values()))
            self._out(f, True, f.first_ms + self.timeout_ms)

    def _open(self, name, r, key, received_ms):
        gnx, gny, gnz = r.piece[:3]
        total = gnx * gny * gnz
        cost = self.frame_cost(total)
        if cost > self.max_bytes:
            self.refused["over_budget"] += 1
            return None
        if sum(1 for k in self._frames if k[0] == name) >= self.max_frames:
            oldest = next(f for k, f in self._frames.items() if k[0] == name)
            self._out(oldest, True, received_ms)
        while self._frames and self._bytes + cost > self.max_bytes:
            self._out(next(iter(self._frames.values())), True, received_ms)
        f = _Frame()
        f.key, f.kind, f.time = key, r.kind, r.time
        f.shape, f.bbox = (gnx, gny, gnz), r.bbox
        f.bbox_bits = np.asarray(r.bbox, ">f4").tobytes()
        f.values = np.full(total, np.nan, dtype="<f4")
        f.covered = np.zeros(total, dtype=bool)
        f.cells, f.total, f.pieces = 0, total, 0
        f.first_ms, f.bytes = received_ms, cost
        self._frames[key] = f
        self._bytes += cost
        return f

    def add(self, name, records, received_ms):
        """The piece records of one message that arrived at received_ms."""
        self.expire(received_ms)
        for r in records:
            if r.piece is None:
                continue
            gnx, gny, gnz, i0, j0, k0 = r.piece
            nz = r.nz if r.kind == "volume" else 1
            if (not all(f >= 0 and n > 0 and f + n <= g for f, n, g in
                        ((i0, r.nx, gnx), (j0, r.ny, gny), (k0, nz, gnz)))
                    or r.values.size != r.nx * r.ny * nz):
                self.refused["piece_outside"] += 1
                continue
            key = (name, _time_bits(r.time))
            if key in self._recent_set:
                self.refused["late"] += 1
                continue
            f = self._frames.get(key)
            if f is not None:
                if (f.kind != r.kind or f.shape != (gnx, gny, gnz) or
                        f.bbox_bits != np.asarray(r.bbox, ">f4").tobytes()):
                    self.refused["inconsistent_pieces"] += 1
                    continue
            else:
                f = self._open(name, r, key, received_ms)
                if f is None:
                    continue
            if f.pieces >= self.max_pieces:
                self.refused["too_many_pieces"] += 1
                continue
            where = (slice(i0, i0 + r.nx), slice(j0, j0 + r.ny),
                     slice(k0, k0 + nz))
            f.values.reshape(gnx, gny, gnz)[where] = r.values.reshape(
                r.nx, r.ny, nz)
            cover = f.covered.reshape(gnx, gny, gnz)[where]
            f.cells += int(cover.size - np.count_nonzero(cover))
            cover[...] = True
            f.pieces += 1
            f.bytes += self.PIECE_OVERHEAD
            self._bytes += self.PIECE_OVERHEAD
            while (self._bytes > self.max_bytes and
                   next(iter(self._frames.values())) is not f):
                self._out(next(iter(self._frames.values())), True, received_ms)
            if f.cells == f.total:
                # Earlier times of the object still open are not waited for.
                for g in [g for g in self._frames.values() if g is not f and
                          g.key[0] == name and g.time < f.time]:
                    self._out(g, True, received_ms)
                self._out(f, False, received_ms)


def _time_bits(t):
    return np.asarray(t, "<f4").view("<u4").item()


def _object_frames(rec, name, piece_timeout):
    """The frames of object `name` in the order the server numbers them:
    (arrival_us, records, partial); pieces assembled as zorv_export does."""
    out = collections.deque()

    def published(_, record, partial, received_ms):
        out.append((_llround(received_ms * 1000.0), [record], partial))

    pieces = PieceAssembler(published, timeout_s=piece_timeout)
    for _, offset, arrival_us, buf in rec.raw_entries():
        if _name_of(buf) != name:
            continue
        try:
            _, _, recs = decode_message(buf)
        except DecodeError as e:
            rec._report(offset, "undecodable message (%s)" % e)
            continue
        received_ms = arrival_us / 1000.0
        if recs and recs[0].piece is not None:
            pieces.add(name, recs, received_ms)
        else:
            pieces.expire(received_ms)
            out.append((arrival_us, recs, False))
        while out:
            yield out.popleft()
    pieces.flush()
    while out:
        yield out.popleft()


def load_object(path, name, start=0, stop=None, on_damage=None, run=None,
                piece_timeout=3.0):
    """Loads the frames start..stop (both included) of the object `name`
    (str or bytes) from a recording; with `run`, only those of that run.
    Frames are numbered as the server numbers them: from 0 per object, in
    file order, undecodable entries left out; runs likewise (RunCounter).
    Piece records are assembled into frames as the server assembles them
    (PieceAssembler; piece_timeout: the server's --piece-timeout, seconds):
    frames.partial says which frames lack points (NaN there)."""
    if isinstance(name, str):
        name = name.encode("utf-8", "surrogateescape")
    rec = Recording(path, on_damage=on_damage)
    index, time, arrival, records, runs, partial = [], [], [], [], [], []
    counter = RunCounter()
    n = 0
    for arrival_us, recs, part in _object_frames(rec, name, piece_timeout):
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
        partial.append(part)
    frames = Frames(name, index, time, arrival, records)
    frames.run = np.asarray(runs, dtype=np.int64)
    frames.partial = np.asarray(partial, dtype=bool)
    frames.damage = rec.damage
    return frames
