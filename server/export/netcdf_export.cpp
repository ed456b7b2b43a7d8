// netcdf_export.cpp - one object's frames as NetCDF-4 (layout in
// netcdf_export.h).
#include "export/netcdf_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "ingest/message.h"
#include "export/netcdf_library.h"
#include "export/npy.h"

namespace zorv {

namespace {

// libnetcdf (and the HDF5 beneath it) keeps global state without locks.
std::mutex g_netcdf_mu;

// The form decides how define_group lays a record out and how add writes it: grid_bbox gets axes
// computed from the record's box, grid_index gets plain index axes, points splits (x, y) pairs
// into two variables, flat gets one bare dimension, and none gets no variable.
enum class Form { none, grid_bbox, grid_index, points, flat };

// Two frames share a group only when these fields match for each of their records, so anything
// added here also makes add open a new group when it changes.
struct RecordLayout {
  RecordKind kind = RecordKind::curve;
  Form form = Form::none;
  std::vector<std::uint64_t> shape;
  // Comparing bits means a NaN bound equals the same NaN and does not open a new group for each
  // frame, while 0.0 and -0.0 count as different boxes. Entries a form does not use stay 0.
  std::array<std::uint32_t, 4> bbox_bits{}; // compared bit for bit
  bool operator==(const RecordLayout &) const = default;
};
using Layout = std::vector<RecordLayout>;

// Pure function of the message: add calls it for each frame it places and looks for a group whose
// stored layout is equal.
Layout layout_of(const Message &m) {
  Layout l;
  l.reserve(m.records.size());
  for (const Record &r : m.records) {
    RecordLayout rl;
    rl.kind = r.kind;
    rl.shape = record_npy_shape(r);
    if (r.values.empty()) {
      rl.form = Form::none;
      // The shape is dropped so that empty records of one kind compare equal whatever shape was
      // computed for them.
      rl.shape.clear();
    } else if (r.kind == RecordKind::field && rl.shape.size() == 2) {
      rl.form = Form::grid_bbox;
    } else if (r.kind == RecordKind::volume && rl.shape.size() == 3) {
      rl.form = Form::grid_index;
    } else if (r.kind == RecordKind::curve && r.box) {
      // Tested before the points case, so a curve that carries a box gets a computed x axis even
      // when its shape has two dimensions.
      rl.form = Form::grid_bbox;
    } else if (r.kind == RecordKind::curve && rl.shape.size() == 2) {
      rl.form = Form::points;
    } else {
      rl.form = Form::flat;
    }
    if (rl.form == Form::grid_bbox) {
      // A field has a low and high bound for x and then for y; a curve has them for x only.
      // Copying just those keeps the unused bounds out of the comparison.
      const std::size_t n = r.kind == RecordKind::field ? 4 : 2;
      for (std::size_t i = 0; i < n; ++i)
        rl.bbox_bits[i] = std::bit_cast<std::uint32_t>(r.bbox[i]);
    }
    l.push_back(std::move(rl));
  }
  return l;
}

// Variable ids are valid only together with the id of the group that owns them. One entry exists
// for each record of the layout, in record order.
struct RecordVars {
  int values = -1; // -1: the record has no variable
  int x = -1;      // points: the x values
};

// The NetCDF side of one layout. The first layout lives in the file's root group, later ones in
// child groups, and each has its own dimensions and its own frame count.
struct Group {
  int id = -1;
  int run_dim = -1; // several runs: (run, time) instead of (time)
  int time_dim = -1;
  int time_var = -1, arrival_var = -1, frame_var = -1;
  int partial_var = -1; // an object sent in pieces: 1 for a partial frame
  // With a single run this is also the next free index along the unlimited time dimension. With
  // planned runs it is a plain count, as the cell gives the position.
  std::size_t frames = 0;
  Layout layout;
  std::vector<RecordVars> records;
  // The per-frame scalars not yet written, from frame `frames - time.size()`:
  // written in batches, as one small write per frame costs more than the
  // frame's values.
  std::vector<double> time;
  // These stay in step with `time`, entry for entry; `partial` is filled only when partial_var is
  // defined. With planned runs all four stay empty, because add writes the scalars straight to
  // their cell.
  std::vector<long long> arrival, frame, partial;
};

// Turns an object name into a plain ASCII variable name: "2m temp" becomes "2m_temp" and then
// "v2m_temp", as a leading digit gets a "v". Each byte of a multi-byte character becomes its own
// underscore, so different names can give the same stem.
std::string variable_stem(const std::string &name) {
  std::string s;
  for (unsigned char c : name)
    s += (std::isalnum(c) && c < 0x80) || c == '_' ? static_cast<char>(c) : '_';
  if (s.empty()) return "values";
  if (std::isdigit(static_cast<unsigned char>(s[0]))) s.insert(0, "v");
  // NetCDF names are at most NC_MAX_NAME bytes; room for suffixes.
  if (s.size() > NC_MAX_NAME - 32) s.resize(NC_MAX_NAME - 32);
  return s;
}

// Runs one libnetcdf call; false with *error set when it failed. `lib` is
// the loaded library, set once an export was created.
struct Nc {
  // Calls are chained with || or &&, so the first failure ends the chain and its message is the
  // one kept. `what` names the item in that message, and `error` may be null.
  const NetcdfLibrary *lib;
  std::string *error;
  bool operator()(int status, const char *what) const {
    if (status == NC_NOERR) return true;
    if (error) *error = std::string("NetCDF: ") + what + ": " + lib->nc_strerror(status);
    return false;
  }
};

bool put_text(int grp, int var, const char *att, const std::string &text, const Nc &nc) {
  return nc(nc.lib->nc_put_att_text(grp, var, att, text.size(), text.data()), att);
}

// Frames whose scalars are held before they are written.
constexpr std::size_t kScalarBatch = 1024;

// Writes the held scalars as one block and empties the vectors once all writes succeeded.
// g->frames must already count the held frames: with 1500 frames and 476 held, start is 1500 - 476
// = 1024, right after the first full batch.
bool flush_scalars(Group *g, const Nc &nc) {
  if (g->time.empty()) return true;
  const std::size_t start = g->frames - g->time.size(), count = g->time.size();
  if (!nc(nc.lib->nc_put_vara_double(g->id, g->time_var, &start, &count, g->time.data()),
          "time") ||
      !nc(nc.lib->nc_put_vara_longlong(g->id, g->arrival_var, &start, &count,
                                       g->arrival.data()),
          "arrival") ||
      !nc(nc.lib->nc_put_vara_longlong(g->id, g->frame_var, &start, &count,
                                       g->frame.data()),
          "frame") ||
      (g->partial_var >= 0 &&
       !nc(nc.lib->nc_put_vara_longlong(g->id, g->partial_var, &start, &count,
                                        g->partial.data()),
           "partial")))
    return false;
  g->partial.clear();
  g->time.clear();
  g->arrival.clear();
  g->frame.clear();
  return true;
}

} // namespace

// ncid is -1 whenever no file is open. Once `broken` is set it stays set: add refuses further
// frames, and close skips the remaining writes but still closes the file.
struct NetcdfExport::State {
  const NetcdfLibrary *lib = nullptr; // loaded by create()
  int ncid = -1;
  bool broken = false;
  std::string name;
  // add holds a pointer into this vector while it writes a frame, so nothing may be appended
  // between finding the group and the end of that call.
  std::vector<Group> groups;
  std::uint64_t frames = 0;
  std::optional<NetcdfRuns> runs; // several runs: every frame by (run, time)
  std::uint64_t left_out = 0;     // frames without a time stamp, then
  // One flag for each cell, run by run: cell = run position * number of times + time position. It
  // is shared by all groups, so a cell is used once in the whole file even if the layout changes.
  std::vector<bool> taken;        // (run, time) cells written, then
};

NetcdfExport::NetcdfExport() : s_(std::make_unique<State>()) {}

// Only releases the handle. Held scalars and the closing attributes are written by close(), so a
// finished export needs that call. The library pointer is set here because ncid is assigned only
// after the library was loaded.
NetcdfExport::~NetcdfExport() {
  if (s_->ncid >= 0) {
    std::lock_guard<std::mutex> lock(g_netcdf_mu);
    s_->lib->nc_close(s_->ncid);
  }
}

std::uint64_t NetcdfExport::frames() const { return s_->frames; }
std::size_t NetcdfExport::layouts() const { return s_->groups.size(); }

bool NetcdfExport::create(const std::string &path, const std::string &name,
                          std::string *error) {
  std::lock_guard<std::mutex> lock(g_netcdf_mu);
  if (s_->ncid >= 0) {
    if (error) *error = "NetCDF export already open";
    return false;
  }
  if (!s_->lib && !(s_->lib = netcdf_library(error))) return false;
  const Nc nc{s_->lib, error};
  int id = -1;
  // NC_CLOBBER replaces an existing file, which netcdf_to_unnamed_file depends on, as its path
  // already exists. The NetCDF-4 format is needed for the child groups that later layouts go into.
  if (!nc(nc.lib->nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id),
          ("cannot create " + path).c_str()))
    return false;
  // Stored before the attributes are written, so that a failure below still leaves a handle that
  // close() or the destructor can close.
  s_->ncid = id;
  s_->name = name;
  const std::string shown = ascii_name(name);
  if (!put_text(id, NC_GLOBAL, "Conventions", "CF-1.8", nc) ||
      !put_text(id, NC_GLOBAL, "title", "zorv object " + shown, nc) ||
      !put_text(id, NC_GLOBAL, "source", "zorv display server", nc) ||
      !put_text(id, NC_GLOBAL, "zorv_object", shown, nc)) {
    s_->broken = true;
    return false;
  }
  return true;
}

