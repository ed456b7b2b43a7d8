// png.h - pictures of frames without a browser.
#ifndef ZORV_SERVER_PNG_H
#define ZORV_SERVER_PNG_H

#include <string>

#include "ingest/message.h"

namespace zorv {

// Pictures are at most this many pixels a side; larger grids are reduced
// (block means) to the picture's size before they are drawn, so the cost of
// a picture depends on its size, not on the frame's.
constexpr int kMaxPictureSide = 4096;

// Renders the first record of a frame as a PNG image of width x height
// pixels (16 to kMaxPictureSide): a field as a heatmap with its colorbar and axes, a curve message as
// a line plot with axes (every record a series), a volume as its middle
// z slice. Returns the PNG bytes, or an empty string with *error set when the
// frame cannot be drawn.
std::string render_png(const Message &frame, int width, int height,
                       std::string *error);

} // namespace zorv

#endif
