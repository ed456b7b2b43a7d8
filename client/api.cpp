// The send operations: each opens one connection, encodes one message into
// it and closes it. Reference bindings read their scalars through addresses;
// value bindings only forward.
#include <cstdio>

#include <unistd.h>

#include "encode.h"
#include "net.h"
#include "zorv_api.h"
#include "zorv_wire.h"

namespace {

bool socket_sink(void *ctx, const unsigned char *data, std::size_t len) {
  return zorv::write_all(*static_cast<int *>(ctx), data, len);
}

// One connection and the encoder that writes into it. The encoder's buffer
// lives on the stack: the library allocates nothing.
class Connection {
public:
  Connection() : encoder_(socket_sink, &fd_) {}
  bool open() { return (fd_ = initialize()) >= 0; }
  zorv::Encoder &encoder() { return encoder_; }
  // Sends what is buffered and closes. 0 when the whole message went out;
  // 1 when the server went away before it did.
  int close() {
    const bool ok = encoder_.finish();
    ::close(fd_);
    return ok ? 0 : 1;
  }

private:
  int fd_ = -1;
  zorv::Encoder encoder_;
};

int not_supported() {
  std::printf("Not support yet ...\n");
  std::fflush(stdout);
  return 1;
}

} // namespace

extern "C" {

int zorv_ser_(const char *name, const double *time, const double *x,
              const double *y, const int *n) {
  const double t = *time;
  const int count = *n;
  Connection c;
  if (!c.open()) return 1;
  zorv::encode_ser(c.encoder(), name, t, x, y, count);
  return c.close();
}

int zorv_ser(const char *name, double time, const double *x, const double *y,
             int n) {
  return zorv_ser_(name, &time, x, y, &n);
}

int zorv_mser_(const char *name, const int *m, const double *times,
               const double *x, const double *y, const int *counts) {
  const int curves = *m;
  Connection c;
  if (!c.open()) return 1;
  zorv::encode_mser(c.encoder(), name, curves, times, x, y, counts);
  return c.close();
}

int zorv_mser(const char *name, int m, const double *times, const double *x,
              const double *y, const int *counts) {
  return zorv_mser_(name, &m, times, x, y, counts);
}

int zorv_bbser_(const char *name, const double *time, const double *bb,
                const int *n, const double *values) {
  const double t = *time;
  const int count = *n;
  Connection c;
  if (!c.open()) return 1;
  zorv::encode_bbser(c.encoder(), name, t, bb, count, values);
  return c.close();
}

int zorv_bbser(const char *name, double time, const double *bb, int n,
               const double *values) {
  return zorv_bbser_(name, &time, bb, &n, values);
}

int zorv_bbmser_(const char *name, const int *m, const double *times,
                 const double *bb, const int *counts, const double *values) {
  const int curves = *m;
  Connection c;
  if (!c.open()) return 1;
  zorv::encode_bbmser(c.encoder(), name, curves, times, bb, counts, values);
  return c.close();
}

int zorv_bbmser(const char *name, int m, const double *times, const double *bb,
                const int *counts, const double *values) {
  return zorv_bbmser_(name, &m, times, bb, counts, values);
}

int zorv_bbser2d_(const char *name, const double *time, const double *bbox,
                  const int *nx, const int *ny, const double *values) {
  const double t = *time;
  const int sx = *nx, sy = *ny;
  Connection c;
  if (!c.open()) return 1;
  zorv::encode_bbser2d(c.encoder(), name, t, bbox, sx, sy, values);
  return c.close();
}

int zorv_bbser2d(const char *name, double time, const double *bbox, int nx,
                 int ny, const double *values) {
  return zorv_bbser2d_(name, &time, bbox, &nx, &ny, values);
}

int zorv_bbmser2d_(const char *name, const int *m, const double *times,
                   const double *bbox, const int *nx, const int *ny,
                   const double *values) {
  const int fields = *m;
  Connection c;
  if (!c.open()) return 1;
  zorv::encode_bbmser2d(c.encoder(), name, fields, times, bbox, nx, ny, values);
  return c.close();
}

int zorv_bbmser2d(const char *name, int m, const double *times,
                  const double *bbox, const int *nx, const int *ny,
                  const double *values) {
  return zorv_bbmser2d_(name, &m, times, bbox, nx, ny, values);
}

int zorv_ser2d_(const char *, const double *, const int *, const int *,
                const double *) {
  return not_supported();
}

int zorv_ser2d(const char *, double, int, int, const double *) {
  return not_supported();
}

int zorv_mser2d_(const char *, const int *, const double *, const int *,
                 const int *, const double *) {
  return not_supported();
}

int zorv_mser2d(const char *, int, const double *, const int *, const int *,
                const double *) {
  return not_supported();
}

int zorv_ser3d_(const char *name, const double *time, const int *nx,
                const int *ny, const int *nz, const double *values) {
  const double t = *time;
  const int sx = *nx, sy = *ny, sz = *nz;
  Connection c;
  if (!c.open()) return 1;
  std::printf("command=%d\n", ZORV_COMMAND_WORD);
  std::fflush(stdout);
  zorv::encode_ser3d(c.encoder(), name, t, sx, sy, sz, values);
  return c.close();
}

int zorv_ser3d(const char *name, double time, int nx, int ny, int nz,
               const double *values) {
  return zorv_ser3d_(name, &time, &nx, &ny, &nz, values);
}

int zorv_mser3d_(const char *name, const int *m, const double *times,
                 const int *nx, const int *ny, const int *nz,
                 const double *values) {
  const int volumes = *m;
  Connection c;
  if (!c.open()) return 1;
  zorv::encode_mser3d(c.encoder(), name, volumes, times, nx, ny, nz, values);
  return c.close();
}

int zorv_mser3d(const char *name, int m, const double *times, const int *nx,
                const int *ny, const int *nz, const double *values) {
  return zorv_mser3d_(name, &m, times, nx, ny, nz, values);
}

} // extern "C"
