// The NetCDF writer's edges, read back through libnetcdf: names that clash
// with the coordinates, records without values or with sizes that do not
// describe them, the limit on layouts, and an export of no frame. xarray
// and ncdump read ordinary exports in export_test.py.
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "encode_bytes.h"
#include "export/netcdf_export.h"
#include "export/object_export.h"
#include "ingest/decoder.h"
#include "ingest/message.h"
#include "store/history_file.h"
#include "store/store.h"

namespace zorv {
namespace {

// Drives the NetCDF writer through create, plan_runs, add and close on a file named after the
// running test, then reopens that file with the netCDF C API and checks what was written. The
// early tests hand it messages built in memory by field(). The last two encode messages into
// files, register these with a DiskHistory, feed a small FrameStore and run whole exports through
// export_object_netcdf. Those exports come back as a bare descriptor, so read_export copies the
// bytes to path_ before opening them. TearDown deletes path_ whether or not the test wrote it.
class NetcdfExportTest : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "zorv-netcdf-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".nc";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Makes a message of one field record with nx * ny values of 1.5. A different x0 moves the
  // bounding box, which is how the tests ask for a new layout without changing the sizes; t
  // becomes the record's time stamp.
  static Message field(const std::string &name, std::int32_t nx, std::int32_t ny,
                       float x0 = 0, float t = 0) {
    Message m;
    m.name = name;
    m.object_count = 1;
    Record r;
    r.kind = RecordKind::field;
    r.time = t;
    r.nx = nx;
    r.ny = ny;
    r.count = nx * ny;
    r.bbox = {x0, x0 + 1, 0, 1};
    // A size of zero gives a count of zero and leaves the values empty, the record without values
    // that one test needs.
    if (r.count > 0) r.values.assign(static_cast<std::size_t>(r.count), 1.5f);
    m.records.push_back(r);
    return m;
  }

  // Names of the variables of the root group.
  std::vector<std::string> variables() {
    int id, n;
    std::vector<std::string> names;
    // A file that does not open gives an empty list, so the caller's comparison fails instead of
    // reading from an invalid id.
    if (nc_open(path_.c_str(), NC_NOWRITE, &id) != NC_NOERR) return names;
    nc_inq_nvars(id, &n);
    for (int v = 0; v < n; ++v) {
      char name[NC_MAX_NAME + 1];
      nc_inq_varname(id, v, name);
      names.push_back(name);
    }
    nc_close(id);
    return names;
  }

