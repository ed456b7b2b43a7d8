// message.cpp - helpers of the decoded message.
#include "ingest/message.h"

#include <cstdio>

namespace zorv {

// Helpers over a decoded message: a name for a record kind, the memory a frame is charged with,
// its time stamp, and its object name as printable ASCII.
const char *kind_name(RecordKind k) {
  switch (k) {
  case RecordKind::curve: return "curve";
  case RecordKind::field: return "field";
  case RecordKind::volume: return "volume";
  }
  return "unknown";
}

std::size_t frame_bytes(const Message &m) {
  std::size_t n = sizeof(Message) + m.name.size();
  for (const Record &r : m.records) n += sizeof(Record) + r.values.size() * sizeof(float);
  if (m.assembly) {
    n += sizeof(Assembly) + m.assembly->pieces.size() * sizeof(PlacedPiece);
    // Partial frames hold their values in these piece records, not in m.records, so both places
    // are added up.
    if (m.assembly->held)
      for (const Record &r : *m.assembly->held)
        n += sizeof(Record) + r.values.size() * sizeof(float);
    if (m.assembly->sources)
      for (const PieceSource &s : *m.assembly->sources)
        n += sizeof s + s.records.size() * sizeof(std::uint32_t);
  }
  return n;
}

std::optional<float> frame_time(const Message &m) {
  if (m.records.empty()) return std::nullopt;
  return m.records.front().time;
}

std::string ascii_name(const std::string &name, NameQuotes quotes) {
  std::string s;
  s.reserve(name.size() + 2);
  // Unsigned, so that bytes from 0x80 up stay positive: 0xe9 comes out as \xe9. Without quote
  // escaping a backslash falls through to the hex form, \x5c, so it can't be mistaken for the
  // start of an escape.
  for (unsigned char c : name) {
    if (quotes == NameQuotes::escaped && (c == '"' || c == '\\')) {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '\\') {
      s += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s;
}

} // namespace zorv
