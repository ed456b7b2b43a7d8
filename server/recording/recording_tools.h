// recording_tools.h - whole-file tools on a recording: the converter from
// version 1 (or a damaged file) to a clean version-2 copy, and the printer.
#ifndef ZORV_SERVER_RECORDING_TOOLS_H
#define ZORV_SERVER_RECORDING_TOOLS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace zorv {

// Copies every readable entry of `from` (version 1 or 2, damaged or not; a
// file, or a directory whose segments are joined in order) into `to`, a new
// version-2 recording file; `to` must not exist. A segment deleted between
// the listing and its opening (retention of a running server) is left out
// with a line on `err`. Damage and a
// cut tail are reported on `err`. The number of entries copied goes to
// *entries.
bool convert_recording(const std::string &from, const std::string &to, std::FILE *err,
                       std::uint64_t *entries, std::string *error);

// "2026-12-16T15:37:25.123456Z" for a time in microseconds since the epoch.
std::string format_utc_us(std::int64_t us);

// Prints a recording (a file, or a directory's segments in order as one
// recording, entries numbered across them), one line per entry:
//   <index>  <arrival, ISO-8601 UTC>  "<name>"  <records>  <n> bytes
// (non-printable name bytes, '"' and '\' escaped as \xNN, \" and \\; records
// as "curve box n=33", "curve points n=2", "field 33x33", "volume 4x4x4",
// "no records (object count 0)"), then a summary line
//   <entries> entries, <objects> objects, <bytes> bytes, <first> to <last> (<span> s)
// Diagnostics (each damaged stretch, a cut tail) go to `err`. Returns 0 when
// every entry was read and decoded, 1 otherwise (file missing or not a
// recording, damage, a cut tail, an undecodable entry); the entries that
// could be read are printed in every case. Entries longer than
// max_entry_bytes are reported, and reading goes on from the byte after
// their header.
int print_recording(const std::string &path, std::FILE *out, std::FILE *err,
                    std::uint64_t max_entry_bytes = UINT64_MAX);

} // namespace zorv

#endif