namespace {

// Defines a group's dimensions and variables for `layout`.
bool define_group(int grp, const Layout &layout, const std::string &name,
                  const NetcdfRuns *runs, bool pieces, Group *g, const Nc &nc) {
  // Definitions and data writes are mixed freely here and in add, because a NetCDF-4 file switches
  // between define and data mode by itself. On failure `g` is left half filled and the caller must
  // discard it.
  g->id = grp;
  g->layout = layout;
  // One run: frames along an unlimited time. Several: a fixed run and time
  // grid (every time stamp of every run), each frame in its cell, the others
  // filled (NaN values, frame and arrival -1, masked by xarray).
  std::vector<int> frame_dims;
  if (runs) {
    int run_var = -1;
    const std::size_t nr = runs->runs.size(), nt = runs->times.size();
    std::vector<long long> numbers(runs->runs.begin(), runs->runs.end());
    const std::size_t zero = 0;
    const long long minus_one = -1;
    if (!nc(nc.lib->nc_def_dim(grp, "run", nr, &g->run_dim), "run") ||
        !nc(nc.lib->nc_def_dim(grp, "time", nt, &g->time_dim), "time") ||
        !nc(nc.lib->nc_def_var(grp, "run", NC_INT64, 1, &g->run_dim, &run_var), "run") ||
        !put_text(grp, run_var, "long_name", "run number in the server", nc) ||
        !nc(nc.lib->nc_put_vara_longlong(grp, run_var, &zero, &nr, numbers.data()), "run"))
      return false;
    // The leading dimensions of each per-frame variable, in this order; the value variables below
    // append their own dimensions. Fill values are set before any data goes in, so a cell never
    // written reads as -1.
    frame_dims = {g->run_dim, g->time_dim};
    if (!nc(nc.lib->nc_def_var(grp, "time", NC_DOUBLE, 1, &g->time_dim, &g->time_var),
            "time") ||
        !put_text(grp, g->time_var, "long_name", "time stamp sent with the frame", nc) ||
        !put_text(grp, g->time_var, "axis", "T", nc) ||
        !nc(nc.lib->nc_put_var_double(grp, g->time_var, runs->times.data()), "time") ||
        !nc(nc.lib->nc_def_var(grp, "arrival", NC_INT64, 2, frame_dims.data(),
                               &g->arrival_var),
            "arrival") ||
        !nc(nc.lib->nc_def_var_fill(grp, g->arrival_var, 0, &minus_one), "arrival") ||
        !put_text(grp, g->arrival_var, "long_name", "time the server received the frame",
                  nc) ||
        !put_text(grp, g->arrival_var, "units", "microseconds since 1970-01-01 00:00:00",
                  nc) ||
        !put_text(grp, g->arrival_var, "calendar", "proleptic_gregorian", nc) ||
        !nc(nc.lib->nc_def_var(grp, "frame", NC_INT64, 2, frame_dims.data(), &g->frame_var),
            "frame") ||
        !nc(nc.lib->nc_def_var_fill(grp, g->frame_var, 0, &minus_one), "frame") ||
        !put_text(grp, g->frame_var, "long_name", "frame number in the server", nc))
      return false;
  } else if (!nc(nc.lib->nc_def_dim(grp, "time", NC_UNLIMITED, &g->time_dim), "time") ||
             !nc(nc.lib->nc_def_var(grp, "time", NC_DOUBLE, 1, &g->time_dim, &g->time_var),
                 "time") ||
             !put_text(grp, g->time_var, "long_name", "time stamp sent with the frame",
                       nc) ||
             !put_text(grp, g->time_var, "axis", "T", nc) ||
             !nc(nc.lib->nc_def_var(grp, "arrival", NC_INT64, 1, &g->time_dim,
                                    &g->arrival_var),
                 "arrival") ||
             !put_text(grp, g->arrival_var, "long_name",
                       "time the server received the frame", nc) ||
             !put_text(grp, g->arrival_var, "units",
                       "microseconds since 1970-01-01 00:00:00", nc) ||
             !put_text(grp, g->arrival_var, "calendar", "proleptic_gregorian", nc) ||
             !nc(nc.lib->nc_def_var(grp, "frame", NC_INT64, 1, &g->time_dim, &g->frame_var),
                 "frame") ||
             !put_text(grp, g->frame_var, "long_name", "frame number in the server", nc))
    return false;
  if (!runs) frame_dims = {g->time_dim};
  // `pieces` comes from the first frame of the layout and holds for the whole group. A later frame
  // without assembly data is stored as 0, and a group defined without this variable ignores the
  // flag.
  if (pieces) {
    const long long minus_one = -1;
    if (!nc(nc.lib->nc_def_var(grp, "partial", NC_INT64,
                               static_cast<int>(frame_dims.size()), frame_dims.data(),
                               &g->partial_var),
            "partial") ||
        (runs &&
         !nc(nc.lib->nc_def_var_fill(grp, g->partial_var, 0, &minus_one), "partial")) ||
        !put_text(grp, g->partial_var, "long_name",
                  "1 when the frame was published with pieces missing (their points NaN), "
                  "0 when complete",
                  nc))
      return false;
  }

  // Names already used in this group, for dimensions and variables alike. The value variables are
  // checked against it, since the object's name is arbitrary and may be "time" or "x".
  std::set<std::string> taken = {"time", "arrival", "frame"};
  if (runs) taken.insert("run");
  if (pieces) taken.insert("partial");
  // Defines a dimension and a variable of the same name, which is how NetCDF readers recognise a
  // coordinate axis. The name also goes into `taken`, so coordinates must be defined before the
  // record's value variable picks its name.
  auto coordinate = [&](const std::string &dname, std::uint64_t n, const char *axis,
                        bool from_bbox, double lo, double hi, int *dim) {
    int var;
    if (!nc(nc.lib->nc_def_dim(grp, dname.c_str(), static_cast<std::size_t>(n), dim),
            dname.c_str()) ||
        !nc(nc.lib->nc_def_var(grp, dname.c_str(), NC_DOUBLE, 1, dim, &var), dname.c_str()))
      return false;
    taken.insert(dname);
    std::vector<double> c(static_cast<std::size_t>(n));
    // Box axes include both ends: n = 5 from 0 to 1 gives 0, 0.25, 0.5, 0.75, 1. A single point
    // takes `lo`, which avoids dividing by n - 1 = 0. Index axes are 0 to n - 1.
    for (std::size_t i = 0; i < c.size(); ++i)
      c[i] = !from_bbox ? static_cast<double>(i)
             : n > 1 ? lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1)
                     : lo;
    std::string lname = dname;
    if (!from_bbox) lname += " index";
    return put_text(grp, var, "long_name", lname, nc) &&
           put_text(grp, var, "axis", axis, nc) &&
           (from_bbox || put_text(grp, var, "units", "1", nc)) &&
           nc(nc.lib->nc_put_var_double(grp, var, c.data()), dname.c_str());
  };

