// reduce.cpp - block reductions and windows of fields (see reduce.h).
#include "http/reduce.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zorv {

namespace {

// Output rows per part when a reduction is shared out: enough parts for the
// threads to even out, few enough that claiming one costs nothing.
constexpr int kRowsPerPart = 16;
// Blocks worked on side by side, each in a register: their steps do not
// wait for each other.
constexpr int kLanes = 8;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
static_assert(std::numeric_limits<float>::is_iec559);

std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float float_of(std::uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

float canonical(float v) { return std::isnan(v) ? kNaN : v; }

// The extremes are found on integer keys of the bits, so that a block's
// step is one integer max or min with no branch: the signed key orders
// every non-NaN float as its value does, -0 just below +0; the magnitude key
// orders by |v|, then positive above negative. A NaN is noted apart.
struct SignedKey {
  using K = std::int32_t;
  static K key(std::uint32_t b) {
    const auto s = static_cast<std::int32_t>(b);
    return s ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(s >> 31) >> 1);
  }
  static float value(K k) {
    return float_of(static_cast<std::uint32_t>(key(static_cast<std::uint32_t>(k))));
  }
};
struct MaxOp : SignedKey {
  static constexpr K kStart = std::numeric_limits<K>::min();
  static K join(K a, K b) { return std::max(a, b); }
};
struct MinOp : SignedKey {
  static constexpr K kStart = std::numeric_limits<K>::max();
  static K join(K a, K b) { return std::min(a, b); }
};
struct AbsMaxOp {
  using K = std::uint32_t;
  static constexpr K kStart = 0;
  static K key(std::uint32_t b) { return ((b & 0x7fffffffu) << 1) | (1u - (b >> 31)); }
  static K join(K a, K b) { return std::max(a, b); }
  static float value(K k) { return float_of((k >> 1) | ((~k & 1u) << 31)); }
};

// What a block met besides finite values, as bits: a NaN, +inf, -inf.
constexpr std::uint32_t kMetNaN = 1, kMetPosInf = 2, kMetNegInf = 4;
std::uint32_t special_bits(std::uint32_t b) {
  return ((b & 0x7fffffffu) > 0x7f800000u) * kMetNaN + (b == 0x7f800000u) * kMetPosInf +
         (b == 0xff800000u) * kMetNegInf;
}

// A block's value from its extreme and what it met: a NaN wins, then an
// infinity (-inf first for the minimum, +inf first otherwise).
float extreme_value(Reduction how, float extreme, std::uint32_t met) {
  if (met & kMetNaN) return kNaN;
  if (how == Reduction::min) {
    if (met & kMetNegInf) return -kInf;
    if (met & kMetPosInf) return kInf;
  } else {
    if (met & kMetPosInf) return kInf;
    if (met & kMetNegInf) return -kInf;
  }
  return extreme;
}

// Joins the values of one row of the window into the keys of its blocks,
// kLanes blocks at a time; met[b] gathers the special_bits of block b.
template <class Op>
void join_row(const float *row, int wy, int fy, int my, typename Op::K *acc,
              std::uint32_t *nan) {
  using K = typename Op::K;
  const int full = wy / fy; // blocks of fy values; a narrower last one after
  int b = 0;
  for (; b + kLanes <= full; b += kLanes) {
    const float *p = row + static_cast<std::size_t>(b) * fy;
    K k[kLanes];
    std::uint32_t n[kLanes];
    for (int u = 0; u < kLanes; ++u) {
      k[u] = acc[b + u];
      n[u] = nan[b + u];
    }
    for (int j = 0; j < fy; ++j)
      for (int u = 0; u < kLanes; ++u) {
        const std::uint32_t bits = bits_of(p[u * fy + j]);
        k[u] = Op::join(k[u], Op::key(bits));
        n[u] |= special_bits(bits);
      }
    for (int u = 0; u < kLanes; ++u) {
      acc[b + u] = k[u];
      nan[b + u] = n[u];
    }
  }
  for (; b < my; ++b) {
    const int j0 = b * fy;
    const int j1 = std::min(wy, j0 + fy);
    K k = acc[b];
    std::uint32_t n = nan[b];
    for (int j = j0; j < j1; ++j) {
      const std::uint32_t bits = bits_of(row[j]);
      k = Op::join(k, Op::key(bits));
      n |= special_bits(bits);
    }
    acc[b] = k;
    nan[b] = n;
  }
}

// Adds the values of one row of the window to the sums of its blocks: the
// values of a block in order of j, kLanes blocks at a time.
void add_row(const float *row, int wy, int fy, int my, double *sum) {
  const int full = wy / fy;
  int b = 0;
  for (; b + kLanes <= full; b += kLanes) {
    const float *p = row + static_cast<std::size_t>(b) * fy;
    double s[kLanes];
    for (int u = 0; u < kLanes; ++u) s[u] = sum[b + u];
    for (int j = 0; j < fy; ++j)
      for (int u = 0; u < kLanes; ++u) s[u] += static_cast<double>(p[u * fy + j]);
    for (int u = 0; u < kLanes; ++u) sum[b + u] = s[u];
  }
  for (; b < my; ++b) {
    const int j0 = b * fy;
    const int j1 = std::min(wy, j0 + fy);
    double s = sum[b];
    for (int j = j0; j < j1; ++j) s += static_cast<double>(row[j]);
    sum[b] = s;
  }
}

// The first row of the window's block row a, and how many rows it has.
const float *band_start(const float *v, int stride, const ReducePlan &p, int a, int *rows) {
  const int i0 = a * p.fx;
  *rows = std::min(p.wx, i0 + p.fx) - i0;
  return v + static_cast<std::size_t>(i0) * stride;
}

// Output rows [a0, a1) by the extremes `Op`: each band of fx input rows is
// read once, row after row. v is the window's first value, stride the
// field's row length.
template <class Op>
void extremes_band(Reduction how, const float *v, int stride, const ReducePlan &p, int a0,
                   int a1, float *out) {
  std::vector<typename Op::K> acc(p.my);
  std::vector<std::uint32_t> nan(p.my);
  for (int a = a0; a < a1; ++a) {
    std::fill(acc.begin(), acc.end(), Op::kStart);
    std::fill(nan.begin(), nan.end(), 0u);
    int rows = 0;
    const float *first = band_start(v, stride, p, a, &rows);
    for (int r = 0; r < rows; ++r)
      join_row<Op>(first + static_cast<std::size_t>(r) * stride, p.wy, p.fy, p.my,
                   acc.data(), nan.data());
    float *o = out + static_cast<std::size_t>(a) * p.my;
    for (int b = 0; b < p.my; ++b) o[b] = extreme_value(how, Op::value(acc[b]), nan[b]);
  }
}

// Output rows [a0, a1) by the mean: every block sums its values in the order
// i, then j, as the definition does.
void mean_band(const float *v, int stride, const ReducePlan &p, int a0, int a1,
               float *out) {
  std::vector<double> sum(p.my);
  for (int a = a0; a < a1; ++a) {
    std::fill(sum.begin(), sum.end(), 0.0);
    int rows = 0;
    const float *first = band_start(v, stride, p, a, &rows);
    for (int r = 0; r < rows; ++r)
      add_row(first + static_cast<std::size_t>(r) * stride, p.wy, p.fy, p.my, sum.data());
    float *o = out + static_cast<std::size_t>(a) * p.my;
    for (int b = 0; b < p.my; ++b) {
      const int cols = std::min(p.wy, (b + 1) * p.fy) - b * p.fy;
      o[b] = canonical(static_cast<float>(sum[b] / (static_cast<double>(rows) * cols)));
    }
  }
}

// Blocks of one value: the window's values as they are.
void copy_band(const float *v, int stride, const ReducePlan &p, int a0, int a1,
               float *out) {
  for (int a = a0; a < a1; ++a)
    std::memcpy(out + static_cast<std::size_t>(a) * p.my,
                v + static_cast<std::size_t>(a) * stride,
                static_cast<std::size_t>(p.my) * sizeof(float));
}

void reduce_band(Reduction how, const float *v, int stride, const ReducePlan &p, int a0,
                 int a1, float *out) {
  if (p.fx == 1 && p.fy == 1) return copy_band(v, stride, p, a0, a1, out);
  switch (how) {
  case Reduction::mean: return mean_band(v, stride, p, a0, a1, out);
  case Reduction::min: return extremes_band<MinOp>(how, v, stride, p, a0, a1, out);
  case Reduction::max: return extremes_band<MaxOp>(how, v, stride, p, a0, a1, out);
  case Reduction::absmax: return extremes_band<AbsMaxOp>(how, v, stride, p, a0, a1, out);
  }
}

} // namespace

