// npy.cpp - NumPy .npy files (format in npy.h).
#include "export/npy.h"

#include <bit>
#include <cstring>
#include <limits>

#include <zlib.h>

namespace zorv {

namespace {

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr std::size_t kPreambleBytes = 10;
constexpr std::size_t kAlignment = 64;

// a * b, or false when it passes `limit`.
bool mul_within(std::uint64_t a, std::uint64_t b, std::uint64_t limit, std::uint64_t *out) {
  // Dividing first avoids forming a product that could wrap, and a zero factor skips the division.
  // With limit 100 and a = 7, 100 / 7 is 14, so b = 14 passes (98) and b = 15 is refused.
  if (a != 0 && b > limit / a) return false;
  *out = a * b;
  return true;
}

const char *descr(NpyType t) {
  switch (t) {
  case NpyType::f4: return "<f4";
  case NpyType::f8: return "<f8";
  case NpyType::i8: return "<i8";
  }
  return "<f4";
}

template <class T> void append_le(std::string *out, const std::vector<T> &v) {
  const std::size_t start = out->size();
  out->resize(start + v.size() * sizeof(T));
  char *p = out->data() + start;
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  } else {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    for (const T &x : v) {
      const U bits = std::bit_cast<U>(x);
      for (std::size_t b = 0; b < sizeof(T); ++b) *p++ = static_cast<char>(bits >> (8 * b));
    }
  }
}

// The header's result can be ignored: it has one dimension, and the values already in memory take
// far less than 2^63 bytes.
template <class T> std::string vector_npy(NpyType type, const std::vector<T> &v) {
  std::string out, error;
  npy_header(type, {static_cast<std::uint64_t>(v.size())}, &out, &error);
  append_le(&out, v);
  return out;
}

} // namespace

std::size_t npy_item_bytes(NpyType t) { return t == NpyType::f4 ? 4 : 8; }

std::vector<std::uint64_t> record_npy_shape(const Record &r) {
  const std::uint64_t n = r.values.size();
  // True only when every size is positive and their product is exactly n. Six values with sizes 2
  // and 3 match; with 2 and 4 they do not, and the record falls through to the flat shape (6,). A
  // size of 0 never matches, even when there are no values.
  auto matches = [&](std::initializer_list<std::int32_t> sizes) {
    std::uint64_t product = 1;
    for (std::int32_t s : sizes)
      if (s <= 0 || !mul_within(product, static_cast<std::uint64_t>(s),
                                std::numeric_limits<std::uint64_t>::max(), &product))
        return false;
    return product == n;
  };
  switch (r.kind) {
  case RecordKind::field:
    if (matches({r.nx, r.ny}))
      return {static_cast<std::uint64_t>(r.nx), static_cast<std::uint64_t>(r.ny)};
    break;
  case RecordKind::volume:
    if (matches({r.nx, r.ny, r.nz}))
      return {static_cast<std::uint64_t>(r.nx), static_cast<std::uint64_t>(r.ny),
              static_cast<std::uint64_t>(r.nz)};
    break;
  case RecordKind::curve:
    // Points are pairs, so an odd count cannot be split into rows and stays flat. No values at all
    // gives (0, 2).
    if (!r.box && n % 2 == 0) return {n / 2, 2};
    break;
  }
  return {n};
}

bool npy_header(NpyType type, const std::vector<std::uint64_t> &shape, std::string *out,
                std::string *error) {
  if (shape.size() > kNpyMaxRank) {
    *error = "an array of " + std::to_string(shape.size()) + " dimensions (at most " +
             std::to_string(kNpyMaxRank) + ")";
    return false;
  }
  constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 63;
  // Starting from the item size makes the running product a byte count, so the limit applies to
  // bytes and not to elements.
  std::uint64_t bytes = npy_item_bytes(type);
  for (std::uint64_t d : shape)
    if (!mul_within(bytes, d, kMaxBytes, &bytes)) {
      *error = "array too large for a .npy file";
      return false;
    }
  std::string dict =
      std::string("{'descr': '") + descr(type) + "', 'fortran_order': False, 'shape': (";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    dict += std::to_string(shape[i]);
    // Python reads (5) as a number, so a single dimension needs its comma: (5,). More dimensions
    // are only separated, as in (33, 33).
    dict += shape.size() == 1 ? "," : (i + 1 < shape.size() ? ", " : "");
  }
  dict += "), }";
  // At most 8 dimensions of 20 digits each: the header always fits its
  // 16-bit length.
  const std::size_t unpadded = kPreambleBytes + dict.size() + 1;
  // Rounds up to the next multiple of 64, counting the final newline. For f4 and shape (33, 33)
  // the dict has 61 characters: 10 + 61 + 1 = 72 becomes 128, so 56 spaces are added and
  // header_len is 118.
  const std::size_t total = (unpadded + kAlignment - 1) / kAlignment * kAlignment;
  dict.append(total - unpadded, ' ');
  dict += '\n';
  const std::size_t header_len = total - kPreambleBytes;
  std::string h(reinterpret_cast<const char *>(kMagic), sizeof kMagic);
  h += '\x01';
  // Appended as a char: a string literal would end at the zero byte and add nothing.
  h += '\x00';
  h += static_cast<char>(header_len & 0xff);
  h += static_cast<char>(header_len >> 8);
  h += dict;
  *out = std::move(h);
  return true;
}

