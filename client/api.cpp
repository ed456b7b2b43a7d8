// The send operations: each opens one connection, encodes one message into
// it and closes it, or, with the queue on, encodes it into the queue for the
// sender thread. Reference bindings read their scalars through addresses;
// value bindings only forward.
#include <cstdio>

#include "encode.h"
#include "float_env.h"
#include "net.h"
#include "queue.h"
#include "zorv_api.h"
#include "zorv_wire.h"

namespace {

bool socket_sink(void *ctx, const unsigned char *data, std::size_t len) {
  return zorv::send_within(static_cast<zorv::Outgoing *>(ctx), data, len);
}

// Encodes one message into the connection, in pieces of the static piece
// buffer when no other send holds it, else of the encoder's own buffer. That
// one lives on the stack (the library allocates nothing), in this frame
// alone: out of line, it is not there while the host is looked up or a line
// is printed, so that a send stays within the stack stated in zorv_api.h.
template <class Write>
[[gnu::noinline]] bool stream(zorv::Outgoing *out, const Write &write) {
  const zorv::ScopedNearestRounding nearest;
  unsigned char *pieces = zorv::claim_piece_buffer();
  zorv::Encoder encoder =
      pieces != nullptr ? zorv::Encoder(socket_sink, out, pieces, zorv::kPieceBufferBytes)
                        : zorv::Encoder(socket_sink, out);
  write(encoder);
  const bool ok = encoder.finish();
  if (pieces != nullptr) zorv::release_piece_buffer();
  return ok;
}

// The message's length and object name, with nothing converted or written.
// Out of line, like stream(), so that only one encoder is on the stack at a
// time.
template <class Write>
[[gnu::noinline]] std::size_t measure(const Write &write, const char **name,
                                      std::size_t *name_length) {
  zorv::Encoder encoder{zorv::Encoder::Measure{}};
  write(encoder);
  *name = encoder.first_name() != nullptr ? encoder.first_name() : "";
  *name_length = encoder.first_name_length();
  return encoder.size();
}

// Encodes the message straight into its reserved region of the queue. False
// when it did not come out at the measured length (the caller changed a
// count meanwhile).
template <class Write>
[[gnu::noinline]] bool encode_into(unsigned char *data, std::size_t length,
                                   const Write &write) {
  const zorv::ScopedNearestRounding nearest;
  zorv::Encoder encoder(data, length);
  write(encoder);
  return encoder.finish() && encoder.size() == length;
}

constexpr int kSendNow = -1;

// A send with the queue on: 0 once the message is queued, 1 when it was
// dropped at once (no room within the write deadline, or it changed while it
// was encoded), kSendNow when it goes synchronously (larger than the queue):
// then only after what is queued, so that the order holds.
template <class Write> int enqueue(const char *who, const Write &write, bool announce) {
  const char *name = nullptr;
  std::size_t name_length = 0;
  const std::size_t length = measure(write, &name, &name_length);
  const zorv::Reservation r = zorv::queue_reserve(length, name, name_length, who, announce);
  switch (r.outcome) {
  case zorv::Reserved::kYes: break;
  case zorv::Reserved::kDropped: return 1;
  case zorv::Reserved::kSendNow:
    zorv::queue_flush(zorv::queue_flush_timeout_ms());
    return kSendNow;
  }
  const bool encoded = encode_into(r.data, length, write);
  zorv::queue_commit(r, encoded);
  return encoded ? 0 : 1;
}

// One send: connect, encode, close. 0 when the whole message went out; 1
// when no connection was made or the message could not be written whole
// (the server went away, or took nothing for the write deadline). `who`
// names the operation in the lines printed when a deadline passes. With the
// queue on, the message is queued instead.
template <class Write>
int send_message(const char *who, const Write &write, bool announce = false) {
  if (zorv::queue_enabled()) {
    const int queued = enqueue(who, write, announce);
    if (queued != kSendNow) return queued;
  }
  zorv::Outgoing out;
  out.fd = zorv::connect_to_server(who, zorv::ConnectFor::kSend);
  if (out.fd < 0) return 1;
  out.timeout_ms =
      zorv::timeout_from_env(zorv::kWriteTimeoutEnv, zorv::kDefaultWriteTimeoutMs);
  if (announce) {
    std::printf("command=%d\n", ZORV_COMMAND_WORD);
    std::fflush(stdout);
  }
  const bool ok = stream(&out, write);
  zorv::report_failure(who, out);
  zorv::close_outgoing(out);
  return ok ? 0 : 1;
}

int not_supported() {
  std::printf("Not support yet ...\n");
  std::fflush(stdout);
  return 1;
}

} // namespace

