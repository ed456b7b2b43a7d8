// Every send operation, in both bindings, against a loopback listener: the
// exact bytes of the message, the result and what is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "encode_bytes.h"
#include "support.h"
#include "zorv_api.h"

using zorv_test::Bytes;
using zorv_test::hex;
using zorv_test::Listener;
using zorv_test::to_hex;

namespace {

using D = std::vector<double>;
using I = std::vector<int>;

// One send written twice, once per binding, with the single message that both must produce. The
// factories below fill it, send_cases() lists the instances, and the SendBytes test runs one of
// the two closures and compares the bytes, the result and the printed text.
struct SendCase {
  std::string label;
  // The closures own copies of their arguments, so a case can be copied and run long after the
  // factory has returned; the pointers they pass point into those copies.
  std::function<int()> by_reference;
  std::function<int()> by_value;
  std::string expected; // hex
  // Stays empty unless a factory sets it, and the test compares it exactly, so an operation that
  // unexpectedly prints something fails its case.
  std::string printed = "";
};

// googletest finds this by argument-dependent lookup when it describes a parameter. Without it a
// failing case would be shown as a dump of the object's raw bytes.
void PrintTo(const SendCase &c, std::ostream *os) { *os << c.label; }

// Builds runs of equal words for large frames: repeat("00000000", 33) is 264 hex digits, that is
// 132 bytes. A count of zero or less gives an empty string.
std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One factory per operation: the reference call gets the addresses of the
// very scalars that the value call gets by value.
SendCase ser(std::string label, std::string name, double t, D x, D y, int n,
             std::string expected) {
  // Capturing with [=] copies t, n and the vectors into the closure, so &t and &n are addresses of
  // those copies and not of parameters that are gone by the time of the call. For an empty vector
  // data() may be null, so cases without points may pass null pointers.
  return {label, [=] { return zorv_ser_(name.c_str(), &t, x.data(), y.data(), &n); },
          [=] { return zorv_ser(name.c_str(), t, x.data(), y.data(), n); }, expected};
}

// The points of the curves lie end to end in x and y, and counts says how many belong to each.
// With counts {1, -1, 2} the first curve takes index 0, the second takes nothing and does not move
// the index back, and the third takes indices 1 and 2.
SendCase mser(std::string label, std::string name, int m, D times, D x, D y, I counts,
              std::string expected) {
  return {label,
          [=] {
            // Only the scalar m differs between the two bindings; the arrays are passed as
            // pointers in both.
            return zorv_mser_(name.c_str(), &m, times.data(), x.data(), y.data(),
                              counts.data());
          },
          [=] {
            return zorv_mser(name.c_str(), m, times.data(), x.data(), y.data(),
                             counts.data());
          },
          expected};
}

// bb holds the two bounds of the curve. They are expected in the message even for n = 0, where no
// value follows them.
SendCase bbser(std::string label, std::string name, double t, D bb, int n, D v,
               std::string expected) {
  return {label, [=] { return zorv_bbser_(name.c_str(), &t, bb.data(), &n, v.data()); },
          [=] { return zorv_bbser(name.c_str(), t, bb.data(), n, v.data()); }, expected};
}

// bb holds two bounds per curve, while v is one run shared by the curves. With counts {2, 0, 1}
// the third curve uses bounds 4 and 5 and the value at index 2; the empty second curve still uses
// up bounds 2 and 3.
SendCase bbmser(std::string label, std::string name, int m, D times, D bb, I counts, D v,
                std::string expected) {
  return {label,
          [=] {
            return zorv_bbmser_(name.c_str(), &m, times.data(), bb.data(), counts.data(),
                                v.data());
          },
          [=] {
            return zorv_bbmser(name.c_str(), m, times.data(), bb.data(), counts.data(),
                               v.data());
          },
          expected};
}

// bbox holds four bounds and v holds nx * ny values. The message carries both sizes and then their
// product: 33 by 33 gives 00000021 00000021 00000441, which is 1089 values.
SendCase bbser2d(std::string label, std::string name, double t, D bbox, int nx, int ny, D v,
                 std::string expected) {
  return {label,
          [=] { return zorv_bbser2d_(name.c_str(), &t, bbox.data(), &nx, &ny, v.data()); },
          [=] { return zorv_bbser2d(name.c_str(), t, bbox.data(), nx, ny, v.data()); },
          expected};
}

// Field number i takes four bounds starting at bbox[4 * i], and its values follow those of the
// fields before it. Sizes -1 by -2 multiply to 2, so that field takes two values, 0 by 5 takes
// none, and 1 by 1 then takes the value at index 2.
SendCase bbmser2d(std::string label, std::string name, int m, D times, D bbox, I nx, I ny,
                  D v, std::string expected) {
  return {label,
          [=] {
            return zorv_bbmser2d_(name.c_str(), &m, times.data(), bbox.data(), nx.data(),
                                  ny.data(), v.data());
          },
          [=] {
            return zorv_bbmser2d(name.c_str(), m, times.data(), bbox.data(), nx.data(),
                                 ny.data(), v.data());
          },
          expected};
}

// The one factory that expects output. The 201 in the line is the command word 000000C9 in
// decimal. There is no box among the arguments, and the expected messages end right after the
// values.
SendCase ser3d(std::string label, std::string name, double t, int nx, int ny, int nz, D v,
               std::string expected) {
  return {label, [=] { return zorv_ser3d_(name.c_str(), &t, &nx, &ny, &nz, v.data()); },
          [=] { return zorv_ser3d(name.c_str(), t, nx, ny, nz, v.data()); }, expected,
          "command=201\n"};
}

// The sizes come as three parallel lists. {1, 0, 1}, {1, 4, 1} and {2, 4, 1} give 2, 0 and 1
// values, taken in turn from one running index. Unlike ser3d, nothing may be printed here, so
// printed keeps its default.
SendCase mser3d(std::string label, std::string name, int m, D times, I nx, I ny, I nz, D v,
                std::string expected) {
  return {label,
          [=] {
            return zorv_mser3d_(name.c_str(), &m, times.data(), nx.data(), ny.data(),
                                nz.data(), v.data());
          },
          [=] {
            return zorv_mser3d(name.c_str(), m, times.data(), nx.data(), ny.data(),
                               nz.data(), v.data());
          },
          expected};
}

// gnx and gny are the sizes of the whole field, i0 and j0 the offsets of the piece, nx and ny its
// own sizes. Only the piece's sizes determine the number of values: a 2 by 1 piece of a 4 by 3
// field carries two.
SendCase tile2d(std::string label, std::string name, double t, D bbox, int gnx, int gny,
                int i0, int j0, int nx, int ny, D v, std::string expected) {
  return {label,
          [=] {
            return zorv_tile2d_(name.c_str(), &t, bbox.data(), &gnx, &gny, &i0, &j0, &nx,
                                &ny, v.data());
          },
          [=] {
            return zorv_tile2d(name.c_str(), t, bbox.data(), gnx, gny, i0, j0, nx, ny,
                               v.data());
          },
          expected};
}

// Each piece has its own entry in the six integer lists and its own four bounds, even when the
// pieces belong to the same field. Two pieces of 1 by 2 take values 0 to 1 and 2 to 3 of v.
SendCase mtile2d(std::string label, std::string name, int m, D times, D bbox, I gnx, I gny,
                 I i0, I j0, I nx, I ny, D v, std::string expected) {
  return {label,
          [=] {
            return zorv_mtile2d_(name.c_str(), &m, times.data(), bbox.data(), gnx.data(),
                                 gny.data(), i0.data(), j0.data(), nx.data(), ny.data(),
                                 v.data());
          },
          [=] {
            return zorv_mtile2d(name.c_str(), m, times.data(), bbox.data(), gnx.data(),
                                gny.data(), i0.data(), j0.data(), nx.data(), ny.data(),
                                v.data());
          },
          expected};
}

// The order is whole sizes, offsets, piece sizes, and the message keeps it before the value count.
// Nine neighbouring int arguments are easy to swap without a compiler error, so keep both calls
// and the signature in the same order.
SendCase tile3d(std::string label, std::string name, double t, int gnx, int gny, int gnz,
                int i0, int j0, int k0, int nx, int ny, int nz, D v, std::string expected) {
  return {label,
          [=] {
            return zorv_tile3d_(name.c_str(), &t, &gnx, &gny, &gnz, &i0, &j0, &k0, &nx, &ny,
                                &nz, v.data());
          },
          [=] {
            return zorv_tile3d(name.c_str(), t, gnx, gny, gnz, i0, j0, k0, nx, ny, nz,
                               v.data());
          },
          expected};
}

// Nine parallel lists have one entry per piece, and v runs on from piece to piece. Two pieces of 1
// by 1 by 1 at k0 = 0 and k0 = 1 therefore carry 0.25 and -1.
SendCase mtile3d(std::string label, std::string name, int m, D times, I gnx, I gny, I gnz,
                 I i0, I j0, I k0, I nx, I ny, I nz, D v, std::string expected) {
  return {label,
          [=] {
            return zorv_mtile3d_(name.c_str(), &m, times.data(), gnx.data(), gny.data(),
                                 gnz.data(), i0.data(), j0.data(), k0.data(), nx.data(),
                                 ny.data(), nz.data(), v.data());
          },
          [=] {
            return zorv_mtile3d(name.c_str(), m, times.data(), gnx.data(), gny.data(),
                                gnz.data(), i0.data(), j0.data(), k0.data(), nx.data(),
                                ny.data(), nz.data(), v.data());
          },
          expected};
}

// Float words used below: 0 = 00000000, 0.25 = 3E800000, 0.5 = 3F000000,
// 1 = 3F800000, 1.5 = 3FC00000, 2 = 40000000, 3 = 40400000, 4 = 40800000,
// 5 = 40A00000, 6 = 40C00000, 7 = 40E00000, 8 = 41000000, 10 = 41200000,
// 20 = 41A00000, -1 = BF800000.
const std::string kAb = "000000C9 00000002 6162 "; // command word, name "ab"

// The table of expected messages. Spaces in the hex strings are only for reading. A new entry
// needs a label of its own, made of letters, digits or underscores, because the label becomes part
// of a test name.
std::vector<SendCase> send_cases() {
  // Both values are exact as 32-bit floats, 3E800000 and BF800000, so rounding plays no part in
  // the cases that use them.
  const D ab_values = {0.25, -1.0};
  // The value count is the plain product of the sizes, sign included. Volume sizes -1, 2, 3 give
  // -6, sent as FFFFFFFA with no values after it, while -1, -2, 3 give 6 and six values are sent.
  // Doubles are narrowed to floats: 1e40 becomes infinity, 7F800000, and 16777217, which is 2^24 +
  // 1, becomes 2^24, 4B800000.
  return {
      // Curves.
      bbser("BoxCurveExample", "ab", 1.5, {0.0, 2.0}, 2, ab_values,
            kAb + "00000001 00000065 3FC00000 00000002 01 00000000 40000000"
                  "3E800000 BF800000 00 00 00000000"),
      ser("PointCurveExample", "ab", 1.5, {0.25, -1.0}, {3.0, 0.5}, 2,
          kAb + "00000001 00000065 3FC00000 00000002 00"
                "3E800000 40400000 BF800000 3F000000 0000 00000000"),
      bbser("BoxCurveCountZeroStillSendsBounds", "ab", 1.5, {0.0, 2.0}, 0, {},
            kAb + "00000001 00000065 3FC00000 00000000 01 00000000 40000000 0000 00000000"),
      ser("PointCurveCountNegative", "ab", 1.5, {}, {}, -1,
          kAb + "00000001 00000065 3FC00000 FFFFFFFF 00 0000 00000000"),
      bbser("CutFrameIs176Bytes", "phi1d", 20.0, {-1.0, 1.0}, 33, D(33, 0.0),
            "000000C9 00000005 7068693164 00000001 00000065 41A00000 00000021 01"
            "BF800000 3F800000" +
                repeat("00000000", 33) + "0000 00000000"),
      mser("PointCurvesNone", "ab", 0, {}, {}, {}, {}, kAb + "00000000"),
      mser("PointCurvesNegativeCount", "ab", -2, {}, {}, {}, {}, kAb + "FFFFFFFE"),
      mser("PointCurvesShareOneRunningIndex", "ab", 3, {1.0, 2.0, 3.0}, {1.0, 2.0, 3.0},
           {4.0, 5.0, 6.0}, {1, -1, 2},
           kAb + "00000003"
                 "00000065 3F800000 00000001 00 3F800000 40800000 0000 00000000"
                 "00000065 40000000 FFFFFFFF 00 0000 00000000"
                 "00000065 40400000 00000002 00 40000000 40A00000 40400000 40C00000 0000 "
                 "00000000"),
      bbmser("BoxCurvesTwoZeroOne", "ab", 3, {1.0, 2.0, 3.0},
             {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}, {2, 0, 1}, {0.25, -1.0, 0.5},
             kAb +
                 "00000003"
                 "00000065 3F800000 00000002 01 00000000 3F800000 3E800000 BF800000 0000 "
                 "00000000"
                 "00000065 40000000 00000000 01 40000000 40400000 0000 00000000"
                 "00000065 40400000 00000001 01 40800000 40A00000 3F000000 0000 00000000"),
      bbmser("BoxCurvesNegativeCount", "ab", -1, {}, {}, {}, {}, kAb + "FFFFFFFF"),
      // Object names.
      mser("EmptyName", "", 0, {}, {}, {}, {}, "000000C9 00000000 00000000"),
      mser("ThreeByteNameIsNotPadded", "abc", 0, {}, {}, {}, {},
           "000000C9 00000003 616263 00000000"),
      mser("BytesAfterNulAreNotSent", std::string("ph\0xyz", 6), 0, {}, {}, {}, {},
           "000000C9 00000002 7068 00000000"),
      // Fields.
      bbser2d("FieldExample", "ab", 1.5, {0.0, 2.0, -1.0, 1.0}, 2, 1, ab_values,
              kAb + "00000001 000000C9 3FC00000 00000002 00000001 00000002 01"
                    "00000000 40000000 BF800000 3F800000 3E800000 BF800000 00 00000000"),
      bbser2d("FieldFrameIs4415Bytes", "phi2d", 20.0, {-1.0, 1.0, -1.0, 1.0}, 33, 33,
              D(33 * 33, 0.0),
              "000000C9 00000005 7068693264 00000001 000000C9 41A00000 00000021 00000021"
              "00000441 01 BF800000 3F800000 BF800000 3F800000" +
                  repeat("00000000", 33 * 33) + "00 00000000"),
      bbser2d("FieldWithNoValues", "ab", 1.5, {0.0, 2.0, -1.0, 1.0}, 0, 5, {},
              kAb + "00000001 000000C9 3FC00000 00000000 00000005 00000000 01"
                    "00000000 40000000 BF800000 3F800000 00 00000000"),
      bbser2d("FieldTwoNegativeSizes", "ab", 1.5, {0.0, 2.0, -1.0, 1.0}, -2, -3,
              {1.0, 2.0, 3.0, 4.0, 5.0, 6.0},
              kAb + "00000001 000000C9 3FC00000 FFFFFFFE FFFFFFFD 00000006 01"
                    "00000000 40000000 BF800000 3F800000"
                    "3F800000 40000000 40400000 40800000 40A00000 40C00000 00 00000000"),
      bbser2d("FloatWordsRoundAndSaturate", "ab", 0.1, {1e40, -1e40, -0.0, 16777217.0}, 1,
              1, {-2.5},
              kAb + "00000001 000000C9 3DCCCCCD 00000001 00000001 00000001 01"
                    "7F800000 FF800000 80000000 4B800000 C0200000 00 00000000"),
      bbmser2d("FieldsNone", "ab", 0, {}, {}, {}, {}, {}, kAb + "00000000"),
      bbmser2d("FieldsNegativeCount", "ab", -3, {}, {}, {}, {}, {}, kAb + "FFFFFFFD"),
      bbmser2d("FieldsShareOneRunningIndex", "ab", 3, {1.0, 2.0, 3.0},
               {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 10.0, 20.0, -1.0}, {-1, 0, 1},
               {-2, 5, 1}, {0.25, -1.0, 0.5},
               kAb + "00000003"
                     "000000C9 3F800000 FFFFFFFF FFFFFFFE 00000002 01"
                     "00000000 3F800000 40000000 40400000 3E800000 BF800000 00 00000000"
                     "000000C9 40000000 00000000 00000005 00000000 01"
                     "40800000 40A00000 40C00000 40E00000 00 00000000"
                     "000000C9 40400000 00000001 00000001 00000001 01"
                     "41000000 41200000 41A00000 BF800000 3F000000 00 00000000"),
      // Volumes.
      ser3d("VolumeExample", "ab", 1.5, 1, 2, 1, ab_values,
            kAb + "00000001 0000012D 3FC00000 00000001 00000002 00000001 00000002"
                  "3E800000 BF800000"),
      ser3d("VolumeWithNoValues", "ab", 1.5, 1, 2, 0, {},
            kAb + "00000001 0000012D 3FC00000 00000001 00000002 00000000 00000000"),
      ser3d("VolumeOddNegativeSizes", "ab", 1.5, -1, 2, 3, {},
            kAb + "00000001 0000012D 3FC00000 FFFFFFFF 00000002 00000003 FFFFFFFA"),
      ser3d("VolumeEvenNegativeSizes", "ab", 1.5, -1, -2, 3, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0},
            kAb + "00000001 0000012D 3FC00000 FFFFFFFF FFFFFFFE 00000003 00000006"
                  "3F800000 40000000 40400000 40800000 40A00000 40C00000"),
      mser3d("VolumesNone", "ab", 0, {}, {}, {}, {}, {}, kAb + "00000000"),
      mser3d("VolumesNegativeCount", "ab", -1, {}, {}, {}, {}, {}, kAb + "FFFFFFFF"),
      mser3d("VolumesShareOneRunningIndex", "ab", 3, {1.0, 2.0, 3.0}, {1, 0, 1}, {1, 4, 1},
             {2, 4, 1}, {0.25, -1.0, 0.5},
             kAb + "00000003"
                   "0000012D 3F800000 00000001 00000001 00000002 00000002 3E800000 BF800000"
                   "0000012D 40000000 00000000 00000004 00000004 00000000"
                   "0000012D 40400000 00000001 00000001 00000001 00000001 3F000000"),
      // Pieces: sizes and offsets exactly as given, box of the whole field,
      // no flag and no trailer.
      tile2d("PieceExample", "ab", 1.5, {0.0, 2.0, -1.0, 1.0}, 4, 3, 2, 1, 2, 1, ab_values,
             kAb + "00000001 000000CA 3FC00000 00000004 00000003 00000002 00000001"
                   "00000002 00000001 00000002 00000000 40000000 BF800000 3F800000"
                   "3E800000 BF800000"),
      tile2d("PieceSizesAreNotChecked", "ab", 1.5, {0.0, 2.0, -1.0, 1.0}, 4, 3, -1, 7, 0, 5,
             {},
             kAb + "00000001 000000CA 3FC00000 00000004 00000003 FFFFFFFF 00000007"
                   "00000000 00000005 00000000 00000000 40000000 BF800000 3F800000"),
      mtile2d("PiecesShareOneRunningIndex", "ab", 2, {1.0, 1.0},
              {0.0, 2.0, -1.0, 1.0, 0.0, 2.0, -1.0, 1.0}, {2, 2}, {2, 2}, {0, 1}, {0, 0},
              {1, 1}, {2, 2}, {0.25, -1.0, 0.5, 3.0},
              kAb +
                  "00000002"
                  "000000CA 3F800000 00000002 00000002 00000000 00000000 00000001 00000002"
                  "00000002 00000000 40000000 BF800000 3F800000 3E800000 BF800000"
                  "000000CA 3F800000 00000002 00000002 00000001 00000000 00000001 00000002"
                  "00000002 00000000 40000000 BF800000 3F800000 3F000000 40400000"),
      mtile2d("PiecesNone", "ab", 0, {}, {}, {}, {}, {}, {}, {}, {}, {}, kAb + "00000000"),
      tile3d("VolumePieceExample", "ab", 1.5, 2, 2, 3, 1, 0, 2, 1, 2, 1, ab_values,
             kAb + "00000001 0000012E 3FC00000 00000002 00000002 00000003 00000001"
                   "00000000 00000002 00000001 00000002 00000001 00000002"
                   "3E800000 BF800000"),
      mtile3d("VolumePiecesShareOneRunningIndex", "ab", 2, {1.0, 2.0}, {1, 1}, {1, 1},
              {2, 2}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 1}, {0.25, -1.0},
              kAb +
                  "00000002"
                  "0000012E 3F800000 00000001 00000001 00000002 00000000 00000000 00000000"
                  "00000001 00000001 00000001 00000001 3E800000"
                  "0000012E 40000000 00000001 00000001 00000002 00000000 00000000 00000001"
                  "00000001 00000001 00000001 00000001 BF800000"),
  };
}

