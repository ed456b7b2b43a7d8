// png.h - pictures of frames without a browser.
#ifndef ZORV_SERVER_PNG_H
#define ZORV_SERVER_PNG_H

#include <cstddef>
#include <string>

#include "http/reduce.h"
#include "ingest/message.h"

namespace zorv {

// Pictures are at most this many pixels a side; larger grids are reduced
// (blocks, by the reduction asked for) to at most one value a pixel before they are drawn,
// so the cost of a picture depends on its size, not on the frame's.
constexpr int kMaxPictureSide = 4096;
// Smaller pictures leave no room for the axes.
constexpr int kMinPictureSide = 16;
// The size of a picture asked for without one.
constexpr int kDefaultPictureWidth = 800;
constexpr int kDefaultPictureHeight = 600;

// The memory drawing a picture of width x height pixels holds at most: the
// pixels, the grid reduced to at most one value a pixel and the PNG
// (compressed, at most about the pixels' size), four bytes a pixel each.
constexpr std::size_t picture_memory_bytes(int width, int height) {
  const std::size_t pixels =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  return 3 * pixels * 4 + (64 << 10);
}

// Renders the first record of a frame as a PNG image of width x height
// pixels (kMinPictureSide to kMaxPictureSide): a field as a heatmap with its colorbar and
// axes, a curve message as a line plot with axes (every record a series), a volume as its
// middle z slice. A grid with more values than the plot has pixels is reduced by `how`
// (see reduce.h); NaN, +inf and -inf have keyed colours of their own. Returns the PNG
// bytes, or an empty string with *error set when the frame cannot be drawn.
std::string render_png(const Message &frame, int width, int height, std::string *error,
                       Reduction how = kDefaultReduction);

} // namespace zorv

#endif
