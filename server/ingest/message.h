// message.h - a decoded zorv message, as the display server keeps it.
#ifndef ZORV_SERVER_MESSAGE_H
#define ZORV_SERVER_MESSAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

enum class RecordKind { curve, field, volume };

// Where a piece record (wire types 202 and 302) lies in its frame: the
// global shape and the global indices of its first point. A 2D piece has
// gnz 1 and k0 0.
struct PiecePlace {
  std::int32_t gnx = 0, gny = 0, gnz = 1;
  std::int32_t i0 = 0, j0 = 0, k0 = 0;
};

// One record of a message. The sizes are kept exactly as they came off the
// wire (negative values included); `values` holds what the record carried:
//   curve, box form:   `count` values, bbox[0..1] the bounds;
//   curve, point form: `count` (x, y) pairs, interleaved x0 y0 x1 y1 ...;
//   field:             nx*ny values, value i*ny + j at x index i, y index j;
//                      bbox = xmin, xmax, ymin, ymax;
//   volume:            nx*ny*nz values, x slowest and z fastest.
// A record whose count is zero or less carries no values. A piece of a
// larger field or volume has the kind field or volume, its own sizes in
// nx, ny (and nz), and `piece` set; a 2D piece's bbox is the whole field's.
struct Record {
  RecordKind kind = RecordKind::curve;
  float time = 0.0f;
  std::int32_t count = 0; // curve: point count; field, volume: value count
  std::int32_t nx = 0, ny = 0, nz = 0;
  bool box = false; // curve only: box form (true) or point form (false)
  std::array<float, 4> bbox{};
  std::vector<float> values;
  std::optional<PiecePlace> piece{}; // a piece record: where it lies
};

// One piece of an assembled frame: its rectangle (box) in global indices and
// when it arrived, in ms after the frame's first piece.
struct PlacedPiece {
  std::int32_t i0 = 0, j0 = 0, k0 = 0;
  std::int32_t nx = 0, ny = 0, nz = 1;
  double lag_ms = 0;
};

// Where the message of some of a frame's pieces lies in a recording, so that
// the frame can be assembled again from the file once it is evicted: the
// recording (DiskHistory's file number), the message's place (as DiskFrame),
// its arrival, and which of its records went into the frame.
struct PieceSource {
  std::uint32_t file = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::int64_t arrival_us = 0;
  std::optional<std::uint32_t> crc;
  double received_ms = 0;
  std::vector<std::uint32_t> records;
};

// How a frame assembled from pieces came about. A partial frame was
// published before every point was covered; its missing points are NaN.
struct Assembly {
  bool partial = false;
  std::uint64_t cells = 0;         // points covered by at least one piece
  std::uint64_t cells_total = 0;   // points of the global shape
  std::vector<PlacedPiece> pieces; // in arrival order
  // With a recording: the messages the pieces came in, in arrival order.
  std::shared_ptr<const std::vector<PieceSource>> sources;
  // A partial frame is kept as its pieces came (piece records, in arrival
  // order) and its record carries no values: PieceAssembler::dense() paints
  // them when the values are asked for.
  std::shared_ptr<const std::vector<Record>> held;
};

struct Message {
  std::string name;              // raw bytes off the wire, not necessarily UTF-8
  std::int32_t object_count = 0; // as sent; zero or less means no records
  std::vector<Record> records;
  // Set on a frame assembled from pieces: one record of the global shape.
  std::optional<Assembly> assembly{};
};

// One complete message on its way from the listener to the store (through the
// recorder's thread with a recording): what the listener hands over.
struct Arrival {
  Message msg;
  std::vector<std::string> raw; // the bytes as received, in pieces
  double received_ms = 0;       // arrival, ms since the epoch
  std::size_t bytes = 0;        // bytes received on the connection
  std::size_t charge = 0;       // its part of the listener's pending budget
};

const char *kind_name(RecordKind k); // "curve", "field", "volume"

// Memory a frame is charged with: its values, records and name.
std::size_t frame_bytes(const Message &m);

// Time stamp of a frame: the time of its first record, if it has one.
std::optional<float> frame_time(const Message &m);

// How ascii_name writes the characters that could be mistaken for part of
// the text around the name.
enum class NameQuotes {
  none,    // the backslash as \x5c, the double quote as it is
  escaped, // for inside double quotes: \" and \\ (the recording's printer)
};

// An object name as plain ASCII, for terminals and file attributes: bytes
// outside printable ASCII as \xNN, the backslash and the double quote as
// `quotes` says.
std::string ascii_name(const std::string &name, NameQuotes quotes = NameQuotes::none);

} // namespace zorv

#endif