// Picks the closure of a case: Reference is the function whose name ends in an underscore and
// takes scalars by address, Value the one that takes them directly.
enum class Binding { Reference, Value };

class SendBytes : public testing::TestWithParam<std::tuple<SendCase, Binding>> {};

// Runs one case through one binding against a listener of its own, so a message can only come from
// the call under test.
TEST_P(SendBytes, ExactMessageResultAndOutput) {
  const auto &[c, binding] = GetParam();
  Listener listener;
  // Named so that it lives until the test ends. A discarded return value would be destroyed at the
  // end of this statement, before the send.
  const auto target = listener.target();

  testing::internal::CaptureStdout();
  const int result = binding == Binding::Reference ? c.by_reference() : c.by_value();
  // Moves text still held in the stdio buffer into the capture before the capture is fetched.
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::vector<Bytes> messages = listener.messages();

  // Zero is expected for zero and negative counts too: they are sent as given and are not errors.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, c.printed);
  // An assertion that stops the test, because the next check indexes messages[0]. Operations that
  // send several curves, fields or pieces must still put them into one message.
  ASSERT_EQ(messages.size(), 1u);
  // Turning both sides into hex text removes the spacing of the table and makes a mismatch
  // readable.
  EXPECT_EQ(to_hex(messages[0]), to_hex(hex(c.expected)));
}

