/*
 * zorv_api.h - send curves, 2D fields and 3D volumes to a zorv display server.
 *
 * Every send operation opens one TCP connection to the server named by the
 * environment ("DAXOHOST", and "DAXOPORT" or 7653), writes one message and
 * closes the connection. The server never answers. The library keeps no state
 * between calls, allocates nothing and only reads the caller's name and arrays
 * during the call. With the send queue on (ZORV_QUEUE_BYTES, below) a send
 * only encodes its message into memory and a thread sends it.
 *
 * Each send operation comes in two bindings with the same parameter order:
 *   - the reference binding, ending in "_", takes every argument by address
 *     (the way Fortran passes arguments to an external routine);
 *   - the value binding, without the "_", takes the scalar arguments by value
 *     and forwards to the reference binding.
 *
 * Result of every send operation: 0 when the whole message was written and the
 * connection closed; 1 when no connection could be made (a line saying why has
 * been printed), when the server went away before the whole message was
 * written (nothing printed), or when a deadline passed (one line on standard
 * error; the frame is dropped and the connection closed). The word utilities
 * use 1 for success and 0 for failure instead.
 *
 * Deadlines, read from the environment at every call, in seconds ("5",
 * "0.25"; 0 waits as long as it takes; any other text, a negative number
 * included, gives the default):
 *   ZORV_CONNECT_TIMEOUT  the connection must be made within this (default 5);
 *   ZORV_TIMEOUT          a message fails when none of its bytes could be
 *                         written for this long (default 10). A transfer that
 *                         keeps moving, however slowly, is never cut.
 * Without the send queue no signal, thread, timer or allocation is used, and
 * nothing process-wide is changed: the waits are poll calls on the
 * connection's own socket.
 *
 * Stack: a send operation needs at most 16 KiB of the calling thread's stack
 * (its encoder buffer is 12 KiB), so it may be called from small thread
 * stacks (OpenMP workers, musl's 128 KiB default). So does a queued send.
 *
 * Threads: the library keeps no state, so threads may send at the same time,
 * each over its own connection.
 *
 * The send queue (off unless ZORV_QUEUE_BYTES is set):
 *   ZORV_QUEUE_BYTES  the queue's size in bytes ("64M", "512K", "1G" or
 *                     digits); unset or 0: every send is synchronous, as
 *                     described above. Text that is no size, or more than
 *                     the machine's memory, gives one line on standard error
 *                     and synchronous sends.
 *   ZORV_QUEUE_FULL   latest (default): to make room, drop the oldest queued
 *                     message of the same object, else the oldest message;
 *                     block: wait for room.
 *   ZORV_FLUSH_TIMEOUT  at process exit, wait at most this many seconds for
 *                     the queue to empty (default 5; 0: as long as it takes).
 * With the queue on, what changes:
 *   - A send converts the values straight into the queue and returns 0 at
 *     once; one sender thread, started at the first send, ships the messages
 *     in order, one connection each, with the same deadlines and the same
 *     bytes. A send returns 1 only when its message was dropped before it was
 *     queued (block, or latest when only messages being sent stand in the
 *     way: no room came within ZORV_TIMEOUT without progress). Give the queue
 *     room for two of the largest messages so that latest never waits.
 *   - A message larger than the queue is sent synchronously, after what is
 *     queued (waiting for that at most ZORV_FLUSH_TIMEOUT).
 *   - "Allocates nothing" becomes: one allocation of ZORV_QUEUE_BYTES bytes
 *     and the sender thread (256 KiB stack) at the first send.
 *   - DAXOHOST, DAXOPORT, ZORV_CONNECT_TIMEOUT and ZORV_TIMEOUT are read
 *     once, at the first send, with ZORV_QUEUE_BYTES.
 *   - Failures (no connection, a deadline, a server that went away) and
 *     drops print no line per frame: one line on standard error, at most one
 *     a second, gives the counts and the last failure. At exit, after the
 *     flush, a summary line is printed if anything was dropped, failed or
 *     left unsent. zorv_ser3d's "command=201" is printed by the sender
 *     thread when the message's connection is made.
 *   - fork: the child starts with an empty queue, fresh counters and no
 *     thread (one starts at its next send).
 *   - The sender thread makes no MPI call and runs with every asynchronous
 *     signal blocked, so the program's handlers run on its own threads; the
 *     program's signal masks and dispositions are not touched, and sends use
 *     MSG_NOSIGNAL. No -pthread is needed to link (glibc 2.34 and later).
 *
 * The object name is a NUL-terminated byte string; only the bytes before the
 * first NUL are sent. Counts are signed 32-bit; a count of zero or less sends
 * no data, and an object count of zero or less sends no records. Values are
 * sent as single-precision floats, rounded to nearest, ties to even, with
 * subnormals kept, whatever rounding mode, flush-to-zero setting or exception
 * traps the caller has set (the caller's settings are restored before the
 * call returns).
 */
