"""Python's zorv.field of a 2049 x 2049 field against the C library's
zorv_bbser2d (the shared library, called through ctypes) in the same run,
both to the same draining sink on loopback (a child process). Prints the
medians and the ratio Python / C, of wall time and of this process's
processor time. Goal: within 2x.

    /usr/bin/python3 bench/python/field_bench.py build/release/client/libzorv_api.so [repetitions]
"""

import ctypes
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import zorv  # noqa: E402

SINK = r"""
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
buf = bytearray(1 << 20)
while True:
    c, _ = s.accept()
    while c.recv_into(buf):
        pass
    c.close()
"""

N = 2049


def measure(send, repetitions):
    wall, cpu = [], []
    for _ in range(repetitions):
        w, c = time.perf_counter(), time.process_time()
        rc = send()
        wall.append(time.perf_counter() - w)
        cpu.append(time.process_time() - c)
        assert rc == 0, "send failed"
    return statistics.median(wall), statistics.median(cpu)


def main():
    lib_path = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    sink = subprocess.Popen([sys.executable, "-c", SINK], stdout=subprocess.PIPE, text=True)
    try:
        os.environ.update(DAXOHOST="127.0.0.1", DAXOPORT=sink.stdout.readline().strip())
        lib = ctypes.CDLL(lib_path)
        dp = ctypes.POINTER(ctypes.c_double)
        lib.zorv_bbser2d.argtypes = [ctypes.c_char_p, ctypes.c_double, dp, ctypes.c_int,
                                     ctypes.c_int, dp]
        i, j = np.meshgrid(np.arange(N), np.arange(N), indexing="ij")
        phi = np.sin(0.01 * i) * np.cos(0.013 * j)
        bbox = np.array([-1.0, 1.0, -1.0, 1.0])

        def c_send():
            return lib.zorv_bbser2d(b"phi2d", 20.0, bbox.ctypes.data_as(dp), N, N,
                                    phi.ctypes.data_as(dp))

        def python_send():
            return zorv.field("phi2d", 20.0, phi, bbox)

        c_send(), python_send()   # warm up: pages, caches, the sink
        # Interleaved halves, so that a change of load touches both alike.
        half = max(1, repetitions // 2)
        c1, p1 = measure(c_send, half), measure(python_send, half)
        p2, c2 = measure(python_send, half), measure(c_send, half)
        c_wall, c_cpu = (c1[0] + c2[0]) / 2, (c1[1] + c2[1]) / 2
        p_wall, p_cpu = (p1[0] + p2[0]) / 2, (p1[1] + p2[1]) / 2
        print("2049 x 2049 field (16.8 MB message), medians of %d sends each" % (2 * half))
        print("C zorv_bbser2d:  wall %6.1f ms  processor %6.1f ms" % (c_wall * 1e3, c_cpu * 1e3))
        print("Python field:    wall %6.1f ms  processor %6.1f ms" % (p_wall * 1e3, p_cpu * 1e3))
        print("ratio Python / C: wall %.2f  processor %.2f  (goal: 2)"
              % (p_wall / c_wall, p_cpu / c_cpu))
    finally:
        sink.kill()
        sink.wait()


if __name__ == "__main__":
    main()