  const std::string stem = variable_stem(name);
  const std::string shown = ascii_name(name);
  g->records.assign(layout.size(), RecordVars{});
  for (std::size_t r = 0; r < layout.size(); ++r) {
    const RecordLayout &rl = layout[r];
    // A skipped record keeps its slot with ids of -1, so records[r] still lines up with
    // m.records[r] in add.
    if (rl.form == Form::none) continue;
    // The suffix is the record's position, not a running count: if record 0 is empty, record 1
    // still gets "_1" on its dimensions and variables.
    const std::string sfx = r == 0 ? "" : "_" + std::to_string(r);
    std::vector<int> dims = frame_dims;
    int d;
    auto bbox = [&](int i) {
      return static_cast<double>(std::bit_cast<float>(rl.bbox_bits[i]));
    };
    // Each case appends dimensions in the order of the record's shape, first axis first, because
    // add writes the values with start and count built from that same shape.
    switch (rl.form) {
    case Form::grid_bbox:
      if (!coordinate("x" + sfx, rl.shape[0], "X", true, bbox(0), bbox(1), &d))
        return false;
      dims.push_back(d);
      if (rl.shape.size() == 2) {
        if (!coordinate("y" + sfx, rl.shape[1], "Y", true, bbox(2), bbox(3), &d))
          return false;
        dims.push_back(d);
      }
      break;
    case Form::grid_index: {
      const char *axes[] = {"X", "Y", "Z"};
      const char *names[] = {"x", "y", "z"};
      for (int i = 0; i < 3; ++i) {
        if (!coordinate(names[i] + sfx, rl.shape[i], axes[i], false, 0, 0, &d))
          return false;
        dims.push_back(d);
      }
      break;
    }
    case Form::points:
    case Form::flat: {
      // For points only the first axis becomes a dimension; the pair axis turns into two separate
      // variables further down.
      const std::string dname = (rl.form == Form::points ? "point" : "n") + sfx;
      if (!nc(nc.lib->nc_def_dim(grp, dname.c_str(), static_cast<std::size_t>(rl.shape[0]),
                                 &d),
              dname.c_str()))
        return false;
      taken.insert(dname);
      dims.push_back(d);
      break;
    }
    case Form::none: break;
    }
    // An object called "time" ends up as "time_", and one called "x" with a grid as "x_". The name
    // plus "_x" is tested too, as a points record needs it for its x values.
    std::string vname = stem + sfx;
    while (taken.count(vname) || taken.count(vname + "_x")) vname += '_';
    taken.insert(vname);
    // One chunk holds one whole frame: a 100 x 50 field in a single run gets chunks of {1, 100,
    // 50}. add therefore writes exactly one chunk per variable and never has to read one back to
    // complete it.
    std::vector<std::size_t> chunks(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i)
      if (i < frame_dims.size())
        chunks[i] = 1;
      else
        nc.lib->nc_inq_dimlen(grp, dims[i], &chunks[i]);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // On the run and time grid, unwritten cells must read as NaN. With a single run the fill is
    // switched off (the 1), since add writes each frame's values in full and filling first would
    // be wasted work.
    auto def_values = [&](const std::string &vn, int *var) {
      return nc(nc.lib->nc_def_var(grp, vn.c_str(), NC_FLOAT, static_cast<int>(dims.size()),
                                   dims.data(), var),
                vn.c_str()) &&
             nc(nc.lib->nc_def_var_chunking(grp, *var, NC_CHUNKED, chunks.data()),
                vn.c_str()) &&
             (runs ? nc(nc.lib->nc_def_var_fill(grp, *var, 0, &nan), vn.c_str())
                   : nc(nc.lib->nc_def_var_fill(grp, *var, 1, nullptr), vn.c_str()));
    };
    RecordVars &rv = g->records[r];
    const std::string lname = shown + (r == 0 ? "" : " record " + std::to_string(r));
    const char *kind = rl.kind == RecordKind::field    ? "field"
                       : rl.kind == RecordKind::volume ? "volume"
                       : rl.form == Form::grid_bbox    ? "curve box"
                                                       : "curve points";
    if (!def_values(vname, &rv.values) ||
        !put_text(grp, rv.values, "long_name", lname, nc) ||
        !put_text(grp, rv.values, "zorv_kind", kind, nc))
      return false;
    // The main variable holds the y values and this one the x values, over the same dimensions.
    // The "coordinates" attribute tells readers that the two belong together.
    if (rl.form == Form::points) {
      const std::string xname = vname + "_x";
      taken.insert(xname);
      if (!def_values(xname, &rv.x) ||
          !put_text(grp, rv.x, "long_name", lname + " x", nc) ||
          !put_text(grp, rv.values, "coordinates", xname, nc))
        return false;
    }
  }
  return true;
}

} // namespace

