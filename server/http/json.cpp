// json.cpp - the JSON answers of the HTTP API and the percent-encoding of
// object names (formats in json.h).
#include "http/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace zorv {

namespace {

// Builds the API's answers by appending text to one string: small put_ helpers write a number, key
// or list, and the larger functions join them into records, frames, listings, events and probe
// series. Floats and doubles pass through two helpers that turn what JSON cannot express into
// null. Beside most answers stands a _bound function that works out the largest possible size from
// the same inputs; frame_json, objects_json and frames_page_json reserve that much before writing.
// A field added to a writer therefore needs room in its bound too. stats_json differs: it fills an
// nlohmann tree and dumps it. No state is kept between calls.
void put_float(std::string &o, float v) {
  if (!std::isfinite(v)) {
    o += "null";
    return;
  }
  char b[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same float, at
  // most 15 characters, and ignores the locale. It writes no terminating zero, so the end must
  // come from r.ptr.
  auto r = std::to_chars(b, b + sizeof b, v);
  o.append(b, r.ptr);
}

void put_double(std::string &o, double v) {
  if (!std::isfinite(v)) {
    o += "null";
    return;
  }
  char b[40];
  auto r = std::to_chars(b, b + sizeof b, v);
  o.append(b, r.ptr);
}

// Digits only, for signed and unsigned types alike. The longest 64-bit value takes 20 characters,
// sign included, so 24 bytes are enough.
template <typename Int> void put_int(std::string &o, Int v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  o.append(b, r.ptr);
}

// A time that is absent and one that is NaN or infinite both come out as null; a reader cannot
// tell them apart.
void put_time(std::string &o, std::optional<float> t) {
  if (t)
    put_float(o, *t);
  else
    o += "null";
}

// Values from `first`, every `stride`-th, `n` of them.
void put_floats(std::string &o, const float *first, std::size_t n, std::size_t stride = 1) {
  // 12 bytes a value is an estimate, below the 16 of kJsonFloatBytes that the bounds use. Longer
  // numbers are still written whole; the string may then have to grow.
  o.reserve(o.size() + n * 12 + 2);
  o += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) o += ',';
    put_float(o, first[i * stride]);
  }
  o += ']';
}

// The key is copied without escaping, so it must be plain text free of quotes, backslashes and
// control characters. No comma is written either: the caller puts one before each member but the
// first.
void put_key(std::string &o, const char *key) {
  o += '"';
  o += key;
  o += "\":";
}

} // namespace

std::string json_string(const std::string &bytes) {
  return nlohmann::json(bytes).dump(-1, ' ', false,
                                    nlohmann::json::error_handler_t::replace);
}

