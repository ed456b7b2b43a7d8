"""Exports checked by independent readers: a real zorv_server records what a
sender sent; zorv_export writes NetCDF, .npz and CSV; ncdump, xarray and
NumPy read them back; the Python reader reads the recording itself, in
format version 1 (as the server writes it) and version 2 (written here from
the format), damaged ones included.

Run with Debian's interpreter: /usr/bin/python3 export_test.py, with
ZORV_SERVER and ZORV_EXPORT naming the programs and ZORV_PYTHON_DIR the
folder of zorv_recording.py."""

import json
import os
import subprocess
import sys
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ["ZORV_PYTHON_DIR"])

import support  # noqa: E402
import zorv_recording as zr  # noqa: E402

SERVER = os.environ["ZORV_SERVER"]
EXPORT = os.environ["ZORV_EXPORT"]

ODD_NAME = b"a b/\xff\"x"  # not UTF-8, with a slash and a quote

# What the sender sends, in order: (object name, message bytes, expected
# records as (kind, time, values, bbox)).
FIELD_BBOX = (-1.0, 1.0, 0.0, 2.0)


def _field_values(k, shape=(4, 3)):
    return (np.arange(shape[0] * shape[1], dtype=np.float32).reshape(shape) + 10 * k)


def _sent():
    out = []
    for k in range(5):  # "phi": five 4 x 3 frames on one grid
        v = _field_values(k)
        out.append(("phi", support.message("phi", support.field(0.5 * (k + 1), v, FIELD_BBOX)),
                    [("field", 0.5 * (k + 1), v, FIELD_BBOX)]))
    for k in range(2):  # then the grid changes: 2 x 2 over another box
        v = _field_values(k, (2, 2))
        box = (0.0, 1.0, 0.0, 1.0)
        out.append(("phi", support.message("phi", support.field(10.0 + k, v, box)),
                    [("field", 10.0 + k, v, box)]))
    x = np.array([0.0, 0.5, 2.0], np.float32)
    y = np.array([1.0, -1.0, 3.0], np.float32)
    out.append(("pts", support.message("pts", support.curve_points(1.0, x, y)),
                [("curve", 1.0, np.column_stack([x, y]), ())]))
    c = np.array([3.0, 4.0, 5.0, 6.0, 7.0], np.float32)
    out.append(("cut", support.message("cut", support.curve_box(2.0, c, -2.0, 2.0)),
                [("curve", 2.0, c, (-2.0, 2.0))]))
    vol = np.arange(24, dtype=np.float32).reshape(2, 3, 4) - 5
    out.append(("vol", support.message("vol", support.volume(3.0, vol)),
                [("volume", 3.0, vol, ())]))
    two = np.ones((2, 2), np.float32)
    out.append((ODD_NAME, support.message(ODD_NAME, support.field(4.0, two, (0, 1, 0, 1)),
                                          support.curve_box(4.0, c, 0.0, 1.0)),
                [("field", 4.0, two, (0, 1, 0, 1)), ("curve", 4.0, c, (0.0, 1.0))]))
    out.append(("none", support.message("none", count=-3), []))
    return out


def run_export(*args):
    return subprocess.run([EXPORT, *map(str, args)], capture_output=True, text=True,
                          errors="surrogateescape")


def check_records(test, got, want, where):
    test.assertEqual(len(got), len(want), where)
    for r, (g, (kind, time, values, bbox)) in enumerate(zip(got, want)):
        test.assertEqual(g.kind, kind, where)
        test.assertEqual(g.time, np.float32(time), where)
        np.testing.assert_array_equal(g.values, values, err_msg=where)
        test.assertEqual(g.values.dtype, np.float32, where)
        np.testing.assert_array_equal(np.asarray(g.bbox, np.float32),
                                      np.asarray(bbox, np.float32), err_msg=where)


