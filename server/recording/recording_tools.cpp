// recording_tools.cpp - converting and printing recordings (see
// recording_tools.h).
#include "recording/recording_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "ingest/decoder.h"
#include "recording/recording_dir.h"
#include "recording/recording_internal.h"
#include "recording/recording_reader.h"
#include "recording/recording_writer.h"

namespace zorv {

using namespace recording_internal;

// ---------------------------------------------------------------- sources

namespace {

// The files of a recording: the file itself, or a directory's segments in
// order. False (with *error) when the directory cannot be listed.
bool recording_files(const std::string &path, std::vector<std::string> *files,
                     std::FILE *err, std::string *error) {
  files->clear();
  // The choice between a single file and a directory rests on names_recording_dir() alone. Both
  // functions below that read a recording ask it the same question about the same path for in_dir,
  // so the two answers agree.
  if (!names_recording_dir(path)) {
    files->push_back(path);
    return true;
  }
  std::vector<SegmentFile> segments;
  std::vector<std::string> skipped;
  if (!list_segments(path, &segments, &skipped, nullptr, error)) return false;
  // A skipped name is told on `err` but does not fail the listing: the segments that were found
  // are still read.
  for (const std::string &name : skipped)
    std::fprintf(err, "zorv_server: %s: not a regular file; not read\n", name.c_str());
  for (const SegmentFile &f : segments) files->push_back(f.path);
  return true;
}

// Opens one file of a recording. A segment that retention deleted between
// the listing and the opening is told on `err` and skipped (*gone), as
// zorv_export skips it; any other failure is an error.
bool open_file(RecordingReader *reader, const std::string &file, bool in_dir,
               std::FILE *err, bool *gone, std::string *error) {
  *gone = false;
  if (reader->open(file, error)) return true;
  std::error_code ec;
  // A file counts as gone only when exists() could decide: if the check itself fails, ec is set
  // and the reader's own error stands. A single file named by the user is never excused this way,
  // since only a directory's listing can go stale. The result is false in both cases, so callers
  // must look at *gone before treating it as a failure.
  if (in_dir && !std::filesystem::exists(file, ec) && !ec) {
    std::fprintf(err, "zorv_server: %s was deleted before it was read; left out\n",
                 file.c_str());
    *gone = true;
  }
  return false;
}

} // namespace

// ---------------------------------------------------------------- converting

bool convert_recording(const std::string &from, const std::string &to, std::FILE *err,
                       std::uint64_t *entries, std::string *error) {
  *entries = 0;
  std::vector<std::string> files;
  if (!recording_files(from, &files, err, error)) return false;
  const bool in_dir = names_recording_dir(from);
  // Every file opened (and a newer version refused) before anything is
  // written; a directory with no segment is an empty recording.
  std::vector<std::unique_ptr<RecordingReader>> readers;
  // Runs parallel to readers: a segment that has gone is left out of both. The copy loop therefore
  // takes its names from here, as an index into files would be off by one after the first missing
  // segment.
  std::vector<std::string> opened;
  for (const std::string &file : files) {
    auto reader = std::make_unique<RecordingReader>();
    reader->on_damage(damage_printer(err, "zorv_server", file));
    bool gone = false;
    if (!open_file(reader.get(), file, in_dir, err, &gone, error)) {
      if (gone) continue;
      return false;
    }
    // Keeping each reader open until the copy is done also means that a segment deleted from now
    // on can still be read through its descriptor.
    readers.push_back(std::move(reader));
    opened.push_back(file);
  }
  // Never write into an existing file, the source included.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // O_EXCL makes the call fail when `to` exists. This return does not go through give_up, which
  // would unlink a file that this call did not create.
  if (fd < 0) {
    set_error(error, sys_error("cannot create", to));
    return false;
  }
  ::close(fd);
  // The writer finds the empty file just created, takes it for a new recording and writes the
  // version-2 header itself.
  RecordingWriterOptions options;
  options.sync = SyncPolicy::never; // synced once, at close
  RecordingWriter writer;
  auto give_up = [&] {
    // The writer gets a null error here so that closing it cannot replace the message already
    // stored in *error. Closing a writer that never opened does nothing and returns true, so this
    // also serves when open() failed.
    writer.close(nullptr);
    ::unlink(to.c_str()); // no half copy that looks like a whole one
    return false;
  };
  if (!writer.open(to, options, nullptr, error)) return give_up();
  RecordingEntry e;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    RecordingReader &reader = *readers[i];
    const std::string &file = opened[i];
    // The loop ends through `more`, because a break inside the switch leaves only the switch.
    // Damaged stretches do not show up here: next() passes them to the damage printer and returns
    // the good entry after them.
    for (bool more = true; more;) {
      std::string why;
      switch (reader.next(&e, &why)) {
      case RecordingReader::Next::entry:
        if (!writer.append(e.arrival_us, e.bytes.data(), e.bytes.size(), error))
          return give_up();
        ++*entries;
        continue;
      case RecordingReader::Next::truncated:
        // A cut tail costs only the cut entry. The copy goes on with the next file and can still
        // succeed, while a read error below gives up the whole copy.
        std::fprintf(err, "zorv_server: %s: %s; not copied\n", file.c_str(), why.c_str());
        more = false;
        break;
      case RecordingReader::Next::end: more = false; break;
      case RecordingReader::Next::error:
        set_error(error, file + ": " + why);
        return give_up();
      }
    }
  }
  // flush() has to come first: with SyncPolicy::never, close() does not sync, so this is the only
  // point at which the copy reaches the disk. Only then is success reported.
  if (!writer.flush(error) || !writer.close(error)) return give_up();
  return true;
}

