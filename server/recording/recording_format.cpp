// recording_format.cpp - file and entry headers (layout in recording_format.h).
#include "recording/recording_format.h"

#include <cstring>

#include "common/crc32c.h"
#include "recording/recording_internal.h"

namespace zorv {

using namespace recording_internal;

void encode_file_header(unsigned char out[kRecordingHeaderBytes], std::uint32_t version) {
  std::memcpy(out, kRecordingMagic, sizeof kRecordingMagic);
  // This header carries no checksum, so a flipped bit in the version word can't be told from
  // another version here; RecordingReader::open looks at the first entry header to decide.
  put_le(out + 8, version, 4);
  put_le(out + 12, 0, 4);
}

void encode_entry_header(unsigned char out[kRecordingEntryHeaderBytes],
                         std::int64_t arrival_us, std::uint64_t length,
                         std::uint32_t message_crc) {
  std::memcpy(out, kRecordingEntryMarker, sizeof kRecordingEntryMarker);
  put_le(out + 4, 0, 4);
  // A time before 1970 survives the round trip: -1 is stored as eight FF bytes and
  // decode_entry_header casts it back to -1.
  put_le(out + 8, static_cast<std::uint64_t>(arrival_us), 8);
  put_le(out + 16, length, 8);
  put_le(out + 24, message_crc, 4);
  // Must come last: it covers bytes 0..27, message_crc included, so a field changed afterwards
  // would make decode_entry_header reject the entry.
  put_le(out + 28, crc32c(0, out, 28), 4);
}

bool decode_entry_header(const unsigned char in[kRecordingEntryHeaderBytes],
                         EntryHeader *out) {
  if (std::memcmp(in, kRecordingEntryMarker, sizeof kRecordingEntryMarker) != 0)
    return false;
  // Checked before *out is touched, so a rejected candidate leaves it unchanged.
  if (static_cast<std::uint32_t>(get_le(in + 28, 4)) != crc32c(0, in, 28)) return false;
  out->arrival_us = static_cast<std::int64_t>(get_le(in + 8, 8));
  // The checksum doesn't bound the length; RecordingReader::step compares it with the file size
  // before allocating.
  out->length = get_le(in + 16, 8);
  out->message_crc = static_cast<std::uint32_t>(get_le(in + 24, 4));
  return true;
}

std::string newer_version_error(std::uint32_t version) {
  return "written by a newer zorv; version " + std::to_string(version);
}

std::string check_file_header(const unsigned char h[kRecordingHeaderBytes],
                              std::uint32_t *version) {
  // *version stays unset on this path, so callers initialise it.
  if (std::memcmp(h, kRecordingMagic, sizeof kRecordingMagic) != 0)
    return "not a recording (wrong magic)";
  *version = static_cast<std::uint32_t>(get_le(h + 8, 4));
  if (*version > kRecordingVersion) return newer_version_error(*version);
  // With kRecordingVersion at 2, only version 0 gets here.
  if (*version != 1 && *version != 2)
    return "unsupported recording version " + std::to_string(*version);
  return {};
}

} // namespace zorv
