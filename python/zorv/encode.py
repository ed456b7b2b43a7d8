"""The message encoder: the bytes of a zorv message as a sequence of pieces,
with no socket in sight (the sender in zorv.net writes them; the tests join
them and compare).

The bytes are those of the C library's send operations, byte for byte:
big-endian words, values as IEEE single precision rounded to nearest, ties to
even (NumPy's float64 to float32 cast), NaN, infinities and subnormals kept.
Values are converted a chunk at a time into one reused buffer, so a message
costs CHUNK_VALUES float words of memory beyond the caller's array (plus a
copy of a chunk of rows when the array is not C-contiguous), never a copy of
the whole field.
"""

import operator
import struct

import numpy as np

COMMAND_WORD = 201
CURVE, FIELD, VOLUME = 101, 201, 301
PIECE2D, PIECE3D = 202, 302
BOX_FORM, POINT_FORM = 1, 0
FIELD_FLAG = 1
CURVE_TRAILER = b"\0\0" + b"\0" * 4
FIELD_TRAILER = b"\0" + b"\0" * 4

# Float words converted per piece: 256 KiB, which stays in the processor's
# cache between the conversion and the write.
CHUNK_VALUES = 1 << 16

INT32_MAX = 2**31 - 1
# The most points of a global shape the server assembles (its default).
PIECE_SHAPE_MAX = 2**27
_WIRE_FLOAT = np.dtype(">f4")
# Overflow to infinity, NaN and underflow are what the narrowing means to do.
# A new context each time: an errstate object keeps the state it replaced,
# so one shared by threads sending at once would restore the wrong one.
def _quiet():
    return np.errstate(over="ignore", invalid="ignore", under="ignore")


def _name_bytes(name):
    """The name as sent: UTF-8 for a str, the bytes before the first NUL."""
    if isinstance(name, str):
        name = name.encode("utf-8")
    elif not isinstance(name, (bytes, bytearray, memoryview)):
        raise TypeError("the name must be str or bytes, not %s" % type(name).__name__)
    name = bytes(name)
    nul = name.find(b"\0")
    return name if nul < 0 else name[:nul]


def skeleton(name, count):
    """Command word, object name and object count."""
    name = _name_bytes(name)
    return struct.pack(">ii", COMMAND_WORD, len(name)) + name + struct.pack(">i", count)


def floats(values):
    """Doubles as float words (bytes), for the few scalars of a record."""
    with _quiet():
        return np.asarray(values, dtype=np.float64).astype(_WIRE_FLOAT).tobytes()


def as_values(values, what):
    """values as a NumPy array of real numbers, without a copy when it is one.

    Integers go through float64 first, as a C caller's would: a single
    rounding from int64 to float32 could differ from the C library's two."""
    a = np.asarray(values)
    if a.dtype.kind in "iub":
        a = a.astype(np.float64)
    elif a.dtype.kind != "f":
        raise TypeError("%s: expected real numbers, got an array of %s" % (what, a.dtype))
    elif a.dtype.itemsize > 8:  # long double: to double first, as C would
        a = a.astype(np.float64)
    return a


def check_shape(shape, what):
    """Every side, and the number of values, fit a signed 32-bit word."""
    n = 1
    for side in shape:
        n *= int(side)
    if any(int(side) > INT32_MAX for side in shape) or n > INT32_MAX:
        raise ValueError("%s: an array of shape %s does not fit a message "
                         "(at most %d values)" % (what, tuple(shape), INT32_MAX))


