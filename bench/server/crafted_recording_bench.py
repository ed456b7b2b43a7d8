#!/usr/bin/python3
"""Reading crafted recordings, against `cat` of the same file.

  /usr/bin/python3 bench/server/crafted_recording_bench.py --server PATH
      [--dir DIR] [--mib 64] [--python-mib 8] [--repeat 3]

Writes recordings of --mib MiB whose entry headers have valid checksums and
false lengths, the kinds that once made reading time grow with the square of
the file's size:
  rest    a header every 32 bytes, each claiming the rest of the file;
  past    the same, each claiming one byte more than the file holds;
  nested  headers each ending 32 bytes after the next, around a good entry;
  mixed   a good entry, then a header claiming the rest, over and over.
Then, for each, the best of --repeat runs of `cat FILE > /dev/null` and of
`zorv_server --print-recording FILE` (output discarded), and their ratio;
and the Python module (python/zorv_recording.py, every raw entry) on a
--python-mib MiB file of each kind against `cat` of that file. The files
are removed afterwards.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
import zorv_recording as zr  # noqa: E402

HEAD = 32
FILE_HEADER = b"ZORVREC\0" + (2).to_bytes(4, "little") + bytes(4)


def crc_rows(rows):
    """CRC-32C of each row of a uint8 array (n, 28), vectorised over rows."""
    table = zr._TABLE
    reg = np.full(rows.shape[0], 0xFFFFFFFF, dtype=np.uint32)
    for j in range(rows.shape[1]):
        reg = table[(reg ^ rows[:, j]) & 0xFF] ^ (reg >> np.uint32(8))
    return reg ^ np.uint32(0xFFFFFFFF)


def headers(lengths, message_crc):
    """Back-to-back entry headers with valid header checksums."""
    n = len(lengths)
    h = np.zeros((n, HEAD), dtype=np.uint8)
    h[:, 0:4] = np.frombuffer(b"ZENT", dtype=np.uint8)
    h[:, 16:24] = np.asarray(lengths, dtype="<u8").view(np.uint8).reshape(n, 8)
    h[:, 24:28] = np.full(n, message_crc, dtype="<u4").view(np.uint8).reshape(n, 4)
    h[:, 28:32] = crc_rows(h[:, :28]).astype("<u4").view(np.uint8).reshape(n, 4)
    return h.tobytes()


def entry(data):
    h = np.zeros((1, HEAD), dtype=np.uint8)
    h[0, 0:4] = np.frombuffer(b"ZENT", dtype=np.uint8)
    h[0, 16:24] = np.array([len(data)], dtype="<u8").view(np.uint8)
    h[0, 24:28] = np.array([zr.crc32c(data)], dtype="<u4").view(np.uint8)
    h[0, 28:32] = crc_rows(h[:, :28]).astype("<u4").view(np.uint8)
    return h.tobytes() + data


def craft(kind, size):
    good = entry(b"\0\0\0\xc9\0\0\0\x01g\0\0\0\0")  # object "g", no records
    if kind in ("rest", "past"):
        n = (size - len(FILE_HEADER)) // HEAD
        total = len(FILE_HEADER) + n * HEAD
        at = len(FILE_HEADER) + HEAD * np.arange(n, dtype=np.uint64)
        lengths = np.uint64(total) - at - np.uint64(HEAD) + np.uint64(kind == "past")
        return FILE_HEADER + headers(lengths, 0x5A5A5A5A)
    if kind == "nested":
        n = (size - len(FILE_HEADER) - len(good)) // (2 * HEAD)
        k = np.arange(n, dtype=np.uint64)
        lengths = (np.uint64(n) - k - np.uint64(1)) * np.uint64(2 * HEAD) + \
            np.uint64(HEAD + len(good))
        return FILE_HEADER + headers(lengths, 1) + good + b"x" * (n * HEAD)
    if kind == "mixed":
        unit = len(good) + HEAD
        n = (size - len(FILE_HEADER)) // unit
        total = len(FILE_HEADER) + n * unit
        at = len(FILE_HEADER) + np.uint64(unit) * np.arange(n, dtype=np.uint64) + \
            np.uint64(len(good))
        crafted = np.frombuffer(headers(np.uint64(total) - at - np.uint64(HEAD), 7),
                                dtype=np.uint8).reshape(n, HEAD)
        units = np.empty((n, unit), dtype=np.uint8)
        units[:, :len(good)] = np.frombuffer(good, dtype=np.uint8)
        units[:, len(good):] = crafted
        return FILE_HEADER + units.tobytes()
    raise ValueError(kind)


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def cat(path):
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--python-mib", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="zorv-crafted-") as tmp:
        path = os.path.join(tmp, "crafted.zrec")
        print("kind    reader                 file       cat      reader   reader/cat")
        for kind in ("rest", "past", "nested", "mixed"):
            for reader, mib in (("zorv_server", args.mib), ("python", args.python_mib)):
                with open(path, "wb") as f:
                    f.write(craft(kind, mib << 20))
                cat(path)  # into the page cache
                t_cat = best(lambda: cat(path), args.repeat)
                if reader == "zorv_server":
                    def run():
                        r = subprocess.run([args.server, "--print-recording", path],
                                           stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                        assert r.returncode == 1, r.returncode  # damage reported
                else:
                    def run():
                        rec = zr.Recording(path)
                        for _ in rec.raw_entries():
                            pass
                        assert rec.damage
                t = best(run, args.repeat)
                print("%-7s %-20s %4d MiB %8.3f s %8.3f s %10.1f"
                      % (kind, reader, mib, t_cat, t, t / t_cat), flush=True)


if __name__ == "__main__":
    main()
