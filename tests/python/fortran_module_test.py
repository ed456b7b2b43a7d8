"""The Fortran module zorv_api sends in natural Fortran order: the program
tests/client/fortran_module.f90 sends a field phi(nx, ny), a real32 field
and a volume v(nx, ny, nz) whose every value encodes its own indices, and
the frames the real server keeps show each value at its x, y (and z); a
strided curve section, points, and a name with trailing blanks arrive as
meant; a field no message can carry is refused with one line. The same
field sent as three tiles and the volume as two arrive assembled, every
value at its x, y (and z); a tile outside the global shape is refused. The
real32 volume, curve, points and volume tiles arrive the same way, so that
every specific procedure of every generic is seen at work."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import support  # noqa: E402

NX, NY, NZ = 5, 3, 4


class FortranModule(unittest.TestCase):
    def test_natural_order_reaches_the_server(self):
        with support.Server(os.environ["ZORV_SERVER"]) as server:
            env = dict(os.environ, DAXOHOST="127.0.0.1", DAXOPORT=str(server.port))
            r = subprocess.run([os.environ["ZORV_FORTRAN_PROGRAM"]], env=env,
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(r.stdout.split()),
                             sorted(["field=0", "field32=0", "volume=0", "curve=0",
                                     "points=0", "blanks=0", "command=201", "too_wide=1",
                                     "tile_a=0", "tile_b=0", "tile_c=0", "tile3_a=0",
                                     "tile3_b=0", "tile_out=1", "volume32=0",
                                     "command=201", "curve32=0", "points32=0",
                                     "tile3_32a=0", "tile3_32b=0"]),
                             r.stdout)
            self.assertEqual(r.stderr.splitlines(), [
                "zorv_field: an array of this shape does not fit a message "
                "(at most 2147483647 values): 0 2147483648",
                "zorv_tile: the piece does not lie inside the global shape "
                "(global, start from 0, piece): 5 3 3 0 3 3"])
            server.wait_accepted(16)
            records = {}
            for name in ("order", "order32", "cube", "odd", "pts", "padded", "tiled",
                         "tiledcube", "cube32", "odd32", "pts32", "tiledcube32"):
                status, _, body = server.get("/api/objects/%s/frames/latest" % name)
                self.assertEqual(status, 200, name)
                records[name] = json.loads(body)["records"][0]

        for name in ("order", "order32", "tiled"):
            field = records[name]
            self.assertEqual((field["nx"], field["ny"]), (NX, NY))
            self.assertEqual(field["bbox"], [0, 4, 0, 2])
            # The server's convention: value i*ny + j is x index i, y index j.
            for i in range(NX):
                for j in range(NY):
                    self.assertEqual(field["values"][i * NY + j], 100 * i + j, (name, i, j))

        for name in ("cube", "tiledcube", "cube32", "tiledcube32"):
            cube = records[name]
            self.assertEqual((cube["nx"], cube["ny"], cube["nz"]), (NX, NY, NZ))
            for i in range(NX):
                for j in range(NY):
                    for k in range(NZ):
                        self.assertEqual(cube["values"][(i * NY + j) * NZ + k],
                                         10000 * i + 100 * j + k, (name, i, j, k))

        for name in ("odd", "odd32"):
            self.assertEqual(records[name]["values"], [1, 3, 5, 7, 9], name)
        for name in ("pts", "pts32"):
            self.assertEqual((records[name]["x"], records[name]["y"]),
                             ([1, 2, 3], [4, 5, 6]), name)
        padded = records["padded"]   # sent as "padded", the blanks trimmed
        self.assertEqual((padded["nx"], padded["ny"]), (2, NY))
        self.assertEqual(padded["values"], [100 * i + j for i in (1, 2) for j in range(NY)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
