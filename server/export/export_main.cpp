// zorv_export - one object's frames from a recording, as NetCDF, NumPy .npz
// or CSV, for analysis tools.
//
//   zorv_export FILE.zrec [OBJECT] -o OUT.nc|OUT.npz|OUT.csv
//               [--from I] [--to J] [--run R] [--piece-timeout S]
//
// The long forms --object NAME, --format nc|npz|csv and --output OUT are
// taken too; the format is the output's extension unless --format names
// one. Without an object, a recording of one object exports it, and one of
// several lists them (status 2).
//
// Frames are numbered as the server numbers them when it replays the file:
// from 0 per object, in file order, entries that do not decode left out.
// Pieces of a parallel run are assembled as the server assembles them (give
// the server's --piece-timeout when it was not the default).
// --from and --to select frames I to J, both included; --run one run, its
// frames numbered into runs as the server numbers them (RunCounter). A
// NetCDF export of several runs has a run dimension (netcdf_export.h); it
// is planned by a first reading of the file. The output is
// written to a temporary file beside OUT and renamed when complete, so OUT
// is either the whole export or untouched. Exit status: 0 when the export
// is complete (damage in the recording is reported on standard error and
// the frames that could be read are exported), 1 when it could not be made
// (no such recording, object or output folder, no frame in the selection,
// a write error), 2 for a bad command line.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "ingest/decoder.h"
#include "ingest/message.h"
#include "export/netcdf_export.h"
#include "export/npy.h"
#include "ingest/piece_assembler.h"
#include "options.h"
#include "recording/recording.h"
#include "recording/recording_dir.h"
#include "store/runs.h"
#include "zorv_wire.h"

namespace {

using namespace zorv;

// Names listed when the asked-for object is not in the file.
constexpr std::size_t kListedNames = 50;

struct ExportOptions {
  std::string recording;
  std::string object;
  std::string format;
  std::string output;
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
  std::optional<std::uint64_t> run;
  double piece_timeout = ServerOptions{}.piece_timeout;
};

// The format a file name's extension names: "nc" for .nc or .nc4, "npz",
// "csv"; "" for any other.
std::string format_of(const std::string &path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".nc" || ext == ".nc4") return "nc";
  if (ext == ".npz") return "npz";
  if (ext == ".csv") return "csv";
  return {};
}

int parse(int argc, char **argv, ExportOptions *o) {
  CLI::App app{"zorv_export - writes one object's frames from a zorv "
               "recording as NetCDF, NumPy .npz or CSV",
               "zorv_export"};
  app.set_version_flag("--version", std::string("zorv_export ") + server_version());
  app.failure_message([](const CLI::App *a, const CLI::Error &e) {
    return message_of("zorv_export", a, e);
  });
  app.footer("Short form: zorv_export RECORDING [OBJECT] -o FILE.nc|FILE.npz|FILE.csv");
  std::string object_arg, object_option;
  app.add_option("recording", o->recording,
                 "the recording (.zrec), or a directory of its segments")
      ->required();
  app.add_option("object", object_arg,
                 "the object's name (may be left out when the recording holds one object)");
  app.add_option("--object", object_option, "the object's name, as OBJECT");
  app.add_option("--format", o->format,
                 "nc (NetCDF-4), npz (NumPy) or csv (default: from the extension of "
                 "the output, .nc, .nc4, .npz or .csv)")
      ->check(CLI::IsMember({"nc", "npz", "csv"}));
  app.add_option("-o,--output", o->output, "the file to write")->required();
  app.add_option("--from", o->from, "first frame exported")->capture_default_str();
  app.add_option("--to", o->to, "last frame exported (default: the last)");
  app.add_option("--run", o->run,
                 "only the frames of this run (numbered as the server numbers them)");
  app.add_option("--piece-timeout", o->piece_timeout,
                 "seconds the server waited for missing pieces (its --piece-timeout)")
      ->transform(duration())
      ->capture_default_str()
      ->check(CLI::Range(0.001, 1e6));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    app.exit(e);
    return 2;
  }
  auto bad = [](const std::string &why) {
    std::fprintf(stderr, "zorv_export: %s\nRun with --help for more information.\n",
                 why.c_str());
    return 2;
  };
  if (!object_arg.empty() && !object_option.empty() && object_arg != object_option)
    return bad("the object is named twice, \"" + ascii_name(object_arg) +
               "\" and --object \"" + ascii_name(object_option) + "\"");
  o->object = object_option.empty() ? object_arg : object_option;
  if (o->format.empty()) {
    o->format = format_of(o->output);
    if (o->format.empty())
      return bad("--format is needed: the output " + o->output +
                 " does not end in .nc, .nc4, .npz or .csv");
  }
  if (o->from > o->to) {
    std::fprintf(stderr, "zorv_export: --from %" PRIu64 " is after --to %" PRIu64 "\n",
                 o->from, o->to);
    return 2;
  }
  return -1;
}