// Combine forms the product of the two lists, so a new table entry is tested in both bindings
// without further work.
INSTANTIATE_TEST_SUITE_P(
    AllOperations, SendBytes,
    testing::Combine(testing::ValuesIn(send_cases()),
                     testing::Values(Binding::Reference, Binding::Value)),
    [](const testing::TestParamInfo<SendBytes::ParamType> &info) {
      // The suffix keeps the two runs of a case apart, as googletest requires distinct names:
      // FieldExample gives FieldExample_Reference and FieldExample_Value.
      return std::get<0>(info.param).label +
             (std::get<1>(info.param) == Binding::Reference ? "_Reference" : "_Value");
    });

// A field of values that all need rounding, sent through both bindings and
// encoded without a network: three identical byte sequences.
TEST(SendBytes, BindingsAndEncoderAgreeOnAField) {
  constexpr int nx = 257, ny = 129;
  // The fixed seed repeats the same values from run to run with a given standard library. Another
  // library may map the generator's output to other doubles, which does no harm because no
  // expected value is written down here.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-1e3, 1e3);
  std::vector<double> values(nx * ny);
  for (double &v : values) v = dist(rng);
  // None of these bounds, nor the time below, has an exact binary form, so they need rounding just
  // as the values do.
  const double bbox[] = {-0.1, 0.3, -0.7, 1.1};
  const double t = 400.3;

  std::vector<Bytes> sent;
  // Pass 0 uses the reference binding and pass 1 the value binding, each with a new listener, so
  // sent[pass] holds the message of that binding.
  for (int pass = 0; pass < 2; ++pass) {
    Listener listener;
    const auto target = listener.target();
    const int nxv = nx, nyv = ny;
    const int result = pass == 0
                           ? zorv_bbser2d_("phi2d", &t, bbox, &nxv, &nyv, values.data())
                           : zorv_bbser2d("phi2d", t, bbox, nx, ny, values.data());
    EXPECT_EQ(result, 0);
    auto messages = listener.messages();
    // Leaving the test here on a wrong count also guarantees that sent has two entries when the
    // loop is done.
    ASSERT_EQ(messages.size(), 1u);
    sent.push_back(std::move(messages[0]));
  }

  std::string encoded;
  // Runs the encoder on the same arguments and collects its output in a string, so a difference
  // from the sent bytes points at the sending path and not at the encoding.
  ASSERT_TRUE(zorv::encode_into(
      [&](zorv::Encoder &e) {
        zorv::encode_bbser2d(e, "phi2d", t, bbox, nx, ny, values.data());
      },
      &encoded));
  const Bytes expected(encoded.begin(), encoded.end());

  // The 54 fixed bytes are command, name length and count (12), five words from type to value
  // count (20), the flag byte (1), four bounds (16), and a closing byte and word (5). The name
  // adds 5 and the 33153 values add 132612, which makes 132671.
  ASSERT_EQ(sent[0].size(), 54u + 5u + 4u * nx * ny);
  // Compared inside EXPECT_TRUE so that a mismatch reports a false condition and does not print
  // the contents of two large buffers.
  EXPECT_TRUE(sent[0] == sent[1]);
  EXPECT_TRUE(sent[0] == expected);
}

