// libFuzzer target for the protocol decoder: any input, decoded whole and fed
// in pieces, must give the same verdict and, when accepted, the same message
// and the same raw bytes.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ingest/decoder.h"

namespace {

// Traps so that the fuzzer sees a crash and keeps the input; the text is never printed and only
// labels the failed check in the source.
[[noreturn]] void mismatch(const char *what) {
  __builtin_trap();
  (void)what;
}

bool same(const zorv::Message &a, const zorv::Message &b) {
  if (a.name != b.name || a.object_count != b.object_count ||
      a.records.size() != b.records.size())
    return false;
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const zorv::Record &x = a.records[i], &y = b.records[i];
    // Times, boxes and values are compared as bits: a NaN equals the same NaN, while 0.0 and -0.0
    // differ, and == would answer the other way in both cases. The size test comes before the
    // memcmp on values, so neither buffer is read past its end.
    if (x.kind != y.kind || x.count != y.count || x.nx != y.nx || x.ny != y.ny ||
        x.nz != y.nz || x.box != y.box ||
        std::bit_cast<std::uint32_t>(x.time) != std::bit_cast<std::uint32_t>(y.time) ||
        std::memcmp(x.bbox.data(), y.bbox.data(), sizeof x.bbox) != 0 ||
        x.values.size() != y.values.size() ||
        (!x.values.empty() &&
         std::memcmp(x.values.data(), y.values.data(), 4 * x.values.size()) != 0))
      return false;
    if (x.piece.has_value() != y.piece.has_value() ||
        (x.piece && (x.piece->gnx != y.piece->gnx || x.piece->gny != y.piece->gny ||
                     x.piece->gnz != y.piece->gnz || x.piece->i0 != y.piece->i0 ||
                     x.piece->j0 != y.piece->j0 || x.piece->k0 != y.piece->k0)))
      return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  zorv::DecoderLimits limits;
  limits.max_message_bytes = 1 << 20;
  limits.max_name_bytes = 64;
  limits.max_records = 64;

  zorv::Message whole;
  const zorv::DecodeError e1 = zorv::decode_message(data, size, limits, &whole);

  // Pieces of 1 to 17 bytes, chosen by the input itself.
  zorv::Decoder d(limits, true);
  std::uint32_t h = static_cast<std::uint32_t>(size) * 2654435761u;
  bool refused = false;
  for (std::size_t at = 0; at < size;) {
    // The cuts depend on nothing but the input, so a crash can be replayed with the same pieces.
    h = h * 1103515245u + 12345u + data[at];
    // If h >> 16 is 40, then 40 % 17 is 6 and the piece has 7 bytes.
    std::size_t n = 1 + (h >> 16) % 17;
    if (n > size - at) n = size - at;
    if (!d.feed(data + at, n)) {
      refused = true;
      break;
    }
    at += n;
  }
  zorv::Message pieces;
  // finish is called even after a refused feed or with no input at all, because its result is the
  // verdict compared with that of the whole decode.
  const zorv::DecodeError e2 = d.finish(&pieces);

  if (e1 != e2) mismatch("verdicts differ");
  if (refused && e2 == zorv::DecodeError::none)
    mismatch("refused during feed but accepted");
  if (e1 == zorv::DecodeError::none) {
    if (!same(whole, pieces)) mismatch("messages differ");
    const std::string raw = d.take_raw();
    if (raw.size() != size || (size && std::memcmp(raw.data(), data, size) != 0))
      mismatch("raw bytes differ");
  }
  return 0;
}
