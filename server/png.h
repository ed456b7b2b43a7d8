// png.h - pictures of frames without a browser.
#ifndef ZORV_SERVER_PNG_H
#define ZORV_SERVER_PNG_H

#include <string>

#include "message.h"

namespace zorv {

// Renders the first record of a frame as a PNG image of width x height
// pixels: a field as a heatmap with its colorbar and axes, a curve message as
// a line plot with axes (every record a series), a volume as its middle
// z slice. Returns the PNG bytes, or an empty string with *error set when the
// frame cannot be drawn.
std::string render_png(const Message &frame, int width, int height,
                       std::string *error);

} // namespace zorv

#endif
