// recording_tools.cpp - converting and printing recordings (see
// recording_tools.h).
#include "recording/recording_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <set>

#include "ingest/decoder.h"
#include "recording/recording_internal.h"
#include "recording/recording_reader.h"
#include "recording/recording_writer.h"

namespace zorv {

using namespace recording_internal;

// ---------------------------------------------------------------- converting

bool convert_recording(const std::string &from, const std::string &to, std::FILE *err,
                       std::uint64_t *entries, std::string *error) {
  *entries = 0;
  RecordingReader reader;
  reader.on_damage(damage_printer(err, "zorv_server", from));
  if (!reader.open(from, error)) return false;
  // Never write into an existing file, the source included.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_error(error, sys_error("cannot create", to));
    return false;
  }
  ::close(fd);
  RecordingWriterOptions options;
  options.sync = SyncPolicy::never; // synced once, at close
  RecordingWriter writer;
  auto give_up = [&] {
    writer.close(nullptr);
    ::unlink(to.c_str()); // no half copy that looks like a whole one
    return false;
  };
  if (!writer.open(to, options, nullptr, error)) return give_up();
  RecordingEntry e;
  for (;;) {
    std::string why;
    switch (reader.next(&e, &why)) {
    case RecordingReader::Next::entry:
      if (!writer.append(e.arrival_us, e.bytes.data(), e.bytes.size(), error))
        return give_up();
      ++*entries;
      continue;
    case RecordingReader::Next::truncated:
      std::fprintf(err, "zorv_server: %s: %s; not copied\n", from.c_str(), why.c_str());
      break;
    case RecordingReader::Next::end: break;
    case RecordingReader::Next::error:
      set_error(error, from + ": " + why);
      return give_up();
    }
    break;
  }
  if (!writer.flush(error) || !writer.close(error)) return give_up();
  return true;
}

// ---------------------------------------------------------------- printing

std::string format_utc_us(std::int64_t us) {
  std::int64_t sec = us / 1000000;
  std::int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --sec;
  }
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  char buf[64];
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
  RecordingReader reader;
  reader.set_max_entry_bytes(max_entry_bytes);
  std::string error;
  reader.on_damage(damage_printer(err, "zorv_server", path));
  if (!reader.open(path, &error)) {
    std::fprintf(err, "zorv_server: %s\n", error.c_str());
    return 1;
  }
  const DecoderLimits limits = recorded_message_limits();

  int status = 0;
  std::uint64_t count = 0, bytes = 0;
  std::int64_t first = 0, last = 0;
  std::set<std::string> names;
  RecordingEntry e;
  for (;;) {
    const RecordingReader::Next r = reader.next(&e, &error);
    if (r == RecordingReader::Next::end) break;
    if (r != RecordingReader::Next::entry) {
      std::fprintf(err, "zorv_server: %s: %s%s\n", path.c_str(), error.c_str(),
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
      std::fprintf(out, "%" PRIu64 "  %s  \"%s\"  %s  %zu bytes\n", e.index, when.c_str(),
                   ascii_name(m.name, NameQuotes::escaped).c_str(),
                   describe_records(m).c_str(), e.bytes.size());
      names.insert(m.name);
    } else {
      std::fprintf(out, "%" PRIu64 "  %s  undecodable (%s)  %zu bytes\n", e.index,
                   when.c_str(), decode_error_name(de), e.bytes.size());
      status = 1;
    }
    first = count == 0 ? e.arrival_us : std::min(first, e.arrival_us);
    last = count == 0 ? e.arrival_us : std::max(last, e.arrival_us);
    ++count;
    bytes += e.bytes.size();
  }
  std::fprintf(out, "%" PRIu64 " entries, %zu objects, %" PRIu64 " bytes", count,
               names.size(), bytes);
  if (count != 0)
    std::fprintf(out, ", %s to %s (%.3f s)", format_utc_us(first).c_str(),
                 format_utc_us(last).c_str(),
                 (static_cast<double>(last) - static_cast<double>(first)) / 1e6);
  std::fprintf(out, "\n");
  if (reader.damaged_regions() != 0) status = 1;
  return status;
}

} // namespace zorv
