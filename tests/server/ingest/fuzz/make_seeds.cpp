// Writes a seed corpus for the decoder's fuzz target: one file per message
// kind, as the sender library encodes it.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "encode_bytes.h"

namespace {

bool write_seed(const std::string &dir, const char *name,
                const std::function<void(zorv::Encoder &)> &f) {
  const std::string bytes = zorv::encode_bytes(f);
  const std::string path = dir + "/" + name;
  std::FILE *out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fclose runs first, so the file is closed even after a short write. Its own result counts too,
  // since buffered bytes may fail to reach the disk only at that point.
  return std::fclose(out) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const double v[] = {0.25, -1.0, 2.0, 3.5, -0.0, 1e30, 7.0, 8.0, 9.0, 10.0};
  // Three records with four bounds each, as in the "pieces" seed, use all twelve numbers; a fourth
  // record would need a longer array.
  const double bb[] = {0.0, 2.0, -1.0, 1.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0};
  const double times[] = {1.0, 2.0, 3.0};
  const std::int32_t counts[] = {2, 0, 1};
  const std::int32_t ones[] = {1, 1, 1};
  const std::int32_t twos[] = {2, -1, 1};
  // &= does not short-circuit: after one failure the remaining seeds are still tried, and ok stays
  // false for the exit status.
  bool ok = true;
  using zorv::Encoder;
  ok &= write_seed(dir, "curve_box",
                   [&](Encoder &e) { zorv::encode_bbser(e, "ab", 1.5, bb, 2, v); });
  ok &= write_seed(dir, "curve_points",
                   [&](Encoder &e) { zorv::encode_ser(e, "ab", 1.5, v, v + 2, 2); });
  ok &= write_seed(dir, "curve_negative",
                   [&](Encoder &e) { zorv::encode_bbser(e, "c", 0, bb, -1, v); });
  ok &= write_seed(dir, "curves_points",
                   [&](Encoder &e) { zorv::encode_mser(e, "m", 3, times, v, v, counts); });
  ok &= write_seed(dir, "curves_box", [&](Encoder &e) {
    zorv::encode_bbmser(e, "m", 3, times, bb, counts, v);
  });
  ok &= write_seed(dir, "no_records",
                   [&](Encoder &e) { zorv::encode_mser(e, "", -2, times, v, v, counts); });
  ok &= write_seed(dir, "field",
                   [&](Encoder &e) { zorv::encode_bbser2d(e, "f", 1, bb, 2, 3, v); });
  // The two negative sizes multiply to 6, just as 2 and 3 do, so the sign of the product alone
  // cannot tell this field from the one above.
  ok &= write_seed(dir, "field_negative",
                   [&](Encoder &e) { zorv::encode_bbser2d(e, "f", 1, bb, -2, -3, v); });
  // The sizes pair up as 2 by 2, 0 by -1 and 1 by 1, which puts a field without points between two
  // that have them.
  ok &= write_seed(dir, "fields", [&](Encoder &e) {
    zorv::encode_bbmser2d(e, "ff", 3, times, bb, counts, twos, v);
  });
  ok &= write_seed(dir, "volume",
                   [&](Encoder &e) { zorv::encode_ser3d(e, "v", 1, 1, 2, 3, v); });
  ok &= write_seed(dir, "volumes", [&](Encoder &e) {
    zorv::encode_mser3d(e, "vv", 3, times, counts, ones, twos, v);
  });
  const std::int32_t fours[] = {4, 4, 4}, at[] = {0, 2, 1}, zero[] = {0, 0, 0};
  // A 2 by 2 piece at (1, 1) of a 4 by 3 field: it ends at 3 on both axes, exactly the edge of the
  // second.
  ok &= write_seed(dir, "piece", [&](Encoder &e) {
    zorv::encode_tile2d(e, "p", 1, bb, 4, 3, 1, 1, 2, 2, v);
  });
  ok &= write_seed(dir, "pieces", [&](Encoder &e) {
    zorv::encode_mtile2d(e, "p", 3, times, bb, fours, fours, at, zero, twos, ones, v);
  });
  // The 1 by 2 by 2 piece at (1, 0, 1) reaches the far end of the 2 by 2 by 3 volume on each axis.
  ok &= write_seed(dir, "piece3d", [&](Encoder &e) {
    zorv::encode_tile3d(e, "q", 1, 2, 2, 3, 1, 0, 1, 1, 2, 2, v);
  });
  ok &= write_seed(dir, "pieces3d", [&](Encoder &e) {
    zorv::encode_mtile3d(e, "q", 3, times, fours, fours, fours, at, zero, at, ones, ones,
                         ones, v);
  });
  if (!ok) {
    std::fprintf(stderr, "cannot write seeds into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
