"""The Python sender (python/zorv) against the C library (the shared
libzorv_api.so of this build, through ctypes): a table of arrays sent by both
to a capturing loopback sink gives the same bytes. Then what the Python
sender shares with the C library beyond the bytes: the environment, the
lines it prints, the deadlines, a server that goes away; and the arguments
it refuses before anything is sent."""

import os
import subprocess
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ["ZORV_PYTHON_DIR"])

import support  # noqa: E402
from support import doubles, ints  # noqa: E402
import zorv  # noqa: E402
from zorv import encode, net  # noqa: E402

F32_MAX = float(np.finfo(np.float32).max)
F32_TINY = float(np.finfo(np.float32).tiny)           # smallest normal float32
F32_SUB = 2.0 ** -149                                 # smallest subnormal float32

# Values that test the narrowing: ties (to even, both ways), the overflow
# edge, subnormals, NaNs with payloads and signs, infinities, signed zeros.
SPECIAL = np.array([
    0.0, -0.0, 1.0, -2.5, 0.1, 1e-300, -1e-300,
    16777217.0,                      # tie between 2**24 and 2**24 + 2: to even (down)
    16777219.0,                      # tie: to even (up)
    1.0 + 2.0 ** -24,                # tie: down to 1.0
    1.0 + 3 * 2.0 ** -24,            # tie: up
    -(1.0 + 2.0 ** -24),
    F32_MAX, np.nextafter(F32_MAX, np.inf),
    F32_MAX * (1 + 2.0 ** -25),       # the overflow tie: to infinity
    F32_MAX * (1 + 2.0 ** -25) * (1 - 2.0 ** -52),  # just below: stays finite
    1e39, -1e39, 1.7976931348623157e308,
    np.inf, -np.inf,
    np.nan, -np.nan,
    np.frombuffer(np.uint64(0x7FF0000000000001).tobytes(), np.float64)[0],  # signalling
    np.frombuffer(np.uint64(0xFFF8DEADBEEF0000).tobytes(), np.float64)[0],  # payload
    F32_TINY, F32_TINY / 2, F32_SUB, F32_SUB / 2,      # subnormal; half the least: tie to 0
    F32_SUB * 1.5, F32_SUB * 2.5, -F32_SUB * 0.75, 1e-46,
])


def ramp(*shape):
    return np.arange(np.prod(shape), dtype=np.float64).reshape(shape) * 0.37 - 11.0


def c_field(lib, name, t, values, bbox):
    v, pv = doubles(values)
    b, pb = doubles(bbox)
    nx, ny = np.shape(values)
    return lib.zorv_bbser2d(name, t, pb, nx, ny, pv)


def c_volume(lib, name, t, values):
    v, pv = doubles(values)
    nx, ny, nz = np.shape(values)
    return lib.zorv_ser3d(name, t, nx, ny, nz, pv)


def c_curve(lib, name, t, values, bb):
    v, pv = doubles(values)
    b, pb = doubles(bb)
    return lib.zorv_bbser(name, t, pb, len(v), pv)


def c_points(lib, name, t, x, y):
    xs, px = doubles(x)
    ys, py = doubles(y)
    return lib.zorv_ser(name, t, px, py, len(xs))


def c_fields(lib, name, times, values, bboxes):
    t, pt = doubles(times)
    b, pb = doubles(np.concatenate([np.ravel(x) for x in bboxes]))
    v, pv = doubles(np.concatenate([np.ravel(x) for x in values] + [[]]))
    nx, pnx = ints([np.shape(x)[0] for x in values])
    ny, pny = ints([np.shape(x)[1] for x in values])
    return lib.zorv_bbmser2d(name, len(times), pt, pb, pnx, pny, pv)


def c_volumes(lib, name, times, values):
    t, pt = doubles(times)
    v, pv = doubles(np.concatenate([np.ravel(x) for x in values] + [[]]))
    nx, pnx = ints([np.shape(x)[0] for x in values])
    ny, pny = ints([np.shape(x)[1] for x in values])
    nz, pnz = ints([np.shape(x)[2] for x in values])
    return lib.zorv_mser3d(name, len(times), pt, pnx, pny, pnz, pv)


