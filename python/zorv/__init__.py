"""Send curves, 2D fields and 3D volumes from NumPy to a zorv display server,
and read its recordings (zorv.recording).

    import numpy as np
    import zorv

    phi = np.zeros((65, 33))                      # phi[ix, iy]: x index first
    zorv.field("phi2d", 20.0, phi, bbox=(-1, 1, -1, 1))
    zorv.curve("cut", 20.0, phi[:, 16], bbox=(-1, 1))
    zorv.curve("orbit", 0.5, x=np.cos(t), y=np.sin(t))
    zorv.volume("blob", 1.0, v)                   # v[ix, iy, iz]
    zorv.tile2d("phi2d", 20.0, (-1, 1, -1, 1), (65, 33), (32, 0), phi[32:, :])

Each call opens one TCP connection to the server named by DAXOHOST and
DAXOPORT (7653 when unset), writes one message and closes it, exactly as the
C library's send operations do, with the same deadlines
(ZORV_CONNECT_TIMEOUT, ZORV_TIMEOUT) and the same lines printed when a
message cannot go out. The bytes are the C library's, byte for byte: values
travel as single precision, rounded to nearest with ties to even; NaN,
infinities and subnormals are kept.

Result: 0 when the whole message was written, 1 when it was not (no server,
a deadline passed, the server went away): a display that is not there never
stops a simulation. Arguments that cannot make a message (a field that is not
two-dimensional, a bbox of three numbers, more than 2**31 - 1 values) raise
ValueError or TypeError before anything is sent.

Array order: a field's values[ix, iy] is the point with x index ix and y
index iy, sent in C order (y fastest), as the wire wants; a volume's
values[ix, iy, iz] likewise, z fastest. Any real dtype is taken (float32 is
sent as it is; integers go through float64, as a C caller's would). An array
that is not C-contiguous (a transpose, a Fortran-ordered array, a slice) is
sent in the same logical order, converted a few rows at a time.

Pieces of a parallel run: tile2d and tile3d send the part of a larger field
or volume that one process holds, as the C library's zorv_tile2d and
zorv_tile3d do; the server assembles the pieces of one (name, time) into one
frame of the global shape. `start` holds the global indices of the piece's
first point, counted from 0 (the piece values[ix, iy] is the global point
(start[0] + ix, start[1] + iy)). A piece that does not lie inside the global
shape raises ValueError before anything is sent.
"""

from . import encode as _encode
from . import net as _net

__all__ = ["curve", "curves", "field", "fields", "volume", "volumes",
           "tile2d", "tiles2d", "tile3d", "tiles3d"]
__version__ = "1.0.0"


def curve(name, time, values=None, bbox=None, *, x=None, y=None):
    """One curve. Box form: `values` evenly spaced over bbox = (xmin, xmax).
    Point form: x= and y=, the points (x[i], y[i])."""
    return _net.send_message("zorv.curve",
                             _encode.message(name, [_curve_record(time, values, bbox, x, y)]))


def curves(name, times, values=None, bboxes=None, *, x=None, y=None):
    """Several curves in one message: curve k has time stamp times[k] and
    either values[k] over bboxes[k] = (xmin, xmax) or the points x[k], y[k]."""
    times = list(times)
    n = len(times)
    if values is not None or bboxes is not None:
        values, bboxes = _per_object(values, n, "values"), _per_object(bboxes, n, "bboxes")
        records = [_curve_record(times[k], values[k], bboxes[k], None, None) for k in range(n)]
    else:
        x, y = _per_object(x, n, "x"), _per_object(y, n, "y")
        records = [_curve_record(times[k], None, None, x[k], y[k]) for k in range(n)]
    return _net.send_message("zorv.curves", _encode.message(name, records))


def field(name, time, values, bbox):
    """One field: values[ix, iy] of shape (nx, ny) over bbox = (xmin, xmax,
    ymin, ymax)."""
    return _net.send_message("zorv.field",
                             _encode.message(name, [_encode.field_record(time, values, bbox)]))