namespace {

// A record's JSON, written onto `o` (no copy of its values' text).
void put_record(std::string &o, const Record &r, bool with_values) {
  o += "{\"type\":\"";
  o += kind_name(r.kind);
  o += "\",";
  put_key(o, "time");
  put_float(o, r.time);
  // Values actually carried (a count of zero or less carries none).
  const std::size_t n = r.values.size();
  // The numbers written as count, nx, ny and nz are the record's own fields, while the lists
  // follow n, the values present. Without with_values the lists are left out altogether and the
  // shape still goes out.
  switch (r.kind) {
  case RecordKind::curve:
    o += ',';
    put_key(o, "count");
    put_int(o, r.count);
    // A box curve carries only its y values, and the first two bbox entries are the x of its first
    // and last point. For the other form x and y are both in the values.
    if (r.box) {
      o += ",\"form\":\"box\",";
      put_key(o, "bbox");
      o += '[';
      put_float(o, r.bbox[0]);
      o += ',';
      put_float(o, r.bbox[1]);
      o += ']';
      if (with_values) {
        o += ',';
        put_key(o, "values");
        put_floats(o, r.values.data(), n);
      }
    } else {
      o += ",\"form\":\"points\"";
      if (with_values) {
        o += ',';
        put_key(o, "x");
        // Points are stored as x, y pairs, so each list takes every second value. With values 1,
        // 10, 2, 20, n is 4 and n / 2 is 2: x becomes [1,2] and y, starting one later, [10,20]. An
        // odd value at the end is dropped.
        put_floats(o, r.values.data(), n / 2, 2);
        o += ',';
        put_key(o, "y");
        // With no values there is no second element to point at, so the start stays at data() and
        // the list comes out as [].
        put_floats(o, n ? r.values.data() + 1 : r.values.data(), n / 2, 2);
      }
    }
    break;
  case RecordKind::field:
    o += ',';
    put_key(o, "nx");
    put_int(o, r.nx);
    o += ',';
    put_key(o, "ny");
    put_int(o, r.ny);
    o += ',';
    put_key(o, "bbox");
    put_floats(o, r.bbox.data(), 4);
    if (with_values) {
      o += ',';
      put_key(o, "values");
      put_floats(o, r.values.data(), n);
    }
    break;
  case RecordKind::volume:
    o += ',';
    put_key(o, "nx");
    put_int(o, r.nx);
    o += ',';
    put_key(o, "ny");
    put_int(o, r.ny);
    o += ',';
    put_key(o, "nz");
    put_int(o, r.nz);
    if (with_values) {
      o += ',';
      put_key(o, "values");
      // The values go out flat in stored order, z index fastest: the one at i, j, k is at (i * ny
      // + j) * nz + k, as draw_volume in png.cpp reads them.
      put_floats(o, r.values.data(), n);
    }
    break;
  }
  o += '}';
}

} // namespace

std::string record_json(const Record &r, bool with_values) {
  std::string o;
  put_record(o, r, with_values);
  return o;
}

namespace {

void put_records(std::string &o, const Message &m, bool with_values) {
  o += '[';
  for (std::size_t i = 0; i < m.records.size(); ++i) {
    if (i) o += ',';
    put_record(o, m.records[i], with_values);
  }
  o += ']';
}

} // namespace

namespace {

// The fields every frame has, in the single-frame answer and the listings;
// a run not known is null.
void put_frame_head(std::string &o, std::uint64_t index, std::optional<std::uint64_t> run,
                    std::optional<float> time, double received) {
  put_key(o, "index");
  put_int(o, index);
  o += ',';
  put_key(o, "run");
  if (run)
    put_int(o, *run);
  else
    o += "null";
  o += ',';
  put_key(o, "time");
  put_time(o, time);
  o += ',';
  put_key(o, "received");
  put_double(o, received);
}

// In listings and events: whether an assembled frame is partial, its number
// of pieces and the points they covered (the frame answer has the rest).
void put_assembly_summary(std::string &o, const Assembly &a) {
  // The text starts with a comma and ends without one, so the summary must follow a member already
  // written in an open object.
  o += ",\"partial\":";
  o += a.partial ? "true" : "false";
  o += ',';
  put_key(o, "pieces");
  put_int(o, a.pieces.size());
  o += ',';
  put_key(o, "cells");
  put_int(o, a.cells);
  o += ',';
  put_key(o, "cells_total");
  put_int(o, a.cells_total);
}

// A frame assembled from pieces: the summary, and where each piece lay, with
// its arrival after the frame's first piece.
void put_assembly(std::string &o, const Assembly &a) {
  put_assembly_summary(o, a);
  o += ',';
  put_key(o, "piece_list");
  o += '[';
  for (std::size_t k = 0; k < a.pieces.size(); ++k) {
    const PlacedPiece &p = a.pieces[k];
    if (k) o += ',';
    o += "{\"i0\":";
    put_int(o, p.i0);
    o += ",\"j0\":";
    put_int(o, p.j0);
    o += ",\"k0\":";
    put_int(o, p.k0);
    o += ",\"nx\":";
    put_int(o, p.nx);
    o += ",\"ny\":";
    put_int(o, p.ny);
    o += ",\"nz\":";
    put_int(o, p.nz);
    o += ",\"lag_ms\":";
    put_double(o, p.lag_ms);
    o += '}';
  }
  o += ']';
}

// Writes members only; the caller opens and closes the object. The assembly members appear just
// for a message that has an assembly, so a reader must not count on them.
void put_frame_fields(std::string &o, const FrameRef &f, bool with_values) {
  put_frame_head(o, f.index, f.run, frame_time(*f.message), f.received);
  if (f.message->assembly) put_assembly(o, *f.message->assembly);
  o += ',';
  put_key(o, "records");
  put_records(o, *f.message, with_values);
}

} // namespace