def c_curves(lib, name, times, values, bboxes):
    t, pt = doubles(times)
    b, pb = doubles(np.ravel(bboxes))
    v, pv = doubles(np.concatenate([np.ravel(x) for x in values] + [[]]))
    n, pn = ints([len(x) for x in values])
    return lib.zorv_bbmser(name, len(times), pt, pb, pn, pv)


def c_points_many(lib, name, times, xs, ys):
    t, pt = doubles(times)
    x, px = doubles(np.concatenate(list(xs) + [[]]))
    y, py = doubles(np.concatenate(list(ys) + [[]]))
    n, pn = ints([len(v) for v in xs])
    return lib.zorv_mser(name, len(times), pt, px, py, pn)


def c_tile2d(lib, name, t, bbox, gshape, start, values):
    v, pv = doubles(values)
    b, pb = doubles(bbox)
    nx, ny = np.shape(values)
    return lib.zorv_tile2d(name, t, pb, gshape[0], gshape[1], start[0], start[1], nx, ny, pv)


def c_tile3d(lib, name, t, gshape, start, values):
    v, pv = doubles(values)
    nx, ny, nz = np.shape(values)
    return lib.zorv_tile3d(name, t, *gshape, *start, nx, ny, nz, pv)


def c_tiles2d(lib, name, times, bboxes, gshapes, starts, values):
    t, pt = doubles(times)
    b, pb = doubles(np.concatenate([np.ravel(x) for x in bboxes] + [[]]))
    v, pv = doubles(np.concatenate([np.ravel(x) for x in values] + [[]]))
    arrays = [ints(column) for column in (
        [g[0] for g in gshapes], [g[1] for g in gshapes], [s[0] for s in starts],
        [s[1] for s in starts], [np.shape(x)[0] for x in values],
        [np.shape(x)[1] for x in values])]
    return lib.zorv_mtile2d(name, len(times), pt, pb, *[p for _, p in arrays], pv)


def c_tiles3d(lib, name, times, gshapes, starts, values):
    t, pt = doubles(times)
    v, pv = doubles(np.concatenate([np.ravel(x) for x in values] + [[]]))
    arrays = [ints([g[d] for g in gshapes]) for d in range(3)]
    arrays += [ints([s[d] for s in starts]) for d in range(3)]
    arrays += [ints([np.shape(x)[d] for x in values]) for d in range(3)]
    return lib.zorv_mtile3d(name, len(times), pt, *[p for _, p in arrays], pv)


BOX = (-1.0, 1.0, -2.0, 0.5)
BIG = ramp(257, 300)      # more values than one conversion chunk