#ifndef ZORV_API_H
#define ZORV_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to the display server (the first IPv4 address that the host lookup
 * lists for DAXOHOST) within ZORV_CONNECT_TIMEOUT. Returns a connected,
 * blocking TCP socket, which the caller owns and must close, or -1 after
 * printing one line that says why. */
int initialize(void);

/* ---- Curves ------------------------------------------------------------ */

/* One curve in point form: n points (x[i], y[i]) with time stamp *time. */
int zorv_ser_(const char *name, const double *time, const double *x, const double *y,
              const int *n);
int zorv_ser(const char *name, double time, const double *x, const double *y, int n);

/* *m curves in point form in one message. Curve j has time stamp times[j]
 * and counts[j] points; the curves' points follow one another in x and y. */
int zorv_mser_(const char *name, const int *m, const double *times, const double *x,
               const double *y, const int *counts);
int zorv_mser(const char *name, int m, const double *times, const double *x,
              const double *y, const int *counts);

/* One curve in box form: *n values evenly spaced from bb[0] to bb[1]. */
int zorv_bbser_(const char *name, const double *time, const double *bb, const int *n,
                const double *values);
int zorv_bbser(const char *name, double time, const double *bb, int n,
               const double *values);

/* *m curves in box form. Curve j: time stamp times[j], bounds bb[2j] and
 * bb[2j+1], counts[j] values; the curves' values follow one another. */
int zorv_bbmser_(const char *name, const int *m, const double *times, const double *bb,
                 const int *counts, const double *values);
int zorv_bbmser(const char *name, int m, const double *times, const double *bb,
                const int *counts, const double *values);

/* ---- 2D fields --------------------------------------------------------- */

/* One field of *nx by *ny values over the box (xmin, xmax, ymin, ymax).
 * The values are sent in array order; by convention value i*ny + j is the
 * point with x index i and y index j. */
int zorv_bbser2d_(const char *name, const double *time, const double *bbox, const int *nx,
                  const int *ny, const double *values);
int zorv_bbser2d(const char *name, double time, const double *bbox, int nx, int ny,
                 const double *values);

/* *m fields in one message. Field k: time stamp times[k], box bbox[4k] to
 * bbox[4k+3], nx[k] by ny[k] values; the fields' values follow one another. */
int zorv_bbmser2d_(const char *name, const int *m, const double *times, const double *bbox,
                   const int *nx, const int *ny, const double *values);
int zorv_bbmser2d(const char *name, int m, const double *times, const double *bbox,
                  const int *nx, const int *ny, const double *values);

/* Not supported: print "Not support yet ...", read no argument, open no
 * connection and return 1. */
int zorv_ser2d_(const char *name, const double *time, const int *nx, const int *ny,
                const double *values);
int zorv_ser2d(const char *name, double time, int nx, int ny, const double *values);
int zorv_mser2d_(const char *name, const int *m, const double *times, const int *nx,
                 const int *ny, const double *values);
int zorv_mser2d(const char *name, int m, const double *times, const int *nx, const int *ny,
                const double *values);

/* ---- 3D volumes -------------------------------------------------------- */

/* One volume of *nx by *ny by *nz values, sent in array order. Prints
 * "command=201" once the connection is made. */
int zorv_ser3d_(const char *name, const double *time, const int *nx, const int *ny,
                const int *nz, const double *values);
int zorv_ser3d(const char *name, double time, int nx, int ny, int nz, const double *values);

/* *m volumes in one message. Volume k: time stamp times[k], nx[k] by ny[k]
 * by nz[k] values; the volumes' values follow one another. */
int zorv_mser3d_(const char *name, const int *m, const double *times, const int *nx,
                 const int *ny, const int *nz, const double *values);
int zorv_mser3d(const char *name, int m, const double *times, const int *nx, const int *ny,
                const int *nz, const double *values);

/* ---- The send queue (ZORV_QUEUE_BYTES) -------------------------------- */

/* Waits until every message queued so far has been sent, or has failed, or
 * until *timeout seconds have passed: > 0 waits at most that long, 0 only
 * looks, < 0 waits as long as it takes. Returns 0 when the queue is empty,
 * 1 when the time ran out first. With the queue off there is nothing to wait
 * for: 0 at once. */
