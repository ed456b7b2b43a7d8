// netcdf_library.h - libnetcdf, loaded when the first NetCDF file is written.
//
// libnetcdf brings some forty libraries with it (HDF5, curl, Kerberos, LDAP,
// ICU, ...). Linked into the server, loading and relocating them took about
// 11 ms of every start, most of the time a server without a recording needs
// to answer, for a feature only an export uses. So the server does not link
// it: the first export loads it (dlopen, under the soname of the library the
// build found) and calls it through the pointers below, whose types come
// from netcdf.h, so a call that does not match the header does not compile.
#ifndef ZORV_SERVER_NETCDF_LIBRARY_H
#define ZORV_SERVER_NETCDF_LIBRARY_H

#include <netcdf.h>

#include <string>

namespace zorv {

// Every libnetcdf function the exports call.
// clang-format off
#define ZORV_NETCDF_FUNCTIONS(X)                                                       \
  X(nc_create) X(nc_close) X(nc_strerror) X(nc_def_dim) X(nc_def_grp) X(nc_def_var)    \
  X(nc_def_var_chunking) X(nc_def_var_fill) X(nc_inq_dimlen) X(nc_put_att_int)        \
  X(nc_put_att_text) X(nc_put_var_double) X(nc_put_vara_double) X(nc_put_vara_float)  \
  X(nc_put_vara_longlong) X(nc_put_att_longlong)
// clang-format on

struct NetcdfLibrary {
#define ZORV_NETCDF_POINTER(f) decltype(&::f) f = nullptr;
  ZORV_NETCDF_FUNCTIONS(ZORV_NETCDF_POINTER)
#undef ZORV_NETCDF_POINTER
};

// The library, loaded by the first call from whichever thread (once; it is
// never unloaded). nullptr, with *error saying why, when it or one of its
// functions cannot be found; every later call then answers the same.
const NetcdfLibrary *netcdf_library(std::string *error);

} // namespace zorv

#endif
