/*
 * zorv_wire.h - the constants of the zorv display protocol, shared by the
 * sender library and the display server.
 *
 * One TCP connection carries one message; the sender closes the connection
 * to end it. Every multi-byte field is big-endian; a float word is the IEEE
 * single-precision bit pattern sent as a big-endian word.
 *
 *   message      = command(word 201) name(word L, L bytes) count(word) record*
 *   curve record = type(101) time(float) n(word) flag(byte 0|1)
 *                  [lo hi](floats, flag 1 only) data(floats) 00 00 00000000
 *                  point form (flag 0): n pairs x,y; box form: n values
 *   field record = type(201) time nx ny c=nx*ny flag(byte 1) xmin xmax ymin ymax
 *                  c values 00 00000000
 *   volume record= type(301) time nx ny nz c=nx*ny*nz c values   (no trailer)
 *   piece record = type(202) time gnx gny i0 j0 nx ny c=nx*ny
 *                  xmin xmax ymin ymax c values                  (no trailer)
 *   piece3d record=type(302) time gnx gny gnz i0 j0 k0 nx ny nz c=nx*ny*nz
 *                  c values                                      (no trailer)
 *
 * A piece record carries the part of one frame of a larger field (202) or
 * volume (302): the global shape gnx x gny (x gnz), the global indices of the
 * piece's first point (0-based) and the piece's own sizes, then its values in
 * the order of a field or volume record of those sizes (x slowest). The box
 * of a 2D piece is the box of the whole field. A message that carries pieces
 * carries nothing else: all its records are pieces of the same kind, and
 * pieces with the same time stamp agree on the global shape (and box). The
 * server assembles the pieces of one (object, time) into one frame.
 *
 * Counts are signed 32-bit; a count of zero or less carries no data and a
 * message whose object count is zero or less carries no records.
 */
#ifndef ZORV_WIRE_H
#define ZORV_WIRE_H

#define ZORV_COMMAND_WORD 201
#define ZORV_RECORD_CURVE 101
#define ZORV_RECORD_FIELD 201
#define ZORV_RECORD_VOLUME 301
#define ZORV_RECORD_PIECE2D 202
#define ZORV_RECORD_PIECE3D 302

#define ZORV_CURVE_POINT_FORM 0
#define ZORV_CURVE_BOX_FORM 1
#define ZORV_FIELD_FLAG 1

/* Record trailers: zero bytes followed by a zero word. */
#define ZORV_CURVE_TRAILER_BYTES 2
#define ZORV_FIELD_TRAILER_BYTES 1

/* Fixed sizes, in bytes, of the parts that carry no data. */
#define ZORV_CURVE_RECORD_BASE 19 /* point form; box form adds 8 */
#define ZORV_CURVE_BOX_RECORD_BASE 27
#define ZORV_FIELD_RECORD_BASE 42
#define ZORV_VOLUME_RECORD_BASE 24
#define ZORV_PIECE2D_RECORD_BASE 52
#define ZORV_PIECE3D_RECORD_BASE 48

#define ZORV_DEFAULT_PORT 7653
#define ZORV_HOST_ENV "DAXOHOST"
#define ZORV_PORT_ENV "DAXOPORT"

#endif
