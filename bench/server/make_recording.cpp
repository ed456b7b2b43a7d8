// Writes a large recording for the replay benchmark (replay_bench.py), with
// the server's own RecordingWriter, as `zorv_server --record --sync never`
// would. Entries, in order:
//   "mid"   frame 0: a 1025 x 1025 field (evicted after a replay under a
//           budget smaller than the file, so served from the file)
//   "big"   `fields` frames of 2049 x 2049, each followed by an equal share
//           of the `small` frames of "small" (a 16-point curve)
//   "mid"   frame 1: a 1025 x 1025 field (the newest, kept in memory)
//
// Usage: zorv_make_recording FILE [fields=64] [small=100000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encode_bytes.h"
#include "recording/recording.h"

namespace {

std::string field(const char *name, int n, double time) {
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i % 977) * 0.01 + time;
  const double box[4] = {-1, 1, -1, 1};
  return zorv::encode_bytes(
      [&](zorv::Encoder &e) { zorv::encode_bbser2d(e, name, time, box, n, n, v.data()); });
}

std::string curve(double time) {
  double v[16];
  for (int i = 0; i < 16; ++i) v[i] = time + i;
  const double bb[2] = {0, 1};
  return zorv::encode_bytes(
      [&](zorv::Encoder &e) { zorv::encode_bbser(e, "small", time, bb, 16, v); });
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zorv_make_recording FILE [fields=64] [small=100000]\n");
    return 2;
  }
  const int fields = argc > 2 ? std::atoi(argv[2]) : 64;
  const long small = argc > 3 ? std::atol(argv[3]) : 100000;
  if (fields < 1 || small < 0) {
    std::fprintf(stderr,
                 "zorv_make_recording: fields must be at least 1, small at least 0\n");
    return 2;
  }
  std::remove(argv[1]);
  zorv::RecordingWriter w;
  zorv::RecordingWriterOptions o;
  o.sync = zorv::SyncPolicy::never;
  o.max_message_bytes = std::uint64_t{1} << 30;
  zorv::RecordingOpenReport report;
  std::string error;
  if (!w.open(argv[1], o, &report, &error)) {
    std::fprintf(stderr, "zorv_make_recording: %s\n", error.c_str());
    return 1;
  }
  std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const auto put = [&](const std::string &m) {
    if (!w.append(us++, m.data(), m.size(), &error)) {
      std::fprintf(stderr, "zorv_make_recording: %s\n", error.c_str());
      std::exit(1);
    }
  };
  put(field("mid", 1025, 0));
  const std::string big = field("big", 2049, 0); // encoded once, written each time
  long written = 0;
  for (int k = 0; k < fields; ++k) {
    put(big);
    const long until = small * (k + 1) / fields;
    for (; written < until; ++written) put(curve(double(written)));
  }
  put(field("mid", 1025, 1));
  if (!w.close(&error)) {
    std::fprintf(stderr, "zorv_make_recording: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
