"""The readers of recordings held to one another: a corpus of small
recordings (every record kind, pieces with a withheld, a late and an
overlapping piece, a timeout, damage, a lying length, version 1, a
directory, a newer version) read by zorv_server --replay, --print-recording,
zorv_export and the Python reader, which must give the same frames: numbers,
runs, time stamps, values (NaN included), arrival times and partial flags.
The Python reader's table of the wire is held to client/zorv_wire.h, and the
corpus to every record kind there, so that a kind one reader does not know
fails here.

Run with Debian's interpreter, with ZORV_SERVER, ZORV_EXPORT,
ZORV_PYTHON_DIR and ZORV_WIRE_HEADER set."""

import io
import json
import os
import re
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ["ZORV_PYTHON_DIR"])

import support  # noqa: E402
import zorv_recording as zr  # noqa: E402

SERVER = os.environ["ZORV_SERVER"]
EXPORT = os.environ["ZORV_EXPORT"]
WIRE_HEADER = os.environ["ZORV_WIRE_HEADER"]

T0 = 1_800_000_000_000_000  # arrival of a corpus's first entry, in us
MS = 1000
BOX = (0.0, 4.0, -1.0, 1.0)


def grid(shape, k):
    return np.arange(np.prod(shape), dtype=np.float32).reshape(shape) + 100 * k


def kinds():
    """Every record kind, a message of two records, an empty one, 2D pieces
    that overlap in one message (the later piece's values win), a volume
    from two messages of pieces, and runs around a frame without records
    and one with a NaN time stamp."""
    g = grid((4, 3), 1)
    cube = grid((2, 2, 3), 2)
    x = np.array([0.0, 0.5, 2.0], np.float32)
    return [
        support.message("cut", support.curve_box(1.0, [3, 4, 5], -2.0, 2.0)),
        support.message("pts", support.curve_points(1.0, x, x * x)),
        support.message("phi", support.field(1.0, grid((3, 2), 0), BOX)),
        support.message("vol", support.volume(1.0, cube)),
        support.message("none", count=-3),
        support.message("two", support.field(2.0, grid((2, 2), 3), BOX),
                        support.curve_box(2.0, [1, 2], 0.0, 1.0)),
        support.message("tile", support.piece2d(1.0, (4, 3), (0, 0), g[:3], BOX),
                        support.piece2d(1.0, (4, 3), (2, 0), g[2:] + 0.5, BOX)),
        support.message("cube", support.piece3d(1.0, (2, 2, 3), (0, 0, 0), cube[:, :1])),
        support.message("cube", support.piece3d(1.0, (2, 2, 3), (0, 1, 0), cube[:, 1:])),
        support.message("phi", support.field(0.5, grid((3, 2), 4), BOX)),  # a new run
        # A frame without a time stamp neither starts a run nor resets the
        # comparison: 0.25 after it starts the next run.
        support.message("phi", count=0),
        support.message("phi", support.field(0.25, grid((3, 2), 5), BOX)),
        # Nor does a NaN time stamp: 0.125 after it is compared with 0.25.
        support.message("phi", support.field(float("nan"), grid((3, 2), 6), BOX)),
        support.message("phi", support.field(0.125, grid((3, 2), 7), BOX)),
    ]


def pieces():
    """Frames of one object from pieces, with their arrival times: a
    withheld piece (t = 1 goes out partial once t = 2 completes), a piece of
    a completed frame sent again (refused: no second frame), NaN values, a
    frame that times out (t = 3, out at its deadline), a whole frame that
    starts a new run while t = 4 is open, and t = 4 open at the end."""
    g = grid((4, 3), 0)
    nan = np.full((2, 3), np.nan, np.float32)
    nan[0, 1] = 7.0
    p = support.piece2d
    return [
        (0, support.message("tile", p(1.0, (4, 3), (0, 0), g[:2], BOX))),
        (10, support.message("tile", p(2.0, (4, 3), (0, 0), g[:2] + 1, BOX),
                             p(2.0, (4, 3), (2, 0), g[2:] + 1, BOX))),
        (15, support.message("tile", p(2.0, (4, 3), (2, 0), g[2:] + 9, BOX))),
        (20, support.message("tile", p(3.0, (4, 3), (0, 0), nan, BOX))),
        (5020, support.message("tile", p(4.0, (4, 3), (2, 0), g[2:] + 4, BOX))),
        (5030, support.message("tile", support.field(0.5, g, BOX))),
        (5040, support.message("other", support.field(1.0, g, BOX))),
    ]


