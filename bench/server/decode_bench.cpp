// Throughput of the protocol decoder on field messages, beside a plain memcpy
// of the same bytes measured in the same run (the cost of a sink that only
// reads them). Sizes: mivol_field's 33 x 33 frame (4415 bytes) and the
// largest grid, 2049 x 2049 (16.8 MB).
//
//   BM_Memcpy        copy the message into a buffer kept between iterations
//   BM_Decode        decode_message on the whole message in memory (replay)
//   BM_Feed          Decoder fed in 256 KiB pieces, as the listener reads them
//   BM_FeedRaw       the same, also keeping the raw bytes for a recording
//
// The process uses zorv_server's allocator settings (tune_memory_for_frames):
// without them glibc hands each large message's memory back to the system
// and the page faults of the next one dominate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ingest/decoder.h"
#include "encode_bytes.h"
#include "store/store.h"

namespace {

const std::string &field_message(int n) {
  static std::string small, large;
  std::string &out = n <= 33 ? small : large;
  if (out.empty()) {
    std::vector<double> v(static_cast<std::size_t>(n) * n);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<double>(i % 977) * 0.01 - 3.0;
    const double box[4] = {-1, 1, -1, 1};
    out = zorv::encode_bytes([&](zorv::Encoder &e) {
      zorv::encode_bbser2d(e, "phi2d", 20.0, box, n, n, v.data());
    });
  }
  return out;
}

const unsigned char *u8(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

void BM_Memcpy(benchmark::State &state) {
  const std::string &m = field_message(static_cast<int>(state.range(0)));
  std::vector<unsigned char> dst(m.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), m.data(), m.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

void BM_Decode(benchmark::State &state) {
  const std::string &m = field_message(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zorv::Message out;
    if (zorv::decode_message(u8(m), m.size(), {}, &out) != zorv::DecodeError::none)
      state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.records.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

void feed_in_pieces(benchmark::State &state, bool keep_raw) {
  const std::string &m = field_message(static_cast<int>(state.range(0)));
  constexpr std::size_t kPiece = 256 * 1024; // the listener's read size
  for (auto _ : state) {
    zorv::Decoder d({}, keep_raw);
    for (std::size_t at = 0; at < m.size(); at += kPiece)
      d.feed(u8(m) + at, std::min(kPiece, m.size() - at));
    zorv::Message out;
    if (d.finish(&out) != zorv::DecodeError::none) state.SkipWithError("refused");
    std::string raw = d.take_raw();
    benchmark::DoNotOptimize(out.records.data());
    benchmark::DoNotOptimize(raw.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

void BM_Feed(benchmark::State &state) { feed_in_pieces(state, false); }
void BM_FeedRaw(benchmark::State &state) { feed_in_pieces(state, true); }

BENCHMARK(BM_Memcpy)->Arg(33)->Arg(2049);
BENCHMARK(BM_Decode)->Arg(33)->Arg(2049);
BENCHMARK(BM_Feed)->Arg(33)->Arg(2049);
BENCHMARK(BM_FeedRaw)->Arg(33)->Arg(2049);

} // namespace

int main(int argc, char **argv) {
  zorv::tune_memory_for_frames(); // the allocator settings zorv_server uses
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
