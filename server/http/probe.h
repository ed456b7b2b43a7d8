// probe.h - values over time: which value of a record a probe point names,
// and a record's minimum, maximum and mean. Pure: no I/O, no locks. The
// probe endpoint (answers.cpp) applies them to every frame of a run, in
// memory or on disk.
#ifndef ZORV_SERVER_PROBE_H
#define ZORV_SERVER_PROBE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/message.h"

namespace zorv {

// A point of a record: grid indices (i, j, k) or coordinates (x, y; the
// nearest grid point of a field's box or a box-form curve's bounds, the
// nearest x of a point-form curve). Fields take i, j or x, y; curves i or x;
// volumes i, j, k (they carry no box).
struct ProbePoint {
  std::optional<std::int64_t> i, j, k;
  std::optional<double> x, y;
};

// The point in a query string (no '?'): i=, j=, k= (decimal, no sign) or
// x=, y= (finite decimal numbers); nullopt with *why when a parameter is
// malformed, indices and coordinates are mixed, or none is given.
std::optional<ProbePoint> parse_probe_point(std::string_view query, std::string *why);

// Where the point's value lies in a record described by `head` (its values
// are not needed, but for a point-form curve probed by x: `values`, the
// record's values, or null to be told `needs_values`). `word` indexes
// Record::values, which is also the value words' order on the wire.
struct ProbeCell {
  std::optional<std::uint64_t> word;
  bool needs_values = false;
  std::string why; // when there is no word: why the point is not in it
};
ProbeCell probe_cell(const Record &head, const ProbePoint &p,
                     const std::vector<float> *values);

// Minimum, maximum and mean of a record's finite values (a point-form
// curve's y), and how many are not finite. NaN for a record without finite
// values.
struct ValueSummary {
  float min = 0, max = 0;
  double mean = 0;
  std::uint64_t finite = 0, nonfinite = 0;
};
ValueSummary summarize_record(const Record &r);

// What one frame of a probe gave.
enum class ProbeState : unsigned char {
  ok,
  outside,    // the point is not in this frame's record (another shape)
  no_record,  // the frame has no such record
  unreadable, // on disk, but could not be read back
};

// One answer of the probe endpoint, a frame a position, oldest first.
struct ProbeSeries {
  bool summary = false;
  std::vector<std::uint64_t> frames;
  std::vector<std::optional<float>> time;
  std::vector<double> received; // ms since the Unix epoch
  std::vector<ProbeState> state;
  std::vector<float> value;        // the point's value (!summary)
  std::vector<ValueSummary> stats; // summary
};

} // namespace zorv

#endif
