// replay.h - loading a recording into the frame store at start-up: whole
// (replay_recording), or as an index of where each frame lies in the file
// (index_recording), the frames read back when asked for.
#ifndef ZORV_SERVER_REPLAY_H
#define ZORV_SERVER_REPLAY_H

#include <cstdint>
#include <string>
#include <vector>

#include "ingest/decoder.h"
#include "ingest/piece_assembler.h"
#include "store/history_file.h"
#include "store/store.h"

namespace zorv {

// Either function takes a directory of segments (recording_dir.h) too: its
// segments are read in order as one recording.

// Loads a recording into the store. False after printing why when the file
// cannot be used at all; damaged stretches, entries longer than
// limits.max_message_bytes (never read into memory) and entries that do not
// decode are skipped with a warning; a cut tail keeps the entries before it.
// With `disk`, every frame's place in the file is noted there too, so that
// the frames the store evicts can be read back. With `pieces`, messages of
// pieces go to that assembler, at their recorded arrival times (with their
// place in the file when there is a `disk`), and the frames still open at
// the end of the recording are published partial: the same frames as the
// live run's.
bool replay_recording(const std::string &path, const DecoderLimits &limits,
                      FrameStore *store, std::uint64_t *count, DiskHistory *disk = nullptr,
                      PieceAssembler *pieces = nullptr);

// index_recording() reads the entry headers and message starts of a clean
// recording through a buffer of this many bytes (one read per buffer of small
// entries); from the first damaged entry on, it goes entry by entry. The
// buffer is small because each read also carries the start of the large
// entry that ends a stretch of small ones, whose rest is jumped over.
inline constexpr std::size_t kIndexWindowBytes = std::size_t{64} << 10;
// ... and numbers the frames it finds in runs of one object, at most this
// many at a time (the batch is held in memory until it is numbered).
inline constexpr std::size_t kIndexBatchFrames = 256;

// Loads a recording's frames into `store` and `disk` without decoding them:
// entry headers are read (jumping over the message bytes) and, of each
// message, the first bytes that give its object name, kind and time stamp.
// Every frame is then numbered in the store (FrameStore::add_elsewhere) and
// read from the file when asked for, so start-up time grows with the number
// of entries, not their size. Damaged stretches are reported on standard
// error and skipped, as in a full replay; an entry whose start is not a
// message is skipped too (one that is damaged further on is found when it
// is read). *count gets the frames loaded.
//
// Messages of pieces are read whole and go to `pieces` (when given), as in
// replay_recording. Without `pieces`, such entries are skipped with a
// warning.
bool index_recording(const std::string &path, const DecoderLimits &limits,
                     FrameStore *store, DiskHistory *disk, std::uint64_t *count,
                     std::string *error, PieceAssembler *pieces = nullptr);

struct SegmentFile;

// The segments of a directory, in order, as one recording: whole
// (replay_recording's way) or indexed (index_recording's); pieces of a frame
// that lie in two segments are assembled. *files, when given, gets each
// segment's DiskHistory number (disk is needed when index_only).
bool replay_segments(const std::vector<SegmentFile> &segments, const DecoderLimits &limits,
                     FrameStore *store, std::uint64_t *count, DiskHistory *disk,
                     PieceAssembler *pieces, bool index_only,
                     std::vector<std::uint32_t> *files, std::string *error);

} // namespace zorv

#endif