class Exports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = support.tempdir()
        cls.dir = cls.tmp.name
        cls.zrec = os.path.join(cls.dir, "run.zrec")
        cls.sent = _sent()
        with support.Server(SERVER, "--record", cls.zrec) as server:
            for i, (_, msg, _) in enumerate(cls.sent):
                server.send(msg)
                server.wait_accepted(i + 1)  # one at a time: the order is known

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    # ------------------------------------------------------------ module

    def check_entries(self, path, version):
        rec = zr.Recording(path)
        self.assertEqual(rec.version, version)
        entries = list(rec)
        self.assertEqual(rec.damage, [])
        self.assertEqual(len(entries), len(self.sent))
        previous = 0
        for e, (name, _, want) in zip(entries, self.sent):
            self.assertEqual(e.name, name if isinstance(name, bytes) else name.encode())
            check_records(self, e.records, want, "entry %d" % e.index)
            self.assertGreaterEqual(e.arrival_us, previous)
            previous = e.arrival_us
        self.assertEqual(entries[-1].object_count, -3)
        return entries

    def test_module_reads_every_entry_of_the_servers_recording(self):
        self.check_entries(self.zrec, 2)

    def test_version_1_read_by_the_module_and_exported(self):
        v1 = self.path("old.zrec")
        support.write_v1(v1, [(a, bytes(b)) for _, _, a, b in
                              zr.Recording(self.zrec).raw_entries()])
        entries = self.check_entries(v1, 1)
        self.assertEqual(entries[1].offset, 16 + 16 + len(self.sent[0][1]))
        out = self.path("old.npz")
        r = run_export(v1, "--object", "phi", "--format", "npz", "--output", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with np.load(out) as z:
            np.testing.assert_array_equal(z["f6_r0"], _field_values(1, (2, 2)))

    def test_module_loads_an_object_with_times_and_bboxes(self):
        f = zr.load_object(self.zrec, "phi")
        np.testing.assert_array_equal(f.index, np.arange(7))
        np.testing.assert_array_equal(f.time, [0.5, 1.0, 1.5, 2.0, 2.5, 10.0, 11.0])
        self.assertIsInstance(f.values[0], list)  # the grid changed
        np.testing.assert_array_equal(f.values[0][6], _field_values(1, (2, 2)))
        np.testing.assert_array_equal(f.bbox[0][0], FIELD_BBOX)
        np.testing.assert_array_equal(f.bbox[0][5], (0, 1, 0, 1))
        part = zr.load_object(self.zrec, "phi", start=1, stop=3)
        np.testing.assert_array_equal(part.index, [1, 2, 3])
        self.assertEqual(part.values[0].shape, (3, 4, 3))  # one grid: stacked
        np.testing.assert_array_equal(part.values[0][2], _field_values(3))
        self.assertTrue(np.all(np.diff(f.arrival) >= np.timedelta64(0, "us")))
        odd = zr.load_object(self.zrec, ODD_NAME)
        self.assertEqual(len(odd.values), 2)
        np.testing.assert_array_equal(odd.bbox[1][0][:2], (0, 1))
        self.assertTrue(np.isnan(zr.load_object(self.zrec, "none").time[0]))

    # ------------------------------------------------------------ NetCDF

    def export_nc(self, obj, *extra):
        out = self.path("%s%s.nc" % (obj if obj.isalnum() else "odd", "".join(extra)))
        r = run_export(self.zrec, "--object", obj, "--format", "nc", "--output", out, *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def test_netcdf_read_by_ncdump(self):
        out = self.export_nc("phi")
        head = subprocess.run(["ncdump", "-h", out], capture_output=True, text=True,
                              check=True).stdout
        for line in ("time = UNLIMITED ; // (5 currently)", "x = 4 ;", "y = 3 ;",
                     "float phi(time, x, y) ;", ':Conventions = "CF-1.8" ;',
                     "group: layout_1 {", "time = UNLIMITED ; // (2 currently)",
                     "x = 2 ;"):
            self.assertIn(line, head)
        data = subprocess.run(["ncdump", "-v", "time,x,y", out], capture_output=True,
                              text=True, check=True).stdout
        self.assertIn("time = 0.5, 1, 1.5, 2, 2.5 ;", data)
        self.assertIn("x = -1, -0.333333333333333, 0.333333333333333, 1 ;", data)
        self.assertIn("y = 0, 1, 2 ;", data)

    def test_netcdf_read_by_xarray(self):
        import xarray as xr
        out = self.export_nc("phi")
        f = zr.load_object(self.zrec, "phi")
        with xr.open_dataset(out) as ds:
            np.testing.assert_array_equal(ds.time, [0.5, 1.0, 1.5, 2.0, 2.5])
            np.testing.assert_allclose(ds.x, np.linspace(-1, 1, 4))
            np.testing.assert_allclose(ds.y, np.linspace(0, 2, 3))
            np.testing.assert_array_equal(ds.frame, np.arange(5))
            self.assertEqual(ds.phi.dims, ("time", "x", "y"))
            self.assertEqual(ds.phi.dtype, np.float32)
            for k in range(5):
                np.testing.assert_array_equal(ds.phi[k], _field_values(k))
            np.testing.assert_array_equal(ds.arrival.values, f.arrival[:5].astype("datetime64[ns]"))
            self.assertEqual(float(ds.phi.sel(time=2.0, x=1.0, y=0.0)), 9.0 + 30)
        with xr.open_dataset(out, group="layout_1") as ds:
            np.testing.assert_array_equal(ds.time, [10.0, 11.0])
            np.testing.assert_array_equal(ds.frame, [5, 6])
            np.testing.assert_array_equal(ds.x, [0.0, 1.0])
            np.testing.assert_array_equal(ds.phi[1], _field_values(1, (2, 2)))

    def test_netcdf_of_curves_volumes_and_several_records(self):
        import xarray as xr
        with xr.open_dataset(self.export_nc("pts")) as ds:
            np.testing.assert_array_equal(ds.pts[0], [1, -1, 3])
            np.testing.assert_array_equal(ds.pts_x[0], [0, 0.5, 2])
            self.assertIn("pts_x", ds.pts.coords)
        with xr.open_dataset(self.export_nc("cut")) as ds:
            np.testing.assert_allclose(ds.x, np.linspace(-2, 2, 5))
            np.testing.assert_array_equal(ds.cut[0], [3, 4, 5, 6, 7])
        with xr.open_dataset(self.export_nc("vol")) as ds:
            self.assertEqual(ds.vol.dims, ("time", "x", "y", "z"))
            np.testing.assert_array_equal(ds.z, np.arange(4))
            np.testing.assert_array_equal(ds.vol[0], np.arange(24).reshape(2, 3, 4) - 5)
        with xr.open_dataset(self.export_nc(ODD_NAME.decode("utf-8", "surrogateescape"))) as ds:
            # bytes outside A-Z a-z 0-9 _ become '_' in variable names
            self.assertEqual(sorted(ds.data_vars), ["a_b___x", "a_b___x_1", "arrival", "frame"])
            self.assertEqual(ds.a_b___x_1.dims, ("time", "x_1"))
            self.assertEqual(ds.attrs["zorv_object"], 'a b/\\xff"x')
        with xr.open_dataset(self.export_nc("none")) as ds:
            self.assertTrue(np.isnan(ds.time[0]))

    def test_netcdf_frame_selection(self):
        import xarray as xr
        out = self.export_nc("phi", "--from", "3", "--to", "5")
        with xr.open_dataset(out) as ds:
            np.testing.assert_array_equal(ds.frame, [3, 4])
            np.testing.assert_array_equal(ds.phi[0], _field_values(3))
        with xr.open_dataset(out, group="layout_1") as ds:
            np.testing.assert_array_equal(ds.frame, [5])

    # ------------------------------------------------------------ npz, CSV

    def test_npz_read_by_numpy(self):
        out = self.path("phi.npz")
        r = run_export(self.zrec, "--object", "phi", "--format", "npz", "--output", out,
                       "--from", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        with np.load(out) as z:
            self.assertEqual(sorted(z.files),
                             ["arrival_us", "f4_r0", "f5_r0", "f6_r0", "frame", "time"])
            np.testing.assert_array_equal(z["f4_r0"], _field_values(4))
            np.testing.assert_array_equal(z["f6_r0"], _field_values(1, (2, 2)))
            np.testing.assert_array_equal(z["frame"], [4, 5, 6])
            np.testing.assert_array_equal(z["time"], [2.5, 10, 11])
            f = zr.load_object(self.zrec, "phi", start=4)
            np.testing.assert_array_equal(z["arrival_us"], f.arrival_us)
        out = self.path("pts.npz")
        self.assertEqual(run_export(self.zrec, "--object", "pts", "--format", "npz",
                                    "--output", out).returncode, 0)
        with np.load(out) as z:
            np.testing.assert_array_equal(z["f0_r0"], [[0, 1], [0.5, -1], [2, 3]])

    def test_csv(self):
        out = self.path("phi.csv")
        r = run_export(self.zrec, "--object", "phi", "--format", "csv", "--output", out,
                       "--to", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "frame,time,arrival_us,record,i,j,k,x,y,value")
        self.assertEqual(len(lines), 1 + 12)
        cells = lines[1 + 3 * 3 + 2].split(",")  # i = 3, j = 2
        self.assertEqual(cells[:2] + cells[3:], ["0", "0.5", "0", "3", "2", "", "1", "2", "11"])

    def test_errors_leave_no_output(self):
        out = self.path("never.nc")
        nowhere = self.path(os.path.join("no such folder", "never.nc"))
        cases = [
            # An unknown name lists the ones the file holds.
            (["--object", "missing", "--format", "nc"], out, 1,
             'no frames of object "missing" in %s; it holds "' % self.zrec),
            (["--object", "phi", "--format", "xls"], out, 2, "--format"),
            (["--object", "phi", "--format", "nc", "--from", "3", "--to", "2"], out, 2,
             "--from 3 is after --to 2"),
            # An empty selection is an error, not an empty file.
            (["--object", "phi", "--format", "nc", "--from", "1000"], out, 1,
             '--from 1000 is past the last frame of "phi" (frames 0 to'),
            (["--object", "phi", "--format", "csv", "--from", "99"], out, 1, "past the last frame"),
            # The output folder is checked before anything is read.
            (["--object", "phi", "--format", "nc"], nowhere, 1,
             "the output folder %s does not exist" % os.path.dirname(nowhere)),
            (["--object", "phi", "--format", "nc", "--from", "x"], out, 2, "--from"),
        ]
        for args, where, status, text in cases:
            r = run_export(self.zrec, *args, "--output", where)
            self.assertEqual(r.returncode, status, (args, r.stderr))
            self.assertIn(text, r.stderr)
            self.assertTrue(r.stderr.startswith("zorv_export: "), (args, r.stderr))
            self.assertFalse(os.path.exists(where), args)
        r = run_export(self.zrec, "--object", "missing", "--format", "nc", "--output", out)
        for name in ("phi", "none"):
            self.assertIn('"%s"' % name, r.stderr)
        notrec = self.path("not.zrec")
        with open(notrec, "wb") as f:
            f.write(b"hello, not a recording at all")
        r = run_export(notrec, "--object", "phi", "--format", "npz", "--output", out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not a recording", r.stderr)
        self.assertEqual([p for p in os.listdir(self.dir) if "partial" in p], [])

    def test_short_command_line(self):
        # The object as a second word, -o, and the format from the extension;
        # the same file as the long forms give.
        for ext in ("nc", "npz", "csv"):
            short, long_ = self.path("short." + ext), self.path("long." + ext)
            r = run_export(self.zrec, "phi", "-o", short)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run_export(self.zrec, "--object", "phi", "--format", ext, "--output", long_)
            self.assertEqual(r.returncode, 0, r.stderr)
            if ext != "nc":  # NetCDF files carry their own name and time
                with open(short, "rb") as a, open(long_, "rb") as b:
                    self.assertEqual(a.read(), b.read(), ext)
        out = self.path("x.out")
        cases = [
            (["phi", "-o", out], 2, "does not end in .nc, .nc4, .npz or .csv"),
            (["phi", "--objet", "phi", "-o", self.path("a.nc")], 2,
             "unknown option --objet; did you mean --object?"),
            (["phi", "--object", "none", "-o", self.path("a.nc")], 2, "named twice"),
            (["-o", self.path("a.nc")], 2, 'name the object to export'),
            (["phi", "-o", self.path("a.nc"), "--formt", "nc"], 2, "did you mean --format?"),
        ]
        for args, status, text in cases:
            r = run_export(self.zrec, *args)
            self.assertEqual(r.returncode, status, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
            self.assertTrue(r.stderr.startswith("zorv_export: "), (args, r.stderr))
        self.assertFalse(os.path.exists(self.path("a.nc")))
        # The names to choose from are listed.
        r = run_export(self.zrec, "-o", self.path("a.nc"))
        for name in ("phi", "none"):
            self.assertIn('"%s"' % name, r.stderr)
        # A recording of one object needs no name.
        only = self.path("only-phi.zrec")
        support.write_v1(only, [(a, bytes(b)) for e, (_, _, a, b) in
                                zip(zr.Recording(self.zrec), zr.Recording(self.zrec).raw_entries())
                                if e.name == b"phi"])
        r = run_export(only, "-o", self.path("only.npz"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('of "phi" written to', r.stderr)

    def test_piece_timeout_takes_units(self):
        out = self.path("timed.npz")
        for value, status in (("500ms", 0), ("2min", 0), ("3", 0), ("5h", 2), ("0ms", 2)):
            r = run_export(self.zrec, "--object", "phi", "--format", "npz",
                           "--piece-timeout", value, "--output", out)
            self.assertEqual(r.returncode, status, (value, r.stderr))
            if status:
                self.assertIn("--piece-timeout", r.stderr)
            if os.path.exists(out):
                os.remove(out)

    def test_a_newer_version_is_refused_by_every_reader(self):
        # The server's own recording with a later version in its header:
        # every entry still looks like version 2, and none may be read so.
        with open(self.zrec, "rb") as f:
            data = bytearray(f.read())
        data[8:12] = (7).to_bytes(4, "little")
        newer = self.path("newer.zrec")
        with open(newer, "wb") as f:
            f.write(data)
        said = "written by a newer zorv; version 7"
        with self.assertRaises(zr.RecordingError) as e:
            zr.Recording(newer)
        self.assertIn(said, str(e.exception))
        out = self.path("newer.nc")
        ports = ["--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"]
        runs = [
            ("zorv_export", [EXPORT, newer, "--object", "phi", "--format", "nc",
                             "--output", out]),
            ("--print-recording", [SERVER, "--print-recording", newer]),
            ("--replay", [SERVER, *ports, "--replay", newer]),
            ("--record", [SERVER, *ports, "--record", newer]),
            ("--convert-recording", [SERVER, "--convert-recording", newer,
                                     self.path("converted.zrec")]),
        ]
        for what, cmd in runs:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 1, (what, r.stdout, r.stderr))
            self.assertIn(said, r.stderr, what)
            self.assertNotIn("damaged", r.stderr, what)
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(self.path("converted.zrec")))
        with open(newer, "rb") as f:
            self.assertEqual(f.read(), bytes(data), "--record left it as it was")

    def test_damaged_server_recording(self):
        # A value byte of phi's frame 2 flipped: the module and zorv_export
        # both skip that entry, say where, and keep every other one.
        offsets = [e.offset for e in zr.Recording(self.zrec)]
        with open(self.zrec, "rb") as f:
            data = bytearray(f.read())
        data[offsets[2] + 32 + len(self.sent[2][1]) - 20] ^= 0x10
        bad = self.path("damaged.zrec")
        with open(bad, "wb") as f:
            f.write(data)
        rec = zr.Recording(bad)
        self.assertEqual(len(list(rec)), len(self.sent) - 1)
        self.assertEqual([(d.offset, d.reason) for d in rec.damage],
                         [(offsets[2], "message checksum mismatch")])
        f = zr.load_object(bad, "phi")
        np.testing.assert_array_equal(f.time, [0.5, 1.0, 2.0, 2.5, 10.0, 11.0])
        out = self.path("damaged.npz")
        r = run_export(bad, "--object", "phi", "--format", "npz", "--output", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("offset %d" % offsets[2], r.stderr)
        with np.load(out) as z:
            np.testing.assert_array_equal(z["time"], [0.5, 1.0, 2.0, 2.5, 10.0, 11.0])

    def test_lying_header_in_every_reader(self):
        # Entry 1's header replaced by one with a valid checksum that claims
        # the rest of the file. Whatever each reader's limit, the module,
        # zorv_export, --print-recording and --replay (both limited below the
        # claimed length) find the same entries: all but entry 1.
        offsets = [e.offset for e in zr.Recording(self.zrec)]
        with open(self.zrec, "rb") as f:
            data = bytearray(f.read())
        claimed = len(data) - offsets[1] - 32
        head = bytearray(data[offsets[1]:offsets[1] + 32])
        head[16:24] = claimed.to_bytes(8, "little")
        head[28:32] = zr.crc32c(bytes(head[:28])).to_bytes(4, "little")
        data[offsets[1]:offsets[1] + 32] = head
        bad = self.path("lying.zrec")
        with open(bad, "wb") as f:
            f.write(data)
        phi_times = [0.5, 1.5, 2.0, 2.5, 10.0, 11.0]
        rec = zr.Recording(bad)
        self.assertEqual(len(list(rec)), len(self.sent) - 1)
        self.assertEqual([d.offset for d in rec.damage], [offsets[1]])
        np.testing.assert_array_equal(zr.load_object(bad, "phi").time, phi_times)
        out = self.path("lying.npz")
        r = run_export(bad, "--object", "phi", "--format", "npz", "--output", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with np.load(out) as z:
            np.testing.assert_array_equal(z["time"], phi_times)
        limit = str(claimed - 1)
        r = subprocess.run([SERVER, "--print-recording", bad, "--max-message-bytes", limit],
                           capture_output=True, text=True, errors="surrogateescape")
        self.assertIn("%d entries" % (len(self.sent) - 1), r.stdout)
        self.assertIn("offset %d" % offsets[1], r.stderr)
        self.assertIn("over the limit", r.stdout + r.stderr)
        with support.Server(SERVER, "--replay", bad, "--max-message-bytes", limit) as server:
            status, _, body = server.get("/api/objects/phi/frames")
            self.assertEqual(status, 200)
            self.assertEqual([f["time"] for f in json.loads(body)["frames"]], phi_times)

    def test_cut_tail_exports_the_entries_before_it(self):
        cut = self.path("cut.zrec")
        with open(self.zrec, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:-7])  # the last entry ("none") loses its end
        out = self.path("cut.npz")
        r = run_export(cut, "--object", "phi", "--format", "npz", "--output", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cut short", r.stderr)
        with np.load(out) as z:
            self.assertEqual(len(z["frame"]), 7)
        rec = zr.Recording(cut)
        self.assertEqual(len(list(rec)), len(self.sent) - 1)
        self.assertEqual(len(rec.damage), 1)
        self.assertIn("cut short", rec.damage[0].reason)


class ServerHistory(unittest.TestCase):
    """A server with a tiny history budget: recorded frames stay reachable
    (JSON, .f32, .npy, NetCDF) after eviction; unrecorded ones are gone."""

    FRAMES = 30

    def frames(self):
        for k in range(self.FRAMES):
            v = (np.arange(33 * 33, dtype=np.float32).reshape(33, 33) * 0.25 - k)
            yield k, v, support.message("long", support.field(0.5 * k, v, (-1, 1, -1, 1)))

    def run_server(self, *args):
        self.tmp = support.tempdir()
        env = dict(os.environ, TMPDIR=self.tmp.name)
        server = support.Server(SERVER, "--max-history-bytes", "20000", *args, env=env)
        for k, _, msg in self.frames():
            server.send(msg)
            server.wait_accepted(k + 1)
        return server

    def tearDown(self):
        self.tmp.cleanup()

    def test_recorded_frames_stay_reachable(self):
        import io
        import json
        import xarray as xr
        zrec = None
        with support.tempdir() as rec_dir:
            zrec = os.path.join(rec_dir, "long.zrec")
            with self.run_server("--record", zrec) as server:
                # Every frame is listed, those only on disk without records.
                status, _, body = server.get("/api/objects/long/frames")
                listing = json.loads(body)
                self.assertEqual(listing["total"], self.FRAMES)
                self.assertEqual([f["index"] for f in listing["frames"]],
                                 list(range(self.FRAMES)))
                self.assertEqual([f["time"] for f in listing["frames"]],
                                 [0.5 * k for k in range(self.FRAMES)])
                kept = [f["index"] for f in listing["frames"] if f["in_memory"]]
                self.assertLess(len(kept), self.FRAMES // 2, "the budget must evict")
                self.assertNotIn(0, kept)
                self.assertEqual(kept, list(range(self.FRAMES - len(kept), self.FRAMES)))
                for f in listing["frames"]:
                    self.assertEqual(f["run"], 0)
                    self.assertEqual("records" in f, f["in_memory"], f)
                objects = json.loads(server.get("/api/objects")[2])
                self.assertEqual((objects[0]["frames"], objects[0]["in_memory"],
                                  objects[0]["first"]), (self.FRAMES, len(kept), 0))
                status, _, body = server.get("/api/objects/long/frames?from=3&limit=2")
                self.assertEqual([f["index"] for f in json.loads(body)["frames"]], [3, 4])
                want = dict((k, v) for k, v, _ in self.frames())
                for k in (0, 1, 17, self.FRAMES - 1):
                    status, _, body = server.get("/api/objects/long/frames/%d" % k)
                    self.assertEqual(status, 200, body)
                    frame = json.loads(body)
                    self.assertEqual(frame["index"], k)
                    self.assertEqual(frame["time"], 0.5 * k)
                    rec = frame["records"][0]
                    np.testing.assert_array_equal(
                        np.array(rec["values"], np.float32).reshape(33, 33), want[k])
                    status, _, body = server.get(
                        "/api/objects/long/frames/%d/records/0.npy" % k)
                    self.assertEqual(status, 200)
                    np.testing.assert_array_equal(np.load(io.BytesIO(body)), want[k])
                status, _, body = server.get("/api/objects/long/frames/0/records/0.f32")
                np.testing.assert_array_equal(np.frombuffer(body, "<f4"), want[0].ravel())

                status, headers, body = server.get("/api/objects/long.nc?from=2&to=25")
                self.assertEqual(status, 200, body)
                self.assertEqual(headers["Content-Type"], "application/x-netcdf")
                nc = os.path.join(rec_dir, "long.nc")
                with open(nc, "wb") as f:
                    f.write(body)
                with xr.open_dataset(nc) as ds:
                    np.testing.assert_array_equal(ds.frame, np.arange(2, 26))
                    np.testing.assert_array_equal(ds.time, 0.5 * np.arange(2, 26))
                    np.testing.assert_allclose(ds.x, np.linspace(-1, 1, 33))
                    for k in (2, 25):
                        np.testing.assert_array_equal(ds.long.sel(time=0.5 * k), want[k])
                for path, code in (("/api/objects/long.nc?from=5&to=2", 400),
                                   ("/api/objects/long.nc?from=x", 400),
                                   ("/api/objects/nothing.nc", 404),
                                   ("/api/objects/long/frames/0/records/1.npy", 404),
                                   ("/api/objects/long/frames/99/records/0.npy", 404)):
                    self.assertEqual(server.get(path)[0], code, path)
                # The server's private directory for exports, and no file.
                left = [os.path.join(d, f) for d, _, fs in os.walk(self.tmp.name) for f in fs]
                self.assertEqual(left, [], "temporary files left")
                self.assertEqual([n for n in os.listdir(self.tmp.name)
                                  if not n.startswith("zorv-export.")], [])
                stats = json.loads(server.get("/api/stats")[2])["history"]
                self.assertEqual(stats["frames_on_disk"], self.FRAMES)
                self.assertGreater(stats["index_bytes"], 0)
            # Replayed: a file over the budget is only indexed (every frame
            # read from it when asked for), one within it is loaded; either
            # way every frame is there, with the same numbers and times.
            for budget in ("20000", "100000000"):
                with support.Server(SERVER, "--max-history-bytes", budget,
                                    "--replay", zrec) as server:
                    self.assertIn("zorv_server: replayed %d messages" % self.FRAMES,
                                  "".join(server.lines))
                    for k in (0, self.FRAMES - 1):
                        status, _, body = server.get(
                            "/api/objects/long/frames/%d/records/0.npy" % k)
                        self.assertEqual(status, 200, body)
                        np.testing.assert_array_equal(np.load(io.BytesIO(body)), want[k])
                    status, _, body = server.get("/api/objects/long/frames/latest?values=0")
                    self.assertEqual(json.loads(body)["index"], self.FRAMES - 1, budget)
                    objects = json.loads(server.get("/api/objects")[2])
                    self.assertEqual(objects[0]["last"], self.FRAMES - 1, budget)
                    self.assertEqual(objects[0]["last_time"], 0.5 * (self.FRAMES - 1))
                    self.assertEqual(objects[0]["runs"], 1, budget)
                    self.assertEqual(objects[0]["frames"], self.FRAMES, budget)
                    self.assertEqual(objects[0]["first"], 0, budget)
                    listing = json.loads(server.get("/api/objects/long/frames")[2])
                    self.assertEqual([f["index"] for f in listing["frames"]],
                                     list(range(self.FRAMES)), budget)
                    status, _, body = server.get("/api/objects/long.nc?from=28")
                    self.assertEqual(status, 200, body)

    def test_unrecorded_frames_are_gone(self):
        import json
        with self.run_server() as server:
            status, _, body = server.get("/api/objects/long/frames/0")
            self.assertEqual(status, 404)
            self.assertIn("evicted", json.loads(body)["error"])
            listing = json.loads(server.get("/api/objects/long/frames")[2])
            self.assertNotIn(0, [f["index"] for f in listing["frames"]])
            self.assertTrue(all(f["in_memory"] for f in listing["frames"]))
            self.assertEqual(listing["total"], len(listing["frames"]))
            status, _, body = server.get("/api/objects/long/frames/%d" % (self.FRAMES - 1))
            self.assertEqual(status, 200)
            status, _, body = server.get("/api/objects/long.nc")
            self.assertEqual(status, 200)  # the frames still kept


class Runs(unittest.TestCase):
    """An object sent twice from its first time stamp has two runs: the
    server's export, zorv_export and the Python reader number them alike,
    and a NetCDF file of both has a run dimension, so that xarray selects
    one frame of one run by (run, time). One run alone keeps the layout of
    a single run."""

    # Run 0 at t = 10, 20, 30; run 1 at t = 10, 20 (a restart), then 25
    # (a time stamp run 0 does not have).
    TIMES = [(0, 10.0), (0, 20.0), (0, 30.0), (1, 10.0), (1, 20.0), (1, 25.0)]

    @staticmethod
    def values(k):
        return np.arange(6, dtype=np.float32).reshape(3, 2) + 100 * k

    @classmethod
    def setUpClass(cls):
        cls.tmp = support.tempdir()
        cls.dir = cls.tmp.name
        cls.zrec = os.path.join(cls.dir, "runs.zrec")
        cls.server = support.Server(SERVER, "--record", cls.zrec)
        for k, (_, t) in enumerate(cls.TIMES):
            cls.server.send(support.message("twice", support.field(t, cls.values(k), (0, 1, 0, 1))))
            cls.server.wait_accepted(k + 1)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def export(self, *extra):
        out = os.path.join(self.dir, "twice%s.nc" % "".join(extra))
        r = run_export(self.zrec, "--object", "twice", "--format", "nc", "--output", out, *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def download(self, query=""):
        status, _, body = self.server.get("/api/objects/twice.nc" + query)
        self.assertEqual(status, 200, body[:200])
        out = os.path.join(self.dir, "served%s.nc" % query.replace("?", "_").replace("=", ""))
        with open(out, "wb") as f:
            f.write(body)
        return out

    def test_the_reader_numbers_runs_as_the_server(self):
        status, _, body = self.server.get("/api/objects/twice/runs")
        runs = json.loads(body)
        self.assertEqual([(r["run"], r["first"], r["last"]) for r in runs], [(0, 0, 2), (1, 3, 5)])
        f = zr.load_object(self.zrec, "twice")
        np.testing.assert_array_equal(f.run, [r for r, _ in self.TIMES])
        one = zr.load_object(self.zrec, "twice", run=1)
        np.testing.assert_array_equal(one.index, [3, 4, 5])
        np.testing.assert_array_equal(one.time, [10, 20, 25])

    def check_both_runs(self, path):
        import xarray as xr
        with xr.open_dataset(path) as ds:
            np.testing.assert_array_equal(ds.run, [0, 1])
            np.testing.assert_array_equal(ds.time, [10, 20, 25, 30])
            self.assertEqual(ds.twice.dims, ("run", "time", "x", "y"))
            for k, (run, t) in enumerate(self.TIMES):
                frame = ds.twice.sel(run=run, time=t)
                self.assertEqual(frame.shape, (3, 2))
                np.testing.assert_array_equal(frame, self.values(k))
                self.assertEqual(int(ds.frame.sel(run=run, time=t)), k)
            # Cells no frame fills: NaN values, no frame, no arrival.
            self.assertTrue(np.isnan(ds.twice.sel(run=0, time=25)).all())
            self.assertTrue(np.isnan(ds.twice.sel(run=1, time=30)).all())
            self.assertTrue(np.isnan(ds.frame.sel(run=1, time=30)))
            self.assertTrue(np.isnat(ds.arrival.sel(run=0, time=25).values))

    def test_zorv_export_of_both_runs_selects_one_frame_by_run_and_time(self):
        self.check_both_runs(self.export())

    def test_the_servers_export_of_both_runs_is_the_same(self):
        self.check_both_runs(self.download())

    def test_one_run_is_exported_as_a_single_run(self):
        import xarray as xr
        for path in (self.export("--run", "1"), self.download("?run=1")):
            with xr.open_dataset(path) as ds:
                self.assertNotIn("run", ds.dims)
                np.testing.assert_array_equal(ds.time, [10, 20, 25])
                np.testing.assert_array_equal(ds.frame, [3, 4, 5])
                np.testing.assert_array_equal(ds.twice.sel(time=20), self.values(4))

    def test_a_run_that_is_not_there_is_refused(self):
        out = os.path.join(self.dir, "none.nc")
        r = run_export(self.zrec, "--object", "twice", "--format", "nc", "--output", out,
                       "--run", "2")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no frames of run 2 of \"twice\"", r.stderr)
        self.assertIn("runs 0 to 1", r.stderr)
        self.assertFalse(os.path.exists(out))
        status, _, body = self.server.get("/api/objects/twice.nc?run=2")
        self.assertEqual(status, 404)
        self.assertIn(b"no frames of run 2", body)
        status, _, body = self.server.get("/api/objects/twice.nc?run=x")
        self.assertEqual(status, 400)
        self.assertIn(b"run must be a run number", body)


class Pieces(unittest.TestCase):
    """An object sent in pieces, one piece of its second frame withheld: the
    .npz export says per frame whether it is partial."""

    @classmethod
    def setUpClass(cls):
        from zorv import encode
        cls.tmp = support.tempdir()
        cls.dir = cls.tmp.name
        cls.zrec = os.path.join(cls.dir, "pieces.zrec")
        cls.server = support.Server(SERVER, "--record", cls.zrec, "--piece-timeout", "0.2")
        box = (0, 1, 0, 1)
        sent = [(1.0, 0), (1.0, 2), (2.0, 0)]  # (time, first column); (2.0, 2) withheld
        for k, (t, i0) in enumerate(sent):
            piece = encode.piece2d_record(t, box, (4, 3), (i0, 0), np.full((2, 3), t + i0))
            cls.server.send(encode.message_bytes("tiled", [piece]))
            cls.server.wait_accepted(k + 1)
        for _ in range(200):
            _, _, body = cls.server.get("/api/stats")
            if json.loads(body)["pieces"]["frames_partial"] == 1:
                break
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def test_npz_has_a_partial_flag_per_frame(self):
        out = os.path.join(self.dir, "tiled.npz")
        r = run_export(self.zrec, "--object", "tiled", "--format", "npz", "--output", out,
                       "--piece-timeout", "0.2")
        self.assertEqual(r.returncode, 0, r.stderr)
        with np.load(out) as z:
            np.testing.assert_array_equal(z["frame"], [0, 1])
            np.testing.assert_array_equal(z["partial"], [0, 1])
            np.testing.assert_array_equal(z["f0_r0"][2:], np.full((2, 3), 3.0))
            self.assertTrue(np.isnan(z["f1_r0"][2:]).all())
            np.testing.assert_array_equal(z["f1_r0"][:2], np.full((2, 3), 2.0))

    def test_netcdf_has_a_partial_flag_per_frame(self):
        import xarray as xr
        out = os.path.join(self.dir, "tiled.nc")
        r = run_export(self.zrec, "--object", "tiled", "--format", "nc", "--output", out,
                       "--piece-timeout", "0.2")
        self.assertEqual(r.returncode, 0, r.stderr)
        status, _, body = self.server.get("/api/objects/tiled.nc")
        self.assertEqual(status, 200, body[:200])
        served = os.path.join(self.dir, "served_tiled.nc")
        with open(served, "wb") as f:
            f.write(body)
        for path in (out, served):
            with xr.open_dataset(path) as ds:
                np.testing.assert_array_equal(ds.partial, [0, 1])
                np.testing.assert_array_equal(ds.time, [1, 2])
                self.assertTrue(np.isnan(ds.tiled.sel(time=2)[2:]).all())

    def test_whole_fields_have_no_partial_flag(self):
        import xarray as xr
        path = os.path.join(self.dir, "whole.nc")
        self.server.send(support.message("whole", support.field(1.0, np.ones((2, 2), np.float32),
                                                                (0, 1, 0, 1))))
        self.server.wait_accepted(4)
        r = run_export(self.zrec, "--object", "whole", "--format", "nc", "--output", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with xr.open_dataset(path) as ds:
            self.assertNotIn("partial", ds.variables)


class VersionTwo(unittest.TestCase):
    """The Python reader on version 2 files written from the format."""

    def setUp(self):
        self.tmp = support.tempdir()
        self.sent = _sent()
        self.entries = [(1_800_000_000_000_000 + 1000 * i, msg)
                        for i, (_, msg, _) in enumerate(self.sent)]
        self.file = os.path.join(self.tmp.name, "v2.zrec")
        self.offsets = support.write_v2(self.file, self.entries)
        with open(self.file, "rb") as f:
            self.bytes = f.read()

    def tearDown(self):
        self.tmp.cleanup()

    def read(self, data):
        with open(self.file, "wb") as f:
            f.write(data)
        rec = zr.Recording(self.file)
        return [(e.arrival_us, e.index) for e in rec], rec.damage

    def test_crc32c(self):
        self.assertEqual(zr.crc32c(b"123456789"), 0xE3069283)
        rng = np.random.default_rng(7)
        for n in (0, 1, 4095, 4096, 4097, 65536 + 3, 300_001):
            data = rng.integers(0, 256, n, dtype=np.uint8).tobytes()
            self.assertEqual(zr.crc32c(data), support.crc32c_reference(data), n)

    def test_reads_every_entry(self):
        rec = zr.Recording(self.file)
        self.assertEqual(rec.version, 2)
        entries = list(rec)
        self.assertEqual(rec.damage, [])
        self.assertEqual([e.offset for e in entries], self.offsets)
        for e, (arrival, _), (_, _, want) in zip(entries, self.entries, self.sent):
            self.assertEqual(e.arrival_us, arrival)
            check_records(self, e.records, want, "entry %d" % e.index)
        f = zr.load_object(self.file, "phi")
        np.testing.assert_array_equal(f.time, [0.5, 1.0, 1.5, 2.0, 2.5, 10.0, 11.0])

    def test_damage_is_reported_and_skipped(self):
        o = self.offsets
        all_arrivals = [a for a, _ in self.entries]

        def flip(data, at):
            data = bytearray(data)
            data[at] ^= 0x40
            return bytes(data)

        garbage = b"xxZENTgarbage that looks like an entry header.." * 2
        # (what, bytes, entries lost, (offset, reason) reported)
        cases = [
            ("value byte", flip(self.bytes, o[2] + 32 + 40), [2],
             [(o[2], "message checksum mismatch")]),
            ("length word", flip(self.bytes, o[3] + 20), [3],
             [(o[3], "entry header checksum mismatch")]),
            ("marker", flip(self.bytes, o[1]), [1], [(o[1], "no entry marker")]),
            ("header checksum", flip(self.bytes, o[4] + 29), [4],
             [(o[4], "entry header checksum mismatch")]),
            ("garbage between entries", self.bytes[:o[5]] + garbage + self.bytes[o[5]:], [],
             [(o[5], "no entry marker")]),
            ("cut tail", self.bytes[:-3], [len(o) - 1],
             [(o[-1], "cut short (%d of %d bytes)" % (len(self.bytes) - 3 - o[-1],
                                                      len(self.bytes) - o[-1]))]),
            ("cut header", self.bytes[:o[-1] + 10], [len(o) - 1],
             [(o[-1], "cut short (10 of 32 header bytes)")]),
        ]
        for what, data, lost, damage in cases:
            got, reported = self.read(data)
            want = [a for i, a in enumerate(all_arrivals) if i not in lost]
            self.assertEqual([a for a, _ in got], want, what)
            self.assertEqual([(d.offset, d.reason) for d in reported], damage, what)

    def test_every_flipped_byte_loses_only_its_entry(self):
        ends = self.offsets[1:] + [len(self.bytes)]
        for at in range(16, len(self.bytes), 7):
            data = bytearray(self.bytes)
            data[at] ^= 0x01
            got, reported = self.read(bytes(data))
            hit = next(i for i, (s, e) in enumerate(zip(self.offsets, ends)) if s <= at < e)
            want = [a for i, (a, _) in enumerate(self.entries) if i != hit]
            self.assertEqual([a for a, _ in got], want, "byte %d" % at)
            self.assertEqual(len(reported), 1, "byte %d: %r" % (at, reported))
            self.assertEqual(reported[0].offset, self.offsets[hit], "byte %d" % at)

    def test_lying_lengths_cost_nothing(self):
        # A valid header claiming an exabyte: reported as cut short, nothing
        # allocated from the claim.
        head = support.v2_entry(5, b"")[:16] + (1 << 60).to_bytes(8, "little") + b"\0" * 4
        head += support.crc32c_reference(head).to_bytes(4, "little")
        got, reported = self.read(self.bytes + head + b"tail")
        self.assertEqual(len(got), len(self.entries))
        self.assertEqual(reported[0].offset, len(self.bytes))
        self.assertTrue(reported[0].reason.startswith("cut short"))

    def test_crafted_lengths_cost_linear_time(self):
        # Headers with valid checksums and false lengths: the bytes looked
        # at stay within a small multiple of the file's size, and good
        # entries among the crafted ones are still found.
        n, head = 1024, 32
        good = self.entries[0][1]
        entry = support.v2_entry(7, good)
        file_header = self.bytes[:16]

        def chain(tail, length):
            size = 16 + n * head + len(tail)
            out = bytearray(file_header)
            for k in range(n):
                out += support.v2_header(5, length(k, len(out), size), 0x5A5A5A5A)
            return bytes(out + tail)

        nested = bytearray(file_header)  # each header ends 32 bytes after the next
        for k in range(n):
            nested += support.v2_header(5, (n - k - 1) * 2 * head + head + len(entry), 1)
        nested += entry + b"x" * (n * head)
        mixed = bytearray(file_header)  # a good entry, then a header claiming the rest
        size = 16 + n * (len(entry) + head)
        for k in range(n):
            mixed += entry
            mixed += support.v2_header(5, size - len(mixed) - head, 7)
        cases = [
            ("headers every 32 bytes claiming the rest of the file",
             chain(b"", lambda k, at, size: size - at - head), 0),
            ("headers every 32 bytes claiming one byte past the end",
             chain(b"", lambda k, at, size: size - at - head + 1), 0),
            ("headers claiming the rest of the file, a good entry at the end",
             chain(entry, lambda k, at, size: size - at - head), 1),
            ("headers claiming ever shorter stretches",
             chain(b"y" * (n * head), lambda k, at, size: size - at - head - k * head), 0),
            ("nested entries around a good one", bytes(nested), 1),
            ("good entries, each followed by a header claiming the rest", bytes(mixed), n),
        ]
        for what, data, good_entries in cases:
            with open(self.file, "wb") as f:
                f.write(data)
            rec = zr.Recording(self.file)
            raw = list(rec.raw_entries())
            self.assertEqual(len(raw), good_entries, what)
            self.assertTrue(all(bytes(m) == good for _, _, _, m in raw), what)
            # One report per stretch between good entries, and a cut end.
            self.assertTrue(0 < len(rec.damage) <= good_entries + 2, what)
            self.assertLessEqual(rec.resync_bytes, 2 * len(data), what)
            self.assertLessEqual(rec.bytes_read, 4 * len(data), what)

    def test_refuses_what_is_not_a_recording(self):
        for data, text in ((b"ZORVREC", "shorter than a header"),
                           (b"ZORVREX\0" + bytes(8), "wrong magic"),
                           (b"ZORVREC\0" + (3).to_bytes(4, "little") + bytes(4),
                            "written by a newer zorv; version 3"),
                           (b"ZORVREC\0" + (0).to_bytes(4, "little") + bytes(4),
                            "unsupported recording version 0")):
            with open(self.file, "wb") as f:
                f.write(data)
            with self.assertRaises(zr.RecordingError) as e:
                zr.Recording(self.file)
            self.assertIn(text, str(e.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