std::string record_npy(const Record &r) {
  std::string out, error;
  // A record's shape always multiplies out to its value count, which is in
  // memory already: the header cannot fail.
  npy_header(NpyType::f4, record_npy_shape(r), &out, &error);
  out.reserve(out.size() + r.values.size() * 4);
  append_le(&out, r.values);
  return out;
}

std::string npy_vector(const std::vector<float> &v) { return vector_npy(NpyType::f4, v); }
std::string npy_vector(const std::vector<double> &v) { return vector_npy(NpyType::f8, v); }
std::string npy_vector(const std::vector<std::int64_t> &v) {
  return vector_npy(NpyType::i8, v);
}

} // namespace zorv

// ---------------------------------------------------------------- npz

namespace zorv {

namespace {

// Shifting out the low byte first gives little-endian on any host. Higher bits are dropped
// silently, so callers must keep values within 16 bits.
void put16(std::string *s, std::uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string *s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// 1980-01-01 00:00, the earliest time a zip entry can carry: archives of
// the same frames are then the same bytes.
constexpr std::uint32_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint32_t kZipVersion = 20; // 2.0: stored members

} // namespace

bool NpzWriter::put(const std::string &bytes, std::string *error) {
  if (!sink_(context_, bytes.data(), bytes.size())) {
    *error = "cannot write the archive";
    return false;
  }
  // Counted only once the sink took the bytes, since member and directory offsets are read from
  // here.
  offset_ += bytes.size();
  return true;
}

bool NpzWriter::add(const std::string &name, const std::string &npy, std::string *error) {
  if (finished_) {
    *error = "archive already finished";
    return false;
  }
  const std::string member = name + ".npy";
  constexpr std::size_t kFixed = 30 + 46; // local header and directory entry
  constexpr std::size_t kEnd = 22;
  if (members_ >= kNpzMaxMembers) {
    *error = "more than " + std::to_string(kNpzMaxMembers) +
             " arrays in one .npz archive (select fewer frames)";
    return false;
  }
  // Checked before anything is written, for the archive as it would be if finished now: both
  // headers, the name twice, the data and the end record. A first member a.npy of 128 bytes needs
  // 76 + 10 + 128 + 22 = 236. This also keeps the 32-bit casts below and in finish() from
  // truncating.
  if (member.size() > 0xffff || npy.size() > kNpzMaxBytes ||
      offset_ + directory_.size() + kFixed + 2 * member.size() + npy.size() + kEnd >
          kNpzMaxBytes) {
    *error = "a .npz archive holds at most 4 GiB (select fewer frames or "
             "export NetCDF)";
    return false;
  }
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(npy.data()),
              static_cast<uInt>(npy.size())));
  const auto size = static_cast<std::uint32_t>(npy.size());
  // Taken before put() moves offset_, because the directory entry must point at the local header.
  const auto offset = static_cast<std::uint32_t>(offset_);
  std::string h;
  put32(&h, 0x04034b50);
  put16(&h, kZipVersion);
  put16(&h, 0); // flags
  put16(&h, 0); // stored
  put16(&h, kDosTime);
  put16(&h, kDosDate);
  put32(&h, crc);
  put32(&h, size);
  // Compressed and uncompressed size, equal because members are stored.
  put32(&h, size);
  put16(&h, static_cast<std::uint32_t>(member.size()));
  put16(&h, 0);
  h += member;
  // The directory entry is added only after both writes succeeded, so it never lists a member the
  // sink did not take whole.
  if (!put(h, error) || !put(npy, error)) return false;
  std::string &d = directory_;
  put32(&d, 0x02014b50);
  put16(&d, kZipVersion);
  put16(&d, kZipVersion);
  put16(&d, 0);
  put16(&d, 0);
  put16(&d, kDosTime);
  put16(&d, kDosDate);
  put32(&d, crc);
  put32(&d, size);
  put32(&d, size);
  put16(&d, static_cast<std::uint32_t>(member.size()));
  put16(&d, 0); // extra
  put16(&d, 0); // comment
  put16(&d, 0); // disk
  put16(&d, 0); // internal attributes
  put32(&d, 0); // external attributes
  put32(&d, offset);
  d += member;
  ++members_;
  return true;
}

bool NpzWriter::finish(std::string *error) {
  if (finished_) {
    *error = "archive already finished";
    return false;
  }
  // Set before writing, so a finish() that fails in the sink cannot be repeated and write the
  // directory twice.
  finished_ = true;
  std::string e;
  put32(&e, 0x06054b50);
  put16(&e, 0);
  put16(&e, 0);
  put16(&e, static_cast<std::uint32_t>(members_));
  put16(&e, static_cast<std::uint32_t>(members_));
  put32(&e, static_cast<std::uint32_t>(directory_.size()));
  // Still the end of the last member, which is where the directory starts; it must be read before
  // the directory is written.
  put32(&e, static_cast<std::uint32_t>(offset_));
  put16(&e, 0);
  return put(directory_, error) && put(e, error);
}

} // namespace zorv