// zorv_ser3d prints its line between connecting and writing: by the time the
// server has the message's first byte, the line is out. The volume (8 MiB) is
// more than the socket buffers hold, so a sender that printed only after
// writing would still be blocked when the first byte is looked at.
TEST(SendOrder, VolumeLineIsOutBeforeTheFirstByte) {
  constexpr int nx = 128, ny = 128, nz = 128;
  // The cast makes the whole product a std::size_t computation. It is 2097152 values, or 8388608
  // bytes once they are sent as floats.
  std::vector<double> values(static_cast<std::size_t>(nx) * ny * nz, 0.5);
  unsigned short port = 0;
  const int listen_fd = zorv_test::listening_socket(&port);
  zorv_test::ScopedEnv host("DAXOHOST", "127.0.0.1");
  zorv_test::ScopedEnv port_env("DAXOPORT", std::to_string(port));

  // A pipe stands in for standard output because the server thread has to look at the output while
  // the call is still running.
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  // Empties the stdio buffer while descriptor 1 is still the real output; otherwise earlier text
  // would end up in the pipe and spoil the comparison.
  std::fflush(stdout);
  // Keeps the real standard output open under another number, so that it can be put back once the
  // send is over.
  const int saved_stdout = ::dup(1);
  ::dup2(out_pipe[1], 1);
  ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);

  // This string and the counter below are written by the server thread and read here only after
  // join(), which is what makes sharing them without a lock correct.
  std::string printed_before_first_byte;
  std::size_t received = 0;
  // The server needs its own thread: the send cannot finish until someone reads the message, so
  // serving it after the call on the same thread would block.
  std::thread server([&] {
    pollfd p = {listen_fd, POLLIN, 0};
    // Waits at most 20 seconds for a connection. On a timeout received stays 0 and the checks at
    // the end fail, where a bare accept could wait forever.
    if (::poll(&p, 1, 20000) != 1) return;
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    unsigned char first;
    // Takes exactly one byte and then looks at the pipe. Reading more first would let the sender
    // get further and weaken the proof of the order.
    if (::read(fd, &first, 1) == 1) {
      received = 1;
      char text[64];
      // The read end is non-blocking, so if nothing has been printed this returns -1 at once, the
      // string stays empty and the test fails without hanging.
      const ssize_t n = ::read(out_pipe[0], text, sizeof text);
      if (n > 0) printed_before_first_byte.assign(text, static_cast<std::size_t>(n));
      std::vector<unsigned char> rest(1 << 20);
      ssize_t r;
      // Drains the rest so that the blocked sender can finish. The loop ends with 0 when the
      // sender closes the connection, or with -1 on an error.
      while ((r = ::read(fd, rest.data(), rest.size())) > 0)
        received += static_cast<std::size_t>(r);
    }
    ::close(fd);
  });
  // The test does not flush standard output until the server has finished, so the line must have
  // left the stdio buffer without the test's help.
  const int result = zorv_ser3d("v", 1.0, nx, ny, nz, values.data());
  server.join();
  // Done while descriptor 1 is still the pipe, so that leftover text does not appear on the
  // restored output.
  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ::close(out_pipe[0]);
  ::close(out_pipe[1]);
  ::close(listen_fd);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed_before_first_byte, "command=201\n");
  // Command, name length and count take 12 bytes, the name "v" 1, and type, time, three sizes and
  // value count 24. With 8388608 bytes of values the total is 8388645; a volume has no trailer.
  EXPECT_EQ(received, 12u + 1u + 24u + 4u * values.size());
}

