// web_files.h - finding a viewer file for a request path, safely: nothing
// outside the directory (no "..", no symbolic link leading out), regular
// files only. The file is opened here and handed over as a descriptor, so
// that the answer is sent from it without reading it into memory.
#ifndef ZORV_SERVER_WEB_FILES_H
#define ZORV_SERVER_WEB_FILES_H

#include <cstdint>
#include <string>

namespace zorv {

struct WebFile {
  int fd = -1; // open for reading; the caller closes it
  std::uint64_t size = 0;
  std::string type; // Content-Type
  bool html = false;
  bool gzip = false;           // the file's .gz twin: Content-Encoding: gzip
  const char *error = nullptr; // set when fd < 0
};

// `path` is the decoded request path, starting with '/'; a directory (or
// "/") means its index.html. With `gzip`, the file's twin compressed at
// build time (NAME.gz beside NAME) is opened instead when there is one.
WebFile open_web_file(const std::string &web_dir, const std::string &path,
                      bool gzip = false);

// Content type for a file name, by extension.
std::string content_type_for(const std::string &file);

} // namespace zorv

#endif
