// netcdf_library.cpp - libnetcdf loaded on first use (see netcdf_library.h).
#include "netcdf_library.h"

#include <dlfcn.h>

namespace zorv {

namespace {

struct Loaded {
  NetcdfLibrary lib;
  std::string error; // empty when loaded
};

// Opens the library and fills the function table, handing back either a complete table or an error
// text. RTLD_NOW makes unresolved symbols fail here rather than at a later call.
Loaded load() {
  Loaded l;
  void *h = ::dlopen(ZORV_NETCDF_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char *why = ::dlerror();
    l.error = std::string("NetCDF export: cannot load " ZORV_NETCDF_SONAME ": ") +
              (why ? why : "unknown error");
    return l;
  }
  const auto find = [&](auto *fn, const char *name) {
    void *p = ::dlsym(h, name);
    // Only the first missing name is reported; the lookups go on, but the error makes
    // netcdf_library() withhold the table.
    if (!p && l.error.empty())
      l.error = std::string("NetCDF export: " ZORV_NETCDF_SONAME " has no ") + name;
    *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(p);
  };
#define ZORV_NETCDF_FIND(f) find(&l.lib.f, #f);
  ZORV_NETCDF_FUNCTIONS(ZORV_NETCDF_FIND)
#undef ZORV_NETCDF_FIND
  return l;
}

} // namespace

const NetcdfLibrary *netcdf_library(std::string *error) {
  // A failed load is kept too, so later calls repeat its error without trying again.
  static const Loaded loaded = load(); // once, whichever thread comes first
  if (!loaded.error.empty()) {
    if (error)
      *error = loaded.error;
    return nullptr;
  }
  return &loaded.lib;
}

} // namespace zorv