# (label, C call, Python call); each sends one message.
CASES = [
    ("field 2 x 1 (the documented 64 bytes)",
     lambda c: c_field(c, b"ab", 1.5, [[0.25], [-1.0]], (0.0, 2.0, -1.0, 1.0)),
     lambda: zorv.field("ab", 1.5, np.array([[0.25], [-1.0]]), (0.0, 2.0, -1.0, 1.0))),
    ("field 33 x 33", lambda c: c_field(c, b"phi2d", 20.0, ramp(33, 33), BOX),
     lambda: zorv.field("phi2d", 20.0, ramp(33, 33), BOX)),
    ("field of special values", lambda c: c_field(c, b"s", 0.1, SPECIAL.reshape(-1, 1), BOX),
     lambda: zorv.field("s", 0.1, SPECIAL.reshape(-1, 1), BOX)),
    ("special values in the time stamp and box",
     lambda c: c_field(c, b"t", 1e40, [[1.0]], SPECIAL[[7, 21, 29, 20]]),
     lambda: zorv.field("t", 1e40, [[1.0]], SPECIAL[[7, 21, 29, 20]])),
    ("field 0 x 5", lambda c: c_field(c, b"e", 2.0, np.zeros((0, 5)), BOX),
     lambda: zorv.field("e", 2.0, np.zeros((0, 5)), BOX)),
    ("field 3 x 0", lambda c: c_field(c, b"e", 2.0, np.zeros((3, 0)), BOX),
     lambda: zorv.field("e", 2.0, np.zeros((3, 0)), BOX)),
    ("field 257 x 300", lambda c: c_field(c, b"big", 3.0, BIG, BOX),
     lambda: zorv.field("big", 3.0, BIG, BOX)),
    ("field given transposed (not C-contiguous)",
     lambda c: c_field(c, b"big", 3.0, BIG.T, BOX),
     lambda: zorv.field("big", 3.0, BIG.T, BOX)),
    ("field given in Fortran order",
     lambda c: c_field(c, b"f", 3.0, ramp(40, 7), BOX),
     lambda: zorv.field("f", 3.0, np.asfortranarray(ramp(40, 7)), BOX)),
    ("field as a strided slice", lambda c: c_field(c, b"s", 3.0, BIG[::3, 1::2], BOX),
     lambda: zorv.field("s", 3.0, BIG[::3, 1::2], BOX)),
    ("field of float32", lambda c: c_field(c, b"f4", 1.0, ramp(9, 8).astype(np.float32), BOX),
     lambda: zorv.field("f4", 1.0, ramp(9, 8).astype(np.float32), BOX)),
    ("field of int64 beyond 2**53 (one rounding via float64, as C)",
     lambda c: c_field(c, b"i", 1.0, np.array([[2**53 + 1, 2**60 + 2**36 + 1, -7]],
                                                 np.float64), BOX),
     lambda: zorv.field("i", 1.0, np.array([[2**53 + 1, 2**60 + 2**36 + 1, -7]]), BOX)),
    ("field with a UTF-8 name", lambda c: c_field(c, "φ2d".encode(), 1.0, [[1.0]], BOX),
     lambda: zorv.field("φ2d", 1.0, [[1.0]], BOX)),
    ("name cut at its first NUL", lambda c: c_field(c, b"ab", 1.0, [[1.0]], BOX),
     lambda: zorv.field(b"ab\0cd", 1.0, [[1.0]], BOX)),
    ("empty name", lambda c: c_field(c, b"", 1.0, [[1.0]], BOX),
     lambda: zorv.field("", 1.0, [[1.0]], BOX)),
    ("volume 1 x 2 x 1 (the documented 46 bytes)",
     lambda c: c_volume(c, b"ab", 1.5, [[[0.25], [-1.0]]]),
     lambda: zorv.volume("ab", 1.5, np.array([[[0.25], [-1.0]]]))),
    ("volume 5 x 6 x 7", lambda c: c_volume(c, b"v", 2.0, ramp(5, 6, 7)),
     lambda: zorv.volume("v", 2.0, ramp(5, 6, 7))),
    ("volume of special values", lambda c: c_volume(c, b"v", 2.0, SPECIAL.reshape(1, -1, 1)),
     lambda: zorv.volume("v", 2.0, SPECIAL.reshape(1, -1, 1))),
    ("volume transposed", lambda c: c_volume(c, b"v", 2.0, ramp(5, 6, 7).transpose(2, 0, 1)),
     lambda: zorv.volume("v", 2.0, ramp(5, 6, 7).transpose(2, 0, 1))),
    ("volume 0 x 4 x 4", lambda c: c_volume(c, b"v", 2.0, np.zeros((0, 4, 4))),
     lambda: zorv.volume("v", 2.0, np.zeros((0, 4, 4)))),
    ("box-form curve", lambda c: c_curve(c, b"ab", 1.5, [0.25, -1.0], (0.0, 2.0)),
     lambda: zorv.curve("ab", 1.5, [0.25, -1.0], bbox=(0.0, 2.0))),
    ("box-form curve of special values", lambda c: c_curve(c, b"c", 1.0, SPECIAL, (0.1, 1e39)),
     lambda: zorv.curve("c", 1.0, SPECIAL, (0.1, 1e39))),
    ("box-form curve, 70,000 values", lambda c: c_curve(c, b"c", 1.0, BIG.ravel()[:70000],
                                                        (0, 1)),
     lambda: zorv.curve("c", 1.0, BIG.ravel()[:70000], (0, 1))),
    ("empty box-form curve", lambda c: c_curve(c, b"c", 1.0, [], (0, 1)),
     lambda: zorv.curve("c", 1.0, np.zeros(0), (0, 1))),
    ("point-form curve", lambda c: c_points(c, b"ab", 1.5, [0.25, -1.0], [3.0, 0.5]),
     lambda: zorv.curve("ab", 1.5, x=[0.25, -1.0], y=[3.0, 0.5])),
    ("point-form curve, special values and 40,000 points",
     lambda c: c_points(c, b"p", 1.0, np.resize(SPECIAL, 40000), -np.resize(SPECIAL, 40000)),
     lambda: zorv.curve("p", 1.0, x=np.resize(SPECIAL, 40000), y=-np.resize(SPECIAL, 40000))),
    ("three fields, one empty",
     lambda c: c_fields(c, b"m", [1.0, 2.0, 3.0], [ramp(2, 3), np.zeros((0, 5)), [[7.0]]],
                        [BOX, (0, 1, 0, 1), (5, 6, 7, 8)]),
     lambda: zorv.fields("m", [1.0, 2.0, 3.0], [ramp(2, 3), np.zeros((0, 5)), [[7.0]]],
                         [BOX, (0, 1, 0, 1), (5, 6, 7, 8)])),
    ("no fields", lambda c: c_fields(c, b"m", [], [], [np.zeros(0)]),
     lambda: zorv.fields("m", [], [], [])),
    ("three volumes, one empty",
     lambda c: c_volumes(c, b"m", [1.0, 2.0, 3.0],
                         [ramp(1, 1, 2), np.zeros((0, 4, 4)), [[[9.0]]]]),
     lambda: zorv.volumes("m", [1.0, 2.0, 3.0],
                          [ramp(1, 1, 2), np.zeros((0, 4, 4)), [[[9.0]]]])),
    ("three box-form curves, one empty",
     lambda c: c_curves(c, b"m", [1.0, 2.0, 3.0], [[1.0, 2.0], [], [3.0]],
                        [(0, 1), (2, 3), (4, 5)]),
     lambda: zorv.curves("m", [1.0, 2.0, 3.0], [[1.0, 2.0], [], [3.0]],
                         [(0, 1), (2, 3), (4, 5)])),
    ("two point-form curves",
     lambda c: c_points_many(c, b"m", [1.0, 2.0], [[1.0, 2.0], [3.0]], [[4.0, 5.0], [6.0]]),
     lambda: zorv.curves("m", [1.0, 2.0], x=[[1.0, 2.0], [3.0]], y=[[4.0, 5.0], [6.0]])),
    ("field piece at the origin",
     lambda c: c_tile2d(c, b"p", 1.5, BOX, (9, 7), (0, 0), ramp(4, 3)),
     lambda: zorv.tile2d("p", 1.5, BOX, (9, 7), (0, 0), ramp(4, 3))),
    ("field piece touching the far corner",
     lambda c: c_tile2d(c, b"p", 1.5, BOX, (9, 7), (5, 4), ramp(4, 3)),
     lambda: zorv.tile2d("p", 1.5, BOX, (9, 7), (5, 4), ramp(4, 3))),
    ("field piece that is the whole field",
     lambda c: c_tile2d(c, b"p", 1.5, BOX, (33, 33), (0, 0), ramp(33, 33)),
     lambda: zorv.tile2d("p", 1.5, BOX, (33, 33), (0, 0), ramp(33, 33))),
    ("field piece of special values, special time and box",
     lambda c: c_tile2d(c, b"p", 1e40, SPECIAL[[7, 21, 29, 20]], (100, 3), (60, 2),
                        SPECIAL.reshape(-1, 1)),
     lambda: zorv.tile2d("p", 1e40, SPECIAL[[7, 21, 29, 20]], (100, 3), (60, 2),
                         SPECIAL.reshape(-1, 1))),
    ("field piece 257 x 300, transposed source",
     lambda c: c_tile2d(c, b"p", 2.0, BOX, (400, 600), (100, 343), BIG.T),
     lambda: zorv.tile2d("p", 2.0, BOX, (400, 600), (100, 343), BIG.T)),
    ("field piece of one column at the far edge",
     lambda c: c_tile2d(c, b"p", 2.0, BOX, (9, 7), (8, 0), ramp(1, 7)),
     lambda: zorv.tile2d("p", 2.0, BOX, (9, 7), (8, 0), ramp(1, 7))),
    ("volume piece at the far corner",
     lambda c: c_tile3d(c, b"v", 2.0, (8, 9, 10), (3, 3, 3), ramp(5, 6, 7)),
     lambda: zorv.tile3d("v", 2.0, (8, 9, 10), (3, 3, 3), ramp(5, 6, 7))),
    ("volume piece of special values, Fortran order",
     lambda c: c_tile3d(c, b"v", 0.1, (1, SPECIAL.size + 1, 2), (0, 1, 1),
                        SPECIAL.reshape(1, -1, 1)),
     lambda: zorv.tile3d("v", 0.1, (1, SPECIAL.size + 1, 2), (0, 1, 1),
                         np.asfortranarray(SPECIAL.reshape(1, -1, 1)))),
    ("two field pieces of one frame",
     lambda c: c_tiles2d(c, b"m", [1.0, 1.0], [BOX, BOX], [(6, 4), (6, 4)], [(0, 0), (3, 0)],
                         [ramp(3, 4), -ramp(3, 4)]),
     lambda: zorv.tiles2d("m", [1.0, 1.0], [BOX, BOX], [(6, 4), (6, 4)], [(0, 0), (3, 0)],
                          [ramp(3, 4), -ramp(3, 4)])),
    ("three volume pieces of two frames",
     lambda c: c_tiles3d(c, b"m", [1.0, 1.0, 2.0], [(4, 2, 2)] * 3,
                         [(0, 0, 0), (2, 0, 0), (3, 1, 1)],
                         [ramp(2, 2, 2), SPECIAL[:8].reshape(2, 2, 2), ramp(1, 1, 1)]),
     lambda: zorv.tiles3d("m", [1.0, 1.0, 2.0], [(4, 2, 2)] * 3,
                          [(0, 0, 0), (2, 0, 0), (3, 1, 1)],
                          [ramp(2, 2, 2), SPECIAL[:8].reshape(2, 2, 2), ramp(1, 1, 1)])),
]


class SameBytesAsTheCLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = support.load_c_library()

    def test_table(self):
        with support.Sink() as sink:
            os.environ.update(DAXOHOST="127.0.0.1", DAXOPORT=str(sink.port))
            for label, c_send, py_send in CASES:
                with self.subTest(label):
                    self.assertEqual(c_send(self.lib), 0)
                    self.assertEqual(py_send(), 0)
                    from_c, from_python = sink.take(2)
                    self.assertGreater(len(from_c), 12)
                    self.assertEqual(from_python.hex(" "), from_c.hex(" "))

    def test_documented_bytes(self):
        self.assertEqual(
            encode.message_bytes("ab", [encode.field_record(1.5, [[0.25], [-1.0]],
                                                            (0.0, 2.0, -1.0, 1.0))]).hex(" "),
            "00 00 00 c9 00 00 00 02 61 62 00 00 00 01 00 00 00 c9 3f c0 00 00 00 00 00 02"
            " 00 00 00 01 00 00 00 02 01 00 00 00 00 40 00 00 00 bf 80 00 00 3f 80 00 00"
            " 3e 80 00 00 bf 80 00 00 00 00 00 00 00")
        self.assertEqual(encode.floats([16777217.0, 0.1, 1e39, -1e39, -0.0]).hex(" "),
                         "4b 80 00 00 3d cc cc cd 7f 80 00 00 ff 80 00 00 80 00 00 00")


