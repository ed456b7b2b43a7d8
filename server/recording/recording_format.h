// recording_format.h - the layout of a recording file: constants and the
// encoding of its file header and entry headers.
//
// File format, version 2. All integers are little-endian; there is no
// padding.
//
//   header (16 bytes)
//     0   8  magic: the bytes "ZORVREC\0" (5A 4F 52 56 52 45 43 00)
//     8   4  format version, uint32: 2
//     12  4  reserved, uint32: 0
//   then, once per accepted message, an entry (32 + length bytes)
//     0   4  entry marker: the bytes "ZENT" (5A 45 4E 54)
//     4   4  reserved, uint32: 0
//     8   8  arrival time, int64: microseconds since 1970-01-01T00:00:00Z
//     16  8  length, uint64: the number of message bytes that follow
//     24  4  CRC-32C of the message bytes, uint32
//     28  4  CRC-32C of entry bytes 0..27, uint32
//     32  *  the message bytes exactly as received on the connection
//           (big-endian wire format, decodable with decode_message)
//
// CRC-32C is Castagnoli's CRC (crc32c.h): reflected polynomial 0x82F63B78,
// initial value 0xFFFFFFFF, final xor 0xFFFFFFFF; crc32c("123456789") is
// 0xE3069283.
//
// Version 1 (still read, no longer written) has the same file header with
// version 1 and entries of a 16-byte header (arrival time int64, length
// uint64) followed by the message bytes, without marker or checksums.
//
// Entries follow each other to the end of the file; there is no index and no
// footer, so a recording can be appended to at any time. Each entry is
// written with one system call before the message counts as accepted, so a
// reader (another server replaying the file, say) sees every entry written
// so far. A crash can cut the last entry short: readers then keep every
// complete entry and report the cut tail.
//
// How a reader treats damage is in recording_reader.h; writing in
// recording_writer.h. Errors are returned as values (false plus a text);
// nothing in the recording code throws across the module border.
#ifndef ZORV_SERVER_RECORDING_FORMAT_H
#define ZORV_SERVER_RECORDING_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv {

inline constexpr unsigned char kRecordingMagic[8] = {'Z', 'O', 'R', 'V',
                                                     'R', 'E', 'C', '\0'};
inline constexpr unsigned char kRecordingEntryMarker[4] = {'Z', 'E', 'N', 'T'};
inline constexpr std::uint32_t kRecordingVersion = 2; // the version written
inline constexpr std::size_t kRecordingHeaderBytes = 16;
inline constexpr std::size_t kRecordingEntryHeaderBytes = 32;
inline constexpr std::size_t kRecordingV1EntryHeaderBytes = 16;

// The 16-byte file header of the given version.
void encode_file_header(unsigned char out[kRecordingHeaderBytes], std::uint32_t version);

// Checks a 16-byte file header; returns an empty string when it is one this
// program reads (version 1 or 2, in *version), else why not. A version above
// kRecordingVersion is a newer format ("written by a newer zorv; version
// N"): no reader or writer guesses at it, damage in the version word
// included, since reading a newer layout as this one would give wrong
// frames without a word.
std::string newer_version_error(std::uint32_t version);
std::string check_file_header(const unsigned char h[kRecordingHeaderBytes],
                              std::uint32_t *version);

struct EntryHeader {
  std::int64_t arrival_us = 0;
  std::uint64_t length = 0;
  std::uint32_t message_crc = 0;
};

// The 32-byte version-2 entry header, both checksums filled in.
void encode_entry_header(unsigned char out[kRecordingEntryHeaderBytes],
                         std::int64_t arrival_us, std::uint64_t length,
                         std::uint32_t message_crc);

// Reads a version-2 entry header: false when the marker or the header
// checksum is wrong (the reserved word is covered by the checksum but not
// otherwise checked).
bool decode_entry_header(const unsigned char in[kRecordingEntryHeaderBytes],
                         EntryHeader *out);

} // namespace zorv

#endif