// The four unsupported 2D operations print their line and return 1 whatever
// the environment, and never connect.
TEST(Unsupported2d, PrintAndReturnOneWithoutConnecting) {
  const double values[] = {1.0};
  const double t = 1.0;
  const int one = 1;
  // The closures capture by reference, which is valid because the list is used only inside this
  // test, while values, t and one exist.
  const std::vector<std::pair<const char *, std::function<int()>>> operations = {
      {"zorv_ser2d_", [&] { return zorv_ser2d_("ab", &t, &one, &one, values); }},
      {"zorv_ser2d", [&] { return zorv_ser2d("ab", t, 1, 1, values); }},
      {"zorv_mser2d_", [&] { return zorv_mser2d_("ab", &one, &t, &one, &one, values); }},
      {"zorv_mser2d", [&] { return zorv_mser2d("ab", 1, &t, &one, &one, values); }},
  };
  unsigned short port = 0;
  const int listen_fd = zorv_test::listening_socket(&port);
  // The listening socket stays open in both rounds; only DAXOHOST changes. Four operations in two
  // rounds make eight calls, and the outcome must be the same for each.
  for (bool server : {true, false}) {
    zorv_test::ScopedEnv host("DAXOHOST", server ? std::optional<std::string>("127.0.0.1")
                                                 : std::nullopt);
    zorv_test::ScopedEnv port_env("DAXOPORT", std::to_string(port));
    for (const auto &[label, call] : operations) {
      // Adds the operation and the round to any failure reported in this pass, as the checks below
      // are the same lines for all of them.
      SCOPED_TRACE(std::string(label) + (server ? " with a server" : " without DAXOHOST"));
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const int result = call();
      std::fflush(stdout);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not support yet ...\n");
      // The line belongs on standard output alone, so standard error is captured separately and
      // must stay empty.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(result, 1);
      // The kernel completes a connection to a listening socket without an accept, so even an
      // attempt that was closed at once would be expected to leave something pending here.
      EXPECT_FALSE(zorv_test::connection_pending(listen_fd));
    }
  }
  ::close(listen_fd);
}

} // namespace