def value_words(a):
    """The float words of every value of a in C order (last index fastest),
    as pieces. Each piece is valid until the next one is asked for: the
    buffer is reused."""
    if a.size == 0:
        return
    buf = np.empty(min(a.size, CHUNK_VALUES), dtype=_WIRE_FLOAT)
    raw = memoryview(buf.view(np.uint8))
    if a.flags.c_contiguous or a.ndim <= 1:
        flat = a.reshape(-1)
        for start in range(0, flat.size, buf.size):
            part = flat[start:start + buf.size]
            with _quiet():
                buf[:part.size] = part
            yield raw[:4 * part.size]
        return
    # Strided (a slice, a transposed or Fortran-ordered array): whole rows of
    # the leading axis at a time, copied into the buffer in C order.
    row = a[0].size
    rows = max(1, buf.size // row)
    if rows * row > buf.size:
        buf = np.empty(rows * row, dtype=_WIRE_FLOAT)
        raw = memoryview(buf.view(np.uint8))
    for start in range(0, a.shape[0], rows):
        block = a[start:start + rows]
        with _quiet():
            buf[:block.size].reshape(block.shape)[...] = block
        yield raw[:4 * block.size]


# Each record function checks its arguments at once (so that a bad call
# raises before any connection is made) and returns the record's pieces as
# an iterator.

def curve_box_record(time, values, bounds):
    values = as_values(values, "curve")
    if values.ndim != 1:
        raise ValueError("curve: values must be one-dimensional, not of shape %s"
                         % (values.shape,))
    check_shape(values.shape, "curve")
    head = (struct.pack(">i", CURVE) + floats(_numbers(time, 1, "time stamp"))
            + struct.pack(">iB", values.size, BOX_FORM) + floats(_numbers(bounds, 2, "curve bounds")))
    return _record(head, value_words(values), CURVE_TRAILER)


def curve_points_record(time, x, y):
    x = as_values(x, "curve x")
    y = as_values(y, "curve y")
    if x.ndim != 1 or x.shape != y.shape:
        raise ValueError("curve: x and y must be one-dimensional and of one length, "
                         "not of shapes %s and %s" % (x.shape, y.shape))
    check_shape((2 * x.size,), "curve")
    head = struct.pack(">i", CURVE) + floats(_numbers(time, 1, "time stamp")) + struct.pack(">iB", x.size, POINT_FORM)
    return _record(head, _pairs(x, y), CURVE_TRAILER)


def field_record(time, values, bbox):
    values = as_values(values, "field")
    if values.ndim != 2:
        raise ValueError("field: values must be two-dimensional (nx, ny), not of shape %s"
                         % (values.shape,))
    check_shape(values.shape, "field")
    nx, ny = values.shape
    head = (struct.pack(">i", FIELD) + floats(_numbers(time, 1, "time stamp"))
            + struct.pack(">iiiB", nx, ny, nx * ny, FIELD_FLAG)
            + floats(_numbers(bbox, 4, "field bbox")))
    return _record(head, value_words(values), FIELD_TRAILER)


def volume_record(time, values):
    values = as_values(values, "volume")
    if values.ndim != 3:
        raise ValueError("volume: values must be three-dimensional (nx, ny, nz), "
                         "not of shape %s" % (values.shape,))
    check_shape(values.shape, "volume")
    nx, ny, nz = values.shape
    head = (struct.pack(">i", VOLUME) + floats(_numbers(time, 1, "time stamp"))
            + struct.pack(">iiii", nx, ny, nz, nx * ny * nz))
    return _record(head, value_words(values), b"")


def piece2d_record(time, bbox, global_shape, start, values):
    """One piece of a global field: values[ix, iy] of shape (nx, ny) whose
    first point has the global indices start = (i0, j0), counted from 0."""
    values = as_values(values, "tile2d")
    if values.ndim != 2:
        raise ValueError("tile2d: values must be two-dimensional (nx, ny), not of shape %s"
                         % (values.shape,))
    check_shape(values.shape, "tile2d")
    gnx, gny, i0, j0 = _placement(global_shape, start, values.shape, "tile2d")
    nx, ny = values.shape
    head = (struct.pack(">i", PIECE2D) + floats(_numbers(time, 1, "time stamp"))
            + struct.pack(">iiiiiii", gnx, gny, i0, j0, nx, ny, nx * ny)
            + floats(_numbers(bbox, 4, "tile2d bbox")))
    return _record(head, value_words(values), b"")


def piece3d_record(time, global_shape, start, values):
    """One piece of a global volume: values[ix, iy, iz] of shape (nx, ny, nz)
    whose first point has the global indices start = (i0, j0, k0), from 0."""
    values = as_values(values, "tile3d")
    if values.ndim != 3:
        raise ValueError("tile3d: values must be three-dimensional (nx, ny, nz), "
                         "not of shape %s" % (values.shape,))
    check_shape(values.shape, "tile3d")
    gnx, gny, gnz, i0, j0, k0 = _placement(global_shape, start, values.shape, "tile3d")
    nx, ny, nz = values.shape
    head = (struct.pack(">i", PIECE3D) + floats(_numbers(time, 1, "time stamp"))
            + struct.pack(">iiiiiiiiii", gnx, gny, gnz, i0, j0, k0, nx, ny, nz,
                          nx * ny * nz))
    return _record(head, value_words(values), b"")


def _placement(global_shape, start, shape, what):
    """The global shape and the first point's indices as integers, checked:
    every number fits a signed 32-bit word and the piece lies inside the
    global shape (a piece that leaves it would only be refused by the
    server, after the whole message had travelled)."""
    dims = len(shape)
    out = []
    for label, given in (("global shape", global_shape), ("start", start)):
        try:
            numbers = [operator.index(v) for v in given]
        except TypeError:
            raise TypeError("%s: the %s must be %d integers, not %r"
                            % (what, label, dims, given)) from None
        if len(numbers) != dims:
            raise ValueError("%s: the %s must be %d integers, got %d"
                             % (what, label, dims, len(numbers)))
        out.append(numbers)
    gshape, first = out
    if any(int(n) == 0 for n in shape):
        raise ValueError("%s: an empty piece (of shape %s) carries nothing to assemble"
                         % (what, tuple(shape)))
    if any(g <= 0 for g in gshape):
        raise ValueError("%s: a global shape of %s has no points" % (what, tuple(gshape)))
    points = 1
    for g in gshape:
        points *= g
    if all(g <= INT32_MAX for g in gshape) and points > PIECE_SHAPE_MAX:
        raise ValueError("%s: a global shape of %s has %d points; the server assembles at "
                         "most %d" % (what, tuple(gshape), points, PIECE_SHAPE_MAX))
    for g, s, n in zip(gshape, first, shape):
        if not (0 <= g <= INT32_MAX and 0 <= s and s + n <= g):
            raise ValueError("%s: a piece of shape %s starting at %s does not lie inside "
                             "the global shape %s (indices from 0)"
                             % (what, tuple(shape), tuple(first), tuple(gshape)))
    return gshape + first


def check_same_frame(what, times, global_shapes, bboxes=None):
    """Pieces of one message with the same time stamp (as float32) belong to
    one frame: the server refuses a message whose pieces of one frame
    disagree on the global shape or the box (inconsistent_pieces)."""
    seen = {}
    for k, t in enumerate(times):
        key = floats(_numbers(t, 1, "time stamp"))
        shape = tuple(operator.index(v) for v in global_shapes[k])
        box = floats(_numbers(bboxes[k], 4, what + " bbox")) if bboxes is not None else b""
        if key in seen and seen[key][1:] != (shape, box):
            raise ValueError("%s: pieces %d and %d have the same time stamp but another "
                             "global shape or box; the pieces of one frame must agree"
                             % (what, seen[key][0], k))
        seen.setdefault(key, (k, shape, box))


def _record(head, words, trailer):
    yield head
    yield from words
    if trailer:
        yield trailer


def _pairs(x, y):
    """x0 y0 x1 y1 ...: the points interleaved, a chunk at a time."""
    step = CHUNK_VALUES // 2
    for start in range(0, x.size, step):
        yield from value_words(np.column_stack((x[start:start + step], y[start:start + step])))


def message(name, records, count=None):
    """A whole message: the skeleton, then each record's pieces. `records` is
    a list of record iterators; the object count is their number."""
    head = skeleton(name, len(records) if count is None else count)
    return _message(head, records)


def _message(head, records):
    yield head
    for record in records:
        yield from record


def message_bytes(name, records):
    """The message as one bytes object (tests, small messages)."""
    return b"".join(bytes(piece) for piece in message(name, records))


def _numbers(values, n, what):
    b = as_values(values, what).astype(np.float64).reshape(-1)
    if b.size != n:
        raise ValueError("%s: expected %d numbers, got %d" % (what, n, b.size))
    return b
