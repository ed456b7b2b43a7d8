// cairo_library.cpp - Cairo loaded on first use (see cairo_library.h).
#include "http/cairo_library.h"

#include "common/shared_library.h"

namespace zorv {

const CairoLibrary *cairo_library(std::string *error) {
  // C++ runs this initialiser once and makes concurrent first callers wait for it, so no lock is
  // needed.
  static const LoadedLibrary<CairoLibrary> loaded = [] {
    LoadedLibrary<CairoLibrary> l;
    SharedLibrary lib(ZORV_CAIRO_SONAME, "pictures", &l.error);
// X(arc), for example, looks up "cairo_arc" and fills l.lib.arc.
#define ZORV_CAIRO_FIND(f) lib.find(&l.lib.f, "cairo_" #f, &l.error);
    ZORV_CAIRO_FUNCTIONS(ZORV_CAIRO_FIND)
#undef ZORV_CAIRO_FIND
    return l;
  }();
  return loaded.get(error);
}

} // namespace zorv