std::optional<Reduction> reduction_named(std::string_view name) {
  for (Reduction r : {Reduction::mean, Reduction::min, Reduction::max, Reduction::absmax})
    if (name == reduction_name(r)) return r;
  return std::nullopt;
}

std::string_view reduction_name(Reduction how) {
  switch (how) {
  case Reduction::mean: return "mean";
  case Reduction::min: return "min";
  case Reduction::max: return "max";
  case Reduction::absmax: return "absmax";
  }
  return "";
}

ReducePlan plan_reduction(int nx, int ny, std::size_t count, const ReduceRequest &ask) {
  ReducePlan p;
  if (ask.max_side < 1 || nx <= 0 || ny <= 0 ||
      count != static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny))
    return p;
  const Window &w = ask.window;
  const long long i0 = w.whole() ? 0 : std::clamp<long long>(w.i0, 0, nx);
  const long long i1 = w.whole() ? nx : std::clamp<long long>(w.i1, 0, nx);
  const long long j0 = w.whole() ? 0 : std::clamp<long long>(w.j0, 0, ny);
  const long long j1 = w.whole() ? ny : std::clamp<long long>(w.j1, 0, ny);
  if (i1 <= i0 || j1 <= j0) return p;
  p.valid = true;
  p.i0 = static_cast<int>(i0);
  p.j0 = static_cast<int>(j0);
  p.wx = static_cast<int>(i1 - i0);
  p.wy = static_cast<int>(j1 - j0);
  const long long side = ask.max_side;
  p.fx = static_cast<int>((p.wx + side - 1) / side);
  p.fy = static_cast<int>((p.wy + side - 1) / side);
  p.mx = (p.wx + p.fx - 1) / p.fx;
  p.my = (p.wy + p.fy - 1) / p.fy;
  p.needed = p.wx != nx || p.wy != ny || p.fx > 1 || p.fy > 1;
  return p;
}