  std::string path_;
};

TEST_F(NetcdfExportTest, NamesThatClashWithCoordinatesGetASuffix) {
  // The pairs cover an object named like a coordinate, an empty name, a leading digit with a space
  // inside ("2d phi" becomes "v2d_phi") and bytes that are not valid UTF-8, each replaced by an
  // underscore.
  struct Case {
    std::string object;
    std::string variable;
  } cases[] = {
      {"x", "x_"},           {"time", "time_"},  {"", "values"},
      {"2d phi", "v2d_phi"}, {"\xff\xfe", "__"}, {"frame", "frame_"},
  };
  for (const Case &c : cases) {
    NetcdfExport nc;
    std::string error;
    // From the second case on, path_ still holds the previous case's file, so create also has to
    // succeed over an existing file.
    ASSERT_TRUE(nc.create(path_, c.object, &error)) << error;
    ASSERT_TRUE(nc.add(0, 1, field(c.object, 2, 2), &error)) << error;
    ASSERT_TRUE(nc.close(&error)) << error;
    const std::vector<std::string> v = variables();
    EXPECT_NE(std::find(v.begin(), v.end(), c.variable), v.end())
        << "object \"" << c.object << "\" wants " << c.variable;
  }
}

TEST_F(NetcdfExportTest, RecordsWithoutValuesOrWithOddSizes) {
  NetcdfExport nc;
  std::string error;
  ASSERT_TRUE(nc.create(path_, "odd", &error)) << error;
  Message m = field("odd", 0, 5); // no values: no variable
  Message neg = field("odd", 2, 2);
  // The product of -2 and -2 is still 4, the number of values, so comparing the product with the
  // count would not notice these sizes; the signs have to be looked at as well.
  neg.records[0].nx = neg.records[0].ny = -2; // sizes do not describe
  m.records.push_back(neg.records[0]);        // the values: flat
  Message none;                               // no records at all
  none.name = "odd";
  ASSERT_TRUE(nc.add(0, 1, m, &error)) << error;
  ASSERT_TRUE(nc.add(1, 2, none, &error)) << error;
  ASSERT_TRUE(nc.close(&error)) << error;
  // A layout describes a whole frame, not one record: the message with two records is the first,
  // the message without records the second.
  EXPECT_EQ(nc.layouts(), 2u);
  int id, var, grp, dims[2];
  ASSERT_EQ(nc_open(path_.c_str(), NC_NOWRITE, &id), NC_NOERR);
  // Record 0 has no values and so no variable, yet it keeps its number: the flat record after it
  // is still named "odd_1", not "odd".
  EXPECT_NE(nc_inq_varid(id, "odd", &var), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(id, "odd_1", &var), NC_NOERR);
  ASSERT_EQ(nc_inq_vardimid(id, var, dims), NC_NOERR);
  char name[NC_MAX_NAME + 1];
  std::size_t len;
  // dims[1] is the dimension of the values; the four values of the -2 by -2 record lie along it as
  // one row.
  nc_inq_dim(id, dims[1], name, &len);
  EXPECT_EQ(std::string(name), "n_1");
  EXPECT_EQ(len, 4u);
  // The first layout's variables are in the root group, while the second layout, that of the frame
  // without records, has a group of its own with its own time variable.
  ASSERT_EQ(nc_inq_grp_ncid(id, "layout_1", &grp), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(grp, "time", &var), NC_NOERR);
  double t = 0;
  const std::size_t at = 0;
  nc_get_var1_double(grp, var, &at, &t);
  EXPECT_TRUE(std::isnan(t)) << "a frame without records has no time stamp";
  nc_close(id);
}

TEST_F(NetcdfExportTest, ALayoutBeyondTheLimitIsRefused) {
  NetcdfExport nc;
  std::string error;
  ASSERT_TRUE(nc.create(path_, "moving", &error)) << error;
  // Each pass moves the box by one, {0, 1, 0, 1}, then {1, 2, 0, 1} and so on, so every frame
  // brings a new layout and the loop ends with exactly the permitted number.
  for (std::size_t i = 0; i < kNetcdfMaxLayouts; ++i)
    ASSERT_TRUE(nc.add(i, 0, field("moving", 2, 2, static_cast<float>(i)), &error))
        << i << ": " << error;
  // The same grid again is no new layout.
  ASSERT_TRUE(nc.add(999, 0, field("moving", 2, 2, 0.0f), &error)) << error;
  // A box starting at -1 has not occurred in the loop, so this is the first layout too many.
  EXPECT_FALSE(nc.add(1000, 0, field("moving", 2, 2, -1.0f), &error));
  EXPECT_NE(error.find(std::to_string(kNetcdfMaxLayouts)), std::string::npos) << error;
  // This box is already known and would have been accepted before the refusal; only the earlier
  // failure makes it fail now, and close reports it too.
  EXPECT_FALSE(nc.add(1001, 0, field("moving", 2, 2, 0.0f), &error))
      << "an export that failed stays failed";
  EXPECT_FALSE(nc.close(&error));
}

TEST_F(NetcdfExportTest, RunPlansAndFramesOutsideThemAreRefused) {
  const double nan = std::nan("");
  // One plan and the text its refusal must contain. The bad ones break the order or repeat a value
  // in the runs, then in the times, then use a NaN, which compares as neither smaller nor larger.
  struct Plan {
    NetcdfRuns runs;
    const char *says; // nullptr: accepted
  } plans[] = {
      {{{0, 2}, {1, 2, 3}}, nullptr},
      {{{2, 0}, {1, 2}}, "distinct, ascending"},
      {{{0, 0}, {1, 2}}, "distinct, ascending"},
      {{{0, 1}, {2, 1}}, "distinct, ascending"},
      {{{0, 1}, {1, 1}}, "distinct, ascending"},
      {{{0, 1}, {1, nan}}, "distinct, ascending"},
      {{std::vector<std::uint64_t>(1 << 14), std::vector<double>(1 << 13)},
       "too many runs"},
  };
  // The last plan starts as all zeros, which would be refused as duplicates. Filling it with
  // ascending numbers leaves its size as the only fault: 2^14 runs by 2^13 times are 2^27 cells.
  // The index 6 must follow if plans are added before it.
  for (std::uint64_t r = 0; r < (1u << 14); ++r) plans[6].runs.runs[r] = r;
  for (std::size_t k = 0; k < (1u << 13); ++k)
    plans[6].runs.times[k] = static_cast<double>(k);
  for (const Plan &p : plans) {
    NetcdfExport nc;
    std::string error;
    ASSERT_TRUE(nc.create(path_, "twice", &error)) << error;
    EXPECT_EQ(nc.plan_runs(p.runs, &error), p.says == nullptr) << error;
    if (p.says) {
      EXPECT_NE(error.find(p.says), std::string::npos) << error;
    }
  }
  // Frames in their cells; a run or time not planned, a cell taken twice
  // and a plan after the first frame are errors; a frame without a time
  // stamp is left out.
  NetcdfExport nc;
  std::string error;
  ASSERT_TRUE(nc.create(path_, "twice", &error)) << error;
  // Runs 0 and 2 by times 1, 2 and 3 make a grid of six cells; the adds below name the run as
  // their last argument and take the time from the record.
  ASSERT_TRUE(nc.plan_runs({{0, 2}, {1, 2, 3}}, &error)) << error;
  // A second plan is refused even when it equals the first and no frame has been added yet. Unlike
  // a failed add, this refusal does not spoil the export: the adds that follow succeed.
  EXPECT_FALSE(nc.plan_runs({{0, 2}, {1, 2, 3}}, &error));
  ASSERT_TRUE(nc.add(0, 1, field("twice", 2, 2, 0, 1), &error, 0)) << error;
  ASSERT_TRUE(nc.add(1, 1, field("twice", 2, 2, 0, 3), &error, 2)) << error;
  Message none;
  none.name = "twice";
  // Without records there is no time stamp and so no cell to put the frame in. The add still
  // succeeds, and left_out() counts the frame.
  ASSERT_TRUE(nc.add(2, 1, none, &error, 2)) << error;
  EXPECT_EQ(nc.left_out(), 1u);
  // The first pair has a planned time in run 1, which is not planned; the second has the planned
  // run 0 at 2.5, which lies between two planned times.
  for (auto [run, t] : {std::pair<std::uint64_t, float>{1, 1}, {0, 2.5f}}) {
    // Each pair needs a fresh export, because one failed add would make the next fail whatever its
    // run and time. It writes to a second path since nc still has path_ open.
    NetcdfExport other;
    ASSERT_TRUE(other.create(path_ + ".other", "twice", &error)) << error;
    ASSERT_TRUE(other.plan_runs({{0, 2}, {1, 2, 3}}, &error)) << error;
    EXPECT_FALSE(other.add(0, 1, field("twice", 2, 2, 0, t), &error, run));
    EXPECT_NE(error.find("not in the planned runs"), std::string::npos) << error;
    std::remove((path_ + ".other").c_str());
  }
  // The cell of run 2 at time 3 was filled by the second add above.
  EXPECT_FALSE(nc.add(3, 1, field("twice", 2, 2, 0, 3), &error, 2));
  EXPECT_NE(error.find("time stamp of an earlier frame of run 2"), std::string::npos)
      << error;
}

TEST_F(NetcdfExportTest, NoFrameStillGivesTheVariables) {
  NetcdfExport nc;
  std::string error;
  ASSERT_TRUE(nc.create(path_, "empty", &error)) << error;
  ASSERT_TRUE(nc.close(&error)) << error;
  // The comparison includes the order. No variable for the object appears, since no record has
  // given it a shape.
  EXPECT_EQ(variables(), (std::vector<std::string>{"time", "arrival", "frame"}));
  EXPECT_FALSE(nc.add(0, 0, field("empty", 1, 1), &error)) << "closed";
}

TEST_F(NetcdfExportTest, UnwritablePathIsAnError) {
  NetcdfExport nc;
  std::string error;
  EXPECT_FALSE(nc.create("/nonexistent-dir/x.nc", "a", &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// The temporary file is gone from its directory whether the export worked or
// not; a working one is still readable through the descriptor.
TEST_F(NetcdfExportTest, UnnamedFileLeavesNothingBehind) {
  const std::string dir = ::testing::TempDir() + "zorv-unnamed";
  // Leftovers of an earlier run that was cut short would make the checks for an empty directory
  // fail.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  UnnamedFile f;
  std::string error;
  ASSERT_TRUE(netcdf_to_unnamed_file(
      dir, "phi",
      [](NetcdfExport &nc, std::string *e) { return nc.add(0, 1, field("phi", 3, 3), e); },
      &f, &error))
      << error;
  // The name is gone while f.fd is still open; POSIX keeps the contents until the last descriptor
  // is closed, so the reads below still work.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  ASSERT_GE(f.fd, 0);
  char magic[4] = {};
  EXPECT_EQ(::pread(f.fd, magic, 4, 0), 4);
  // An HDF5 file starts with the byte 0x89 followed by "HDF", hence the skipped first byte.
  EXPECT_EQ(std::string(magic + 1, 3), "HDF"); // NetCDF-4 is HDF5 inside
  EXPECT_EQ(static_cast<std::uint64_t>(::lseek(f.fd, 0, SEEK_END)), f.size);
  ::close(f.fd);

  UnnamedFile g;
  EXPECT_FALSE(netcdf_to_unnamed_file(
      dir, "phi",
      [](NetcdfExport &, std::string *e) {
        *e = "the frames went away";
        return false;
      },
      &g, &error));
  EXPECT_EQ(error, "the frames went away");
  // After a failure the caller has no descriptor to close.
  EXPECT_EQ(g.fd, -1);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // The callback would succeed here, so the failure can only come from the missing directory.
  EXPECT_FALSE(netcdf_to_unnamed_file(
      dir + "/missing", "phi", [](NetcdfExport &, std::string *) { return true; }, &g,
      &error));
  std::filesystem::remove_all(dir);
}

// zorv_frames_left_out of the export behind an open descriptor, and its
// frames (cells of `frame` that hold one).
struct Exported {
  // Stays -1 when the copy, the open or the attribute fails, which lets a caller tell a missing
  // count from a count of zero.
  long long left_out = -1;
  std::size_t frames = 0;
};

Exported read_export(int fd, const std::string &path) {
  Exported x;
  {
    std::FILE *copy = std::fopen(path.c_str(), "wb");
    if (!copy) return x;
    char buf[1 << 16];
    ssize_t n;
    // pread takes its own offset, so the copy starts at byte 0 wherever the descriptor's position
    // was left; the loop ends at the end of the file or on an error.
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
      std::fwrite(buf, 1, static_cast<std::size_t>(n), copy);
    std::fclose(copy);
  }
  int id;
  if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) return x;
  nc_get_att_longlong(id, NC_GLOBAL, "zorv_frames_left_out", &x.left_out);
  int var;
  if (nc_inq_varid(id, "frame", &var) == NC_NOERR) {
    int ndims, dims[NC_MAX_VAR_DIMS];
    nc_inq_varndims(id, var, &ndims);
    nc_inq_vardimid(id, var, dims);
    // The number of cells is the product of all dimensions, so the count works for a plain list of
    // frames as well as for a grid of runs by times, where cells without a frame hold a negative
    // number.
    std::size_t n = 1;
    for (int d = 0; d < ndims; ++d) {
      std::size_t len;
      nc_inq_dimlen(id, dims[d], &len);
      n *= len;
    }
    std::vector<long long> v(n);
    if (n > 0 && nc_get_var_longlong(id, var, v.data()) == NC_NOERR)
      x.frames = static_cast<std::size_t>(
          std::count_if(v.begin(), v.end(), [](long long f) { return f >= 0; }));
  }
  nc_close(id);
  return x;
}

// While exports run, one sender's frames go back in time every other frame
// (a run each, as two senders feeding one object make), the store keeps two
// of them and retention deletes the recording's oldest segments under the
// exports: every export is made, and every frame it listed is either in the
// file or counted in zorv_frames_left_out.
TEST_F(NetcdfExportTest, ExportsSurviveRetentionAndRunsThatGrowMeanwhile) {
  constexpr int kFiles = 12, kPerFile = 40, kN = 8;
  const std::string dir = ::testing::TempDir();
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> messages(kFiles);
  for (int f = 0; f < kFiles; ++f) {
    paths.push_back(dir + "zorv-export-retention-" + std::to_string(f) + ".bin");
    std::FILE *out = std::fopen(paths.back().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < kPerFile; ++i) {
      std::vector<double> v(kN * kN, f + 0.5);
      const double box[4] = {0, 1, 0, 1};
      // The time stamps alternate 0, 1, 0, 1, so each step back to 0 starts a new run: the 40
      // frames of one file make 20 runs.
      const double t = (f * kPerFile + i) % 2;
      messages[f].push_back(encode_bytes(
          [&](Encoder &e) { encode_bbser2d(e, "o", t, box, kN, kN, v.data()); }));
      // The messages lie end to end in the file, which lets the sender below find each offset by
      // adding up their sizes.
      std::fwrite(messages[f].back().data(), 1, messages[f].back().size(), out);
    }
    std::fclose(out);
  }
  Message sample;
  ASSERT_EQ(decode_message(reinterpret_cast<const unsigned char *>(messages[0][0].data()),
                           messages[0][0].size(), {}, &sample),
            DecodeError::none);
  // Room for two frames plus the object's and its runs' own cost, so nearly everything an export
  // lists has to be read from disk.
  FrameStore store(2 * FrameStore::frame_cost(sample) + FrameStore::object_cost("o") +
                   FrameStore::kMaxRuns * FrameStore::run_cost());
  DiskHistory disk;
  store.keep_on_disk(&disk);
  std::vector<std::uint32_t> numbers(kFiles);
  std::string error;
  for (int f = 0; f < kFiles; ++f)
    ASSERT_TRUE(disk.add_file(paths[f], &numbers[f], &error));

  std::atomic<int> fed{0};
  std::thread sender([&] {
    double received = 1000;
    for (int f = 0; f < kFiles; ++f) {
      std::uint64_t at = 0;
      for (const std::string &bytes : messages[f]) {
        auto m = std::make_shared<Message>();
        decode_message(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                       {}, m.get());
        // The entry is built from *m and must come before the add, which moves m away.
        const DiskEntry e = disk_entry(DiskFrame{at, bytes.size(), 0, std::nullopt},
                                       numbers[f], received, *m);
        store.add(std::move(m), received, &e);
        at += bytes.size();
        received += 1;
      }
      // Retention: the oldest segment goes once three newer ones are there.
      if (f >= 3) disk.retire_file(numbers[f - 3]);
      // Set after the file's frames are stored and the old segment is retired, so a reader that
      // sees kFiles knows that nothing more will change.
      fed = f + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  while (fed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ExportBudget budget;
  int exports = 0;
  for (bool last = false; !last; ++exports) {
    // Read before the export starts. Read afterwards, it could mark as last an export during which
    // segments were still being retired, and the exact counts below would not hold.
    last = fed == kFiles;
    UnnamedFile out;
    std::shared_ptr<ExportBudget::Hold> hold;
    const ExportStatus status =
        export_object_netcdf(store, &disk, "o", 0, UINT64_MAX, std::nullopt, dir, {},
                             &budget, &out, &hold, &error);
    ASSERT_EQ(status, ExportStatus::ok) << error;
    const Exported x = read_export(out.fd, path_);
    ::close(out.fd);
    EXPECT_GE(x.left_out, 0);
    if (last) {
      // Nothing goes away any more: the three newest segments, whole.
      EXPECT_EQ(x.left_out, 0);
      // The last retirement, at f = 11, drops file 8, so files 9, 10 and 11 remain with 120
      // frames.
      EXPECT_EQ(x.frames, 3u * kPerFile);
    }
  }
  sender.join();
  // At least one export ran before the last, so not all of them started after the sender had
  // finished.
  EXPECT_GT(exports, 1);
  for (const std::string &p : paths) std::remove(p.c_str());
}

// Frames on disk of runs the store no longer keeps: an export of the first
// twelve (six runs of time stamps 0 and 1) has the six runs, each with time
// going forward, and leaves nothing out.
TEST_F(NetcdfExportTest, OldRunsOnDiskKeepTheirNumbersInExports) {
  // With two frames a run this makes kMaxRuns + 50 runs, more than the store keeps, so the oldest
  // are forgotten.
  constexpr std::uint64_t kFrames = 2 * FrameStore::kMaxRuns + 100;
  const std::string file = ::testing::TempDir() + "zorv-export-old-runs.bin";
  std::vector<std::string> messages;
  {
    std::FILE *out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      const double v[4] = {1, 2, 3, static_cast<double>(i)};
      const double box[4] = {0, 1, 0, 1};
      messages.push_back(encode_bytes([&](Encoder &e) {
        encode_bbser2d(e, "o", static_cast<double>(i % 2), box, 2, 2, v);
      }));
      std::fwrite(messages.back().data(), 1, messages.back().size(), out);
    }
    std::fclose(out);
  }
  Message sample;
  ASSERT_EQ(decode_message(reinterpret_cast<const unsigned char *>(messages[0].data()),
                           messages[0].size(), {}, &sample),
            DecodeError::none);
  // Room for the runs kept and a few frames: the first twelve are on disk only.
  FrameStore store(FrameStore::object_cost("o") +
                   (FrameStore::kMaxRuns + 1) * FrameStore::run_cost() +
                   4 * FrameStore::frame_cost(sample));
  DiskHistory disk;
  store.keep_on_disk(&disk);
  std::uint32_t number = 0;
  std::string error;
  ASSERT_TRUE(disk.add_file(file, &number, &error)) << error;
  std::uint64_t at = 0;
  for (const std::string &bytes : messages) {
    auto m = std::make_shared<Message>();
    ASSERT_EQ(decode_message(reinterpret_cast<const unsigned char *>(bytes.data()),
                             bytes.size(), {}, m.get()),
              DecodeError::none);
    const DiskEntry e =
        disk_entry(DiskFrame{at, bytes.size(), 0, std::nullopt}, number, 1000.0, *m);
    store.add(std::move(m), 1000.0, &e);
    at += bytes.size();
  }
  // Checks the precondition: if the store still knew the run of frame 0, the export would not have
  // to work out the old runs without it.
  ASSERT_FALSE(store.run_of("o", 0));
  ASSERT_FALSE(store.frame("o", 11)) << "frame 11 must be on disk only";
  ExportBudget budget;
  UnnamedFile out;
  std::shared_ptr<ExportBudget::Hold> hold;
  // Both ends of the range count: 0 to 11 is twelve frames.
  ASSERT_EQ(export_object_netcdf(store, &disk, "o", 0, 11, std::nullopt,
                                 ::testing::TempDir(), {}, &budget, &out, &hold, &error),
            ExportStatus::ok)
      << error;
  const Exported x = read_export(out.fd, path_);
  ::close(out.fd);
  EXPECT_EQ(x.left_out, 0);
  EXPECT_EQ(x.frames, 12u);
  int id, dim;
  ASSERT_EQ(nc_open(path_.c_str(), NC_NOWRITE, &id), NC_NOERR);
  std::size_t runs = 0, times = 0;
  ASSERT_EQ(nc_inq_dimid(id, "run", &dim), NC_NOERR) << "one run per pair of frames";
  nc_inq_dimlen(id, dim, &runs);
  ASSERT_EQ(nc_inq_dimid(id, "time", &dim), NC_NOERR);
  nc_inq_dimlen(id, dim, &times);
  nc_close(id);
  // Six runs by two times are twelve cells, as many as there are frames, so the grid has no gaps.
  EXPECT_EQ(runs, 6u);
  EXPECT_EQ(times, 2u);
  std::remove(file.c_str());
}

} // namespace
} // namespace zorv
