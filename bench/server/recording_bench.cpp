// Recording into a directory of segments (RecordingDir, with rolls and
// retention deleting old segments) against recording into one file
// (RecordingWriter), both under --sync interval, measured in the same run.
//
//   small: 33 x 33 field messages (4.4 kB), in messages/s
//   large: 2049 x 2049 field messages (16.8 MB), in MB/s
//
// This is the recorder thread's work as zorv_server does it: the entry's
// checksum and one writev per message, the segment's bookkeeping, a new
// segment when the current one is full, and the free-space check. The
// segments are smaller than the default (so that the run starts several of
// them), set by the fourth argument. No segment is deleted: a deleted
// segment's bytes need never reach the disk, which would flatter the
// segments. Each
// figure is the best of a few rounds, the variants alternating, since the
// machine is shared.
//
// Usage: zorv_recording_bench [small_messages=20000] [large_messages=24] [rounds=3]
//                             [segment_mib=32] [dir=.]
// The recordings go to dir (on the disk to be measured: not a tmpfs) and are
// removed after each round. Goal: segments / single file within 1.05.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "encode_bytes.h"
#include "recording/recording.h"
#include "recording/recording_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string field(int n) {
  std::vector<double> v(static_cast<std::size_t>(n) * n);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 1000) * 0.001;
  const double box[4] = {0, 1, 0, 1};
  return zorv::encode_bytes(
      [&](zorv::Encoder &e) { zorv::encode_bbser2d(e, "phi", 1.0f, box, n, n, v.data()); });
}

// Seconds to record `count` copies of `msg` (closing included: the last
// sync is part of the cost).
double record_file(const fs::path &dir, const std::string &msg, int count) {
  const fs::path path = dir / "single.zrec";
  fs::remove(path);
  zorv::RecordingWriter w;
  zorv::RecordingWriterOptions o;
  o.sync = zorv::SyncPolicy::interval;
  std::string e;
  if (!w.open(path.string(), o, nullptr, &e)) {
    std::fprintf(stderr, "zorv_recording_bench: %s\n", e.c_str());
    std::exit(1);
  }
  const std::vector<std::string> pieces{msg};
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::uint64_t offset;
    if (!w.append(i, pieces, &e, &offset)) {
      std::fprintf(stderr, "zorv_recording_bench: %s\n", e.c_str());
      std::exit(1);
    }
  }
  w.close(&e);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove(path);
  return s;
}

double record_segments(const fs::path &dir, const std::string &msg, int count,
                       std::uint64_t segment_bytes) {
  const fs::path path = dir / "segments";
  fs::remove_all(path);
  zorv::RecordingDir d;
  zorv::RecordingWriterOptions o;
  o.sync = zorv::SyncPolicy::interval;
  zorv::RetentionOptions r;
  r.segment_bytes = segment_bytes;
  std::string e;
  if (!d.open(path.string(), o, r, nullptr, nullptr, &e)) {
    std::fprintf(stderr, "zorv_recording_bench: %s\n", e.c_str());
    std::exit(1);
  }
  const std::vector<std::string> pieces{msg};
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::uint32_t file;
    std::uint64_t offset;
    if (!d.append(i, pieces, &e, &file, &offset)) {
      std::fprintf(stderr, "zorv_recording_bench: %s\n", e.c_str());
      std::exit(1);
    }
  }
  d.close(&e);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove_all(path);
  return s;
}

} // namespace

int main(int argc, char **argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 24;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::uint64_t segment = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 32) << 20;
  const fs::path dir = argc > 5 ? argv[5] : ".";

  struct Part {
    const char *name;
    std::string msg;
    int count;
    double single = 1e30, segments = 1e30;
  } parts[] = {{"33 x 33", field(33), small}, {"2049 x 2049", field(2049), large}};
  for (int r = 0; r < rounds; ++r)
    for (Part &p : parts) {
      p.single = std::min(p.single, record_file(dir, p.msg, p.count));
      p.segments = std::min(p.segments, record_segments(dir, p.msg, p.count, segment));
    }
  std::printf("recording, --sync interval, segments of %llu MiB (best of %d rounds)\n",
              static_cast<unsigned long long>(segment >> 20), rounds);
  bool ok = true;
  for (const Part &p : parts) {
    const double mb = static_cast<double>(p.msg.size()) * p.count / 1e6;
    const double ratio = p.segments / p.single;
    ok = ok && ratio <= 1.05;
    std::printf("  %-11s %6d messages of %9zu bytes: one file %9.0f msg/s %7.1f MB/s, "
                "segments %9.0f msg/s %7.1f MB/s; time segments / one file %.3f\n",
                p.name, p.count, p.msg.size(), p.count / p.single, mb / p.single,
                p.count / p.segments, mb / p.segments, ratio);
  }
  std::printf("  goal: segments / one file <= 1.05: %s\n", ok ? "met" : "NOT met");
  return 0;
}
