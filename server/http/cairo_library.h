// cairo_library.h - Cairo, loaded when the first picture is drawn.
//
// Cairo brings some twenty libraries with it (pixman, FreeType, fontconfig,
// libpng, X11 and xcb); linked into the server they took about 2 ms of every
// start, for pictures that only a download asks for. As with libnetcdf
// (netcdf_library.h), the server does not link it: the first picture loads
// it under the soname the build found and calls it through the pointers
// below, typed from cairo.h.
#ifndef ZORV_SERVER_CAIRO_LIBRARY_H
#define ZORV_SERVER_CAIRO_LIBRARY_H

#include <cairo.h>

#include <string>

namespace zorv {

// Every Cairo function the pictures call, without the cairo_ prefix.
// clang-format off
#define ZORV_CAIRO_FUNCTIONS(X)                                                          \
  X(arc) X(clip) X(create) X(destroy) X(fill) X(get_current_point) X(get_source)         \
  X(image_surface_create) X(image_surface_get_data) X(image_surface_get_stride)          \
  X(line_to) X(move_to) X(new_path) X(paint) X(pattern_set_filter) X(rectangle)          \
  X(restore) X(rotate) X(save) X(scale) X(select_font_face) X(set_font_size)             \
  X(set_line_join) X(set_line_width) X(set_source_rgb) X(set_source_surface)             \
  X(show_text) X(status) X(status_to_string) X(stroke) X(surface_destroy)                \
  X(surface_flush) X(surface_mark_dirty) X(surface_status)                               \
  X(surface_write_to_png_stream) X(text_extents) X(translate)
// clang-format on

struct CairoLibrary {
#define ZORV_CAIRO_POINTER(f) decltype(&::cairo_##f) f = nullptr;
  ZORV_CAIRO_FUNCTIONS(ZORV_CAIRO_POINTER)
#undef ZORV_CAIRO_POINTER
};

// The library, loaded by the first call from whichever thread (once; it is
// never unloaded). nullptr, with *error saying why, when it or one of its
// functions cannot be found; every later call then answers the same.
const CairoLibrary *cairo_library(std::string *error);

} // namespace zorv

#endif