std::string frame_json(const std::string &name, const FrameRef &f, bool with_values) {
  // Written into room for its bound: never a second, larger buffer while
  // the first is copied, which the answer budget would not know of.
  std::string o;
  o.reserve(frame_json_bound(name, *f.message, with_values));
  o += "{";
  put_key(o, "name");
  o += json_string(name);
  o += ',';
  // The name above may have lost bytes to U+FFFD, so two different names can look alike there. The
  // path is made from the raw bytes and keeps them apart.
  put_key(o, "path");
  o += json_string(percent_encode(name));
  o += ',';
  put_frame_fields(o, f, with_values);
  o += '}';
  return o;
}

namespace {

// The fields that name an object in the listing and in events: its name,
// the percent-encoded raw bytes that address it, and its kind, each followed
// by a comma.
void put_object_id(std::string &o, const std::string &name, RecordKind kind) {
  put_key(o, "name");
  o += json_string(name);
  o += ',';
  put_key(o, "path");
  o += json_string(percent_encode(name));
  o += ",\"kind\":\"";
  o += kind_name(kind);
  o += "\",";
}

} // namespace

std::string objects_json(const std::vector<ObjectSummary> &objects) {
  std::string o;
  o.reserve(objects_json_bound(objects));
  o += "[";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const ObjectSummary &s = objects[i];
    if (i) o += ',';
    o += '{';
    put_object_id(o, s.name, s.kind);
    put_key(o, "frames");
    put_int(o, s.frames);
    o += ',';
    put_key(o, "in_memory");
    put_int(o, s.in_memory);
    o += ',';
    put_key(o, "first");
    put_int(o, s.first);
    o += ',';
    put_key(o, "last");
    put_int(o, s.last);
    o += ',';
    put_key(o, "last_time");
    put_time(o, s.last_time);
    o += ',';
    put_key(o, "received");
    put_double(o, s.received);
    o += ',';
    put_key(o, "run");
    put_int(o, s.run);
    o += ',';
    put_key(o, "runs");
    put_int(o, s.runs);
    o += ',';
    put_key(o, "late_pieces");
    put_int(o, s.late_pieces);
    o += '}';
  }
  o += ']';
  return o;
}

std::string frames_page_json(const FramePage &page, std::uint64_t from, std::size_t limit) {
  std::string o;
  o.reserve(frames_page_json_bound(page));
  o += "{";
  put_key(o, "total");
  put_int(o, page.total);
  o += ',';
  put_key(o, "from");
  put_int(o, from);
  o += ',';
  put_key(o, "limit");
  put_int(o, limit);
  o += ',';
  put_key(o, "frames");
  o += '[';
  for (std::size_t i = 0; i < page.frames.size(); ++i) {
    const ListedFrame &f = page.frames[i];
    if (i) o += ',';
    o += '{';
    put_frame_head(o, f.index, f.run, f.time, f.received);
    o += ',';
    put_key(o, "in_memory");
    o += f.message ? "true" : "false";
    // A listed frame without a message is not in memory. It keeps its index, run, time and
    // arrival, but its records and assembly cannot be described, so those members are missing
    // rather than null.
    if (f.message) {
      o += ',';
      put_key(o, "records");
      put_records(o, *f.message, false);
      if (f.message->assembly) put_assembly_summary(o, *f.message->assembly);
    }
    o += '}';
  }
  o += "]}";
  return o;
}