class RefusedArguments(unittest.TestCase):
    """Arguments that cannot make a message raise before any connection:
    the sink sees nothing."""

    CASES = [
        ("field of one dimension", ValueError, lambda: zorv.field("f", 1.0, [1.0, 2.0], BOX)),
        ("field of three", ValueError, lambda: zorv.field("f", 1.0, np.zeros((2, 2, 2)), BOX)),
        ("bbox of three numbers", ValueError, lambda: zorv.field("f", 1.0, [[1.0]], (0, 1, 2))),
        ("curve bounds of four", ValueError, lambda: zorv.curve("c", 1.0, [1.0], BOX)),
        ("curve without bounds", ValueError, lambda: zorv.curve("c", 1.0, [1.0])),
        ("both curve forms", ValueError,
         lambda: zorv.curve("c", 1.0, [1.0], (0, 1), x=[1.0], y=[2.0])),
        ("x and y of two lengths", ValueError, lambda: zorv.curve("c", 1.0, x=[1.0], y=[1, 2])),
        ("volume of two dimensions", ValueError, lambda: zorv.volume("v", 1.0, np.zeros((2, 2)))),
        ("complex values", TypeError, lambda: zorv.field("f", 1.0, np.zeros((2, 2), complex), BOX)),
        ("text values", TypeError, lambda: zorv.field("f", 1.0, [["a"]], BOX)),
        ("no time stamp", TypeError, lambda: zorv.field("f", None, [[1.0]], BOX)),
        ("two time stamps", ValueError, lambda: zorv.field("f", [1.0, 2.0], [[1.0]], BOX)),
        ("a box with a hole", TypeError, lambda: zorv.field("f", 1.0, [[1.0]], (0, 1, None, 2))),
        ("a name that is no text", TypeError, lambda: zorv.field(7, 1.0, [[1.0]], BOX)),
        # A view of 4.9e9 values that takes no memory: refused from its shape.
        ("more values than a message carries", ValueError,
         lambda: zorv.field("f", 1.0, np.broadcast_to(0.0, (70000, 70000)), BOX)),
        ("a side beyond 2**31 - 1", ValueError,
         lambda: zorv.field("f", 1.0, np.broadcast_to(0.0, (2**31, 0)), BOX)),
        ("fields: fewer boxes than times", ValueError,
         lambda: zorv.fields("m", [1.0, 2.0], [[[1.0]], [[2.0]]], [BOX])),
        ("fields: the second one bad", ValueError,
         lambda: zorv.fields("m", [1.0, 2.0], [[[1.0]], [2.0]], [BOX, BOX])),
        ("piece past the global x side", ValueError,
         lambda: zorv.tile2d("p", 1.0, BOX, (9, 7), (6, 0), np.zeros((4, 7)))),
        ("piece past the global z side", ValueError,
         lambda: zorv.tile3d("p", 1.0, (2, 2, 2), (0, 0, 1), np.zeros((2, 2, 2)))),
        ("negative start", ValueError,
         lambda: zorv.tile2d("p", 1.0, BOX, (9, 7), (-1, 0), np.zeros((1, 1)))),
        ("global side beyond 2**31 - 1", ValueError,
         lambda: zorv.tile2d("p", 1.0, BOX, (2**31, 1), (0, 0), np.zeros((1, 1)))),
        ("start of three numbers for a field piece", ValueError,
         lambda: zorv.tile2d("p", 1.0, BOX, (9, 7), (0, 0, 0), np.zeros((1, 1)))),
        ("fractional start", TypeError,
         lambda: zorv.tile2d("p", 1.0, BOX, (9, 7), (0.5, 0), np.zeros((1, 1)))),
        ("field piece of one dimension", ValueError,
         lambda: zorv.tile2d("p", 1.0, BOX, (9, 7), (0, 0), np.zeros(3))),
        ("an empty field piece", ValueError,
         lambda: zorv.tile2d("p", 1.0, BOX, (9, 7), (0, 0), np.zeros((0, 3)))),
        ("an empty volume piece at the far end", ValueError,
         lambda: zorv.tile3d("p", 1.0, (2, 2, 2), (0, 0, 2), np.zeros((1, 1, 0)))),
        ("a global shape of no points", ValueError,
         lambda: zorv.tile2d("p", 1.0, BOX, (0, 0), (0, 0), np.zeros((0, 0)))),
        ("a global side of 0 under a piece", ValueError,
         lambda: zorv.tile3d("p", 1.0, (2, 0, 2), (0, 0, 0), np.zeros((1, 1, 1)))),
        ("a global shape over the server's 2**27 points", ValueError,
         lambda: zorv.tile2d("p", 1.0, BOX, (20000, 20000), (0, 0), np.zeros((1, 1)))),
        ("a global volume over 2**27 points", ValueError,
         lambda: zorv.tile3d("p", 1.0, (1024, 1024, 129), (0, 0, 0), np.zeros((1, 1, 1)))),
        ("tiles: one frame of two global shapes", ValueError,
         lambda: zorv.tiles2d("m", [1.0, 1.0], [BOX, BOX], [(2, 2), (2, 3)], [(0, 0), (1, 0)],
                              [np.zeros((1, 2)), np.zeros((1, 2))])),
        ("tiles: one frame of two boxes", ValueError,
         lambda: zorv.tiles2d("m", [1.0, 1.0], [BOX, (0, 1, 0, 2)], [(2, 2), (2, 2)],
                              [(0, 0), (1, 0)], [np.zeros((1, 2)), np.zeros((1, 2))])),
        ("tiles3d: one frame of two global shapes", ValueError,
         lambda: zorv.tiles3d("m", [1.0, 1.0], [(2, 2, 2), (2, 2, 3)], [(0, 0, 0), (1, 0, 0)],
                              [np.zeros((1, 2, 2)), np.zeros((1, 2, 2))])),
        ("tiles: the second piece outside", ValueError,
         lambda: zorv.tiles2d("m", [1.0, 1.0], [BOX, BOX], [(2, 2), (2, 2)], [(0, 0), (1, 1)],
                              [np.zeros((1, 2)), np.zeros((1, 2))])),
    ]

    def test_refused_before_sending(self):
        with support.Sink() as sink:
            os.environ.update(DAXOHOST="127.0.0.1", DAXOPORT=str(sink.port))
            for label, error, call in self.CASES:
                with self.subTest(label):
                    with self.assertRaises(error):
                        call()
            # The sink's first message is the next good one: nothing came before.
            self.assertEqual(zorv.field("ok", 1.0, [[1.0]], BOX), 0)
            self.assertIn(b"ok", sink.take(1)[0])


