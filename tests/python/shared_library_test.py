"""libzorv_api.so as a program in another language loads it: through
ctypes, by its soname, exporting exactly the functions of zorv_api.h and
needing no C++ runtime; a field sent through it reaches a sink as the
documented bytes, by either binding."""

import ctypes
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import support  # noqa: E402

LIB = os.environ["ZORV_SHARED_LIB"]

# zorv_bbser2d_ with "ab", 1.5, box (0, 2, -1, 1), 2 x 1 values 0.25 and -1.0.
FIELD_AB = ("00 00 00 c9 00 00 00 02 61 62 00 00 00 01 00 00 00 c9 3f c0 00 00 00 00 00 02"
            " 00 00 00 01 00 00 00 02 01 00 00 00 00 40 00 00 00 bf 80 00 00 3f 80 00 00"
            " 3e 80 00 00 bf 80 00 00 00 00 00 00 00")


def header_text():
    """zorv_api.h without its comments and preprocessor lines."""
    with open(os.environ["ZORV_CLIENT_HEADER"]) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    return re.sub(r"^\s*#.*$", "", text, flags=re.M)


def dynamic(*args):
    return subprocess.run(["readelf", "--wide", *args, LIB], capture_output=True,
                          text=True, check=True).stdout


class SharedLibrary(unittest.TestCase):
    def test_exports_exactly_the_header(self):
        exported = set()
        for line in dynamic("--dyn-syms").splitlines():
            fields = line.split()
            # Num: Value Size Type Bind Vis Ndx Name; defined global functions.
            if len(fields) >= 8 and fields[3] == "FUNC" and fields[4] == "GLOBAL" \
                    and fields[6] != "UND":
                exported.add(fields[7].split("@")[0])
        text = header_text()
        # Every function the header declares ("name(...);") is exported...
        declared = set(re.findall(r"(\w+)\s*\([^()]*\)\s*;", text))
        self.assertLessEqual({"initialize", "zorv_bbser2d", "zorv_mser3d_", "flip4"}, declared)
        self.assertEqual(declared - exported, set())
        # ...and nothing else is: each exported name is declared there.
        self.assertEqual({name for name in exported
                          if not re.search(r"\b%s\s*\(" % re.escape(name), text)}, set())

    def test_soname_and_needs(self):
        d = dynamic("--dynamic")
        self.assertIn("Library soname: [libzorv_api.so.1]", d)
        needed = re.findall(r"Shared library: \[(.*?)\]", d)
        if any(n.startswith("libasan") for n in needed):
            self.skipTest("a sanitizer build: its runtimes bring the C++ runtime along")
        self.assertFalse([n for n in needed if "stdc++" in n], needed)

    def test_send_through_ctypes(self):
        lib = ctypes.CDLL(LIB)
        dp, ip = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
        bbox = (ctypes.c_double * 4)(0.0, 2.0, -1.0, 1.0)
        values = (ctypes.c_double * 2)(0.25, -1.0)
        lib.zorv_bbser2d.argtypes = [ctypes.c_char_p, ctypes.c_double, dp, ctypes.c_int,
                                     ctypes.c_int, dp]
        lib.zorv_bbser2d_.argtypes = [ctypes.c_char_p, dp, dp, ip, ip, dp]
        with support.Sink() as sink:
            os.environ.update(DAXOHOST="127.0.0.1", DAXOPORT=str(sink.port))
            self.assertEqual(lib.zorv_bbser2d(b"ab", 1.5, bbox, 2, 1, values), 0)
            t, nx, ny = ctypes.c_double(1.5), ctypes.c_int(2), ctypes.c_int(1)
            self.assertEqual(lib.zorv_bbser2d_(b"ab", ctypes.byref(t), bbox, ctypes.byref(nx),
                                               ctypes.byref(ny), values), 0)
            for message in sink.take(2):
                self.assertEqual(message.hex(" "), FIELD_AB)
        del os.environ["DAXOHOST"]
        self.assertEqual(lib.zorv_bbser2d(b"ab", 1.5, bbox, 2, 1, values), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
