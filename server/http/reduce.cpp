// reduce.cpp - block averaging of fields (see reduce.h).
#include "http/reduce.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zorv {

namespace {

// Output rows per part when a reduction is shared out: enough parts for the
// threads to even out, few enough that claiming one costs nothing.
constexpr int kRowsPerPart = 16;
// Blocks summed side by side, each sum kept in a register: their additions
// do not wait for each other.
constexpr int kLanes = 8;

// True when every value of row[0, n) is finite (its exponent bits not all
// set); a loop without a branch, which the compiler vectorises.
bool all_finite(const float *row, int n) {
  constexpr std::uint32_t kExponent = 0x7f800000u;
  std::uint32_t bad = 0;
  for (int j = 0; j < n; ++j) {
    std::uint32_t bits;
    std::memcpy(&bits, row + j, sizeof bits);
    bad |= (bits & kExponent) == kExponent;
  }
  return bad == 0;
}

// Adds the values of one row to the sums of its blocks: the values of a
// block in order of j, kLanes blocks at a time. With kFinite the row is
// known to hold only finite values. Otherwise a value left out adds +0.0,
// which changes no bit of a sum (a sum starts at +0.0 and can never become
// -0.0), and no branch is taken on it.
template <bool kFinite>
void add_row(const float *row, int ny, int fy, int my, double *sum, int *count) {
  auto value = [](float v, int &n) {
    if constexpr (kFinite) {
      return static_cast<double>(v);
    } else {
      const bool finite = std::isfinite(v);
      n += finite;
      return finite ? static_cast<double>(v) : 0.0;
    }
  };
  const int full = ny / fy; // blocks of fy values; a narrower last one after
  int b = 0;
  for (; b + kLanes <= full; b += kLanes) {
    const float *p = row + static_cast<std::size_t>(b) * fy;
    double s[kLanes];
    int n[kLanes] = {};
    for (int u = 0; u < kLanes; ++u) s[u] = sum[b + u];
    for (int j = 0; j < fy; ++j)
      for (int u = 0; u < kLanes; ++u) s[u] += value(p[u * fy + j], n[u]);
    for (int u = 0; u < kLanes; ++u) {
      sum[b + u] = s[u];
      count[b + u] += kFinite ? fy : n[u];
    }
  }
  for (; b < my; ++b) {
    const int j0 = b * fy;
    const int j1 = std::min(ny, j0 + fy);
    double s = sum[b];
    int n = 0;
    for (int j = j0; j < j1; ++j) s += value(row[j], n);
    sum[b] = s;
    count[b] += kFinite ? j1 - j0 : n;
  }
}

// Output rows [a0, a1): each band of fx input rows is read once, row after
// row, so every block sums its values in the order i, then j, as the
// definition does. sum and count hold my entries.
void reduce_band(const float *v, int nx, int ny, const ReducePlan &p, int a0, int a1,
                 float *out, double *sum, int *count) {
  for (int a = a0; a < a1; ++a) {
    std::fill_n(sum, p.my, 0.0);
    std::fill_n(count, p.my, 0);
    const int i0 = a * p.fx;
    const int i_end = std::min(nx, i0 + p.fx);
    for (int i = i0; i < i_end; ++i) {
      const float *row = v + static_cast<std::size_t>(i) * ny;
      if (all_finite(row, ny))
        add_row<true>(row, ny, p.fy, p.my, sum, count);
      else
        add_row<false>(row, ny, p.fy, p.my, sum, count);
    }
    float *o = out + static_cast<std::size_t>(a) * p.my;
    const float *first = v + static_cast<std::size_t>(i0) * ny;
    for (int b = 0; b < p.my; ++b)
      o[b] = count[b] ? static_cast<float>(sum[b] / count[b])
                      : first[static_cast<std::size_t>(b) * p.fy];
  }
}

} // namespace

ReducePlan plan_reduction(int nx, int ny, std::size_t count, int max_side) {
  ReducePlan p;
  if (max_side < 1 || nx <= 0 || ny <= 0 ||
      count != static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) ||
      (nx <= max_side && ny <= max_side))
    return p;
  p.needed = true;
  p.fx = (nx + max_side - 1) / max_side;
  p.fy = (ny + max_side - 1) / max_side;
  p.mx = (nx + p.fx - 1) / p.fx;
  p.my = (ny + p.fy - 1) / p.fy;
  return p;
}

std::vector<float> reduce_field(const std::vector<float> &values, int nx, int ny,
                                int max_side, int *out_nx, int *out_ny,
                                const ShareWork &share) {
  *out_nx = nx;
  *out_ny = ny;
  const ReducePlan p = plan_reduction(nx, ny, values.size(), max_side);
  if (!p.needed) return values;
  std::vector<float> out(static_cast<std::size_t>(p.mx) * p.my);
  const int parts = share && values.size() >= kShareReduceValues && p.mx > kRowsPerPart
                        ? (p.mx + kRowsPerPart - 1) / kRowsPerPart
                        : 1;
  auto part = [&](std::size_t k) {
    std::vector<double> sum(p.my);
    std::vector<int> count(p.my);
    const int a0 =
        static_cast<int>(k) * (p.mx / parts) + std::min(static_cast<int>(k), p.mx % parts);
    const int a1 = a0 + p.mx / parts + (static_cast<int>(k) < p.mx % parts);
    reduce_band(values.data(), nx, ny, p, a0, a1, out.data(), sum.data(), count.data());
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
                                    int max_side, int *out_nx, int *out_ny) {
  *out_nx = nx;
  *out_ny = ny;
  if (max_side < 1 || nx <= 0 || ny <= 0 ||
      values.size() != static_cast<std::size_t>(nx) * ny ||
      (nx <= max_side && ny <= max_side))
    return values;
  const int fx = (nx + max_side - 1) / max_side;
  const int fy = (ny + max_side - 1) / max_side;
  const int mx = (nx + fx - 1) / fx;
  const int my = (ny + fy - 1) / fy;
  std::vector<float> out(static_cast<std::size_t>(mx) * my);
  for (int a = 0; a < mx; ++a) {
    for (int b = 0; b < my; ++b) {
      double sum = 0;
      int count = 0;
      const int i_end = std::min(nx, (a + 1) * fx);
      const int j_end = std::min(ny, (b + 1) * fy);
      for (int i = a * fx; i < i_end; ++i) {
        const float *row = values.data() + static_cast<std::size_t>(i) * ny;
        for (int j = b * fy; j < j_end; ++j) {
          if (std::isfinite(row[j])) {
            sum += row[j];
            ++count;
          }
        }
      }
      out[static_cast<std::size_t>(a) * my + b] =
          count ? static_cast<float>(sum / count)
                : values[static_cast<std::size_t>(a * fx) * ny + b * fy];
    }
  }
  *out_nx = mx;
  *out_ny = my;
  return out;
}

} // namespace zorv