// The object name of a message in wire format, without decoding its
// records; nullopt when the bytes do not start like a message.
std::optional<std::string> wire_name(const std::string &b) {
  auto word = [&](std::size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(b.data() + at);
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) |
                                     (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
  };
  if (b.size() < 8 || word(0) != ZORV_COMMAND_WORD) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(word(4));
  if (n > b.size() - 8) return std::nullopt;
  return b.substr(8, static_cast<std::size_t>(n));
}

std::string number(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
std::string number(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// One output format: gets the selected frames in order.
class Sink {
public:
  virtual ~Sink() = default;
  virtual bool add(std::uint64_t index, std::int64_t arrival_us, const Message &m,
                   std::string *error) = 0;
  // The frame's run, told before add().
  void set_run(std::uint64_t run) { run_ = run; }

protected:
  std::uint64_t run_ = 0;

public:
  virtual bool finish(std::string *error) = 0;
};

class NetcdfSink : public Sink {
public:
  bool open(const std::string &path, const std::string &name, std::string *error) {
    return nc_.create(path, name, error);
  }
  bool plan(NetcdfRuns runs, std::string *error) {
    return nc_.plan_runs(std::move(runs), error);
  }
  bool add(std::uint64_t index, std::int64_t arrival_us, const Message &m,
           std::string *error) override {
    return nc_.add(index, arrival_us, m, error, run_);
  }
  bool finish(std::string *error) override { return nc_.close(error); }
  std::uint64_t left_out() const { return nc_.left_out(); }

private:
  NetcdfExport nc_;
};

bool write_file(void *context, const void *data, std::size_t n) {
  return n == 0 || std::fwrite(data, 1, n, static_cast<std::FILE *>(context)) == n;
}

// Members: f<frame>_r<record> for each record's values (shapes as in
// npy.h), then frame (int64 frame numbers), time (float64 time stamps, NaN
// for a frame without records) and arrival_us (int64, microseconds since
// the Unix epoch), one element per exported frame; for an object sent in
// pieces also partial (int64: 1 for a frame published with pieces missing,
// 0 for a complete one).
class NpzSink : public Sink {
public:
  explicit NpzSink(std::FILE *f) : f_(f), npz_(write_file, f) {}
  bool add(std::uint64_t index, std::int64_t arrival_us, const Message &m,
           std::string *error) override {
    for (std::size_t r = 0; r < m.records.size(); ++r)
      if (!npz_.add("f" + std::to_string(index) + "_r" + std::to_string(r),
                    record_npy(m.records[r]), error))
        return false;
    frames_.push_back(static_cast<std::int64_t>(index));
    const std::optional<float> t = frame_time(m);
    times_.push_back(t ? *t : std::numeric_limits<double>::quiet_NaN());
    arrivals_.push_back(arrival_us);
    partial_.push_back(m.assembly && m.assembly->partial ? 1 : 0);
    pieces_ = pieces_ || m.assembly.has_value();
    return true;
  }
  bool finish(std::string *error) override {
    return npz_.add("frame", npy_vector(frames_), error) &&
           npz_.add("time", npy_vector(times_), error) &&
           npz_.add("arrival_us", npy_vector(arrivals_), error) &&
           (!pieces_ || npz_.add("partial", npy_vector(partial_), error)) &&
           npz_.finish(error) && flush(error);
  }

private:
  bool flush(std::string *error) {
    if (std::fflush(f_) != 0) {
      *error = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  std::FILE *f_;
  NpzWriter npz_;
  std::vector<std::int64_t> frames_, arrivals_, partial_;
  std::vector<double> times_;
  bool pieces_ = false;
};

// One line per value:
//   frame,time,arrival_us,record,i,j,k,x,y,value
// i, j, k are the value's indices (j for fields and volumes, k for volumes
// only); x, y its coordinates where the record gives them (a field's and a
// box-form curve's bounding box, a point-form curve's x); empty otherwise.
class CsvSink : public Sink {
public:
  explicit CsvSink(std::FILE *f) : f_(f) {
    line_ = "frame,time,arrival_us,record,i,j,k,x,y,value\n";
  }
  bool add(std::uint64_t index, std::int64_t arrival_us, const Message &m,
           std::string *error) override {
    for (std::size_t r = 0; r < m.records.size(); ++r) {
      const Record &rec = m.records[r];
      const std::string head = std::to_string(index) + ',' + number(rec.time) + ',' +
                               std::to_string(arrival_us) + ',' + std::to_string(r) + ',';
      const std::vector<std::uint64_t> shape = record_npy_shape(rec);
      const std::vector<float> &v = rec.values;
      auto coord = [](float lo, float hi, std::uint64_t i, std::uint64_t n) {
        const double a = lo, b = hi;
        return n > 1 ? a + (b - a) * static_cast<double>(i) / static_cast<double>(n - 1)
                     : a;
      };
      const bool field = rec.kind == RecordKind::field && shape.size() == 2;
      const bool volume = rec.kind == RecordKind::volume && shape.size() == 3;
      const bool points = rec.kind == RecordKind::curve && !rec.box && shape.size() == 2;
      const bool box = rec.kind == RecordKind::curve && rec.box;
      if (points) {
        for (std::uint64_t i = 0; i < shape[0]; ++i)
          if (!row(head + std::to_string(i) + ",,," + number(v[2 * i]) + ",," +
                       number(v[2 * i + 1]),
                   error))
            return false;
      } else if (field) {
        const std::uint64_t nx = shape[0], ny = shape[1];
        for (std::uint64_t i = 0; i < nx; ++i) {
          const std::string x = number(coord(rec.bbox[0], rec.bbox[1], i, nx));
          for (std::uint64_t j = 0; j < ny; ++j)
            if (!row(head + std::to_string(i) + ',' + std::to_string(j) + ",," + x + ',' +
                         number(coord(rec.bbox[2], rec.bbox[3], j, ny)) + ',' +
                         number(v[i * ny + j]),
                     error))
              return false;
        }
      } else if (volume) {
        const std::uint64_t ny = shape[1], nz = shape[2];
        for (std::uint64_t p = 0; p < v.size(); ++p)
          if (!row(head + std::to_string(p / (ny * nz)) + ',' +
                       std::to_string(p / nz % ny) + ',' + std::to_string(p % nz) + ",,," +
                       number(v[p]),
                   error))
            return false;
      } else {
        for (std::uint64_t i = 0; i < v.size(); ++i)
          if (!row(head + std::to_string(i) + ",,," +
                       (box ? number(coord(rec.bbox[0], rec.bbox[1], i, v.size())) : "") +
                       ",," + number(v[i]),
                   error))
            return false;
      }
    }
    return true;
  }
  bool finish(std::string *error) override {
    if (!flush_line(error)) return false;
    if (std::fflush(f_) != 0) {
      *error = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

private:
  static constexpr std::size_t kBuffer = 1 << 16;
  bool row(const std::string &s, std::string *error) {
    line_ += s;
    line_ += '\n';
    return line_.size() < kBuffer || flush_line(error);
  }
  bool flush_line(std::string *error) {
    if (!write_file(f_, line_.data(), line_.size())) {
      *error = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
    line_.clear();
    return true;
  }
  std::FILE *f_;
  std::string line_;
};

// What a first reading of the recording finds (frames numbered, selected
// and assembled as in main): the runs and time stamps of the frames a NetCDF
// export will hold, so that a file of several runs is laid out by (run,
// time) before its first frame is written, and the last frame it saw, so
// that frames recorded meanwhile (a recording still growing) are left to the
// next export. Damage is reported by the second reading, not here.
struct Selection {
  std::optional<NetcdfRuns> runs; // several runs only
  std::optional<std::uint64_t> last;
};

Selection read_selection(const ExportOptions &o, const std::vector<std::string> &paths) {
  std::string error;
  const DecoderLimits limits = recorded_message_limits();
  std::set<std::uint64_t> runs;
  std::set<double> times;
  RunCounter counter;
  std::uint64_t index = 0;
  auto take = [&](const Message &m) {
    const std::uint64_t i = index++;
    const std::uint64_t run = counter.next(frame_time(m));
    if (i < o.from || i > o.to || (o.run && run != *o.run)) return;
    runs.insert(run);
    const std::optional<float> t = frame_time(m);
    if (t && !std::isnan(*t)) times.insert(static_cast<double>(*t));
  };
  PieceLimits piece_limits;
  piece_limits.timeout_ms = o.piece_timeout * 1000.0;
  PieceAssembler pieces(piece_limits, [&](Message &&m, double) { take(m); });
  RecordingEntry e;
  for (const std::string &path : paths) {
    RecordingReader reader;
    if (!reader.open(path, &error)) continue;
    for (bool more = true; more;) {
      switch (reader.next(&e, &error)) {
      case RecordingReader::Next::entry: {
        const std::optional<std::string> name = wire_name(e.bytes);
        if (name && *name != o.object) continue;
        Message m;
        if (decode_message(reinterpret_cast<const unsigned char *>(e.bytes.data()),
                           e.bytes.size(), limits, &m) != DecodeError::none ||
            m.name != o.object)
          continue;
        const double received_ms = static_cast<double>(e.arrival_us) / 1000.0;
        if (PieceAssembler::carries_pieces(m)) {
          pieces.add(std::move(m), received_ms);
          break;
        }
        pieces.expire(received_ms);
        take(m);
        break;
      }
      default: more = false; break;
      }
    }
  }
  pieces.flush();
  Selection s;
  if (index > 0) s.last = index - 1;
  if (runs.size() > 1)
    s.runs = NetcdfRuns{{runs.begin(), runs.end()}, {times.begin(), times.end()}};
  return s;
}

} // namespace

int main(int argc, char **argv) {
  ExportOptions o;
  if (int rc = parse(argc, argv, &o); rc >= 0) return rc;

  // The output's folder before any reading: a mistyped one is named as
  // such, not found out at the end as a refused temporary file.
  {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::path(o.output).parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) {
      std::fprintf(stderr, "zorv_export: the output folder %s does not exist\n",
                   folder.c_str());
      return 1;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      std::fprintf(stderr, "zorv_export: cannot write in the output folder %s: %s\n",
                   folder.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // A directory of segments is read segment by segment, in order, as one
  // recording; each segment is opened (and a newer one refused) before
  // anything is written.
  std::string error;
  std::vector<std::string> paths;
  if (names_recording_dir(o.recording)) {
    std::vector<SegmentFile> segs;
    if (!list_segments(o.recording, &segs, nullptr, nullptr, &error)) {
      std::fprintf(stderr, "zorv_export: %s\n", error.c_str());
      return 1;
    }
    for (const SegmentFile &f : segs) paths.push_back(f.path);
  } else {
    paths.push_back(o.recording);
  }
  if (o.object.empty()) {
    // No object named: the recording's only one, or the list to choose from.
    std::set<std::string> held;
    for (const std::string &path : paths) {
      RecordingReader reader;
      if (!reader.open(path, &error)) {
        std::fprintf(stderr, "zorv_export: %s\n", error.c_str());
        return 1;
      }
      RecordingEntry e;
      while (held.size() <= kListedNames &&
             reader.next(&e, &error) == RecordingReader::Next::entry)
        if (const std::optional<std::string> name = wire_name(e.bytes)) held.insert(*name);
    }
    if (held.size() != 1) {
      std::string list;
      std::size_t n = 0;
      for (const std::string &name : held)
        if (n++ < kListedNames)
          list += (list.empty() ? "" : ", ") + ("\"" + ascii_name(name) + "\"");
      if (held.size() > kListedNames) list += " and more";
      std::fprintf(stderr,
                   "zorv_export: name the object to export (zorv_export %s OBJECT -o "
                   "FILE); %s\n",
                   o.recording.c_str(),
                   held.empty() ? "the recording holds no objects"
                                : ("it holds " + list).c_str());
      return 2;
    }
    o.object = *held.begin();
  }
  std::vector<std::unique_ptr<RecordingReader>> readers;
  for (const std::string &path : paths) {
    auto reader = std::make_unique<RecordingReader>();
    reader->on_damage(damage_printer(stderr, "zorv_export", path));
    if (!reader->open(path, &error)) {
      std::fprintf(stderr, "zorv_export: %s\n", error.c_str());
      return 1;
    }
    readers.push_back(std::move(reader));
  }
  const std::string tmp = o.output + ".partial-" + std::to_string(::getpid());
  std::FILE *file = nullptr;
  std::unique_ptr<Sink> sink;
  if (o.format == "nc") {
    auto nc = std::make_unique<NetcdfSink>();
    const Selection selection = read_selection(o, paths);
    const std::optional<NetcdfRuns> &plan = selection.runs;
    if (selection.last) o.to = std::min(o.to, *selection.last);
    if (!nc->open(tmp, o.object, &error) || (plan && !nc->plan(*plan, &error))) {
      std::fprintf(stderr, "zorv_export: %s\n", error.c_str());
      ::unlink(tmp.c_str());
      return 1;
    }
    sink = std::move(nc);
  } else {
    file = std::fopen(tmp.c_str(), "wbx");
    if (!file) {
      std::fprintf(stderr, "zorv_export: cannot create %s: %s\n", tmp.c_str(),
                   std::strerror(errno));
      return 1;
    }
    if (o.format == "npz")
      sink = std::make_unique<NpzSink>(file);
    else
      sink = std::make_unique<CsvSink>(file);
  }
  auto give_up = [&](const std::string &why) {
    std::fprintf(stderr, "zorv_export: %s\n", why.c_str());
    sink.reset();
    if (file) std::fclose(file);
    ::unlink(tmp.c_str());
    return 1;
  };

  const DecoderLimits limits = recorded_message_limits();

  std::uint64_t index = 0, exported = 0;
  bool seen = false, done = false, failed = false;
  RunCounter counter;
  // Each frame in the order the server would number it.
  auto take = [&](const Message &m, std::int64_t arrival_us) {
    seen = true;
    if (done || failed) return;
    const std::uint64_t i = index++;
    const std::uint64_t run = counter.next(frame_time(m));
    if (i < o.from || (o.run && run != *o.run)) return;
    if (i > o.to) {
      done = true;
      return;
    }
    sink->set_run(run);
    if (!sink->add(i, arrival_us, m, &error)) {
      failed = true;
      return;
    }
    ++exported;
  };
  PieceLimits piece_limits;
  piece_limits.timeout_ms = o.piece_timeout * 1000.0;
  PieceAssembler pieces(piece_limits, [&](Message &&m, double received_ms) {
    take(PieceAssembler::dense(m), std::llround(received_ms * 1000.0));
  });
  // The names the file holds, for the message when the object is not there.
  std::set<std::string> names;
  std::uint64_t more_names = 0;
  RecordingEntry e;
  for (std::size_t r = 0; r < readers.size() && !done && !failed; ++r) {
    RecordingReader &reader = *readers[r];
    const std::string &path = paths[r];
    bool segment_done = false;
    while (!done && !failed && !segment_done) {
      switch (reader.next(&e, &error)) {
      case RecordingReader::Next::entry: {
        const std::optional<std::string> name = wire_name(e.bytes);
        if (name && *name != o.object) {
          if (names.size() < kListedNames)
            names.insert(*name);
          else if (!names.count(*name))
            ++more_names;
          continue;
        }
        Message m;
        const DecodeError de =
            decode_message(reinterpret_cast<const unsigned char *>(e.bytes.data()),
                           e.bytes.size(), limits, &m);
        if (de != DecodeError::none) {
          if (name)
            std::fprintf(stderr, "zorv_export: %s: entry %" PRIu64 " skipped (%s)\n",
                         path.c_str(), e.index, decode_error_name(de));
          continue;
        }
        if (m.name != o.object) continue;
        const double received_ms = static_cast<double>(e.arrival_us) / 1000.0;
        if (PieceAssembler::carries_pieces(m)) {
          seen = true;
          pieces.add(std::move(m), received_ms);
          break;
        }
        pieces.expire(received_ms);
        take(m, e.arrival_us);
        break;
      }
      case RecordingReader::Next::end: segment_done = true; break;
      case RecordingReader::Next::truncated:
        std::fprintf(stderr, "zorv_export: %s: %s (entries before it exported)\n",
                     path.c_str(), error.c_str());
        segment_done = true;
        break;
      case RecordingReader::Next::error: return give_up(path + ": " + error);
      }
    }
  }
  if (!failed) pieces.flush(); // frames still open at the end go out partial, as on replay
  if (failed) return give_up(error);
  if (!seen) {
    std::string held;
    for (const std::string &n : names)
      held += (held.empty() ? "" : ", ") + ("\"" + ascii_name(n) + "\"");
    if (more_names) held += " and more";
    return give_up(
        "no frames of object \"" + ascii_name(o.object) + "\" in " + o.recording +
        (held.empty() ? std::string("; it holds no objects") : "; it holds " + held));
  }
  if (exported == 0 && o.run)
    return give_up(
        "no frames of run " + std::to_string(*o.run) + " of \"" + ascii_name(o.object) +
        "\" in frames " + std::to_string(o.from) + " to " +
        (o.to == std::numeric_limits<std::uint64_t>::max() ? std::string("the last")
                                                           : std::to_string(o.to)) +
        " (runs 0 to " + std::to_string(counter.run) + ")");
  if (exported == 0)
    return give_up("--from " + std::to_string(o.from) + " is past the last frame of \"" +
                   ascii_name(o.object) + "\" (frames 0 to " +
                   std::to_string(index == 0 ? 0 : index - 1) + ")");
  if (!sink->finish(&error)) return give_up(error);
  sink.reset();
  if (file && std::fclose(file) != 0) {
    file = nullptr;
    return give_up(std::string("cannot write ") + tmp + ": " + std::strerror(errno));
  }
  file = nullptr;
  if (std::rename(tmp.c_str(), o.output.c_str()) != 0)
    return give_up("cannot rename " + tmp + " to " + o.output + ": " +
                   std::strerror(errno));
  std::fprintf(stderr, "zorv_export: %" PRIu64 " frames of \"%s\" written to %s\n",
               exported, ascii_name(o.object).c_str(), o.output.c_str());
  return 0;
}
