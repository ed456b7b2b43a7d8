"""The examples of README.md's "Analysing a run" and "Sending from Python"
run as written. Analysing: a real server records mivol_cut and mivol_field
to out/demo.zrec, then the section's shell block and each Python block run
in that directory with Debian's interpreter, while the server still runs
(the server's default HTTP address in the examples is replaced by the port
it took). Sending: the block runs in the source tree against a real server,
which then lists the four objects it sent."""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import support  # noqa: E402

ROOT = os.environ["ZORV_SOURCE_DIR"]


def section_blocks(title):
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    start = text.index("## " + title + "\n")
    end = text.find("\n## ", start + 1)
    body = text[start:end if end >= 0 else len(text)]
    return re.findall(r"```(\w+)\n(.*?)```", body, flags=re.S)


class ReadmeExamples(unittest.TestCase):
    def test_analysing_a_run(self):
        blocks = section_blocks("Analysing a run")
        self.assertEqual([lang for lang, _ in blocks], ["sh", "python", "python"])
        with support.tempdir() as tmp:
            os.mkdir(os.path.join(tmp, "out"))
            os.symlink(os.path.join(ROOT, "python"), os.path.join(tmp, "python"))
            with support.Server(os.environ["ZORV_SERVER"], "--record",
                                os.path.join(tmp, "out", "demo.zrec")) as server:
                env = dict(os.environ, DAXOHOST="127.0.0.1", DAXOPORT=str(server.port))
                for program in ("ZORV_MIVOL_CUT", "ZORV_MIVOL_FIELD"):
                    subprocess.run([os.environ[program]], env=env, check=True,
                                   stdout=subprocess.DEVNULL, timeout=120)
                server.wait_accepted(122)
                self.run_blocks(blocks, tmp, server.http_port)
            self.assertTrue(os.path.exists(os.path.join(tmp, "phi2d.nc")))
            self.assertTrue(os.path.exists(os.path.join(tmp, "phi1d.npz")))

    def test_sending_from_python(self):
        blocks = section_blocks("Sending from Python")
        self.assertEqual([lang for lang, _ in blocks], ["python"])
        with support.Server(os.environ["ZORV_SERVER"]) as server:
            env = dict(os.environ, DAXOHOST="127.0.0.1", DAXOPORT=str(server.port))
            r = subprocess.run(["/usr/bin/python3", "-c", blocks[0][1]], cwd=ROOT, env=env,
                               capture_output=True, text=True, timeout=120)
            self.assertEqual((r.returncode, r.stdout), (0, "0\n" * 6), r.stderr)
            server.wait_accepted(6)
            status, _, body = server.get("/api/objects")
            self.assertEqual(status, 200)
            for name in (b"gauss", b"gauss-cut", b"circle", b"cube", b"gauss-tiled"):
                self.assertIn(b'"name":"' + name + b'"', body)
            # The two pieces assembled: the same frame as the whole field.
            frames = [json.loads(server.get("/api/objects/%s/frames/latest" % name)[2])
                      for name in ("gauss", "gauss-tiled")]
            self.assertEqual(frames[1]["records"][0]["values"],
                             frames[0]["records"][0]["values"])

    def run_blocks(self, blocks, tmp, http_port):
        env = dict(os.environ, PATH=os.path.dirname(os.environ["ZORV_EXPORT"]) +
                   os.pathsep + os.environ["PATH"])
        for lang, code in blocks:
            code = code.replace("127.0.0.1:7654", "127.0.0.1:%d" % http_port)
            command = ["bash", "-euo", "pipefail", "-c", code] if lang == "sh" \
                else ["/usr/bin/python3", "-c", code]
            r = subprocess.run(command, cwd=tmp, env=env, capture_output=True,
                               text=True, timeout=120)
            self.assertEqual(r.returncode, 0, "%s block:\n%s\n%s" % (lang, code, r.stderr))
            if lang == "python":
                self.assertTrue(r.stdout.strip(), code)


if __name__ == "__main__":
    unittest.main(verbosity=2)
