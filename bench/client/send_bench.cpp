// Sending a 2049 x 2049 field with zorv_bbser2d to a loopback sink, beside a
// raw write of the same number of pre-encoded bytes to the same kind of sink.
// Both pay for a connection per message. BM_LibraryVsRaw alternates the two
// in one loop and reports their ratio, so that the machine's load affects
// both sides alike.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_net.h"
#include "encode.h"
#include "zorv_api.h"

namespace {

constexpr int kN = 2049;

struct Field {
  std::vector<double> values;
  double bbox[4] = {-1.0, 1.0, -1.0, 1.0};
  Field() : values(static_cast<std::size_t>(kN) * kN) {
    for (int i = 0; i < kN; ++i)
      for (int j = 0; j < kN; ++j)
        values[static_cast<std::size_t>(i) * kN + j] =
            std::sin(0.01 * i) * std::cos(0.013 * j) * 3.0 + 1e-3 * (i - j);
  }
};

const Field &field() {
  static const Field f;
  return f;
}

// The message zorv_bbser2d sends, encoded once in memory.
const std::vector<unsigned char> &encoded() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> out;
    auto take = [](void *ctx, const unsigned char *d, std::size_t n) {
      auto &o = *static_cast<std::vector<unsigned char> *>(ctx);
      o.insert(o.end(), d, d + n);
      return true;
    };
    auto e = std::make_unique<zorv::Encoder>(+take, &out);
    zorv::encode_bbser2d(*e, "phi2d", 20.0, field().bbox, kN, kN, field().values.data());
    e->finish();
    return out;
  }();
  return bytes;
}

// Accepts connection after connection on a free loopback port and reads
// each to end of stream into a big buffer that it throws away.
struct Sink : zorv_bench::Sink {
  Sink() : zorv_bench::Sink(4 << 20) {}
};

int library_send() {
  const Field &f = field();
  return zorv_bbser2d("phi2d", 20.0, f.bbox, kN, kN, f.values.data());
}

// What the library's send amounts to with the encoding done in advance:
// connect, write every byte, close.
int raw_send(unsigned short port) {
  const auto &bytes = encoded();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    if (fd >= 0) ::close(fd);
    return 1;
  }
  const unsigned char *p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t r = ::write(fd, p, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    left -= static_cast<std::size_t>(r);
  }
  ::close(fd);
  return left == 0 ? 0 : 1;
}

void point_at(const Sink &sink) {
  ::setenv("DAXOHOST", "127.0.0.1", 1);
  ::setenv("DAXOPORT", std::to_string(sink.port()).c_str(), 1);
}

void BM_LibrarySend(benchmark::State &state) {
  Sink sink;
  point_at(sink);
  field();
  for (auto _ : state)
    if (library_send() != 0) state.SkipWithError("send failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}

void BM_RawWrite(benchmark::State &state) {
  Sink sink;
  encoded();
  for (auto _ : state)
    if (raw_send(sink.port()) != 0) state.SkipWithError("write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}

// Argument 1: the caller has set rounding toward zero, as numerical codes
// do, so each send switches to nearest for its encoding and back.
void BM_LibraryVsRaw(benchmark::State &state) {
  Sink sink;
  point_at(sink);
  encoded();
  const int caller_mode = state.range(0) == 1 ? FE_TOWARDZERO : FE_TONEAREST;
  using clock = std::chrono::steady_clock;
  clock::duration library{}, raw{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    std::fesetround(caller_mode);
    const int sent = library_send();
    std::fesetround(FE_TONEAREST);
    if (sent != 0) state.SkipWithError("send failed");
    const auto t1 = clock::now();
    if (raw_send(sink.port()) != 0) state.SkipWithError("write failed");
    const auto t2 = clock::now();
    library += t1 - t0;
    raw += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["library_ms"] =
      std::chrono::duration<double, std::milli>(library).count() / n;
  state.counters["raw_ms"] = std::chrono::duration<double, std::milli>(raw).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(library).count() /
                            std::chrono::duration<double>(raw).count();
}

// The encoding alone, into a memory sink that discards: what the library
// adds on top of the raw write.
void BM_EncodeOnly(benchmark::State &state) {
  const Field &f = field();
  auto discard = [](void *, const unsigned char *d, std::size_t) {
    benchmark::DoNotOptimize(d);
    return true;
  };
  auto e = std::make_unique<zorv::Encoder>(+discard, nullptr);
  for (auto _ : state) {
    zorv::encode_bbser2d(*e, "phi2d", 20.0, f.bbox, kN, kN, f.values.data());
    e->finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}

BENCHMARK(BM_LibrarySend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryVsRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