def run_python(code, env):
    """Runs a sender in a child (for its printed lines and exit status)."""
    return subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n%s"
                           % (os.environ["ZORV_PYTHON_DIR"], code)],
                          env=env, capture_output=True, text=True, timeout=120)


SEND_FIELD = ("import os, numpy as np, zorv\n"
              "n = int(os.environ.get('FIELD_SIDE', '2'))\n"
              "print('rc=%d' % zorv.field('f', 1.0, np.zeros((n, n)), (0, 1, 0, 1)))\n")


class Environment(unittest.TestCase):
    def test_port_as_atoi_reads_it(self):
        for text, port in [("7653", 7653), ("", 0), ("7000abc", 7000), ("70000", 4464),
                           ("-1", 65535), ("  12", 12), ("+5", 5), ("x", 0),
                           ("99999999999999999999999", 65535), ("-99999999999999999999999", 0)]:
            self.assertEqual(net.parse_port(text), port, text)

    def test_deadline_texts(self):
        fallback = 4321
        for text, ms in [(None, fallback), ("5", 5000), (" 12 ", 12000), ("0.25", 250),
                         (".5", 500), ("2.", 2000), ("1.0005", 1001), ("0.0001", 1),
                         ("0", net.WAIT_FOREVER), ("0.000", net.WAIT_FOREVER),
                         ("99999999999999999999", net.MAX_TIMEOUT_MS),
                         ("2000001", net.MAX_TIMEOUT_MS), ("", fallback), (" ", fallback),
                         (".", fallback), ("-1", fallback), ("+5", fallback), ("5s", fallback),
                         ("1e3", fallback), ("0x10", fallback), ("1,5", fallback),
                         ("ten", fallback), ("1.2.3", fallback)]:
            self.assertEqual(net.parse_timeout_ms(text, fallback), ms, text)

    def test_no_host(self):
        env = dict(os.environ)
        env.pop("DAXOHOST", None)
        r = run_python(SEND_FIELD, env)
        self.assertEqual(r.stdout, "Unknown server host name error ...\nrc=1\n")
        self.assertEqual(r.stderr, "")

    def test_unknown_host(self):
        r = run_python(SEND_FIELD, dict(os.environ, DAXOHOST="no-such-host.invalid"))
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertEqual(r.stderr, "initialize: gethostbyname(no-such-host.invalid) failed.\n")

    def test_nothing_listening(self):
        probe = support.socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]   # bound, never listening: refused
        try:
            r = run_python(SEND_FIELD, dict(os.environ, DAXOHOST="127.0.0.1",
                                            DAXOPORT=str(port)))
        finally:
            probe.close()
        self.assertEqual(r.stdout, "Can't connect to zorv server.\nrc=1\n")

    def test_address_forms_and_port_text(self):
        with support.Sink() as sink:
            # "127.1" is an address as inet_aton reads it; the port text
            # ends in letters, which atoi ignores.
            r = run_python(SEND_FIELD, dict(os.environ, DAXOHOST="127.1",
                                            DAXOPORT="%dxyz" % sink.port))
            self.assertEqual(r.stdout, "rc=0\n", r.stderr)
            self.assertEqual(len(sink.take(1)[0]), 13 + 42 + 16)


