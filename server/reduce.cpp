// reduce.cpp - block averaging of fields (see reduce.h).
#include "reduce.h"

#include <algorithm>
#include <cmath>

namespace zorv {

// Picks one whole-number block size per axis, then averages each block of the row-major input into
// one output value. A field that already fits, or whose shape does not match its value count,
// comes back unchanged with the input shape.
std::vector<float> reduce_field(const std::vector<float> &values, int nx,
                                int ny, int max_side, int *out_nx,
                                int *out_ny) {
  *out_nx = nx;
  *out_ny = ny;
  if (max_side < 1 || nx <= 0 || ny <= 0 ||
      values.size() != static_cast<std::size_t>(nx) * ny ||
      (nx <= max_side && ny <= max_side))
    return values;
  // Rounding up keeps each side within max_side: with nx = 10 and max_side = 4, fx is 3 and mx is
  // 4, the last block holding row 9 alone.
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