std::string runs_json(const std::vector<RunSummary> &runs) {
  std::string o = "[";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunSummary &r = runs[i];
    if (i) o += ',';
    o += '{';
    put_key(o, "run");
    put_int(o, r.run);
    o += ',';
    put_key(o, "first");
    put_int(o, r.first);
    o += ',';
    put_key(o, "last");
    put_int(o, r.last);
    o += ',';
    put_key(o, "frames");
    put_int(o, r.frames);
    o += ',';
    put_key(o, "t_first");
    put_time(o, r.t_first);
    o += ',';
    put_key(o, "t_last");
    put_time(o, r.t_last);
    o += '}';
  }
  o += ']';
  return o;
}

// A null frame is allowed and leaves out the records and the assembly summary. The summary does
// not depend on the record limit: a frame with 17 records loses its records list but keeps the
// summary. late_pieces appears only when it is not zero.
std::string event_json(const FrameEvent &ev, const Message *frame) {
  std::string o = "{";
  put_object_id(o, ev.name, ev.kind);
  put_key(o, "index");
  put_int(o, ev.index);
  o += ',';
  put_key(o, "run");
  put_int(o, ev.run);
  o += ',';
  put_key(o, "time");
  put_time(o, ev.time);
  o += ',';
  put_key(o, "received");
  put_double(o, ev.received);
  if (frame && frame->records.size() <= kEventRecordsMax) {
    o += ',';
    put_key(o, "records");
    put_records(o, *frame, false);
  }
  if (frame && frame->assembly) put_assembly_summary(o, *frame->assembly);
  if (ev.late_pieces) {
    o += ',';
    put_key(o, "late_pieces");
    put_int(o, ev.late_pieces);
  }
  o += '}';
  return o;
}

// The flags are tested in order, so an event marked both dropped and late is sent as dropped. A
// late event carries just the object's name, path and kind and its late_pieces count, with no
// frame data.
std::string event_message(const FrameEvent &ev, const Message *frame) {
  std::string o;
  if (ev.dropped) {
    o = "event: dropped\ndata: {";
    put_key(o, "name");
    o += json_string(ev.name);
    o += ',';
    put_key(o, "path");
    o += json_string(percent_encode(ev.name));
    o += '}';
  } else if (ev.late) {
    o = "event: late\ndata: {";
    put_object_id(o, ev.name, ev.kind);
    put_key(o, "late_pieces");
    put_int(o, ev.late_pieces);
    o += '}';
  } else {
    o = "event: frame\ndata: ";
    o += event_json(ev, frame);
  }
  // A blank line ends a Server-Sent Events message. The JSON before it must stay on a single line,
  // since a raw line break would end the data field early; json_string escapes those found in
  // names.
  o += "\n\n";
  return o;
}

namespace {

// Longest integer, double, and record without values (its keys and their
// numbers), with commas.
constexpr std::size_t kIntBytes = 21;
// The longest shortest-form double, such as -2.2250738585072014e-308, has 24 characters; one more
// is for its comma.
constexpr std::size_t kDoubleBytes = 25;
constexpr std::size_t kRecordHeadBytes = 256;
// A frame's index, run, time and arrival with their keys.
constexpr std::size_t kFrameHeadBytes = 160;
// An assembled frame's summary: partial, pieces, cells and cells_total.
constexpr std::size_t kAssemblySummaryBytes = 64 + 3 * kIntBytes;

// The 2 is for the brackets, and each record adds one byte for a comma.
std::size_t records_bound(const Message &m, bool with_values) {
  std::size_t n = 2;
  for (const Record &r : m.records) n += record_json_bound(r, with_values) + 1;
  return n;
}

} // namespace

std::size_t name_json_bound(const std::string &name) {
  // Each byte of the name counts six times for the JSON string and three times for the path, so a
  // 10-byte name gives 9 * 10 + 64 = 154.
  return 9 * name.size() + 64; // "name", "path", "kind" and their keys
}

