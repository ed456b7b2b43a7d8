// The .npy and .npz writers: header bytes, shapes of every record kind,
// hostile sizes, and the zip structure numpy.load relies on. NumPy itself
// reads these files in export_check.py.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "export/npy.h"

namespace zorv {
namespace {

// Checks the bytes of the .npy and .npz writers without NumPy. le32 and le16 read little-endian
// numbers out of a byte string, and dict_of uses them to cut the header dictionary out of an array
// file, checking the preamble on the way. The archive tests pass NpzWriter a sink function with a
// context pointer, one collecting the bytes and one only counting them. The collected archive is
// then followed from its end record to the directory, and from there to each member's local header
// and data.
std::uint32_t le32(const std::string &s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
// The casts to unsigned char keep bytes of 0x80 and above from being sign-extended where char is
// signed. The bytes 0x76 0x00 give 118.
std::uint32_t le16(const std::string &s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8);
}

// The dict of a .npy file, without its padding; checks the preamble.
std::string dict_of(const std::string &npy) {
  EXPECT_GE(npy.size(), 10u);
  // The length is given because the literal ends in a zero byte, at which a plain C string would
  // stop.
  EXPECT_EQ(npy.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  const std::size_t len = le16(npy, 8);
  // The 10 bytes are magic, version and the length field. A length of 118, for example, puts the
  // data at byte 128.
  EXPECT_EQ((10 + len) % 64, 0u) << "data must start 64-byte aligned";
  EXPECT_EQ(npy[10 + len - 1], '\n');
  std::string d = npy.substr(10, len - 1);
  // The writer pads with spaces before the newline; cutting them lets the tests compare the
  // dictionary as exact text.
  return d.substr(0, d.find_last_not_of(' ') + 1);
}

// The number of values is passed separately from the sizes so that a test can make records whose
// sizes do not match. Value i is i + 0.5, so a swapped or shifted value shows.
Record record(RecordKind kind, std::int32_t nx, std::int32_t ny, std::int32_t nz,
              std::size_t values, bool box = false) {
  Record r;
  r.kind = kind;
  r.nx = nx;
  r.ny = ny;
  r.nz = nz;
  r.box = box;
  r.count = static_cast<std::int32_t>(values);
  for (std::size_t i = 0; i < values; ++i) r.values.push_back(static_cast<float>(i) + 0.5f);
  return r;
}

TEST(Npy, ShapeOfEveryRecordKind) {
  struct Case {
    const char *what;
    Record r;
    const char *shape;
  } cases[] = {
      {"field", record(RecordKind::field, 3, 4, 0, 12), "(3, 4)"},
      {"volume", record(RecordKind::volume, 2, 3, 4, 24), "(2, 3, 4)"},
      {"box curve", record(RecordKind::curve, 0, 0, 0, 5, true), "(5,)"},
      {"point curve", record(RecordKind::curve, 0, 0, 0, 6), "(3, 2)"},
      {"empty field", record(RecordKind::field, 0, 7, 0, 0), "(0,)"},
      // Two negative sizes multiply to the count the decoder accepts; the
      // values are kept, flat.
      {"negative sizes", record(RecordKind::field, -3, -2, 0, 6), "(6,)"},
      {"volume, sizes do not match", record(RecordKind::volume, 2, 2, 2, 6), "(6,)"},
  };
  for (const Case &c : cases) {
    const std::string npy = record_npy(c.r);
    EXPECT_EQ(dict_of(npy), std::string("{'descr': '<f4', 'fortran_order': False, "
                                        "'shape': ") +
                                c.shape + ", }")
        << c.what;
    // The length field at byte 8 says where the values start, so the check does not depend on how
    // much padding was written.
    const std::size_t data = 10 + le16(npy, 8);
    ASSERT_EQ(npy.size() - data, c.r.values.size() * 4) << c.what;
    for (std::size_t i = 0; i < c.r.values.size(); ++i) {
      float f;
      std::memcpy(&f, npy.data() + data + 4 * i, 4); // little-endian host
      EXPECT_EQ(f, c.r.values[i]) << c.what << " value " << i;
    }
  }
}

TEST(Npy, RefusesShapesThatOverflow) {
  // Elements have 4 bytes, and the limit is on bytes. Sides of 2^32 and 2^30 give 2^62 elements, a
  // product that still fits in 64 bits, but 2^64 bytes, which would wrap to 0; a check of the
  // element count alone would let it pass.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::uint64_t> shape;
    bool ok;
  } cases[] = {
      {{big}, false},
      {{std::uint64_t{1} << 30, std::uint64_t{1} << 30}, true}, // 2^62 bytes
      {{std::uint64_t{1} << 31, std::uint64_t{1} << 30}, true}, // 2^63 bytes, the most
      {{std::uint64_t{1} << 31, std::uint64_t{1} << 30, 2}, false},
      {{std::uint64_t{1} << 32, std::uint64_t{1} << 30}, false},
      {{0, big, big}, true},                // empty, however long the other sides
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, false}, // more dimensions than allowed
  };
  for (const Case &c : cases) {
    std::string out = "untouched", error;
    EXPECT_EQ(npy_header(NpyType::f4, c.shape, &out, &error), c.ok)
        << c.shape.size() << " dims";
    if (!c.ok) {
      // A refused shape must leave the output string as it was, not half written.
      EXPECT_EQ(out, "untouched");
      EXPECT_FALSE(error.empty());
    } else {
      // The header's length field has 16 bits, so 10 + 65535 bytes is the most it can describe.
      EXPECT_LE(out.size(), 10u + 0xffff);
    }
  }
}

TEST(Npy, VectorsOfEveryType) {
  EXPECT_EQ(dict_of(npy_vector(std::vector<double>{1, 2})),
            "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }");
  EXPECT_EQ(dict_of(npy_vector(std::vector<std::int64_t>{})),
            "{'descr': '<i8', 'fortran_order': False, 'shape': (0,), }");
  // In two's complement -2 is fe followed by seven ff bytes when the lowest byte comes first,
  // which shows both the byte order and the sign.
  const std::string v = npy_vector(std::vector<std::int64_t>{-2});
  EXPECT_EQ(v.substr(v.size() - 8), std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8));
}