std::vector<float> reduce_field(const std::vector<float> &values, int nx, int ny,
                                const ReduceRequest &ask, int *out_nx, int *out_ny,
                                const ShareWork &share) {
  *out_nx = nx;
  *out_ny = ny;
  const ReducePlan p = plan_reduction(nx, ny, values.size(), ask);
  if (!p.needed) return values;
  std::vector<float> out(static_cast<std::size_t>(p.mx) * p.my);
  const std::size_t covered = static_cast<std::size_t>(p.wx) * p.wy;
  const int parts = share && covered >= kShareReduceValues && p.mx > kRowsPerPart
                        ? (p.mx + kRowsPerPart - 1) / kRowsPerPart
                        : 1;
  const float *origin = values.data() + static_cast<std::size_t>(p.i0) * ny + p.j0;
  auto part = [&](std::size_t k) {
    const int a0 =
        static_cast<int>(k) * (p.mx / parts) + std::min(static_cast<int>(k), p.mx % parts);
    const int a1 = a0 + p.mx / parts + (static_cast<int>(k) < p.mx % parts);
    reduce_band(ask.how, origin, ny, p, a0, a1, out.data());
  };
  if (parts > 1)
    share(static_cast<std::size_t>(parts), part);
  else
    part(0);
  *out_nx = p.mx;
  *out_ny = p.my;
  return out;
}

