// netcdf_export.h - one object's frames as a NetCDF-4 file that follows the
// CF conventions, for xarray, ParaView and other analysis tools.
//
// Layout of the file. Frames are grouped by layout: the kinds and shapes of
// their records and the bounding boxes of their fields and box-form curves.
// The layout of the first frame written goes into the root group; every
// other layout, in order of first appearance, into a group `layout_1`,
// `layout_2`, ... (a run whose grid never changes has only the root group).
// Each group holds:
//   time(time)       double, the time stamp sent with the frame (the time
//                    of its first record; NaN for a frame without records).
//                    `time` is the group's unlimited dimension.
//   arrival(time)    int64, microseconds since 1970-01-01 00:00:00 UTC, when
//                    the server received the frame (decoded by xarray into
//                    datetime64).
//   frame(time)      int64, the frame's number in the server (from 0 per
//                    object, in arrival order).
//   one variable per record r, named after the object (bytes outside
//   A-Z a-z 0-9 _ become '_'; "values" for an empty name; `_r` appended for
//   r > 0; a trailing '_' added while the name is taken):
//     field          (time, x, y), x and y double coordinate variables from
//                    the bounding box: x_i = xmin + i (xmax - xmin) / (nx - 1)
//     volume         (time, x, y, z), coordinates are indices (volumes carry
//                    no bounding box)
//     curve, box     (time, x), x from the bounding box (lo, hi)
//     curve, points  (time, point) holding y, with the auxiliary coordinate
//                    variable <name>_x (time, point) holding x
//     anything whose sizes do not describe its values: (time, n), flat
//   For records r > 0 the dimensions are x_r, y_r, z_r, point_r, n_r. A
//   record without values has no variable.
// Several runs (plan_runs before the first frame): `time` is then a fixed
// dimension holding every time stamp of every run exported, ascending, and
// beside it a dimension `run` with the coordinate run(run), int64, the run
// numbers; arrival, frame and the records' variables are (run, time, ...),
// each frame in the cell of its run and time stamp and the other cells
// filled (_FillValue NaN for values, -1 for arrival and frame), so that
// xarray's ds.sel(run=R, time=T) is one frame. Frames without a time stamp
// (no records) have no cell and are left out (left_out()). One run keeps
// the layout above exactly.
// Global attributes: Conventions "CF-1.8", title, zorv_object (the name with
// bytes outside printable ASCII written \xNN), zorv_layouts and
// zorv_frames_left_out (int64: frames of the selection not in the file,
// those left out here and those the caller counted with leave_out()).
//
// Frames are written as they are added: memory stays at one frame whatever
// the number of frames. libnetcdf is not safe to call from several threads
// at once, so every call into it here holds one process-wide lock.
//
// Errors are values: false plus a text.
#ifndef ZORV_SERVER_NETCDF_EXPORT_H
#define ZORV_SERVER_NETCDF_EXPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ingest/message.h"

namespace zorv {

// Distinct layouts (groups) in one file; a frame with yet another layout is
// refused. Bounds the file's metadata and the time to write it when a grid
// moves with every frame: each new group costs more than the one before (64
// take about 3 s on the development machine, 256 took 21 s).
inline constexpr std::size_t kNetcdfMaxLayouts = 64;

// The runs of a file of several runs: their numbers and the time stamps of
// all their frames, each ascending and without repeats (and no NaN).
struct NetcdfRuns {
  std::vector<std::uint64_t> runs;
  std::vector<double> times;
};
// Cells (runs x time stamps) of one file of several runs: each costs a bit
// while writing and the fill of arrival and frame in the file (16 bytes).
inline constexpr std::size_t kNetcdfMaxRunCells = std::size_t{1} << 26;

class NetcdfExport {
public:
  NetcdfExport();
  ~NetcdfExport(); // closes, ignoring errors: call close() to see them
  NetcdfExport(const NetcdfExport &) = delete;
  NetcdfExport &operator=(const NetcdfExport &) = delete;

  // Creates (or replaces) the file at `path` for the object named `name`.
  bool create(const std::string &path, const std::string &name, std::string *error);

  // Several runs in one file (see above): call once, before the first add().
  bool plan_runs(NetcdfRuns runs, std::string *error);

  // Appends one frame. `index` is its frame number, `arrival_us` when it
  // arrived (microseconds since the Unix epoch), `run` its run (used only
  // after plan_runs: a run or time stamp not planned is an error).
  bool add(std::uint64_t index, std::int64_t arrival_us, const Message &m,
           std::string *error, std::uint64_t run = 0);

  // Frames of the selection left out: those without a time stamp in a file
  // of several runs, and those counted by leave_out().
  std::uint64_t left_out() const;
  // Counts frames the caller left out (gone before they could be read, say)
  // in the file's zorv_frames_left_out.
  void leave_out(std::uint64_t frames);

  // Finishes the file. The file is complete only after close() succeeded.
  bool close(std::string *error);

  std::uint64_t frames() const;
  std::size_t layouts() const;

private:
  struct State;
  std::unique_ptr<State> s_;
};

// An export written to a temporary file that has no name any more: only
// the descriptor reaches it, and the file's space is freed when the
// descriptor is closed (whoever sends the file closes it), whatever happens
// to the process afterwards.
struct UnnamedFile {
  int fd = -1;            // open for reading, at offset 0; the caller closes it
  std::uint64_t size = 0; // bytes
};

// Creates a NetCDF export in directory `dir` (a unique name, removed before
// this returns, on success and on failure alike), lets `write` add the
// frames, closes it and hands back the open file.
bool netcdf_to_unnamed_file(const std::string &dir, const std::string &name,
                            const std::function<bool(NetcdfExport &, std::string *)> &write,
                            UnnamedFile *out, std::string *error);

} // namespace zorv

#endif