extern "C" {

int zorv_ser_(const char *name, const double *time, const double *x, const double *y,
              const int *n) {
  const double t = *time;
  const int count = *n;
  return send_message("zorv_ser",
                      [&](zorv::Encoder &e) { zorv::encode_ser(e, name, t, x, y, count); });
}

int zorv_ser(const char *name, double time, const double *x, const double *y, int n) {
  return zorv_ser_(name, &time, x, y, &n);
}

int zorv_mser_(const char *name, const int *m, const double *times, const double *x,
               const double *y, const int *counts) {
  const int curves = *m;
  return send_message("zorv_mser", [&](zorv::Encoder &e) {
    zorv::encode_mser(e, name, curves, times, x, y, counts);
  });
}

int zorv_mser(const char *name, int m, const double *times, const double *x,
              const double *y, const int *counts) {
  return zorv_mser_(name, &m, times, x, y, counts);
}

int zorv_bbser_(const char *name, const double *time, const double *bb, const int *n,
                const double *values) {
  const double t = *time;
  const int count = *n;
  return send_message("zorv_bbser", [&](zorv::Encoder &e) {
    zorv::encode_bbser(e, name, t, bb, count, values);
  });
}

int zorv_bbser(const char *name, double time, const double *bb, int n,
               const double *values) {
  return zorv_bbser_(name, &time, bb, &n, values);
}

int zorv_bbmser_(const char *name, const int *m, const double *times, const double *bb,
                 const int *counts, const double *values) {
  const int curves = *m;
  return send_message("zorv_bbmser", [&](zorv::Encoder &e) {
    zorv::encode_bbmser(e, name, curves, times, bb, counts, values);
  });
}

int zorv_bbmser(const char *name, int m, const double *times, const double *bb,
                const int *counts, const double *values) {
  return zorv_bbmser_(name, &m, times, bb, counts, values);
}

int zorv_bbser2d_(const char *name, const double *time, const double *bbox, const int *nx,
                  const int *ny, const double *values) {
  const double t = *time;
  const int sx = *nx, sy = *ny;
  return send_message("zorv_bbser2d", [&](zorv::Encoder &e) {
    zorv::encode_bbser2d(e, name, t, bbox, sx, sy, values);
  });
}

int zorv_bbser2d(const char *name, double time, const double *bbox, int nx, int ny,
                 const double *values) {
  return zorv_bbser2d_(name, &time, bbox, &nx, &ny, values);
}

int zorv_bbmser2d_(const char *name, const int *m, const double *times, const double *bbox,
                   const int *nx, const int *ny, const double *values) {
  const int fields = *m;
  return send_message("zorv_bbmser2d", [&](zorv::Encoder &e) {
    zorv::encode_bbmser2d(e, name, fields, times, bbox, nx, ny, values);
  });
}

int zorv_bbmser2d(const char *name, int m, const double *times, const double *bbox,
                  const int *nx, const int *ny, const double *values) {
  return zorv_bbmser2d_(name, &m, times, bbox, nx, ny, values);
}

int zorv_ser2d_(const char *, const double *, const int *, const int *, const double *) {
  return not_supported();
}

int zorv_ser2d(const char *, double, int, int, const double *) { return not_supported(); }

int zorv_mser2d_(const char *, const int *, const double *, const int *, const int *,
                 const double *) {
  return not_supported();
}

int zorv_mser2d(const char *, int, const double *, const int *, const int *,
                const double *) {
  return not_supported();
}

int zorv_ser3d_(const char *name, const double *time, const int *nx, const int *ny,
                const int *nz, const double *values) {
  const double t = *time;
  const int sx = *nx, sy = *ny, sz = *nz;
  return send_message(
      "zorv_ser3d",
      [&](zorv::Encoder &e) { zorv::encode_ser3d(e, name, t, sx, sy, sz, values); }, true);
}

int zorv_ser3d(const char *name, double time, int nx, int ny, int nz,
               const double *values) {
  return zorv_ser3d_(name, &time, &nx, &ny, &nz, values);
}

int zorv_mser3d_(const char *name, const int *m, const double *times, const int *nx,
                 const int *ny, const int *nz, const double *values) {
  const int volumes = *m;
  return send_message("zorv_mser3d", [&](zorv::Encoder &e) {
    zorv::encode_mser3d(e, name, volumes, times, nx, ny, nz, values);
  });
}

int zorv_mser3d(const char *name, int m, const double *times, const int *nx, const int *ny,
                const int *nz, const double *values) {
  return zorv_mser3d_(name, &m, times, nx, ny, nz, values);
}

int zorv_flush_(const double *timeout) {
  const double t = *timeout;
  int ms;
  if (t != t || t == 0.0) {
    ms = 0;
  } else if (t < 0.0) {
    ms = zorv::kWaitForever;
  } else if (t >= zorv::kMaxTimeoutMs / 1000.0) {
    ms = zorv::kMaxTimeoutMs;
  } else {
    // Rounded up by hand: ceil is libm's, which plain links do not name.
    ms = static_cast<int>(t * 1000.0);
    if (ms < t * 1000.0) ++ms;
  }
  return zorv::queue_flush(ms) ? 0 : 1;
}

int zorv_flush(double timeout) { return zorv_flush_(&timeout); }

int zorv_stats_(long long *queued, long long *sent, long long *dropped, long long *failed) {
  zorv::QueueStats s;
  const bool on = zorv::queue_stats(&s);
  if (queued != nullptr) *queued = s.queued;
  if (sent != nullptr) *sent = s.sent;
  if (dropped != nullptr) *dropped = s.dropped;
  if (failed != nullptr) *failed = s.failed;
  return on ? 0 : 1;
}

int zorv_stats(long long *queued, long long *sent, long long *dropped, long long *failed) {
  return zorv_stats_(queued, sent, dropped, failed);
}

int zorv_tile2d_(const char *name, const double *time, const double *bbox, const int *gnx,
                 const int *gny, const int *i0, const int *j0, const int *nx, const int *ny,
                 const double *values) {
  const double t = *time;
  const int gx = *gnx, gy = *gny, x0 = *i0, y0 = *j0, sx = *nx, sy = *ny;
  return send_message("zorv_tile2d", [&](zorv::Encoder &e) {
    zorv::encode_tile2d(e, name, t, bbox, gx, gy, x0, y0, sx, sy, values);
  });
}

int zorv_tile2d(const char *name, double time, const double *bbox, int gnx, int gny, int i0,
                int j0, int nx, int ny, const double *values) {
  return zorv_tile2d_(name, &time, bbox, &gnx, &gny, &i0, &j0, &nx, &ny, values);
}

int zorv_mtile2d_(const char *name, const int *m, const double *times, const double *bbox,
                  const int *gnx, const int *gny, const int *i0, const int *j0,
                  const int *nx, const int *ny, const double *values) {
  const int pieces = *m;
  return send_message("zorv_mtile2d", [&](zorv::Encoder &e) {
    zorv::encode_mtile2d(e, name, pieces, times, bbox, gnx, gny, i0, j0, nx, ny, values);
  });
}

int zorv_mtile2d(const char *name, int m, const double *times, const double *bbox,
                 const int *gnx, const int *gny, const int *i0, const int *j0,
                 const int *nx, const int *ny, const double *values) {
  return zorv_mtile2d_(name, &m, times, bbox, gnx, gny, i0, j0, nx, ny, values);
}

int zorv_tile3d_(const char *name, const double *time, const int *gnx, const int *gny,
                 const int *gnz, const int *i0, const int *j0, const int *k0, const int *nx,
                 const int *ny, const int *nz, const double *values) {
  const double t = *time;
  const int gx = *gnx, gy = *gny, gz = *gnz, x0 = *i0, y0 = *j0, z0 = *k0;
  const int sx = *nx, sy = *ny, sz = *nz;
  return send_message("zorv_tile3d", [&](zorv::Encoder &e) {
    zorv::encode_tile3d(e, name, t, gx, gy, gz, x0, y0, z0, sx, sy, sz, values);
  });
}

int zorv_tile3d(const char *name, double time, int gnx, int gny, int gnz, int i0, int j0,
                int k0, int nx, int ny, int nz, const double *values) {
  return zorv_tile3d_(name, &time, &gnx, &gny, &gnz, &i0, &j0, &k0, &nx, &ny, &nz, values);
}

int zorv_mtile3d_(const char *name, const int *m, const double *times, const int *gnx,
                  const int *gny, const int *gnz, const int *i0, const int *j0,
                  const int *k0, const int *nx, const int *ny, const int *nz,
                  const double *values) {
  const int pieces = *m;
  return send_message("zorv_mtile3d", [&](zorv::Encoder &e) {
    zorv::encode_mtile3d(e, name, pieces, times, gnx, gny, gnz, i0, j0, k0, nx, ny, nz,
                         values);
  });
}

int zorv_mtile3d(const char *name, int m, const double *times, const int *gnx,
                 const int *gny, const int *gnz, const int *i0, const int *j0,
                 const int *k0, const int *nx, const int *ny, const int *nz,
                 const double *values) {
  return zorv_mtile3d_(name, &m, times, gnx, gny, gnz, i0, j0, k0, nx, ny, nz, values);
}

} // extern "C"