std::size_t record_json_bound(const Record &r, bool with_values) {
  // The 32 covers the keys and brackets of the value lists. Counting values.size(), as put_record
  // does, keeps the bound right when the record's count says something else: 1000 values give 256
  // + 16000 + 32 = 16288.
  return kRecordHeadBytes + (with_values ? r.values.size() * kJsonFloatBytes + 32 : 0);
}

// In the frame answer, an assembly's piece list (each piece's six indices
// and its lag, with keys) beside its summary (kAssemblySummaryBytes).
constexpr std::size_t kPlacedPieceBytes = 64 + 6 * kIntBytes + kDoubleBytes;

// Zero for a message that was not assembled. A piece costs 64 + 6 * 21 + 25 = 215 bytes, so four
// pieces come to 127 for the summary, 64 + 42 for the list's key and brackets with some room, and
// 860, together 1093.
std::size_t assembly_bound(const Message &m) {
  if (!m.assembly) return 0;
  return kAssemblySummaryBytes + 64 + 2 * kIntBytes +
         m.assembly->pieces.size() * kPlacedPieceBytes;
}

// The terms follow what frame_json writes: name and path, frame head, records, assembly.
// frame_json reserves this sum, so a term too small would make its string grow while being
// written.
std::size_t frame_json_bound(const std::string &name, const Message &m, bool with_values) {
  return name_json_bound(name) + kFrameHeadBytes + records_bound(m, with_values) +
         assembly_bound(m);
}

std::size_t objects_json_bound(const std::vector<ObjectSummary> &objects) {
  std::size_t n = 2;
  for (const ObjectSummary &s : objects)
    n += name_json_bound(s.name) + 8 * kIntBytes + kDoubleBytes + 160;
  return n;
}

std::size_t frames_page_json_bound(const FramePage &page) {
  std::size_t n = 64 + 3 * kIntBytes;
  for (const ListedFrame &f : page.frames)
    n += kFrameHeadBytes + 32 + kAssemblySummaryBytes +
         (f.message ? records_bound(*f.message, false) : 0);
  return n;
}

std::size_t runs_json_bound(std::size_t runs) {
  // Every run is allowed the same room, so the number of runs is enough: four integers, two times
  // and 64 bytes of keys make 180 a run, and ten runs give 1802.
  return 2 + runs * (64 + 4 * kIntBytes + 2 * kJsonFloatBytes);
}

std::size_t event_message_bound(const FrameEvent &ev, const Message *frame) {
  std::size_t n = 32 + name_json_bound(ev.name) + kFrameHeadBytes;
  // This must stay the same test as in event_json. If the limit were changed in one place only, an
  // event could outgrow its bound. The remaining terms cover all three kinds of event, the frame
  // event being the largest.
  if (frame && frame->records.size() <= kEventRecordsMax) n += records_bound(*frame, false);
  if (frame && frame->assembly) n += kAssemblySummaryBytes;
  n += 16 + kIntBytes; // "late_pieces"
  return n;
}

namespace {

const char *missing_name(ProbeState s) {
  switch (s) {
  case ProbeState::ok: return "ok";
  case ProbeState::outside: return "outside";
  case ProbeState::no_record: return "no_record";
  case ProbeState::unreadable: return "unreadable";
  }
  // Reached only by a value outside the enumeration, which is reported as unreadable. probe_json
  // skips ok before it asks for a name.
  return "unreadable";
}

// Writes one array as a further member, comma first, so something must already be in the object.
// put appends a single element to the same string and adds no comma.
template <typename T, typename Put>
void put_column(std::string &o, const char *key, const std::vector<T> &v, Put put) {
  o += ',';
  put_key(o, key);
  o += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) o += ',';
    put(v[i]);
  }
  o += ']';
}

} // namespace

