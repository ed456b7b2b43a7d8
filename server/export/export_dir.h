// export_dir.h - a private directory for the files of exports being written.
//
// Each server makes its own (TMPDIR/zorv-export.XXXXXX, mode 0700) and holds
// an exclusive lock on it while it runs. An export's file has a name only
// while it is written; a server killed then (kill -9, a crash) leaves the
// file in its directory, and the next server to start with the same
// TMPDIR removes every such directory whose lock nobody holds: its owner is
// gone, whatever became of its process id.
#ifndef ZORV_SERVER_EXPORT_DIR_H
#define ZORV_SERVER_EXPORT_DIR_H

#include <cstddef>
#include <string>

namespace zorv {

class ExportDir {
public:
  ExportDir() = default;
  ~ExportDir(); // removes the directory and what is left in it
  ExportDir(const ExportDir &) = delete;
  ExportDir &operator=(const ExportDir &) = delete;

  // Removes the directories of servers that are gone from `parent`
  // (*cleared: how many), then makes and locks this server's own. False
  // with *error when it cannot be made.
  bool open(const std::string &parent, std::size_t *cleared, std::string *error);
  const std::string &path() const { return path_; }

private:
  std::string path_;
  int lock_fd_ = -1;
};

} // namespace zorv

#endif
