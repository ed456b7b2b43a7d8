// web_files.cpp - the viewer's files (contract in web_files.h).
#include "http/web_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace zorv {

// Turns a request path into an open descriptor for a regular file under the viewer's directory,
// with the size and content type to send. The path is checked first as text, then resolved through
// symbolic links and compared with the resolved root, and only then opened, by preference as its
// gzip twin. The error text stays set until the open succeeds, so an early return reports failure.
std::string content_type_for(const std::string &file) {
  static const std::pair<const char *, const char *> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto &t : types) {
    const std::size_t n = std::strlen(t.first);
    // The dot is part of the suffix, so "a.mjs" does not match ".js", and "a.js.map" gets the type
    // of ".map". Case matters.
    if (file.size() >= n && file.compare(file.size() - n, n, t.first) == 0) return t.second;
  }
  return "application/octet-stream";
}

WebFile open_web_file(const std::string &web_dir, const std::string &path, bool gzip) {
  namespace fs = std::filesystem;
  WebFile out;
  out.error = "not found";
  if (web_dir.empty()) {
    out.error = "the viewer is not installed";
    return out;
  }
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
      path.find('\\') != std::string::npos)
    return out;
  std::string rel = path.substr(1);
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  // "a/../b" is refused at its second segment. The last segment ends at rel.size(), which puts
  // start one past it and ends the loop.
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string_view seg(rel.data() + start, end - start);
    if (seg == ".." || seg == ".") return out;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(web_dir, ec);
  if (ec) {
    out.error = "the viewer is not installed";
    return out;
  }
  fs::path file = fs::weakly_canonical(root / rel, ec);
  if (ec) return out;
  // Also refuses symbolic links that lead out of the directory.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // Compared by path component, not by character: with root /srv/web, /srv/web2/x differs at
  // "web2" and is refused.
  if (r != root.end()) return out;
  if (fs::is_directory(file, ec)) file /= "index.html";

  // The twin lies in the same directory: what was checked above holds for
  // it, and O_NOFOLLOW refuses a link put there in its place.
  auto open_regular = [](const fs::path &p, struct stat *st) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    // Checked on the open descriptor, so type and size belong to the very file that will be read.
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  struct stat st {};
  int fd = -1;
  if (gzip) {
    fd = open_regular(fs::path(file.string() + ".gz"), &st);
    out.gzip = fd >= 0;
  }
  if (fd < 0) fd = open_regular(file, &st);
  if (fd < 0) return out;
  out.fd = fd;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Taken from the plain name even when the twin was opened: app.js.gz is still sent as
  // JavaScript, with the twin's size.
  const std::string name = file.filename().string();
  out.type = content_type_for(name);
  out.html = name.size() >= 5 && name.compare(name.size() - 5, 5, ".html") == 0;
  out.error = nullptr;
  return out;
}

} // namespace zorv
