// reduce.h - shrinking a field for an answer that cannot use every value
// (a picture, a ?max= request).
//
// The definition: an nx x ny field (value i*ny + j) is cut into blocks of
// fx x fy values, fx = ceil(nx / max_side) and fy = ceil(ny / max_side), so
// that neither side of the result exceeds max_side; blocks at the far edges
// may be smaller. Each block becomes the mean of its finite values, summed
// in double in the order i, then j, and rounded once to float; a block with
// no finite value keeps its first value. reduce_field_ref says exactly that;
// reduce_field gives bit-identical results (same additions in the same order
// per block) in one pass over the rows, and can share the work out.
#ifndef ZORV_SERVER_REDUCE_H
#define ZORV_SERVER_REDUCE_H

#include <cstddef>
#include <functional>
#include <vector>

namespace zorv {

// How a field is cut: blocks of fx x fy values, mx x my of them. `needed` is
// false when the field is already small enough or is not a proper field
// (sides not positive, or `count` values not nx * ny); then nothing changes.
struct ReducePlan {
  bool needed = false;
  int fx = 1, fy = 1;
  int mx = 0, my = 0;
};
ReducePlan plan_reduction(int nx, int ny, std::size_t count, int max_side);

// Runs part(0) ... part(n - 1), perhaps several at once on other threads,
// and returns when every part has run.
using ShareWork =
    std::function<void(std::size_t n, const std::function<void(std::size_t)> &part)>;

// Fields of at least this many values are reduced in parts given to `share`;
// smaller ones are not worth waking other threads for.
inline constexpr std::size_t kShareReduceValues = std::size_t{1} << 20;

// Block-averages the field as described above; writes the new shape to
// *out_nx, *out_ny. When no reduction is needed the values come back as they
// are. With `share`, large fields are reduced in bands of rows at once.
std::vector<float> reduce_field(const std::vector<float> &values, int nx, int ny,
                                int max_side, int *out_nx, int *out_ny,
                                const ShareWork &share = {});

// The plain definition, one block at a time; the reference for tests.
std::vector<float> reduce_field_ref(const std::vector<float> &values, int nx, int ny,
                                    int max_side, int *out_nx, int *out_ny);

} // namespace zorv

#endif
