// recording_dir.h - a recording kept as a directory of segment files, and
// the retention that keeps a long run from filling the disk.
//
// Segments are named segment-NNNNNNNN.zrec (at least eight digits, the
// sequence number; they sort by name in the order they were written). Each
// is a complete recording (recording_format.h) on its own, so every tool
// that reads one file reads one segment; read in order they are the whole
// recording. Other files in the directory are left alone (side files of a
// repaired segment among them). A name like a segment that is not a regular
// file (a symbolic link, say) is neither read, nor written, nor deleted.
//
// Writing: entries go to the newest segment until the next one would take
// it over segment_bytes; then a new segment starts (an entry larger than
// that gets a segment of its own). Opening an existing directory repairs its
// last segment as RecordingWriter::open repairs a file, leaves it as it is,
// and starts a new segment after it.
//
// Retention: whole segments go, oldest first, never the one being written:
// while the segments take more than max_bytes, while the oldest one's last
// entry is older than max_age, and early, while the free space of the file
// system is below min_free_bytes (checked when a segment starts and every
// kFreeSpaceCheckBytes written). Before a segment is deleted, the frames
// noted from it are forgotten by the DiskHistory (retire_file), so none is
// listed or read back afterwards.
//
// Thread safety: every member may be called from any thread.
#ifndef ZORV_SERVER_RECORDING_DIR_H
#define ZORV_SERVER_RECORDING_DIR_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/counters.h"
#include "recording/recording_writer.h"

namespace zorv {

class DiskHistory;

inline constexpr std::uint64_t kDefaultSegmentBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kDefaultMinFreeBytes = std::uint64_t{1} << 30;
// The free space is asked for at most once per this many bytes written (and
// when a segment starts): a statfs per entry would cost more than a small
// entry's write.
inline constexpr std::uint64_t kFreeSpaceCheckBytes = std::uint64_t{4} << 20;

// "segment-00000001.zrec" for 1; the number of such a name, else nullopt.
std::string segment_name(std::uint64_t number);
std::optional<std::uint64_t> segment_number(std::string_view file_name);
// Whether --record/--replay PATH means a directory of segments: PATH is a
// directory, or ends with '/'.
bool names_recording_dir(const std::string &path);

struct SegmentFile {
  std::uint64_t number = 0;
  std::string path;
};
// The segments of `dir`, in order. Names like a segment that are not regular
// files go to *skipped (when given); every number seen, skipped ones
// included, is below *next_number (when given). False when the directory
// cannot be read.
bool list_segments(const std::string &dir, std::vector<SegmentFile> *out,
                   std::vector<std::string> *skipped, std::uint64_t *next_number,
                   std::string *error);

struct RetentionOptions {
  std::uint64_t segment_bytes = kDefaultSegmentBytes;
  std::uint64_t max_bytes = 0;                         // 0: no limit
  std::int64_t max_age_us = 0;                         // 0: no limit
  std::uint64_t min_free_bytes = kDefaultMinFreeBytes; // 0: not checked
  // Bytes an unprivileged writer may still use on the file system of `dir`
  // (statvfs by default; a test replaces it). False when unknown.
  std::function<bool(const std::string &dir, std::uint64_t *free)> free_space;
  // Told each deletion and each other event worth a line on standard error.
  std::function<void(const std::string &)> on_notice;
};

// A segment on disk, as RecordingDir keeps it.
struct SegmentState {
  std::uint64_t number = 0;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  std::int64_t first_us = 0, last_us = 0; // arrivals; meaningless without entries
  std::optional<std::uint32_t> file;      // its DiskHistory number
};

class RecordingDir {
public:
  RecordingDir() = default;
  ~RecordingDir(); // closes, ignoring errors
  RecordingDir(const RecordingDir &) = delete;
  RecordingDir &operator=(const RecordingDir &) = delete;

  // Opens (creates) `dir` for recording: refuses a directory another
  // process records into, and a segment the writer would refuse (a newer
  // version, a damaged header; see RecordingWriter::open), naming it. The
  // existing segments are scanned for their arrival times; the last one is
  // repaired (*report says what was done, its damaged_copy path included).
  // `disk`, when given, gets every new segment (add_file) and forgets
  // deleted ones; the existing ones are given to it with adopt().
  bool open(const std::string &dir, const RecordingWriterOptions &writer,
            const RetentionOptions &retention, DiskHistory *disk,
            RecordingOpenReport *report, std::string *error);
  // The segments there before open(), in order (to be indexed).
  std::vector<SegmentFile> existing() const;
  // Tells which DiskHistory number an existing segment was given.
  void adopt(std::uint64_t segment, std::uint32_t file);

  // Appends an entry to the current segment, starting a new one first when
  // it would go over segment_bytes; then applies retention with the entry's
  // arrival as the time now. *file and *offset say where it went.
  bool append(std::int64_t arrival_us, const std::vector<std::string> &pieces,
              std::string *error, std::uint32_t *file, std::uint64_t *offset);
  // Applies retention at time now_us (also without new entries: age).
  void enforce(std::int64_t now_us);

  // Closes the current segment; false when it, or a segment closed at a
  // roll, failed to sync or close.
  bool close(std::string *error);

  RecordingStats stats() const;
  std::vector<SegmentState> segments() const;
  std::uint64_t sync_failures() const;

private:
  bool start_segment_locked(std::string *error);
  void enforce_locked(std::int64_t now_us, bool check_space);
  enum class Why { size, age, space };
  void delete_oldest_locked(Why why);
  void publish_locked();
  void notice(const std::string &text) const;

  mutable std::mutex mu_;
  std::string dir_;
  int dir_fd_ = -1; // locked against a second writer
  RecordingWriterOptions writer_options_;
  RetentionOptions retention_;
  DiskHistory *disk_ = nullptr;
  std::deque<SegmentState> segments_; // the last one is being written
  std::vector<SegmentFile> existing_;
  std::uint64_t next_number_ = 1;
  std::unique_ptr<RecordingWriter> writer_ = std::make_unique<RecordingWriter>();
  // The previous segment's writer, closed (its last sync included) on a
  // thread of its own so that a roll costs the recording no synchronous
  // fdatasync of a whole segment; joined at the next roll or at close().
  std::unique_ptr<RecordingWriter> closing_;
  std::thread closer_;
  std::string closer_error_; // written by closer_, read after joining it
  void join_closer_locked();
  std::uint64_t since_space_check_ = 0;
  bool space_short_told_ = false;
  std::string close_error_;
  std::uint64_t closed_sync_failures_ = 0;
  RecordingStats counts_;

  mutable std::mutex stats_mu_; // never held while taking mu_
  RecordingStats published_;
};

} // namespace zorv

#endif
