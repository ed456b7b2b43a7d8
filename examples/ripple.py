"""A ripple spreading from the centre, sent from NumPy with the zorv package:
the field as values[ix, iy] and its cut along x as a curve.

    DAXOHOST=127.0.0.1 DAXOPORT=7653 python3 ripple.py [frames]

Needs the package on the path: pip install ./python, or
PYTHONPATH=<prefix>/share/zorv/python (or the source tree's python/).
"""
import sys

import numpy as np
import zorv

frames = int(sys.argv[1]) if len(sys.argv) > 1 else 100
bbox = (-1.0, 1.0, -1.0, 1.0)                   # xmin, xmax, ymin, ymax
x = np.linspace(bbox[0], bbox[1], 121)
y = np.linspace(bbox[2], bbox[3], 101)
r = np.hypot(*np.meshgrid(x, y, indexing="ij"))  # r[ix, iy]: x index first

failed = 0
for f in range(frames):
    t = 0.1 * f
    phi = np.cos(12 * r - 3 * t) * np.exp(-2 * r)
    failed += zorv.field("ripple", t, phi, bbox)
    failed += zorv.curve("ripple-cut", t, phi[:, 50], bbox=bbox[:2])
print("ripple.py: sent %d frames (%d sends failed)" % (frames, failed))
sys.exit(1 if failed else 0)
