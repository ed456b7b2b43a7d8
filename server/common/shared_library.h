// shared_library.h - a library loaded with dlopen and the typed pointers
// taken from it; shared by the libraries the server loads on first use
// (netcdf_library.h, cairo_library.h).
#ifndef ZORV_SERVER_SHARED_LIBRARY_H
#define ZORV_SERVER_SHARED_LIBRARY_H

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace zorv {

// Opens `soname` (RTLD_NOW: every symbol resolved now, not at a first call
// in the middle of an answer). The handle is never closed: the pointers
// taken from it stay valid for the life of the process. The first failure
// goes to *error, prefixed with `feature`; later calls keep it.
class SharedLibrary {
public:
  SharedLibrary(const char *soname, const char *feature, std::string *error)
      : soname_(soname), feature_(feature),
        handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) fail(::dlerror(), error);
  }

  template <typename Fn> void find(Fn *out, const char *name, std::string *error) {
    static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>);
    void *p = handle_ ? ::dlsym(handle_, name) : nullptr;
    if (!p && handle_) fail((std::string("no ") + name).c_str(), error);
    *out = reinterpret_cast<Fn>(p);
  }

private:
  void fail(const char *why, std::string *error) {
    if (error->empty())
      *error = std::string(feature_) + ": cannot load " + soname_ + ": " +
               (why ? why : "unknown error");
  }
  const char *soname_;
  const char *feature_;
  void *handle_;
};

// A table of pointers and why it could not be filled (empty when it was).
template <typename Table> struct LoadedLibrary {
  Table lib;
  std::string error;
  const Table *get(std::string *why) const {
    if (error.empty()) return &lib;
    if (why) *why = error;
    return nullptr;
  }
};

} // namespace zorv

#endif
