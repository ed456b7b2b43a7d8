// reduce.h - shrinking a field for an answer that cannot use every value
// (a picture, a ?max= request), and cutting a window out of it.
//
// The definition: the window of an nx x ny field (value i*ny + j), rows
// [i0, i1) and columns [j0, j1) (the whole field unless one is given; clipped
// to the field), of wx x wy values, is cut into blocks of fx x fy values,
// fx = ceil(wx / max_side) and fy = ceil(wy / max_side), so that neither side
// of the result exceeds max_side; blocks at the far edges may be smaller.
// Each block becomes one value, by the reduction asked for:
//  - mean: the sum of all its values in double, in the order i, then j,
//    divided by their count and rounded once to float;
//  - min, max: its smallest or largest value (-0 below +0);
//  - absmax: its value of largest magnitude, sign kept (of x and -x, x > 0,
//    the positive one).
// A block holding a NaN becomes NaN whatever the reduction, and one holding
// an infinity shows it whatever the reduction: min gives -inf when the block
// holds one, else +inf; max and absmax +inf when it holds one, else -inf; a
// mean holding both is NaN. Every NaN made is the quiet NaN 0x7fc00000,
// whatever NaN the block held. So every NaN or infinity of any field is seen
// in the reduced one, and a single spike too (with absmax; with max or min
// for its sign).
//
// reduce_field_ref says exactly that, block by block; reduce_field gives
// bit-identical results in one pass over the rows, and can share the work
// out.
#ifndef ZORV_SERVER_REDUCE_H
#define ZORV_SERVER_REDUCE_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv {

enum class Reduction { mean, min, max, absmax };

// A picture or a page that asks for no reduction in particular gets the
// block's value of largest magnitude: a single spike of either sign, and
// every NaN or infinity, stays in view however large the field.
inline constexpr Reduction kDefaultReduction = Reduction::absmax;

// "mean", "min", "max", "absmax"; nothing for any other word.
std::optional<Reduction> reduction_named(std::string_view name);
std::string_view reduction_name(Reduction how);

// Rows [i0, i1) and columns [j0, j1) of a field. The default, and any
// window with i1 <= i0 or j1 <= j0 before clipping, is the whole field.
struct Window {
  long long i0 = 0, i1 = 0, j0 = 0, j1 = 0;
  bool whole() const { return i1 <= i0 || j1 <= j0; }
  bool operator==(const Window &) const = default;
};

// What is asked of a field: at most max_side values a side of the window,
// by `how`.
struct ReduceRequest {
  ReduceRequest() = default;
  explicit ReduceRequest(int side, Reduction rule = kDefaultReduction, Window w = {})
      : max_side(side), how(rule), window(w) {}
  int max_side = 0;
  Reduction how = kDefaultReduction;
  Window window;
  bool operator==(const ReduceRequest &) const = default;
};

// How a field is cut: the window (clipped to the field) of wx x wy values
// from (i0, j0), in blocks of fx x fy values, mx x my of them. `valid` is
// false when the field is not a proper one (sides not positive, or `count`
// values not nx * ny) or the window holds no cell of it; then nothing
// changes. `needed` is false when the answer is the field as it is (valid,
// no window, and small enough).
struct ReducePlan {
  bool valid = false;
  bool needed = false;
  int i0 = 0, j0 = 0, wx = 0, wy = 0;
  int fx = 1, fy = 1;
  int mx = 0, my = 0;
};
ReducePlan plan_reduction(int nx, int ny, std::size_t count, const ReduceRequest &ask);

// Runs part(0) ... part(n - 1), perhaps several at once on other threads,
// and returns when every part has run.
using ShareWork =
    std::function<void(std::size_t n, const std::function<void(std::size_t)> &part)>;

// Fields of at least this many values are reduced in parts given to `share`;
// smaller ones are not worth waking other threads for.
inline constexpr std::size_t kShareReduceValues = std::size_t{1} << 20;

// Reduces the field as described above; writes the new shape to *out_nx,
// *out_ny. When no reduction is needed, or the plan is not valid, the values
// come back as they are. With `share`, large fields are reduced in bands of
// rows at once.
std::vector<float> reduce_field(const std::vector<float> &values, int nx, int ny,
                                const ReduceRequest &ask, int *out_nx, int *out_ny,
                                const ShareWork &share = {});

// The plain definition, one block at a time; the reference for tests.
std::vector<float> reduce_field_ref(const std::vector<float> &values, int nx, int ny,
                                    const ReduceRequest &ask, int *out_nx, int *out_ny);

} // namespace zorv

#endif