std::string probe_json(const std::string &name, std::uint64_t run, std::uint64_t record,
                       const ProbeSeries &s, std::optional<std::uint64_t> next) {
  std::string o = "{";
  put_key(o, "name");
  o += json_string(name);
  o += ',';
  put_key(o, "path");
  o += json_string(percent_encode(name));
  o += ',';
  put_key(o, "run");
  put_int(o, run);
  o += ',';
  put_key(o, "record");
  put_int(o, record);
  o += s.summary ? ",\"of\":\"summary\"" : ",\"of\":\"value\"";
  // The columns are parallel: position i in each of them belongs to the same frame, whose number
  // is at position i of "frames". The entries of "special" and "missing" refer to that position,
  // not to the frame number.
  put_column(o, "frames", s.frames, [&](std::uint64_t v) { put_int(o, v); });
  put_column(o, "time", s.time, [&](std::optional<float> t) { put_time(o, t); });
  put_column(o, "received", s.received, [&](double v) { put_double(o, v); });
  if (!s.summary) {
    put_column(o, "value", s.value, [&](float v) { put_float(o, v); });
    o += ",\"special\":[";
    bool first = true;
    for (std::size_t i = 0; i < s.value.size(); ++i) {
      const float v = s.value[i];
      // state is indexed by a position in value, so it must be at least as long. With values 1.5,
      // NaN, +infinity, NaN and states ok, ok, ok, outside, the value column is
      // [1.5,null,null,null], special is [[1,"NaN"],[2,"Infinity"]], and the last null is
      // explained under missing as [3,"outside"].
      if (s.state[i] != ProbeState::ok || std::isfinite(v)) continue;
      if (!first) o += ',';
      first = false;
      o += '[';
      put_int(o, i);
      o += std::isnan(v) ? ",\"NaN\"]" : v > 0 ? ",\"Infinity\"]" : ",\"-Infinity\"]";
    }
    o += ']';
  } else {
    put_column(o, "min", s.stats, [&](const ValueSummary &v) { put_float(o, v.min); });
    put_column(o, "max", s.stats, [&](const ValueSummary &v) { put_float(o, v.max); });
    put_column(o, "mean", s.stats, [&](const ValueSummary &v) { put_double(o, v.mean); });
    put_column(o, "nonfinite", s.stats,
               [&](const ValueSummary &v) { put_int(o, v.nonfinite); });
  }
  o += ",\"missing\":[";
  bool first = true;
  for (std::size_t i = 0; i < s.state.size(); ++i) {
    if (s.state[i] == ProbeState::ok) continue;
    if (!first) o += ',';
    first = false;
    o += '[';
    put_int(o, i);
    o += ",\"";
    o += missing_name(s.state[i]);
    o += "\"]";
  }
  o += "],";
  put_key(o, "next");
  if (next)
    put_int(o, *next);
  else
    o += "null";
  o += '}';
  return o;
}

// Takes a number of frames instead of a series, so it can be worked out before any values are
// read. A frame counts 63 + 96 + 80 = 239 bytes; 100 frames of an object with a 10-byte name give
// 256 + 308 + 23900 = 24464.
std::size_t probe_json_bound(const std::string &name, std::size_t frames) {
  // Per frame: its number, time, arrival and four more columns (summary),
  // or the value and a "special" or "missing" entry.
  return 256 + 2 * name_json_bound(name) +
         frames * (3 * kIntBytes + 6 * kJsonFloatBytes + 2 * 40);
}

