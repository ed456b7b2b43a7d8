// npy.h - NumPy .npy files (format 1.0) for the values of one record.
//
// A .npy file is a 10-byte preamble (magic "\x93NUMPY", version 1.0, the
// header length as uint16 little-endian), an ASCII header holding a Python
// dict literal such as
//   {'descr': '<f4', 'fortran_order': False, 'shape': (33, 33), }
// padded with spaces and ended by '\n' so that the data start at a multiple
// of 64 bytes, then the values in C order, little-endian.
//
// Shapes of a record's values, C order:
//   field              (nx, ny)       value i*ny + j at [i, j]
//   volume             (nx, ny, nz)   x slowest, z fastest
//   curve, box form    (n,)
//   curve, point form  (n, 2)         row i is (x_i, y_i)
// A field or volume whose sizes do not describe the values it carries (a
// negative size, or a product that does not match) is given the flat shape
// (n,) of its values, so the shape always matches the data that follow.
//
// Pure: builds bytes in memory, knows no file or socket. Errors are values.
#ifndef ZORV_SERVER_NPY_H
#define ZORV_SERVER_NPY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ingest/message.h"

namespace zorv {

// Element types this writer knows: float32, float64, int64, all
// little-endian.
enum class NpyType { f4, f8, i8 };

std::size_t npy_item_bytes(NpyType t);

// The shape under which a record's values are written (see above).
std::vector<std::uint64_t> record_npy_shape(const Record &r);

// The preamble and header for an array of `shape`. False, with *error set,
// when the array would take more than 2^63 bytes or the shape has more than
// kNpyMaxRank dimensions; *out is left untouched then.
inline constexpr std::size_t kNpyMaxRank = 8;
bool npy_header(NpyType type, const std::vector<std::uint64_t> &shape, std::string *out,
                std::string *error);

// A whole .npy file of a record's values as float32.
std::string record_npy(const Record &r);

// A whole .npy file of a one-dimensional array.
std::string npy_vector(const std::vector<float> &v);
std::string npy_vector(const std::vector<double> &v);
std::string npy_vector(const std::vector<std::int64_t> &v);

// Writes a .npz archive: a zip file of .npy members, stored uncompressed
// (the format numpy.load reads), into a sink. Members are written as they
// are added; only the central directory (about 50 bytes a member) is kept
// until finish(). The archive is a plain zip without the 64-bit extensions,
// so it holds at most kNpzMaxMembers members and kNpzMaxBytes bytes; a
// member beyond either is refused with an error.
inline constexpr std::size_t kNpzMaxMembers = 65535;
inline constexpr std::uint64_t kNpzMaxBytes = 0xFFFFFFFFu;

class NpzWriter {
public:
  // Receives the archive's bytes in order; returns false when they could
  // not be written.
  using Sink = bool (*)(void *context, const void *data, std::size_t n);

  NpzWriter(Sink sink, void *context) : sink_(sink), context_(context) {}

  // Adds member `name` (".npy" is appended; numpy.load lists it without).
  bool add(const std::string &name, const std::string &npy, std::string *error);
  // Writes the central directory. Nothing may be added afterwards.
  bool finish(std::string *error);

  std::uint64_t bytes() const { return offset_; }

private:
  bool put(const std::string &bytes, std::string *error);

  Sink sink_;
  void *context_;
  std::uint64_t offset_ = 0;
  std::size_t members_ = 0;
  std::string directory_;
  bool finished_ = false;
};

} // namespace zorv

#endif
