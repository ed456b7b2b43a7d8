// http_stats.h - what the HTTP side counts, as /api/stats reports it under
// "http".
#ifndef ZORV_SERVER_HTTP_STATS_H
#define ZORV_SERVER_HTTP_STATS_H

#include <cstdint>
#include <map>
#include <string>

namespace zorv {

struct HttpStats {
  std::uint64_t connections_open = 0;
  std::uint64_t connections_total = 0; // accepted since start
  std::uint64_t requests = 0;          // requests answered or refused
  std::uint64_t event_streams = 0;     // open /api/events streams
  std::uint64_t render_queue = 0;      // pictures being drawn or waiting
  std::uint64_t answer_queue = 0;      // other heavy answers, same
  std::uint64_t answer_bytes = 0;      // charged to answers being built or sent
  std::uint64_t answer_peak = 0;       // the most ever charged at once
  std::uint64_t event_bytes = 0;       // formatted events kept for the streams
  std::uint64_t event_peak = 0;
  // Reductions made as frames arrived, before they were asked for: made,
  // answers given from them, pushed out unused, and the bytes kept now.
  std::uint64_t prepared_made = 0;
  std::uint64_t prepared_used = 0;
  std::uint64_t prepared_unused = 0;
  std::uint64_t prepared_bytes = 0;
  int protocol_port = 0; // where senders go; 0: not known
  // NetCDF exports being written or sent, and their files' bytes.
  std::uint64_t exports_open = 0;
  std::uint64_t export_bytes = 0;
  // Requests and connections turned away, by reason (see docs/server.md).
  std::map<std::string, std::uint64_t> refused;
};

} // namespace zorv

#endif
