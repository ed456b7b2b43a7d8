#!/usr/bin/python3
"""zorv_server --replay of a large recording, against reading the file.

  /usr/bin/python3 bench/server/replay_bench.py --server PATH --maker PATH
      [--dir DIR] [--fields 64] [--small 100000] [--budget BYTES] [--repeat 20]
      [--starts 5]

Writes a recording of about 1 GiB with zorv_make_recording (64 fields of
2049 x 2049 and 100,000 small frames, and two 1025 x 1025 frames of "mid"),
then in the same run:
  1. `cat FILE > /dev/null` (nothing is dropped from the page cache: the file
     was just written, so it is normally cached; the script says so from
     the fraction of its pages resident, via fincore when present);
  2. zorv_server --replay FILE --max-history-bytes BUDGET: the time from
     start until GET /api/objects answers 200 (also that of a server without
     --replay, for the share of starting the process), and the server's
     resident memory (VmRSS, VmHWM) then. The port is tried every 0.2 ms
     with a plain socket (a refused connection costs microseconds; urllib's
     set-up per attempt and a longer pause would be counted as start-up);
     the answer must list every frame of the recording. Each start is timed
     --starts times, each round beside a read of the file (1.) so that the
     load of a shared machine falls on both alike; medians reported;
  3. GET .../mid/frames/0/records/0.f32 (evicted: read from the file) and
     .../mid/frames/1/records/0.f32 (the newest: in memory), each --repeat
     times alternately, medians compared.
Prints the ratios against the goals (start-up under 0.2 x the read time,
resident memory within the budget, the evicted frame within 2 x). The
recording is removed afterwards.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cached_fraction(path):
    """The share of the file's pages in the page cache, or None."""
    if not shutil.which("fincore"):
        return None
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES,SIZE", path],
                         capture_output=True, text=True)
    try:
        res, size = (int(v) for v in out.stdout.split())
        return res / size if size else None
    except ValueError:
        return None


