// recording_writer.h - appending to a recording (format in
// recording_format.h): repair of a damaged or cut tail at open, side files
// for bytes that are not provably a crash remnant, and the sync thread.
#ifndef ZORV_SERVER_RECORDING_WRITER_H
#define ZORV_SERVER_RECORDING_WRITER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <sys/uio.h>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording_format.h"

namespace zorv {

// How often the writer's `interval` policy hands written entries to the disk.
inline constexpr std::chrono::milliseconds kRecordingSyncInterval{1000};
// FILE.damaged-1 ... FILE.damaged-N: beyond this many side files, a damaged
// recording is refused rather than copied again.
inline constexpr int kMaxDamagedCopies = 1000;

// When written entries are handed on from the kernel's cache to the disk.
// Every policy writes each entry with write(2) before append() returns, so
// a killed server loses nothing that was accepted; the policy decides what a
// power cut or a crash of the whole machine may lose.
enum class SyncPolicy {
  always,   // fdatasync after every entry, before append() returns
  interval, // fdatasync once every kRecordingSyncInterval, if anything was written
  never,    // the kernel writes back when it chooses
};
const char *sync_policy_name(SyncPolicy p);
bool parse_sync_policy(const std::string &text, SyncPolicy *out);

// The system calls the writer makes on its recording, the real ones unless
// replaced: a test makes write, fdatasync or ftruncate fail on the Nth call
// and so reaches every recovery path without a disk that happens to fail.
// Each has the signature and errno convention of the system call it stands
// for; EINTR is retried by the caller.
struct RecordingFileOps {
  std::function<ssize_t(int fd, const void *buf, std::size_t n)> write;
  std::function<ssize_t(int fd, const iovec *iov, int count)> writev;
  std::function<int(int fd)> fdatasync;
  std::function<int(int fd, off_t length)> ftruncate;
  // The real calls.
  static RecordingFileOps system();
};

struct RecordingWriterOptions {
  SyncPolicy sync = SyncPolicy::interval;
  RecordingFileOps ops = RecordingFileOps::system();
  // A last entry cut short is removed as the remnant of a crash only when its
  // declared length is at most this (the server's --max-message-bytes).
  std::uint64_t max_message_bytes = std::uint64_t{512} << 20;
  // Called on the sync thread when fdatasync fails (the entries stay written).
  std::function<void(const std::string &)> on_sync_error;
};

// What open() found in an existing file and did about it.
struct RecordingOpenReport {
  std::uint64_t entries = 0;       // entries already in the file
  std::uint64_t dropped_bytes = 0; // a crash-cut last entry, removed
  // An unusable tail that is not provably a crash remnant (garbage, a cut
  // entry of implausible length, damaged entries after the last good one)
  // is moved to this side file, FILE.damaged-N, before appending.
  std::string damaged_copy;
  std::uint64_t damaged_copy_offset = 0; // where those bytes were in FILE
  std::uint64_t damaged_copy_bytes = 0;
  // Damaged entry headers before good entries stay where they are (appending
  // does not touch them, and readers skip them).
  std::uint64_t damaged_regions = 0;
  std::uint64_t damaged_bytes = 0;
  std::uint64_t first_damage_offset = 0;
};

// Appends entries to a recording. Safe to call from several threads: each
// entry is written whole under a lock.
class RecordingWriter {
public:
  RecordingWriter() = default;
  ~RecordingWriter(); // closes, ignoring errors: call close() to see them
  RecordingWriter(const RecordingWriter &) = delete;
  RecordingWriter &operator=(const RecordingWriter &) = delete;

  // Opens `path` for appending. A missing or empty file gets a version-2
  // header; a version-2 file is appended to after its last good entry (see
  // RecordingOpenReport for what happens to a damaged or cut tail). Refused
  // and left untouched: a file that is not a recording, a version-1 file
  // (convert_recording makes a version-2 copy), a file whose header is
  // damaged, and a file another writer holds open.
  bool open(const std::string &path, const RecordingWriterOptions &options,
            RecordingOpenReport *report, std::string *error);
  // The same with the default options; *dropped_bytes gets the size of a
  // removed crash-cut entry.
  bool open(const std::string &path, std::string *error,
            std::uint64_t *dropped_bytes = nullptr);

  // Writes one entry with one system call (fdatasync after it under the
  // `always` policy). True only once the whole entry is in the file. A
  // failed write is cut off again, so the file never keeps a partial entry
  // and later entries may succeed; only when that repair fails does the
  // writer refuse every further entry. *offset, when given, gets the
  // entry's offset in the file.
  bool append(std::int64_t arrival_us, const void *data, std::size_t n, std::string *error,
              std::uint64_t *offset = nullptr);
  // The same for a message held in pieces (written in order, as one entry).
  bool append(std::int64_t arrival_us, const std::vector<std::string> &pieces,
              std::string *error, std::uint64_t *offset = nullptr);

  // fdatasync now.
  bool flush(std::string *error);
  // Stops the sync thread, syncs (unless the policy is `never`) and closes.
  // False when this or an earlier sync failed or the writer had stopped.
  bool close(std::string *error);

  bool is_open() const;
  std::uint64_t entries() const; // entries in the file, old ones included
  std::uint64_t size() const;    // bytes in the file, up to its last complete entry
  std::uint64_t sync_failures() const { return sync_failures_.load(); }

private:
  bool fail_locked(const std::string &what, std::string *error);
  int sync_file() const; // fdatasync through the ops, EINTR retried
  bool write_entry(const unsigned char *header, const void *const *data,
                   const std::size_t *sizes, std::size_t count, std::string *error,
                   std::uint64_t *offset);
  void sync_loop();
  void stop_sync_thread();

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  std::uint64_t end_ = 0; // file size after the last complete entry
  std::uint64_t entries_ = 0;
  bool broken_ = false;
  RecordingWriterOptions options_;

  std::thread syncer_;
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool sync_stop_ = false;
  std::atomic<bool> dirty_{false};
  std::atomic<std::uint64_t> sync_failures_{0};
  std::string sync_error_; // the first, under sync_mu_
};

} // namespace zorv

#endif