// ---------------------------------------------------------------- printing

std::string format_utc_us(std::int64_t us) {
  std::int64_t sec = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division truncates towards zero, so a time before the epoch leaves a negative remainder. For
  // us = -1, sec is 0 and frac is -1; the correction makes them -1 and 999999, which prints as
  // 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --sec;
  }
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  char buf[64];
  // Years outside 0 to 9999 do not fit the four-digit field, and gmtime_r fails when the year
  // overflows an int. Such times are printed as the raw count, for example "@-5us" style, rather
  // than as a wrong date.
  if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    std::snprintf(buf, sizeof buf, "@%" PRId64 "us", us);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac));
  return buf;
}

namespace {

// Lists the first four records and then the total, so a message with 6 records ends in ", ... (6
// records)" and a line stays short however many there are.
std::string describe_records(const Message &m) {
  if (m.records.empty())
    return "no records (object count " + std::to_string(m.object_count) + ")";
  constexpr std::size_t kShown = 4;
  std::string s;
  for (std::size_t i = 0; i < m.records.size() && i < kShown; ++i) {
    const Record &r = m.records[i];
    if (i) s += ", ";
    s += kind_name(r.kind);
    switch (r.kind) {
    case RecordKind::curve:
      s += r.box ? " box n=" : " points n=";
      s += std::to_string(r.count);
      break;
    case RecordKind::field:
      s += ' ' + std::to_string(r.nx) + 'x' + std::to_string(r.ny);
      break;
    case RecordKind::volume:
      s += ' ' + std::to_string(r.nx) + 'x' + std::to_string(r.ny) + 'x' +
           std::to_string(r.nz);
      break;
    }
  }
  if (m.records.size() > kShown)
    s += ", ... (" + std::to_string(m.records.size()) + " records)";
  return s;
}

} // namespace

int print_recording(const std::string &path, std::FILE *out, std::FILE *err,
                    std::uint64_t max_entry_bytes) {
  std::string error;
  std::vector<std::string> files;
  if (!recording_files(path, &files, err, &error)) {
    std::fprintf(err, "zorv_server: %s\n", error.c_str());
    return 1;
  }
  const bool in_dir = names_recording_dir(path);
  const DecoderLimits limits = recorded_message_limits();

  // Once set to 1, the status stays so. Damage, a cut tail or an undecodable entry is remembered
  // while printing goes on.
  int status = 0;
  std::uint64_t count = 0, bytes = 0;
  std::int64_t first = 0, last = 0;
  std::set<std::string> names;
  RecordingEntry e;
  // Entries are numbered across a directory's segments, as one recording.
  for (const std::string &file : files) {
    RecordingReader reader;
    reader.set_max_entry_bytes(max_entry_bytes);
    reader.on_damage(damage_printer(err, "zorv_server", file));
    bool gone = false;
    if (!open_file(&reader, file, in_dir, err, &gone, &error)) {
      if (gone) continue;
      std::fprintf(err, "zorv_server: %s\n", error.c_str());
      return 1;
    }
    for (;;) {
      // Both truncated and error end this file only: the outer loop goes on with the next segment.
      const RecordingReader::Next r = reader.next(&e, &error);
      if (r == RecordingReader::Next::end) break;
      if (r != RecordingReader::Next::entry) {
        std::fprintf(err, "zorv_server: %s: %s%s\n", file.c_str(), error.c_str(),
                     r == RecordingReader::Next::truncated
                         ? "; the entries before it are complete"
                         : "");
        status = 1;
        break;
      }
      Message m;
      const DecodeError de =
          decode_message(reinterpret_cast<const unsigned char *>(e.bytes.data()),
                         e.bytes.size(), limits, &m);
      const std::string when = format_utc_us(e.arrival_us);
      if (de == DecodeError::none) {
        // The number printed is count, not e.index: each reader starts its index at 0 again, while
        // count runs on across the segments.
        std::fprintf(out, "%" PRIu64 "  %s  \"%s\"  %s  %zu bytes\n", count, when.c_str(),
                     ascii_name(m.name, NameQuotes::escaped).c_str(),
                     describe_records(m).c_str(), e.bytes.size());
        names.insert(m.name);
      } else {
        std::fprintf(out, "%" PRIu64 "  %s  undecodable (%s)  %zu bytes\n", count,
                     when.c_str(), decode_error_name(de), e.bytes.size());
        status = 1;
      }
      // The first entry seeds both values, since 0 is itself a valid time. After that min and max
      // are used because arrival times need not rise from entry to entry. Undecodable entries
      // count here and in the totals, but add no name.
      first = count == 0 ? e.arrival_us : std::min(first, e.arrival_us);
      last = count == 0 ? e.arrival_us : std::max(last, e.arrival_us);
      ++count;
      bytes += e.bytes.size();
    }
    // Damage does not change what next() returns, so a file with skipped stretches still finishes
    // with `end`. Only this counter shows that something was lost.
    if (reader.damaged_regions() != 0) status = 1;
  }
  std::fprintf(out, "%" PRIu64 " entries, %zu objects, %" PRIu64 " bytes", count,
               names.size(), bytes);
  // An empty recording has no time span, so this part is left out. The times become doubles before
  // the subtraction because the difference of two extreme 64-bit values could overflow.
  if (count != 0)
    std::fprintf(out, ", %s to %s (%.3f s)", format_utc_us(first).c_str(),
                 format_utc_us(last).c_str(),
                 (static_cast<double>(last) - static_cast<double>(first)) / 1e6);
  std::fprintf(out, "\n");
  return status;
}

} // namespace zorv