std::vector<float> reduce_field_ref(const std::vector<float> &values, int nx, int ny,
                                    const ReduceRequest &ask, int *out_nx, int *out_ny) {
  *out_nx = nx;
  *out_ny = ny;
  if (ask.max_side < 1 || nx <= 0 || ny <= 0 ||
      values.size() != static_cast<std::size_t>(nx) * ny)
    return values;
  const Window &w = ask.window;
  const long long i0 = w.whole() ? 0 : std::clamp<long long>(w.i0, 0, nx);
  const long long i1 = w.whole() ? nx : std::clamp<long long>(w.i1, 0, nx);
  const long long j0 = w.whole() ? 0 : std::clamp<long long>(w.j0, 0, ny);
  const long long j1 = w.whole() ? ny : std::clamp<long long>(w.j1, 0, ny);
  if (i1 <= i0 || j1 <= j0) return values;
  const int wx = static_cast<int>(i1 - i0), wy = static_cast<int>(j1 - j0);
  if (wx == nx && wy == ny && nx <= ask.max_side && ny <= ask.max_side) return values;
  const long long side = ask.max_side;
  const int fx = static_cast<int>((wx + side - 1) / side);
  const int fy = static_cast<int>((wy + side - 1) / side);
  const int mx = (wx + fx - 1) / fx;
  const int my = (wy + fy - 1) / fy;
  std::vector<float> out(static_cast<std::size_t>(mx) * my);
  for (int a = 0; a < mx; ++a) {
    for (int b = 0; b < my; ++b) {
      const long long bi0 = i0 + static_cast<long long>(a) * fx;
      const long long bj0 = j0 + static_cast<long long>(b) * fy;
      const long long bi1 = std::min(i1, bi0 + fx), bj1 = std::min(j1, bj0 + fy);
      float &o = out[static_cast<std::size_t>(a) * my + b];
      if (fx == 1 && fy == 1) {
        o = values[static_cast<std::size_t>(bi0) * ny + bj0];
        continue;
      }
      double sum = 0;
      bool nan = false, pos_inf = false, neg_inf = false;
      float lo = 0, hi = 0, big = 0;
      bool first = true;
      for (long long i = bi0; i < bi1; ++i) {
        for (long long j = bj0; j < bj1; ++j) {
          const float v = values[static_cast<std::size_t>(i) * ny + j];
          sum += v;
          if (std::isnan(v)) {
            nan = true;
            continue;
          }
          pos_inf = pos_inf || v == kInf;
          neg_inf = neg_inf || v == -kInf;
          if (first) {
            lo = hi = big = v;
            first = false;
            continue;
          }
          if (v < lo || (v == lo && std::signbit(v))) lo = v;
          if (v > hi || (v == hi && !std::signbit(v))) hi = v;
          if (std::fabs(v) > std::fabs(big) ||
              (std::fabs(v) == std::fabs(big) && !std::signbit(v)))
            big = v;
        }
      }
      const double count = static_cast<double>(bi1 - bi0) * static_cast<double>(bj1 - bj0);
      switch (ask.how) {
      case Reduction::mean: o = static_cast<float>(sum / count); break;
      case Reduction::min: o = neg_inf ? lo : pos_inf ? kInf : lo; break;
      case Reduction::max: o = pos_inf ? hi : neg_inf ? -kInf : hi; break;
      case Reduction::absmax: o = big; break;
      }
      if (nan || std::isnan(o)) o = kNaN;
    }
  }
  *out_nx = mx;
  *out_ny = my;
  return out;
}

} // namespace zorv
