// reduce.h - shrinking a field for an answer that cannot use every value
// (a picture, a ?max= request).
#ifndef ZORV_SERVER_REDUCE_H
#define ZORV_SERVER_REDUCE_H

#include <vector>

namespace zorv {

// Block-averages an nx x ny field (value i*ny + j) so that neither side
// exceeds max_side; blocks at the far edges may be smaller. Non-finite values
// are left out of a block's mean (a block with none finite keeps its first
// value). Writes the new shape to *out_nx, *out_ny.
std::vector<float> reduce_field(const std::vector<float> &values, int nx,
                                int ny, int max_side, int *out_nx,
                                int *out_ny);

} // namespace zorv

#endif
