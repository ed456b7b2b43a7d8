// netcdf_library.cpp - libnetcdf loaded on first use (see netcdf_library.h).
#include "export/netcdf_library.h"

#include "common/shared_library.h"

namespace zorv {

const NetcdfLibrary *netcdf_library(std::string *error) {
  static const LoadedLibrary<NetcdfLibrary> loaded = [] {
    LoadedLibrary<NetcdfLibrary> l;
    SharedLibrary lib(ZORV_NETCDF_SONAME, "NetCDF export", &l.error);
// The member's name, turned into text by #f, is also the symbol looked up, so a function added to
// ZORV_NETCDF_FUNCTIONS is found here without further edits.
#define ZORV_NETCDF_FIND(f) lib.find(&l.lib.f, #f, &l.error);
    ZORV_NETCDF_FUNCTIONS(ZORV_NETCDF_FIND)
#undef ZORV_NETCDF_FIND
    return l;
  }();
  return loaded.get(error);
}

} // namespace zorv