class Deadlines(unittest.TestCase):
    def test_server_that_never_reads(self):
        # 2049 x 2049 (16.8 MB): more than loopback's socket buffers hold.
        with support.Sink(read=False) as sink:
            r = run_python(SEND_FIELD, sink.env(ZORV_TIMEOUT="1", FIELD_SIDE="2049"))
        self.assertEqual(r.stdout, "rc=1\n")
        head = ("zorv.field: the server at 127.0.0.1:%d took no data for 1 s (ZORV_TIMEOUT); "
                "frame dropped after " % sink.port)
        self.assertTrue(r.stderr.startswith(head), r.stderr)
        self.assertTrue(r.stderr.endswith(" bytes.\n"), r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1)

    def test_connect_deadline(self):
        # A listener with a full backlog answers no more connection requests.
        listener = support.socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        for _ in range(3):
            s = support.socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            fillers.append(s)
        try:
            r = run_python(SEND_FIELD, dict(os.environ, DAXOHOST="127.0.0.1",
                                            DAXOPORT=str(port), ZORV_CONNECT_TIMEOUT="0.5"))
        finally:
            for s in fillers + [listener]:
                s.close()
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertEqual(r.stderr, "zorv.field: no connection to 127.0.0.1:%d within 0.5 s "
                                   "(ZORV_CONNECT_TIMEOUT); frame dropped.\n" % port)

    def test_server_gone_mid_message(self):
        with support.Sink(read="close") as sink:
            r = run_python(SEND_FIELD, sink.env(FIELD_SIDE="2049"))
        self.assertEqual(r.stdout, "rc=1\n")
        self.assertEqual(r.stderr, "")