bool to_string(void *context, const void *data, std::size_t n) {
  static_cast<std::string *>(context)->append(static_cast<const char *>(data), n);
  return true;
}

TEST(Npz, ZipStructureWithCrcAndOffsets) {
  std::string zip, error;
  NpzWriter w(to_string, &zip);
  const std::string a = record_npy(record(RecordKind::field, 2, 2, 0, 4));
  const std::string b = npy_vector(std::vector<double>{3.0});
  ASSERT_TRUE(w.add("f0_r0", a, &error)) << error;
  ASSERT_TRUE(w.add("time", b, &error)) << error;
  ASSERT_TRUE(w.finish(&error)) << error;
  // Once finish has written the directory, another member could no longer be listed in it.
  EXPECT_FALSE(w.add("late", b, &error));

  // End of central directory: two members, directory right after the data.
  ASSERT_GE(zip.size(), 22u);
  // The end record has 22 bytes when the archive has no comment, so it must be the last 22.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le32(zip, end), 0x06054b50u);
  EXPECT_EQ(le16(zip, end + 10), 2u);
  const std::uint32_t dir = le32(zip, end + 16);
  // The directory's offset plus its size must reach the end record exactly, with nothing in
  // between.
  EXPECT_EQ(dir + le32(zip, end + 12), end);

  std::size_t at = dir;
  const std::string members[] = {"f0_r0.npy", "time.npy"};
  const std::string *contents[] = {&a, &b};
  for (int m = 0; m < 2; ++m) {
    ASSERT_EQ(le32(zip, at), 0x02014b50u);
    const std::uint32_t crc = le32(zip, at + 16), size = le32(zip, at + 24);
    const std::uint32_t name_len = le16(zip, at + 28), local = le32(zip, at + 42);
    EXPECT_EQ(zip.substr(at + 46, name_len), members[m]);
    EXPECT_EQ(le16(zip, at + 10), 0u) << "stored, not compressed";
    // The local header agrees and the data follow it.
    ASSERT_EQ(le32(zip, local), 0x04034b50u);
    EXPECT_EQ(le32(zip, local + 14), crc);
    // The data follow the 30 fixed bytes and the name, 39 bytes in for "f0_r0.npy". This holds
    // only while the writer adds no extra field, as does the step of 46 plus the name below.
    const std::size_t data = local + 30 + le16(zip, local + 26);
    EXPECT_EQ(zip.substr(data, size), *contents[m]);
    EXPECT_EQ(crc, ::crc32(0, reinterpret_cast<const Bytef *>(contents[m]->data()),
                           static_cast<uInt>(contents[m]->size())));
    at += 46 + name_len;
  }
}

TEST(Npz, RefusesMembersBeyondItsLimits) {
  std::uint64_t written = 0;
  // Counts the bytes and drops them, so tens of thousands of members need no memory here.
  auto count = [](void *context, const void *, std::size_t n) {
    *static_cast<std::uint64_t *>(context) += n;
    return true;
  };
  NpzWriter w(count, &written);
  std::string error;
  const std::string small = npy_vector(std::vector<float>{1});
  // The same name is accepted every time: the writer does not refuse duplicates, and the caller
  // has to keep names distinct.
  for (std::size_t i = 0; i < kNpzMaxMembers; ++i)
    ASSERT_TRUE(w.add("m", small, &error)) << i << ": " << error;
  EXPECT_FALSE(w.add("m", small, &error));
  EXPECT_NE(error.find("65535"), std::string::npos) << error;
  // A refused member does not spoil the archive: finish still succeeds, and the total it reports
  // includes the directory.
  EXPECT_TRUE(w.finish(&error)) << error;
  EXPECT_EQ(written, w.bytes());

  // A sink that fails is reported, not ignored.
  NpzWriter broken([](void *, const void *, std::size_t) { return false; }, nullptr);
  EXPECT_FALSE(broken.add("m", small, &error));
}

} // namespace
} // namespace zorv