std::string stats_json(const ServerCounters &c, const StoreStats &s, const HttpStats &h) {
  // Starting from object() makes an empty map come out as {}; a default-made json value would be
  // null.
  nlohmann::json refused = nlohmann::json::object();
  for (const auto &kv : c.listener.refused) refused[kv.first] = kv.second;
  nlohmann::json piece_refused = nlohmann::json::object();
  for (const auto &kv : c.pieces.refused) piece_refused[kv.first] = kv.second;
  nlohmann::json http_refused = nlohmann::json::object();
  for (const auto &kv : h.refused) http_refused[kv.first] = kv.second;
  // In these braces a list whose elements are all pairs beginning with a string becomes an object.
  // Both sides of each ?: are made json so that they share a type. A recording that is off is null
  // as a whole, and an oldest time that is not set is null too; oldest_arrival_us is divided by
  // 1000, so 1500 goes out as 1.5.
  nlohmann::json j = {
      {"accepted", c.listener.accepted},
      {"refused", refused},
      {"bytes", c.listener.bytes},
      {"connections",
       {{"open", c.listener.open},
        {"total", c.listener.total},
        {"rejected", c.listener.rejected},
        {"cap_pauses", c.listener.cap_pauses}}},
      {"pending",
       {{"bytes", c.listener.pending_bytes},
        {"peak", c.listener.pending_peak},
        {"paused", c.listener.paused}}},
      {"evictions", s.evictions},
      {"objects", s.objects},
      {"objects_dropped", s.objects_dropped},
      {"frames_kept", s.frames_kept},
      {"memory_bytes", s.memory_bytes},
      {"replayed", c.replayed},
      {"pieces",
       {{"accepted", c.pieces.pieces},
        {"frames_complete", c.pieces.frames_complete},
        {"frames_partial", c.pieces.frames_partial},
        {"partial",
         {{"timeout", c.pieces.partial_timeout},
          {"later_time", c.pieces.partial_later_time},
          {"frame_limit", c.pieces.partial_frame_limit},
          {"memory", c.pieces.partial_memory},
          {"replay_end", c.pieces.partial_flushed},
          {"new_run", c.pieces.partial_new_run}}},
        {"assembling", c.pieces.assembling},
        {"bytes", c.pieces.bytes},
        {"peak_bytes", c.pieces.peak_bytes},
        {"timeout_ms", c.pieces.timeout_ms},
        {"refused", piece_refused}}},
      {"history",
       {{"frames_on_disk", c.history.frames_on_disk},
        {"index_bytes", c.history.index_bytes},
        {"index_forgotten", c.history.index_forgotten},
        {"exports_refused", c.history.exports_refused},
        {"oldest_received", c.history.oldest_received_ms > 0
                                ? nlohmann::json(c.history.oldest_received_ms)
                                : nlohmann::json(nullptr)}}},
      {"recording",
       c.recording.on
           ? nlohmann::json{{"segmented", c.recording.segmented},
                            {"bytes", c.recording.bytes},
                            {"segments", c.recording.segments},
                            {"closed_early", c.recording.closed_early},
                            {"oldest_arrival",
                             c.recording.oldest_arrival_us != 0
                                 ? nlohmann::json(
                                       static_cast<double>(c.recording.oldest_arrival_us) /
                                       1000.0)
                                 : nlohmann::json(nullptr)},
                            {"deleted",
                             {{"segments", c.recording.deleted_segments},
                              {"bytes", c.recording.deleted_bytes},
                              {"frames", c.recording.deleted_frames},
                              {"by_size", c.recording.deleted_by_size},
                              {"by_age", c.recording.deleted_by_age},
                              {"for_space", c.recording.deleted_for_space},
                              {"failed", c.recording.delete_failures}}}}
           : nlohmann::json(nullptr)},
      {"http",
       {{"protocol_port", h.protocol_port},
        {"connections_open", h.connections_open},
        {"connections_total", h.connections_total},
        {"requests", h.requests},
        {"event_streams", h.event_streams},
        {"render_queue", h.render_queue},
        {"answer_queue", h.answer_queue},
        {"answer_bytes", h.answer_bytes},
        {"answer_peak", h.answer_peak},
        {"event_bytes", h.event_bytes},
        {"event_peak", h.event_peak},
        {"prepared",
         {{"made", h.prepared_made},
          {"used", h.prepared_used},
          {"unused", h.prepared_unused},
          {"bytes", h.prepared_bytes}}},
        {"exports", {{"open", h.exports_open}, {"bytes", h.export_bytes}}},
        {"refused", http_refused}}},
  };
  // The refusal reasons are used as keys, and replace keeps one that is not valid UTF-8 from
  // making dump throw and losing the whole answer.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace zorv