def timed(messages):
    return [(T0 + i * MS, m) for i, m in enumerate(messages)]


def write_with(path, entries, edit=None, version=2):
    if version == 1:
        support.write_v1(path, entries)
        return
    offsets = support.write_v2(path, entries)
    if edit:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        edit(data, offsets)
        with open(path, "wb") as f:
            f.write(data)


def damaged(data, offsets):
    # Entry 2's last bytes flipped (message checksum), entry 4 swapped for a
    # message of the same size with an unknown record type under a valid
    # checksum, and the last entry cut.
    data[offsets[3] - 3] ^= 0x40
    bad = support.message(b"", struct.pack(">i", 999))
    entry = support.v2_entry(T0 + 4 * MS, bad)
    assert len(entry) == offsets[5] - offsets[4]
    data[offsets[4]:offsets[5]] = entry
    del data[len(data) - 5:]


def lying(data, offsets):
    # Entry 1's header says the entry runs to the end of the file.
    head = bytearray(data[offsets[1]:offsets[1] + 32])
    head[16:24] = (len(data) - offsets[1] - 32).to_bytes(8, "little")
    head[28:32] = support.crc32c_reference(bytes(head[:28])).to_bytes(4, "little")
    data[offsets[1]:offsets[1] + 32] = head


def newer(data, offsets):
    data[8:12] = (3).to_bytes(4, "little")


# name: (entries, how the file is written)
CORPUS = {
    "kinds": (timed(kinds()), {}),
    "pieces": ([(T0 + a * MS, m) for a, m in pieces()], {}),
    "damage": (timed(kinds()), {"edit": damaged}),
    "lying": (timed(kinds()), {"edit": lying}),
    "version1": (timed(kinds()), {"version": 1}),
    "newer": (timed(kinds()), {"edit": newer}),
}
OBJECTS = ["cut", "pts", "phi", "vol", "none", "two", "tile", "cube", "other"]


def nan_equal(a, b):
    return all((x == y) or (np.isnan(x) and np.isnan(y)) for x, y in zip(a, b)) \
        and len(a) == len(b)


class Conformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.tempdir()
        cls.paths = {}
        for name, (entries, how) in CORPUS.items():
            path = os.path.join(cls.tmp.name, name + ".zrec")
            write_with(path, entries, **how)
            cls.paths[name] = path
        # A directory of segments: the pieces' recording cut in two between
        # the pieces of one frame.
        folder = os.path.join(cls.tmp.name, "segments")
        os.mkdir(folder)
        entries = CORPUS["pieces"][0]
        support.write_v2(os.path.join(folder, "segment-00000001.zrec"), entries[:1])
        support.write_v2(os.path.join(folder, "segment-00000002.zrec"), entries[1:])
        cls.paths["segments"] = folder

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    # ------------------------------------------------------------ readers

    def python(self, path, name):
        """{frame: (run, time, partial, arrival_us, [values])}."""
        f = zr.load_object(path, name)
        return {int(i): (int(r), float(t), bool(p), int(a), [x.values for x in recs])
                for i, r, t, p, a, recs in zip(f.index, f.run, f.time, f.partial,
                                                f.arrival_us, f.records)}

    def export(self, path, name):
        """{frame: (time, arrival_us, [values])}, or None with no frames."""
        out = os.path.join(self.tmp.name, "out.npz")
        r = subprocess.run([EXPORT, path, "--object", name, "--format", "npz",
                            "--output", out], capture_output=True, text=True)
        if r.returncode != 0:
            self.assertIn("no frames of object", r.stderr)
            return None
        frames = {}
        with np.load(out) as z:
            for k, (i, t, a) in enumerate(zip(z["frame"], z["time"], z["arrival_us"])):
                values = []
                while "f%d_r%d" % (i, len(values)) in z.files:
                    values.append(z["f%d_r%d" % (i, len(values))])
                frames[int(i)] = (float(t), int(a), values)
        os.remove(out)
        return frames

    def replay(self, path):
        """{object: {frame: (run, time, partial, [values])}} as the server
        replays the recording and serves it."""
        out = {}
        with support.Server(SERVER, "--replay", path) as server:
            status, _, body = server.get("/api/objects")
            self.assertEqual(status, 200)
            for o in json.loads(body):
                base = "/api/objects/" + urllib.parse.quote(o["path"])
                status, _, body = server.get(base + "/frames?limit=10000")
                frames = {}
                for f in json.loads(body)["frames"]:
                    values = []
                    for r in range(len(f["records"])):
                        status, _, npy = server.get(
                            "%s/frames/%d/records/%d.npy" % (base, f["index"], r))
                        self.assertEqual(status, 200)
                        values.append(np.load(io.BytesIO(npy)))
                    t = f["time"] if f["time"] is not None else float("nan")
                    frames[f["index"]] = (f["run"], t, f.get("partial", False), values)
                out[o["name"]] = frames
        return out

    def printed(self, path):
        r = subprocess.run([SERVER, "--print-recording", path], capture_output=True,
                           text=True, errors="surrogateescape")
        m = re.search(r"^(\d+) entries", r.stdout, re.M)
        return r.returncode, int(m.group(1)) if m else 0, r.stdout

    # ------------------------------------------------------------ checks

    def check_same_frames(self, path, listing=True):
        served = self.replay(path)
        rec = zr.Recording(path)
        readable = sum(1 for _ in rec.raw_entries())  # undecodable ones too
        entries = list(rec)
        if listing:
            status, count, text = self.printed(path)
            self.assertEqual(count, readable, text)
            self.assertEqual(status != 0, bool(rec.damage), text)
        mine = {}
        for name in OBJECTS:
            ours = self.python(path, name)
            exported = self.export(path, name)
            if not ours:
                self.assertIsNone(exported, name)
                self.assertNotIn(name, served)
                continue
            mine[name] = ours
            self.assertEqual(sorted(ours), sorted(served[name]), name)
            self.assertEqual(sorted(ours), sorted(exported), name)
            for i, (run, t, partial, arrival, values) in ours.items():
                where = "%s frame %d" % (name, i)
                s_run, s_t, s_partial, s_values = served[name][i]
                e_t, e_arrival, e_values = exported[i]
                self.assertEqual((run, partial), (s_run, s_partial), where)
                self.assertTrue(nan_equal([t, t], [s_t, e_t]), where)
                self.assertEqual(arrival, e_arrival, where)
                self.assertEqual(len(values), len(s_values), where)
                self.assertEqual(len(values), len(e_values), where)
                for v, s, e in zip(values, s_values, e_values):
                    np.testing.assert_array_equal(v, s, err_msg=where)
                    np.testing.assert_array_equal(v, e, err_msg=where)
        return mine, entries, rec

    def test_the_readers_agree_on_every_recording(self):
        for name in ["kinds", "pieces", "damage", "lying", "version1"]:
            with self.subTest(name):
                self.check_same_frames(self.paths[name])
        with self.subTest("segments"):
            mine, _, _ = self.check_same_frames(self.paths["segments"], listing=False)
            whole, _, _ = self.check_same_frames(self.paths["pieces"])
            self.assertEqual(sorted(mine), sorted(whole))
            for name in mine:
                self.assertEqual(sorted(mine[name]), sorted(whole[name]))
                for i, a in mine[name].items():
                    self.assertEqual(a[:4], whole[name][i][:4], (name, i))
                    for x, y in zip(a[4], whole[name][i][4]):
                        np.testing.assert_array_equal(x, y)

    def test_what_the_corpus_holds(self):
        # Beside agreeing, the readers are right: the frames as the rules say.
        mine, entries, rec = self.check_same_frames(self.paths["kinds"])
        self.assertEqual(len(entries), len(kinds()))
        g = grid((4, 3), 1)
        want = np.concatenate([g[:2], g[2:] + 0.5])  # the later piece wins row 2
        (_, _, partial, _, (tile,)), = mine["tile"].values()
        self.assertFalse(partial)
        np.testing.assert_array_equal(tile, want)
        (_, _, partial, _, (cube,)), = mine["cube"].values()
        self.assertFalse(partial)
        np.testing.assert_array_equal(cube, grid((2, 2, 3), 2))
        self.assertEqual([f[0] for f in mine["phi"].values()], [0, 1, 1, 2, 2, 3])

        mine, _, rec = self.check_same_frames(self.paths["pieces"])
        self.assertEqual(rec.damage, [])
        tile = mine["tile"]
        # t = 1 (partial, later time), 2 (complete), 3 (partial, at its
        # deadline), 0.5 (whole, a new run), 4 (partial at the end); the
        # piece of t = 2 sent again opens no frame.
        self.assertEqual([(r, t, p) for r, t, p, _, _ in tile.values()],
                         [(0, 1.0, True), (0, 2.0, False), (0, 3.0, True),
                          (1, 0.5, False), (1, 4.0, True)])
        self.assertEqual([a - T0 for _, _, _, a, _ in tile.values()],
                         [10 * MS, 10 * MS, 3020 * MS, 5030 * MS, 8020 * MS])
        g = grid((4, 3), 0)
        first = tile[0][4][0]
        np.testing.assert_array_equal(first[:2], g[:2])
        self.assertTrue(np.isnan(first[2:]).all())
        np.testing.assert_array_equal(tile[1][4][0], g + 1)
        third = tile[2][4][0]
        self.assertEqual(np.count_nonzero(~np.isnan(third)), 1)
        self.assertEqual(third[0, 1], 7.0)

        _, entries, rec = self.check_same_frames(self.paths["damage"])
        self.assertEqual(len(entries), len(kinds()) - 3)
        self.assertEqual([d.reason.split(" (")[0] for d in rec.damage],
                         ["message checksum mismatch", "undecodable message",
                          "cut short"])

    def test_segments_deleted_while_read_are_skipped(self):
        # Retention deletes the oldest segments of a directory while it is
        # read: the reader skips what is gone and reads every frame of the
        # segments it opened, never failing. First at a known moment (after
        # the listing, before the reading), then racing a deleting thread.
        import threading
        folder = os.path.join(self.tmp.name, "retention")
        segments = 40

        def write_all():
            os.makedirs(folder, exist_ok=True)
            for k in range(segments):
                m = support.message("s", support.field(float(k), grid((2, 2), k), BOX))
                support.write_v2(os.path.join(folder, "segment-%08d.zrec" % k),
                                 [(T0 + k * MS, m)])

        write_all()
        rec = zr.Recording(folder)
        os.remove(os.path.join(folder, "segment-%08d.zrec" % 0))
        self.assertEqual([e.time for e in rec], [float(k) for k in range(1, segments)])
        self.assertEqual(rec.damage, [])
        self.assertEqual(rec.skipped_segments, [os.path.join(folder, "segment-%08d.zrec" % 0)])

        for attempt in range(15):
            write_all()
            start = threading.Event()

            def delete():
                start.wait()
                for k in range(segments // 2):
                    try:
                        os.remove(os.path.join(folder, "segment-%08d.zrec" % k))
                    except FileNotFoundError:
                        pass

            t = threading.Thread(target=delete)
            t.start()
            start.set()
            try:
                f = zr.load_object(folder, "s")
            finally:
                t.join()
            # What was read is segments not yet deleted, in order, each with
            # its own frame's values, the ones never deleted all there.
            times = [int(x) for x in f.time]
            self.assertEqual(times, sorted(set(times)), attempt)
            self.assertEqual(times[-(segments // 2):], list(range(segments // 2, segments)))
            for t_, values in zip(times, f.values[0]):
                np.testing.assert_array_equal(values, grid((2, 2), t_))
            self.assertEqual(f.damage, [])

    def test_a_newer_version_is_refused_by_every_reader(self):
        path = self.paths["newer"]
        said = "written by a newer zorv; version 3"
        with self.assertRaises(zr.RecordingError) as e:
            zr.load_object(path, "phi")
        self.assertIn(said, str(e.exception))
        for cmd in ([SERVER, "--print-recording", path],
                    [EXPORT, path, "--object", "phi", "--format", "npz", "--output",
                     os.path.join(self.tmp.name, "newer.npz")],
                    [SERVER, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                     "--replay", path]):
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 1, (cmd, r.stderr))
            self.assertIn(said, r.stderr)

    def test_the_wire_table_is_the_wire_header(self):
        with open(WIRE_HEADER) as f:
            header = f.read()
        defines = {m.group(1): int(m.group(2)) for m in
                   re.finditer(r"#define (ZORV_\w+) (\d+)", header)}
        kinds_there = {name[len("ZORV_RECORD_"):]: word for name, word in defines.items()
                       if name.startswith("ZORV_RECORD_")}
        table = {g.wire: (word, g) for word, g in zr.WIRE_RECORDS.items()}
        self.assertEqual(sorted(table), sorted(kinds_there))
        self.assertEqual(defines["ZORV_COMMAND_WORD"], zr.COMMAND_WORD)
        for wire, (word, g) in table.items():
            self.assertEqual(word, kinds_there[wire], wire)
            self.assertEqual(g.base_bytes, defines["ZORV_%s_RECORD_BASE" % wire], wire)
            if g.box_head:
                self.assertEqual(g.base_bytes + struct.calcsize(g.box_head),
                                 defines["ZORV_%s_BOX_RECORD_BASE" % wire], wire)
            if g.trailer:
                self.assertEqual(g.trailer, defines["ZORV_%s_TRAILER_BYTES" % wire] + 4)
        # The corpus holds every kind, so every reader is held to each.
        held = set()
        for entries, _ in CORPUS.values():
            for _, m in entries:
                held |= {r.piece is not None and (202 if r.kind == "field" else 302)
                         or {"curve": 101, "field": 201, "volume": 301}[r.kind]
                         for r in zr.decode_message(m)[2]}
        self.assertEqual(held, set(kinds_there.values()))

    def test_the_python_decoder_refuses_what_the_server_refuses(self):
        p, box = support.piece2d, BOX
        cases = [
            ("piece_outside", [p(1.0, (4, 3), (3, 0), grid((2, 3), 0), box)]),
            ("piece_outside", [p(1.0, (4, 3), (-1, 0), grid((2, 3), 0), box)]),
            ("bad_shape", [p(1.0, (0, 3), (0, 0), grid((1, 3), 0), box)]),
            ("bad_shape", [p(1.0, (1 << 14, 1 << 14), (0, 0), grid((1, 3), 0), box)]),
            ("inconsistent_pieces", [p(1.0, (4, 3), (0, 0), grid((1, 3), 0), box),
                                     support.field(1.0, grid((1, 3), 0), box)]),
            ("inconsistent_pieces", [p(1.0, (4, 3), (0, 0), grid((1, 3), 0), box),
                                     p(1.0, (4, 4), (1, 0), grid((1, 3), 0), box)]),
            ("inconsistent_pieces", [p(1.0, (4, 3), (0, 0), grid((1, 3), 0), box),
                                     p(1.0, (4, 3), (1, 0), grid((1, 3), 0), (0, 1, 0, 1))]),
            ("inconsistent_pieces", [p(1.0, (4, 3), (0, 0), grid((1, 3), 0), box),
                                     support.piece3d(1.0, (1, 1, 1), (0, 0, 0),
                                                     grid((1, 1, 1), 0))]),
            ("unknown_record", [struct.pack(">i", 203)]),
        ]
        with support.Server(SERVER) as server:
            for reason, records in cases:
                with self.subTest(reason):
                    m = support.message("x", *records)
                    with self.assertRaises(zr.DecodeError) as e:
                        zr.decode_message(m)
                    self.assertEqual(str(e.exception), reason)
                    server.send(m)
            end = time.monotonic() + support.DEADLINE_S
            while time.monotonic() < end:
                _, _, body = server.get("/api/stats")
                refused = json.loads(body)["refused"]
                if sum(refused.values()) >= len(cases):
                    break
            want = {}
            for reason, _ in cases:
                want[reason] = want.get(reason, 0) + 1
            self.assertEqual({k: v for k, v in refused.items() if v}, want)


if __name__ == "__main__":
    unittest.main()