// Must be called after create and before the first add, because the first group fixes whether its
// dimensions are (run, time) or (time).
bool NetcdfExport::plan_runs(NetcdfRuns runs, std::string *error) {
  std::lock_guard<std::mutex> lock(g_netcdf_mu);
  if (s_->ncid < 0 || !s_->groups.empty() || s_->runs) {
    if (error) *error = "NetCDF export: runs are planned once, before the first frame";
    return false;
  }
  // add finds cells by binary search, which needs ascending order, and distinct entries give each
  // frame a single cell. NaN needs its own test: comparisons with it are false, so 1, NaN, 2 would
  // pass as sorted and distinct.
  if (!std::is_sorted(runs.runs.begin(), runs.runs.end()) ||
      std::adjacent_find(runs.runs.begin(), runs.runs.end()) != runs.runs.end() ||
      !std::is_sorted(runs.times.begin(), runs.times.end()) ||
      std::adjacent_find(runs.times.begin(), runs.times.end()) != runs.times.end() ||
      std::any_of(runs.times.begin(), runs.times.end(),
                  [](double t) { return std::isnan(t); }) ||
      runs.runs.size() * runs.times.size() > kNetcdfMaxRunCells) {
    if (error)
      *error =
          "NetCDF export: " +
          (runs.runs.size() * runs.times.size() > kNetcdfMaxRunCells
               ? std::string("too many runs and time stamps for one grid (") +
                     std::to_string(runs.runs.size()) + " x " +
                     std::to_string(runs.times.size()) + "); export one run at a time"
               : std::string("runs and times must be distinct, ascending and numbers"));
    return false;
  }
  // Sized before the move below, which may leave `runs` empty.
  s_->taken.assign(runs.runs.size() * runs.times.size(), false);
  s_->runs = std::move(runs);
  return true;
}

