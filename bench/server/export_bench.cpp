// NetCDF export of 1,000 frames of a 257 x 257 field beside a raw write of
// the same values, measured in the same run (goal: within 2x).
//
//   BM_RawWrite   write(2) of each frame's float32 values to one file
//   BM_Netcdf     NetcdfExport of the same frames (time, arrival and frame
//                 number per frame, the values as one chunk per frame)
//
// Both write into the page cache (no fsync) in a temporary directory
// ($TMPDIR, else /tmp) and close the file inside the timed region; the
// frames are in memory before the timing starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ingest/message.h"
#include "export/netcdf_export.h"

namespace {

constexpr int kFrames = 1000;
constexpr int kSide = 257;

const std::vector<zorv::Message> &frames() {
  static std::vector<zorv::Message> all = [] {
    std::vector<zorv::Message> v(kFrames);
    for (int f = 0; f < kFrames; ++f) {
      zorv::Message &m = v[f];
      m.name = "phi2d";
      m.object_count = 1;
      zorv::Record r;
      r.kind = zorv::RecordKind::field;
      r.time = static_cast<float>(f);
      r.nx = r.ny = kSide;
      r.count = kSide * kSide;
      r.bbox = {-1, 1, -1, 1};
      r.values.resize(static_cast<std::size_t>(kSide) * kSide);
      for (std::size_t i = 0; i < r.values.size(); ++i)
        r.values[i] = static_cast<float>((i + f) % 977) * 0.01f - 3.0f;
      m.records.push_back(std::move(r));
    }
    return v;
  }();
  return all;
}

std::string scratch(const char *name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/zorv-export-bench-" +
         std::to_string(::getpid()) + name;
}

std::int64_t value_bytes() { return std::int64_t{kFrames} * kSide * kSide * 4; }

void BM_RawWrite(benchmark::State &state) {
  const auto &all = frames();
  const std::string path = scratch(".f32");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (const zorv::Message &m : all) {
      const auto &v = m.records[0].values;
      const std::size_t n = v.size() * 4;
      if (::write(fd, v.data(), n) != static_cast<ssize_t>(n))
        state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * value_bytes());
}

void BM_Netcdf(benchmark::State &state) {
  const auto &all = frames();
  const std::string path = scratch(".nc");
  for (auto _ : state) {
    zorv::NetcdfExport nc;
    std::string error;
    bool ok = nc.create(path, "phi2d", &error);
    for (int f = 0; ok && f < kFrames; ++f)
      ok = nc.add(static_cast<std::uint64_t>(f), 1'800'000'000'000'000 + f, all[f], &error);
    if (!ok || !nc.close(&error)) state.SkipWithError(error.c_str());
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * value_bytes());
}

BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Netcdf)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
