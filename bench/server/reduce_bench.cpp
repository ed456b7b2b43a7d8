// Reducing a field to the viewer's canvas (the .f32?max= answer): the plain
// definition, one block at a time, beside the one-pass kernel alone and
// shared out over a pool of 4 threads like the HTTP workers. Sizes: a
// 1025 x 1025 field to 342 x 342 (?max=384) and a 2049 x 2049 field to
// 410 x 410 (?max=448), the shapes the page asks for at 1280 x 800; the
// second argument is the reduction (0 mean, 1 min, 2 max, 3 absmax).
//
//   BM_ReduceRef      reduce_field_ref
//   BM_Reduce         reduce_field on the calling thread
//   BM_ReduceShared   reduce_field with a 4-thread WorkPool's share()
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "http/reduce.h"
#include "http/work_pool.h"

namespace {

const std::vector<float> &field(int n) {
  static std::vector<float> small, large;
  std::vector<float> &v = n <= 1025 ? small : large;
  if (v.empty()) {
    v.resize(static_cast<std::size_t>(n) * n);
    for (std::size_t q = 0; q < v.size(); ++q)
      v[q] = std::sin(0.001f * static_cast<float>(q % 7919)) +
             0.01f * static_cast<float>(q & 7);
  }
  return v;
}

zorv::ReduceRequest request_for(const benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  return zorv::ReduceRequest{
      n <= 1025 ? 384 : 448, static_cast<zorv::Reduction>(state.range(1)), {}};
}

void BM_ReduceRef(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const auto &v = field(n);
  int ox, oy;
  for (auto _ : state)
    benchmark::DoNotOptimize(zorv::reduce_field_ref(v, n, n, request_for(state), &ox, &oy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.size() * 4));
}

void BM_Reduce(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const auto &v = field(n);
  int ox, oy;
  for (auto _ : state)
    benchmark::DoNotOptimize(zorv::reduce_field(v, n, n, request_for(state), &ox, &oy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.size() * 4));
}

void BM_ReduceShared(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const auto &v = field(n);
  zorv::WorkPool pool(4, 256);
  auto share = [&](std::size_t parts, const std::function<void(std::size_t)> &part) {
    pool.share(parts, part);
  };
  int ox, oy;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zorv::reduce_field(v, n, n, request_for(state), &ox, &oy, share));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.size() * 4));
}

} // namespace

BENCHMARK(BM_ReduceRef)
    ->ArgsProduct({{1025, 2049}, {0, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Reduce)
    ->ArgsProduct({{1025, 2049}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReduceShared)
    ->ArgsProduct({{1025, 2049}, {0, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
