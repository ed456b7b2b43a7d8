// Sending a 2049 x 2049 field with zorv_bbser2d to a loopback sink, beside a
// raw write of the same number of pre-encoded bytes to the same kind of sink.
// Both pay for a connection per message. BM_LibraryVsRaw alternates the two
// in one loop and reports their ratio, so that the machine's load affects
// both sides alike. BM_LibraryVs64KiB does the same against a plain encoder
// that converts the values into a 64 KiB buffer and writes each full buffer:
// the same work as the library's, done the obvious way; it reports the
// ratio of the medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <bit>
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

// Where the values start in the encoded message: the first bytes that are
// the first three values as big-endian float words.
std::size_t values_offset() {
  static const std::size_t at = [] {
    const auto &bytes = encoded();
    unsigned char first[12];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t b = __builtin_bswap32(
          std::bit_cast<std::uint32_t>(static_cast<float>(field().values[k])));
      std::memcpy(first + 4 * k, &b, 4);
    }
    return static_cast<std::size_t>(
        std::search(bytes.begin(), bytes.end(), first, first + 12) - bytes.begin());
  }();
  return at;
}

// The obvious sender: connect, then the message through a 64 KiB buffer,
// each value converted to float and byte-swapped in a plain loop, one write
// per full buffer, close.
int plain_64k_send(unsigned short port) {
  const auto &bytes = encoded();
  const Field &f = field();
  const std::size_t head = values_offset();
  const std::size_t n = f.values.size();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    if (fd >= 0) ::close(fd);
    return 1;
  }
  static unsigned char buf[64 * 1024];
  std::size_t len = 0;
  bool ok = true;
  auto flush = [&] {
    for (std::size_t at = 0; at < len && ok;) {
      const ssize_t r = ::write(fd, buf + at, len - at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0)
        ok = false;
      else
        at += static_cast<std::size_t>(r);
    }
    len = 0;
  };
  std::memcpy(buf, bytes.data(), head);
  len = head;
  for (std::size_t q = 0; q < n; ++q) {
    if (len + 4 > sizeof buf) flush();
    const std::uint32_t b =
        __builtin_bswap32(std::bit_cast<std::uint32_t>(static_cast<float>(f.values[q])));
    std::memcpy(buf + len, &b, 4);
    len += 4;
  }
  const std::size_t tail = bytes.size() - head - 4 * n;
  if (len + tail > sizeof buf) flush();
  std::memcpy(buf + len, bytes.data() + head + 4 * n, tail);
  len += tail;
  flush();
  ::close(fd);
  return ok ? 0 : 1;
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

// The library against the plain 64 KiB sender, one after the other in each
// iteration (which goes first alternates), both to the same sink; the ratio
// of the medians of their wall times.
void BM_LibraryVs64KiB(benchmark::State &state) {
  Sink sink;
  point_at(sink);
  encoded();
  values_offset();
  using clock = std::chrono::steady_clock;
  std::vector<double> library, plain;
  bool library_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool lib = (turn == 0) == library_first;
      const auto t0 = clock::now();
      const int r = lib ? library_send() : plain_64k_send(sink.port());
      const double ms =
          std::chrono::duration<double, std::milli>(clock::now() - t0).count();
      if (r != 0) state.SkipWithError("send failed");
      (lib ? library : plain).push_back(ms);
    }
    library_first = !library_first;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["library_ms"] = median(library);
  state.counters["plain64k_ms"] = median(plain);
  state.counters["ratio"] = median(plain) > 0 ? median(library) / median(plain) : 0.0;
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
BENCHMARK(BM_LibraryVs64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