int zorv_flush_(const double *timeout);
int zorv_flush(double timeout);

/* The queue's counters since the start of the process (of a forked child:
 * since the fork): messages handed to the queue, sent whole, dropped
 * unsent (the queue was full) and failed (no connection, or the server did
 * not take them). queued = sent + dropped + failed + those still waiting.
 * A null pointer skips its counter. Returns 0, or 1 with every counter 0
 * when the queue is off or no message has been sent yet. The value binding
 * is the same call: every argument is an address. */
int zorv_stats_(long long *queued, long long *sent, long long *dropped, long long *failed);
int zorv_stats(long long *queued, long long *sent, long long *dropped, long long *failed);

/* ---- Pieces of a parallel run ---------------------------------------- */

/* One piece of a global *gnx by *gny field over bbox (xmin, xmax, ymin, ymax
 * of the whole field): *nx by *ny values, in the order of zorv_bbser2d, whose
 * first point has the global indices (*i0, *j0), counted from 0. The server
 * assembles the pieces of one (name, time) into one frame of the global
 * shape; a piece that leaves the shape is refused there. */
int zorv_tile2d_(const char *name, const double *time, const double *bbox, const int *gnx,
                 const int *gny, const int *i0, const int *j0, const int *nx, const int *ny,
                 const double *values);
int zorv_tile2d(const char *name, double time, const double *bbox, int gnx, int gny, int i0,
                int j0, int nx, int ny, const double *values);

/* *m pieces of one object in one message (a node's pieces, gathered). Piece
 * k: time stamp times[k], box bbox[4k] to bbox[4k+3], global shape gnx[k] by
 * gny[k], first point (i0[k], j0[k]), nx[k] by ny[k] values; the pieces'
 * values follow one another. */
int zorv_mtile2d_(const char *name, const int *m, const double *times, const double *bbox,
                  const int *gnx, const int *gny, const int *i0, const int *j0,
                  const int *nx, const int *ny, const double *values);
int zorv_mtile2d(const char *name, int m, const double *times, const double *bbox,
                 const int *gnx, const int *gny, const int *i0, const int *j0,
                 const int *nx, const int *ny, const double *values);

/* One piece of a global *gnx by *gny by *gnz volume: *nx by *ny by *nz values
 * in the order of zorv_ser3d (x slowest), first point (*i0, *j0, *k0). */
int zorv_tile3d_(const char *name, const double *time, const int *gnx, const int *gny,
                 const int *gnz, const int *i0, const int *j0, const int *k0, const int *nx,
                 const int *ny, const int *nz, const double *values);
int zorv_tile3d(const char *name, double time, int gnx, int gny, int gnz, int i0, int j0,
                int k0, int nx, int ny, int nz, const double *values);

/* *m volume pieces of one object in one message; every array has one entry
 * per piece, and the pieces' values follow one another. */
int zorv_mtile3d_(const char *name, const int *m, const double *times, const int *gnx,
                  const int *gny, const int *gnz, const int *i0, const int *j0,
                  const int *k0, const int *nx, const int *ny, const int *nz,
                  const double *values);
int zorv_mtile3d(const char *name, int m, const double *times, const int *gnx,
                 const int *gny, const int *gnz, const int *i0, const int *j0,
                 const int *k0, const int *nx, const int *ny, const int *nz,
                 const double *values);

/* ---- Word utilities on a descriptor the caller owns -------------------- */

/* Reverses the four bytes of each of n words from src into dst; dst may be
 * src. Nothing happens when n <= 0. */
void flip4(const void *src, void *dst, int n);

/* Reads exactly n bytes into buf, continuing short reads. Returns n, or 0 when
 * the stream ended or failed first (the bytes read so far stay in buf), when
 * n is 0 and when n is negative (then nothing is read). */
int receive_data(int fd, void *buf, int n);

/* Read one big-endian word (a float as its exact bit pattern). Return 1 and
 * store it, or return 0 and leave *dst unchanged when 4 bytes did not arrive. */
int read_int4(int fd, int *dst);
int read_float4(int fd, float *dst);

/* Write one big-endian word (a float as its bit pattern). Return 1 when all
 * four bytes were written, 0 otherwise. A reader that has gone away is a
 * failure (0), never a signal that ends the process. */
int write_int4(int fd, int value);
int write_float4(int fd, float value);

#ifdef __cplusplus
}
#endif

#endif