std::uint64_t NetcdfExport::left_out() const { return s_->left_out; }

// For frames the caller skipped itself; they are added to those add() leaves out, and close writes
// the sum as an attribute.
void NetcdfExport::leave_out(std::uint64_t frames) {
  std::lock_guard<std::mutex> lock(g_netcdf_mu);
  s_->left_out += frames;
}

// Places the frame, finds or defines the group for its layout, then stores scalars and values. A
// frame without a time stamp in a multi-run export returns true but is not written and does not
// raise frames().
bool NetcdfExport::add(std::uint64_t index, std::int64_t arrival_us, const Message &m,
                       std::string *error, std::uint64_t run) {
  std::lock_guard<std::mutex> lock(g_netcdf_mu);
  const Nc nc{s_->lib, error};
  if (s_->ncid < 0 || s_->broken) {
    if (error)
      *error = s_->ncid < 0 ? "NetCDF export is not open"
                            : "NetCDF export stopped after an error";
    return false;
  }
  // A frame or group may already be half written at this point and cannot be undone, so a failure
  // ends the export rather than just this frame.
  auto fail = [&] {
    s_->broken = true;
    return false;
  };
  // Several runs: the frame's cell, known before anything is defined.
  std::size_t cell_run = 0, cell_time = 0;
  if (s_->runs) {
    const std::optional<float> ft = frame_time(m);
    if (!ft || std::isnan(*ft)) {
      ++s_->left_out; // no time stamp: no place on the time axis
      return true;
    }
    const auto &rs = s_->runs->runs;
    const auto &ts = s_->runs->times;
    const auto ri = std::lower_bound(rs.begin(), rs.end(), run);
    // The match is exact, so the plan must hold the float time stamp widened to double: 0.1f
    // widens to about 0.100000001, which does not match a planned 0.1.
    const auto ti = std::lower_bound(ts.begin(), ts.end(), static_cast<double>(*ft));
    if (ri == rs.end() || *ri != run || ti == ts.end() || *ti != static_cast<double>(*ft)) {
      if (error)
        *error = "frame " + std::to_string(index) + " (run " + std::to_string(run) +
                 ") is not in the planned runs and times";
      return fail();
    }
    cell_run = static_cast<std::size_t>(ri - rs.begin());
    cell_time = static_cast<std::size_t>(ti - ts.begin());
    // With 10 planned times, the second run and third time give 1 * 10 + 2 = 12.
    const std::size_t cell = cell_run * ts.size() + cell_time;
    if (s_->taken[cell]) {
      if (error)
        *error = "frame " + std::to_string(index) +
                 " has the time stamp of an earlier frame of run " + std::to_string(run);
      return fail();
    }
    s_->taken[cell] = true;
  }
  Layout layout = layout_of(m);
  Group *g = nullptr;
  // A linear search is enough because the number of groups is capped at kNetcdfMaxLayouts. A
  // layout that returns after others continues in its earlier group.
  for (Group &candidate : s_->groups)
    if (candidate.layout == layout) {
      g = &candidate;
      break;
    }
  if (!g) {
    if (s_->groups.size() >= kNetcdfMaxLayouts) {
      if (error)
        *error = "frame " + std::to_string(index) + " has a layout beyond the " +
                 std::to_string(kNetcdfMaxLayouts) +
                 " a NetCDF export may hold (the grid changes too often)";
      return fail();
    }
    // The first layout is defined in the root group itself, so the second one is the first to get
    // a child group, named "layout_1".
    int grp = s_->ncid;
    if (!s_->groups.empty()) {
      const std::string gname = "layout_" + std::to_string(s_->groups.size());
      if (!nc(nc.lib->nc_def_grp(s_->ncid, gname.c_str(), &grp), gname.c_str()))
        return fail();
    }
    // Built aside and appended only when complete, so `groups` never holds a half-defined group
    // that close would try to flush.
    Group fresh;
    if (!define_group(grp, layout, s_->name, s_->runs ? &*s_->runs : nullptr,
                      m.assembly.has_value(), &fresh, nc))
      return fail();
    s_->groups.push_back(std::move(fresh));
    g = &s_->groups.back();
  }

  const std::size_t lead = s_->runs ? 2 : 1; // (run, time) or (time)
  // Cells can arrive in any order and need not be adjacent, so these scalars are written at once
  // instead of being batched.
  if (s_->runs) {
    const std::size_t start[2] = {cell_run, cell_time}, count[2] = {1, 1};
    const long long a = arrival_us, f = static_cast<long long>(index);
    const long long p = m.assembly && m.assembly->partial ? 1 : 0;
    if (!nc(nc.lib->nc_put_vara_longlong(g->id, g->arrival_var, start, count, &a),
            "arrival") ||
        !nc(nc.lib->nc_put_vara_longlong(g->id, g->frame_var, start, count, &f), "frame") ||
        (g->partial_var >= 0 &&
         !nc(nc.lib->nc_put_vara_longlong(g->id, g->partial_var, start, count, &p),
             "partial")))
      return fail();
  } else {
    // With a single run the position is the frame's place in the group, not its time, so a frame
    // without a time stamp is kept and stored with NaN.
    const std::optional<float> ft = frame_time(m);
    const double time =
        ft ? static_cast<double>(*ft) : std::numeric_limits<double>::quiet_NaN();
    g->time.push_back(time);
    g->arrival.push_back(arrival_us);
    g->frame.push_back(static_cast<long long>(index));
    if (g->partial_var >= 0)
      g->partial.push_back(m.assembly && m.assembly->partial ? 1 : 0);
  }
  for (std::size_t r = 0; r < m.records.size(); ++r) {
    const RecordVars &rv = g->records[r];
    if (rv.values < 0) continue;
    const RecordLayout &rl = g->layout[r];
    // For a 100 x 50 field in a single run after 7 frames, start becomes {7, 0, 0} and count {1,
    // 100, 50}. With planned runs the first two entries are the cell.
    std::vector<std::size_t> start(lead + rl.shape.size(), 0), count(lead, 1);
    if (s_->runs) {
      start[0] = cell_run;
      start[1] = cell_time;
    } else {
      start[0] = g->frames;
    }
    for (std::uint64_t d : rl.shape) count.push_back(static_cast<std::size_t>(d));
    const std::vector<float> &v = m.records[r].values;
    // Values come as interleaved pairs: 1, 10, 2, 20 gives xs = 1, 2 and ys = 10, 20.
    if (rl.form == Form::points) {
      const std::size_t n = v.size() / 2;
      std::vector<float> xs(n), ys(n);
      for (std::size_t i = 0; i < n; ++i) {
        xs[i] = v[2 * i];
        ys[i] = v[2 * i + 1];
      }
      count.pop_back(); // (time, point): the pair axis is split in two
      start.pop_back();
      if (!nc(nc.lib->nc_put_vara_float(g->id, rv.values, start.data(), count.data(),
                                        ys.data()),
              "y") ||
          !nc(nc.lib->nc_put_vara_float(g->id, rv.x, start.data(), count.data(), xs.data()),
              "x"))
        return fail();
    } else if (!nc(nc.lib->nc_put_vara_float(g->id, rv.values, start.data(), count.data(),
                                             v.data()),
                   "values")) {
      return fail();
    }
  }
  // Counted only after the values are written at index g->frames, and before the flush, which
  // works out its start from the new count.
  ++g->frames;
  ++s_->frames;
  if (g->time.size() >= kScalarBatch && !flush_scalars(g, nc)) return fail();
  return true;
}

