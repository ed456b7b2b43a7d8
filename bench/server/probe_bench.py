#!/usr/bin/python3
"""Values over time: a probe over every frame of a long run, half of it only
in the recording.

  /usr/bin/python3 bench/server/probe_bench.py --server PATH [--frames 10000]
      [--side 257] [--repeat 5] [--dir DIR]

Starts zorv_server --record with a history budget that holds about half of
the frames, sends --frames fields of --side x --side values (one run), waits
until every one is accepted, then times GET /api/objects/probe/probe?i=&j=
(the value at the centre over every frame of the run): the first answer,
and the median of --repeat more. Each answer is checked against the values
sent. Also times one summary (of=summary, min, max and mean: every frame on
disk read whole) for comparison. Prints the first answer against the goal
(under 200 ms). The recording is removed afterwards.
"""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from zorv import encode  # noqa: E402


def get(url):
    with urllib.request.urlopen(url, timeout=300) as r:
        return json.loads(r.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--frames", type=int, default=10000)
    ap.add_argument("--side", type=int, default=257)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir")
    a = ap.parse_args()

    n, side = a.frames, a.side
    base = (np.arange(side, dtype=np.float64)[:, None] * 1e-3
            + np.arange(side, dtype=np.float64)[None, :] * 1e-6)
    # Half the frames in memory: each is charged its values and a little
    # bookkeeping.
    budget = (n // 2) * (side * side * 4 + 1024)
    work = tempfile.mkdtemp(dir=a.dir)
    rec = os.path.join(work, "probe.zrec")
    srv = subprocess.Popen([a.server, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                            "--record", rec, "--sync", "never",
                            "--max-history-bytes", str(budget)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        proto = http = None
        while proto is None or http is None:
            line = srv.stdout.readline()
            if not line:
                sys.exit("zorv_server did not start")
            m = re.search(r"protocol on 127\.0\.0\.1:(\d+)", line)
            proto = int(m.group(1)) if m else proto
            m = re.search(r"http on (http://[0-9.]+:\d+)/", line)
            http = m.group(1) if m else http

        t0 = time.monotonic()
        for t in range(1, n + 1):
            msg = encode.message_bytes("probe", [encode.field_record(float(t), base + t, (-1, 1, -1, 1))])
            with socket.create_connection(("127.0.0.1", proto)) as s:
                s.sendall(msg)
        while get(http + "/api/stats")["accepted"] < n:
            time.sleep(0.1)
        sent_s = time.monotonic() - t0
        obj = [o for o in get(http + "/api/objects") if o["name"] == "probe"][0]
        on_disk = obj["frames"] - obj["in_memory"]
        print(f"sent {n} frames of {side} x {side} in {sent_s:.1f} s; "
              f"{obj['in_memory']} in memory, {on_disk} only on disk")

        c = side // 2
        url = f"{http}/api/objects/probe/probe?i={c}&j={c}"
        times = []
        for k in range(1 + a.repeat):
            t1 = time.monotonic()
            ans = get(url)
            times.append((time.monotonic() - t1) * 1000)
            want = (base[c, c] + np.arange(1, n + 1)).astype(np.float32)
            got = np.array(ans["value"], dtype=np.float32)
            if len(ans["frames"]) != n or not np.array_equal(got, want) or ans["missing"]:
                sys.exit("the probe's values are not the values sent")
        t1 = time.monotonic()
        s = get(f"{http}/api/objects/probe/probe?of=summary")
        summary_ms = (time.monotonic() - t1) * 1000
        if len(s["min"]) != n:
            sys.exit("the summary does not cover the run")

        first = times[0]
        again = statistics.median(times[1:]) if len(times) > 1 else float("nan")
        print(f"probe over {n} frames ({on_disk} only on disk): first answer {first:.1f} ms, "
              f"again (median of {a.repeat}) {again:.1f} ms")
        print(f"summary (min, max, mean; frames on disk read whole): {summary_ms:.0f} ms")
        print(f"goal: first answer under 200 ms: {first / 200:.2f} x the goal "
              f"({'met' if first < 200 else 'NOT met'})")
    finally:
        srv.terminate()
        srv.wait(timeout=30)
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)


if __name__ == "__main__":
    main()
