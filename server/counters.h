// counters.h - what the display server counts, as /api/stats reports it.
#ifndef ZORV_SERVER_COUNTERS_H
#define ZORV_SERVER_COUNTERS_H

#include <cstdint>
#include <map>
#include <string>

namespace zorv {

struct ListenerStats {
  std::uint64_t accepted = 0;      // messages handed to the sink
  std::uint64_t bytes = 0;         // bytes of the accepted messages
  std::uint64_t open = 0;          // connections open now
  std::uint64_t total = 0;         // connections accepted since start
  std::uint64_t rejected = 0;      // closed at once: over the connection cap
  std::map<std::string, std::uint64_t> refused; // by reason
};

struct ServerCounters {
  ListenerStats listener;
  std::uint64_t replayed = 0;
};

} // namespace zorv

#endif