// Without an open file this returns true, so a second call does no harm. Otherwise it writes what
// is still held, then the closing attributes, and closes the handle whether or not those writes
// worked.
bool NetcdfExport::close(std::string *error) {
  std::lock_guard<std::mutex> lock(g_netcdf_mu);
  const Nc nc{s_->lib, error};
  if (s_->ncid < 0) return true;
  bool ok = !s_->broken;
  // Skipped for a broken export, whose held scalars may include a frame that was never counted,
  // which would shift the start position.
  for (Group &g : s_->groups) ok = ok && flush_scalars(&g, nc);
  if (ok && s_->groups.empty()) {
    // No frame: still the variables a reader expects, with no values.
    Group g;
    ok = define_group(s_->ncid, Layout{}, s_->name, s_->runs ? &*s_->runs : nullptr, false,
                      &g, nc);
    // Appended so that the layout count written below is 1 for an export without frames.
    if (ok) s_->groups.push_back(std::move(g));
  }
  if (ok) {
    const int layouts = static_cast<int>(s_->groups.size());
    ok =
        nc(nc.lib->nc_put_att_int(s_->ncid, NC_GLOBAL, "zorv_layouts", NC_INT, 1, &layouts),
           "zorv_layouts");
    const long long left_out = static_cast<long long>(s_->left_out);
    ok = ok && nc(nc.lib->nc_put_att_longlong(s_->ncid, NC_GLOBAL, "zorv_frames_left_out",
                                              NC_INT64, 1, &left_out),
                  "zorv_frames_left_out");
  }
  const bool was_broken = s_->broken;
  // The handle is closed even after a failure, and ncid is reset before the status is checked so
  // the destructor does not close it again. The status matters, since buffered data may only reach
  // the file here.
  const int status = nc.lib->nc_close(s_->ncid);
  s_->ncid = -1;
  if (!nc(status, "close")) return false;
  // Fills in a general message only when the caller's string is empty, so an earlier and more
  // precise one survives.
  if (was_broken && error && error->empty())
    *error = "NetCDF export stopped after an error";
  return ok;
}

