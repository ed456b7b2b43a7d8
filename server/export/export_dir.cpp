// export_dir.cpp - a private directory for export files (see export_dir.h).
#include "export/export_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zorv {
namespace {

// Sweeps a parent directory for abandoned export directories, then makes and locks a new one that
// lasts until the destructor. The sweep tries each lock without waiting, so a live owner's
// directory is passed over at once.
constexpr const char *kPrefix = "zorv-export.";

} // namespace

ExportDir::~ExportDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Deleted before the lock is released, so another server's sweep cannot take the directory
  // halfway through.
  std::filesystem::remove_all(path_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool ExportDir::open(const std::string &parent, std::size_t *cleared, std::string *error) {
  namespace fs = std::filesystem;
  *cleared = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // lstat does not follow links, so a symlink with the prefix fails S_ISDIR and is skipped.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid())
      continue;
    const int fd =
        ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held by a running server: not ours to touch.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
      if (!rm) ++*cleared;
    }
    ::close(fd);
  }
  // mkdtemp overwrites the X's in place, leaving the real name in templ.
  std::string templ = parent + "/" + kPrefix + "XXXXXX";
  if (!::mkdtemp(templ.data())) {
    *error =
        "cannot make a directory for exports in " + parent + ": " + std::strerror(errno);
    return false;
  }
  lock_fd_ = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "cannot lock " + templ + ": " + std::strerror(errno);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    ::rmdir(templ.c_str());
    return false;
  }
  // Set only once locked: after a failed first open() the destructor finds it empty and removes
  // nothing.
  path_ = templ;
  return true;
}

} // namespace zorv