def get(url, timeout=60):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def ask_objects(port):
    """GET /api/objects over a plain socket: (status, body), or None while
    the port refuses connections."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
    except OSError:
        return None
    with s:
        s.sendall(b"GET /api/objects HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        chunks = []
        while True:
            data = s.recv(1 << 16)
            if not data:
                break
            chunks.append(data)
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.") else 0
    return status, body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--maker", required=True)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--fields", type=int, default=64)
    ap.add_argument("--small", type=int, default=100000)
    ap.add_argument("--budget", type=int, default=256 << 20)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--starts", type=int, default=5)
    a = ap.parse_args()

    path = os.path.join(a.dir, f"zorv_replay_bench_{os.getpid()}.zrec")
    server = None
    try:
        t = time.monotonic()
        subprocess.run([a.maker, path, str(a.fields), str(a.small)], check=True)
        size = os.path.getsize(path)
        entries = 1 + a.fields + a.small + 1  # mid, the fields and small frames, mid
        print(f"recording: {size / 2**20:.0f} MiB, written in {time.monotonic() - t:.1f} s")
        print(f"load average: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")

        frac = cached_fraction(path)
        cached = "unknown (no fincore)" if frac is None else f"{frac * 100:.0f} % of its pages cached before"

        def read_once():
            t = time.monotonic()
            subprocess.run(f"cat '{path}' > /dev/null", shell=True, check=True)
            return time.monotonic() - t

        def start(extra):
            """A server with `extra` arguments, its HTTP port, the seconds until
            /api/objects answers 200, and that answer."""
            port = free_port()
            args = [a.server, "--listen", f"127.0.0.1:{free_port()}", "--http", f"127.0.0.1:{port}"] + extra
            t = time.monotonic()
            proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while True:
                answer = ask_objects(port)
                if answer is not None and answer[0] == 200:
                    return proc, port, time.monotonic() - t, answer[1]
                if proc.poll() is not None:
                    sys.exit(f"zorv_server ended with status {proc.returncode}")
                if time.monotonic() > t + 600:
                    proc.kill()
                    sys.exit("zorv_server did not answer within 600 s")
                time.sleep(0.0002)

        def stop(proc):
            proc.terminate()
            proc.wait(timeout=30)

        def frames_listed(body):
            """Frames /api/objects lists over every object (last - first + 1 of
            each, evicted ones included)."""
            listing = json.loads(body)
            objects = listing["objects"] if isinstance(listing, dict) else listing
            return sum(o["last"] + 1 for o in objects)

        # Each round: the read, a server without a recording (starting the
        # process and its listeners), a server replaying it; rounds alternate
        # so that a change of load on a shared machine falls on all three.
        replay_args = ["--replay", path, "--max-history-bytes", str(a.budget)]
        read_times, empty_times, start_times = [], [], []
        for k in range(a.starts):
            read_times.append(read_once())
            proc, _, seconds, _ = start([])
            empty_times.append(seconds)
            stop(proc)
            proc, http, seconds, body = start(replay_args)
            start_times.append(seconds)
            listed = frames_listed(body)
            if listed != entries:
                stop(proc)
                sys.exit(f"/api/objects listed {listed} frames at start-up, the recording holds {entries}")
            if k + 1 < a.starts:
                stop(proc)
        server = proc
        ms = lambda values: " ".join(f"{v * 1000:.1f}" for v in values)
        read_s = statistics.median(read_times)
        empty_s = statistics.median(empty_times)
        start_s = statistics.median(start_times)
        ratios = [s / r for s, r in zip(start_times, read_times)]
        print(f"cat FILE > /dev/null: {read_s * 1000:.0f} ms, {size / read_s / 2**20:.0f} MiB/s "
              f"(median of {a.starts}: {ms(read_times)}; {cached})")
        print(f"without --replay until /api/objects answers: {empty_s * 1000:.1f} ms "
              f"(median of {a.starts}: {ms(empty_times)})")
        print(f"--replay until /api/objects answers (all {entries} frames listed): {start_s * 1000:.1f} ms "
              f"(median of {a.starts}: {ms(start_times)}) "
              f"= {start_s / read_s:.3f} x the read "
              f"(goal under 0.2 x: {'met' if start_s < 0.2 * read_s else 'missed'}; in each round "
              f"{' '.join(f'{r:.2f}' for r in ratios)}); "
              f"less the start without it: {(start_s - empty_s) * 1000:.1f} ms = {(start_s - empty_s) / read_s:.3f} x")
        base = f"http://127.0.0.1:{http}/api"
        rss, hwm = status_kib(server.pid, "VmRSS") * 1024, status_kib(server.pid, "VmHWM") * 1024
        print(f"resident memory then: {rss / 2**20:.0f} MiB (peak {hwm / 2**20:.0f} MiB), budget "
              f"{a.budget / 2**20:.0f} MiB (goal within: {'met' if hwm <= a.budget else 'missed'})")
        # Both frames of mid answer (frame 1 is the last entry of the file).
        for _ in range(120):
            try:
                if get(f"{base}/objects/mid/frames/1?values=0")[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.5)
        else:
            sys.exit("the replay never served frame 1 of mid")
        rss = status_kib(server.pid, "VmRSS") * 1024
        print(f"resident memory with the replay done: {rss / 2**20:.0f} MiB")

        times = {0: [], 1: []}
        lengths = {}
        for _ in range(a.repeat):
            for index in (0, 1):
                t = time.monotonic()
                status, body = get(f"{base}/objects/mid/frames/{index}/records/0.f32")
                times[index].append(time.monotonic() - t)
                if status != 200:
                    sys.exit(f"frame {index}: status {status}")
                lengths[index] = len(body)
        disk, mem = statistics.median(times[0]), statistics.median(times[1])
        if lengths[0] != lengths[1] or lengths[0] != 1025 * 1025 * 4:
            sys.exit(f"unexpected .f32 sizes {lengths}")
        print(f"1025 x 1025 .f32, median of {a.repeat}: evicted (from the file) {disk * 1000:.1f} ms, "
              f"in memory {mem * 1000:.1f} ms: {disk / mem:.2f} x (goal within 2 x: {'met' if disk <= 2 * mem else 'missed'})")
    finally:
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
        if os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
