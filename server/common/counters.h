// counters.h - what the display server counts, as /api/stats reports it.
#ifndef ZORV_SERVER_COUNTERS_H
#define ZORV_SERVER_COUNTERS_H

#include <cstdint>
#include <map>
#include <string>

namespace zorv {

struct ListenerStats {
  std::uint64_t accepted = 0;      // messages the sink kept
  std::uint64_t bytes = 0;         // bytes of the accepted messages
  std::uint64_t open = 0;          // connections open now
  std::uint64_t total = 0;         // connections accepted since start
  std::uint64_t rejected = 0;      // closed before reading: not_allowed, host_limit
  std::uint64_t cap_pauses = 0;    // times accepting stopped at the connection cap
  std::uint64_t pending_bytes = 0; // charged now to messages still arriving
  std::uint64_t pending_peak = 0;  // the most ever charged at once
  std::uint64_t paused = 0;        // connections waiting for pending memory now
  std::map<std::string, std::uint64_t> refused; // by reason
};

// Frames kept on disk and the exports served from them.
struct HistoryStats {
  std::uint64_t frames_on_disk = 0;  // recorded or replayed frames noted
  std::uint64_t index_bytes = 0;     // memory of that index
  std::uint64_t index_forgotten = 0; // frames forgotten over --max-index-bytes
  std::uint64_t exports_refused =
      0;                         // NetCDF exports over the cap (filled by the HTTP side)
  double oldest_received_ms = 0; // arrival of the oldest frame on disk; 0: none
};

// The recording on disk (--record): its size, its oldest entry and what
// retention deleted (a directory of segments; a single file never loses
// anything).
struct RecordingStats {
  bool on = false;                    // recording at all
  bool segmented = false;             // a directory of segments
  std::uint64_t bytes = 0;            // on disk now
  std::uint64_t segments = 0;         // on disk now, the one being written included
  std::int64_t oldest_arrival_us = 0; // of the oldest entry on disk; 0: none yet
  std::uint64_t deleted_segments = 0;
  std::uint64_t deleted_bytes = 0;
  std::uint64_t deleted_by_size = 0; // segments deleted over --record-max-bytes
  std::uint64_t deleted_by_age = 0;  // ... older than --record-max-age
  std::uint64_t deleted_for_space =
      0;                            // ... early, free space below --record-min-free-bytes
  std::uint64_t deleted_frames = 0; // frames the index forgot with them
  // Segments closed before their size because free space ran short with no
  // older segment left to delete.
  std::uint64_t closed_early = 0;
  std::uint64_t delete_failures = 0; // segments that could not be removed
};

// Frames assembled from pieces (PieceAssembler).
struct PieceStats {
  std::uint64_t pieces = 0;          // accepted
  std::uint64_t frames_complete = 0; // published with every point covered
  std::uint64_t frames_partial = 0;  // published with points missing, by cause:
  std::uint64_t partial_timeout = 0;
  std::uint64_t partial_later_time = 0;
  std::uint64_t partial_frame_limit = 0;
  std::uint64_t partial_memory = 0;
  std::uint64_t partial_flushed = 0; // still open at the end of a replay
  std::uint64_t partial_new_run = 0; // open when their object started a new run
  std::uint64_t assembling = 0;      // frames under assembly now
  std::uint64_t bytes = 0;           // their memory
  std::uint64_t peak_bytes = 0;
  double timeout_ms = 0; // how long a frame waits for its missing pieces
  std::map<std::string, std::uint64_t> refused; // pieces, by reason
};

struct ServerCounters {
  ListenerStats listener;
  std::uint64_t replayed = 0;
  HistoryStats history;
  PieceStats pieces;
  RecordingStats recording;
};

} // namespace zorv

#endif
