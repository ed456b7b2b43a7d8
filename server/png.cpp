/*
 * Draws nothing: returns an empty string and explains why in error.
 */
#include "png.h"

namespace zorv {

std::string render_png(const Message &, int, int, std::string *error) {
  if (error) *error = "pictures are not available in this build";
  return {};
}

} // namespace zorv