// Runs `write` on a fresh export and returns the result as a read-only descriptor to a file
// without a name. The caller owns out->fd, and the disk space is freed once it is closed. On
// failure `out` is left untouched.
bool netcdf_to_unnamed_file(const std::string &dir, const std::string &name,
                            const std::function<bool(NetcdfExport &, std::string *)> &write,
                            UnnamedFile *out, std::string *error) {
  // mkstemp reserves a unique name; libnetcdf then creates the file anew
  // under it (it wants a path, not a descriptor).
  std::string path = (dir.empty() ? std::string("/tmp") : dir) + "/zorv-export-XXXXXX";
  // mkstemp replaces the X's inside `path` itself, so the calls below use the final name.
  const int reserved = ::mkstemp(path.data());
  if (reserved < 0) {
    if (error)
      *error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
    return false;
  }
  ::close(reserved);
  bool ok;
  {
    // The inner scope makes the destructor close the file before the path is reopened or removed,
    // also when `write` failed and close was never reached.
    NetcdfExport nc;
    ok = nc.create(path, name, error) && write(nc, error) && nc.close(error);
  }
  // Stays -1 when the export failed, so the name is removed in either case before returning.
  // Opening must come before the unlink, as the descriptor is then the only way to the data.
  int fd = -1;
  if (ok) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && error)
      *error = std::string("cannot reopen the export: ") + std::strerror(errno);
  }
  ::unlink(path.c_str());
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    if (error) *error = std::string("cannot size the export: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The size is final, because the export was closed before the file was measured.
  out->fd = fd;
  out->size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

} // namespace zorv