def fields(name, times, values, bboxes):
    """Several fields in one message: field k is values[k] over bboxes[k]."""
    times = list(times)
    n = len(times)
    values, bboxes = _per_object(values, n, "values"), _per_object(bboxes, n, "bboxes")
    records = [_encode.field_record(times[k], values[k], bboxes[k]) for k in range(n)]
    return _net.send_message("zorv.fields", _encode.message(name, records))


def volume(name, time, values):
    """One volume: values[ix, iy, iz] of shape (nx, ny, nz)."""
    return _net.send_message("zorv.volume",
                             _encode.message(name, [_encode.volume_record(time, values)]))


def volumes(name, times, values):
    """Several volumes in one message: volume k is values[k]."""
    times = list(times)
    values = _per_object(values, len(times), "values")
    records = [_encode.volume_record(times[k], values[k]) for k in range(len(times))]
    return _net.send_message("zorv.volumes", _encode.message(name, records))


def tile2d(name, time, bbox, global_shape, start, values):
    """One piece of a field of global_shape = (gnx, gny) over bbox = (xmin,
    xmax, ymin, ymax), the box of the whole field: values[ix, iy] is the
    global point (start[0] + ix, start[1] + iy), indices from 0."""
    return _net.send_message("zorv.tile2d", _encode.message(
        name, [_encode.piece2d_record(time, bbox, global_shape, start, values)]))


def tiles2d(name, times, bboxes, global_shapes, starts, values):
    """Several field pieces in one message (a node's pieces, gathered): piece
    k is values[k] at starts[k] of global_shapes[k] over bboxes[k]."""
    times = list(times)
    n = len(times)
    bboxes = _per_object(bboxes, n, "bboxes")
    global_shapes = _per_object(global_shapes, n, "global_shapes")
    starts, values = _per_object(starts, n, "starts"), _per_object(values, n, "values")
    records = [_encode.piece2d_record(times[k], bboxes[k], global_shapes[k], starts[k], values[k])
               for k in range(n)]
    _encode.check_same_frame("tiles2d", times, global_shapes, bboxes)
    return _net.send_message("zorv.tiles2d", _encode.message(name, records))


def tile3d(name, time, global_shape, start, values):
    """One piece of a volume of global_shape = (gnx, gny, gnz): values[ix,
    iy, iz] is the global point start + (ix, iy, iz), indices from 0."""
    return _net.send_message("zorv.tile3d", _encode.message(
        name, [_encode.piece3d_record(time, global_shape, start, values)]))


def tiles3d(name, times, global_shapes, starts, values):
    """Several volume pieces in one message: piece k is values[k] at
    starts[k] of global_shapes[k]."""
    times = list(times)
    n = len(times)
    global_shapes = _per_object(global_shapes, n, "global_shapes")
    starts, values = _per_object(starts, n, "starts"), _per_object(values, n, "values")
    records = [_encode.piece3d_record(times[k], global_shapes[k], starts[k], values[k])
               for k in range(n)]
    _encode.check_same_frame("tiles3d", times, global_shapes)
    return _net.send_message("zorv.tiles3d", _encode.message(name, records))


def _curve_record(time, values, bbox, x, y):
    if values is not None and x is None and y is None:
        if bbox is None:
            raise ValueError("curve: a box-form curve needs bbox=(xmin, xmax)")
        return _encode.curve_box_record(time, values, bbox)
    if values is None and bbox is None and x is not None and y is not None:
        return _encode.curve_points_record(time, x, y)
    raise ValueError("curve: give either values and bbox, or x and y")


def _per_object(items, n, what):
    if items is None:
        raise ValueError("%s: one entry per time stamp is needed" % what)
    items = list(items)
    if len(items) != n:
        raise ValueError("%s: %d entries for %d time stamps" % (what, len(items), n))
    return items