class PipInstall(unittest.TestCase):
    def test_installs_offline_and_imports(self):
        """pip install of a copy of python/ (so that the build leaves nothing
        in the source tree), with nothing fetched: the package and the
        reader's first name import from where pip put them."""
        import shutil
        with support.tempdir() as tmp:
            source = os.path.join(tmp, "src")
            shutil.copytree(os.environ["ZORV_PYTHON_DIR"], source,
                            ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
            target = os.path.join(tmp, "site")
            r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                                "--no-index", "--no-deps", "--target", target, source],
                               capture_output=True, text=True, timeout=300)
            if "No module named pip" in r.stderr:
                self.skipTest("pip is not installed")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = subprocess.run([sys.executable, "-c",
                                "import zorv, zorv_recording, zorv.recording as rec\n"
                                "assert zorv_recording is rec\n"
                                "print(zorv.__file__)"],
                               env=dict(os.environ, PYTHONPATH=target), cwd=tmp,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(target), r.stdout)


class RecordingReaderUnderBothNames(unittest.TestCase):
    def test_same_module(self):
        import zorv.recording
        import zorv_recording
        self.assertIs(zorv_recording, zorv.recording)
        self.assertEqual(zorv_recording.crc32c(b"123456789"), 0xE3069283)


if __name__ == "__main__":
    unittest.main(verbosity=2)
