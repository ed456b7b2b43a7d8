// zorv_server recording into a directory of segments (child process): a
// viewer-like client lists and reads frames while retention deletes
// segments under it, a restart continues and loads the segments present,
// and --replay DIR, zorv_export DIR and the Python reader on a directory
// give what they give on the segments joined into one file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_server.h"
#include "encode_bytes.h"
#include "recording/recording.h"
#include "recording/recording_dir.h"

namespace zorv {
namespace {

using namespace zorv_test;
namespace fs = std::filesystem;

std::string field(const std::string &name, int n, float t) {
  std::vector<double> v(static_cast<std::size_t>(n) * n, t);
  const double box[4] = {0, 1, 0, 1};
  return encode_bytes(
      [&](Encoder &e) { encode_bbser2d(e, name.c_str(), t, box, n, n, v.data()); });
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordingDirServer : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zorv-recdir-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    rec_ = (dir_ / "rec").string() + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The segments joined into one recording: the first whole, the others
  // without their file header.
  std::string joined() {
    std::vector<SegmentFile> segs;
    std::string e;
    EXPECT_TRUE(list_segments(rec_, &segs, nullptr, nullptr, &e)) << e;
    std::string out;
    for (const SegmentFile &s : segs) out += slurp(s.path).substr(out.empty() ? 0 : 16);
    const std::string path = (dir_ / "joined.zrec").string();
    std::ofstream(path, std::ios::binary) << out;
    return path;
  }

  fs::path dir_;
  std::string rec_;
};

// Frames are read back from disk (a history budget of one frame), while a
// sender fills segments that retention deletes. Every listing is one
// consistent range, every frame read is whole and the one asked for, or
// gone (404/410); nothing else, and the server lives on.
TEST_F(RecordingDirServer, AViewerReadsWhileSegmentsAreDeleted) {
  const std::string err = (dir_ / "stderr.txt").string();
  ServerProcess srv(
      ServerSetup{{"--record", rec_, "--record-segment-bytes", "24K", "--record-max-bytes",
                   "64K", "--max-history-bytes", "16K", "--sync", "never"},
                  err,
                  {}});
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, gone{0}, bad{0};
  std::vector<std::string> faults;
  std::mutex faults_mu;
  auto fault = [&](const std::string &f) {
    ++bad;
    std::lock_guard lock(faults_mu);
    if (faults.size() < 10) faults.push_back(f);
  };
  std::vector<std::thread> viewers;
  for (int v = 0; v < 2; ++v)
    viewers.emplace_back([&] {
      auto c = srv.client();
      while (!stop) {
        auto list = c.Get("/api/objects/phi/frames?from=0&limit=10000");
        if (!list || (list->status != 200 && list->status != 404)) {
          fault("listing: " +
                (list ? std::to_string(list->status) : std::string("no answer")));
          continue;
        }
        if (list->status == 404) continue; // not there yet
        const json page = json::parse(list->body);
        const auto &frames = page["frames"];
        for (std::size_t i = 1; i < frames.size(); ++i)
          if (frames[i]["index"] != frames[i - 1]["index"].get<int>() + 1)
            fault("a listing with a hole: " + list->body.substr(0, 200));
        if (page["total"] != frames.size()) fault("total is not the frames listed");
        for (std::size_t i = 0; i < frames.size(); i += 3) {
          const int index = frames[i]["index"];
          auto f = c.Get("/api/objects/phi/frames/" + std::to_string(index));
          if (!f) {
            fault("no answer for frame " + std::to_string(index));
          } else if (f->status == 200) {
            const json j = json::parse(f->body);
            // Frame k carries time k and values k: the one asked for, whole.
            // (Times are exact in single precision up to 2^24.)
            if (j["index"] != index || j["records"][0]["time"] != index ||
                j["records"][0]["values"].size() != 33 * 33 ||
                j["records"][0]["values"][33 * 33 - 1] != index)
              fault("frame " + std::to_string(index) + " is not itself");
            ++served;
          } else if (f->status == 404 || f->status == 410) {
            ++gone;
          } else {
            fault("frame " + std::to_string(index) + ": " + std::to_string(f->status));
          }
        }
      }
    });
  // Until the viewers have read a few hundred frames (and at least 400 are
  // sent, some eighty segments).
  int sent = 0;
  for (; sent < 20000 && (sent < 400 || served + gone < 400); ++sent)
    ASSERT_TRUE(send_message(srv.proto_port(), field("phi", 33, static_cast<float>(sent))));
  auto c = srv.client();
  json s;
  ASSERT_TRUE(wait_stats(c, [&](const auto &st) {
    s = st;
    return st["accepted"] == sent;
  })) << s.dump();
  stop = true;
  for (auto &t : viewers) t.join();
  EXPECT_EQ(bad.load(), 0) << faults.front();
  EXPECT_GT(served.load(), 0);

  // The recording and the index agree: what is listed lies in the segments
  // on disk, from the oldest entry on.
  const json &r = s["recording"];
  EXPECT_EQ(r["segmented"], true);
  EXPECT_GT(r["deleted"]["segments"], 0);
  EXPECT_EQ(r["deleted"]["segments"], r["deleted"]["by_size"]);
  EXPECT_LE(r["bytes"].get<std::uint64_t>(), 64u * 1024 + 24 * 1024);
  std::uint64_t on_disk = 0;
  std::size_t files = 0;
  for (const auto &f : fs::directory_iterator(rec_)) on_disk += f.file_size(), ++files;
  EXPECT_EQ(r["bytes"], on_disk);
  EXPECT_EQ(r["segments"], files);
  const json page = json::parse(c.Get("/api/objects/phi/frames?limit=10000")->body);
  const std::uint64_t listed = page["total"];
  std::uint64_t recorded = 0;
  for (const auto &f : fs::directory_iterator(rec_)) {
    RecordingReader rd;
    std::string e;
    ASSERT_TRUE(rd.open(f.path().string(), &e)) << e;
    RecordingEntryInfo info;
    while (rd.next_header(&info, &e) == RecordingReader::Next::entry) ++recorded;
  }
  EXPECT_EQ(listed, recorded);
  EXPECT_EQ(page["frames"][0]["index"].get<std::uint64_t>(), sent - recorded);
  // Arrival as listed (ms) and as recorded (whole microseconds).
  EXPECT_EQ(s["history"]["oldest_received"], page["frames"][0]["received"]);
  EXPECT_NEAR(page["frames"][0]["received"].get<double>(),
              r["oldest_arrival"].get<double>(), 0.001);
  EXPECT_EQ(srv.stop(), 0);
  const std::string log = slurp(err);
  EXPECT_NE(log.find("deleted the oldest segment"), std::string::npos) << log;
}

// A restart continues after the last segment and loads the segments there:
// the frames of the first run are listed again, numbered as before.
// --replay DIR, zorv_export DIR and the Python reader on the directory give
// what they give on the segments joined into one file.
TEST_F(RecordingDirServer, RestartReplayExportAndPythonReadTheSegmentsInOrder) {
  {
    ServerProcess srv(
        ServerSetup{{"--record", rec_, "--record-segment-bytes", "4K"}, {}, {}});
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(send_message(srv.proto_port(), field("phi", 17, static_cast<float>(i))));
      ASSERT_TRUE(send_message(srv.proto_port(), field("psi", 9, static_cast<float>(i))));
    }
    auto c = srv.client();
    ASSERT_TRUE(wait_stats(c, [](const auto &st) { return st["accepted"] == 24; }));
    EXPECT_EQ(srv.stop(), 0);
  }
  std::vector<SegmentFile> first_run;
  std::string e;
  ASSERT_TRUE(list_segments(rec_, &first_run, nullptr, nullptr, &e)) << e;
  ASSERT_GT(first_run.size(), 2u);
  {
    ServerProcess srv(
        ServerSetup{{"--record", rec_, "--record-segment-bytes", "4K"}, {}, {}});
    auto c = srv.client();
    EXPECT_EQ(stats(c)["replayed"], 24);
    ASSERT_TRUE(send_message(srv.proto_port(), field("phi", 17, 12.0f)));
    ASSERT_TRUE(wait_stats(c, [](const auto &st) { return st["accepted"] == 1; }));
    const json objects = json::parse(c.Get("/api/objects")->body);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["frames"], 13);
    EXPECT_EQ(objects[0]["last"], 12);
    EXPECT_EQ(srv.stop(), 0);
  }
  std::vector<SegmentFile> second_run;
  ASSERT_TRUE(list_segments(rec_, &second_run, nullptr, nullptr, &e)) << e;
  ASSERT_EQ(second_run.size(), first_run.size() + 1);
  EXPECT_EQ(second_run.back().number, first_run.back().number + 1);

  const std::string file = joined();
  auto listing = [](ServerProcess &srv) {
    auto c = srv.client();
    std::string out = c.Get("/api/objects")->body;
    for (const char *name : {"phi", "psi"})
      for (const char *frame : {"0", "5", "latest"})
        out += c.Get(std::string("/api/objects/") + name + "/frames/" + frame)->body;
    return out;
  };
  // Read back from disk as well as from memory.
  for (const char *budget : {"1G", "8K"}) {
    SCOPED_TRACE(budget);
    ServerProcess from_dir(
        ServerSetup{{"--replay", rec_, "--max-history-bytes", budget}, {}, {}});
    ServerProcess from_file(
        ServerSetup{{"--replay", file, "--max-history-bytes", budget}, {}, {}});
    EXPECT_EQ(listing(from_dir), listing(from_file));
  }

  for (const char *format : {"csv", "npz"}) {
    const std::string a = (dir_ / (std::string("dir.") + format)).string();
    const std::string b = (dir_ / (std::string("file.") + format)).string();
    const std::string exporter = ZORV_EXPORT_PATH;
    ASSERT_EQ(run_to_exit(exporter + " " + rec_ + " --object phi --format " + format +
                          " --output " + a)
                  .status,
              0);
    ASSERT_EQ(run_to_exit(exporter + " " + file + " --object phi --format " + format +
                          " --output " + b)
                  .status,
              0);
    if (std::string(format) == "csv")
      EXPECT_EQ(slurp(a), slurp(b));
    else
      EXPECT_EQ(slurp(a).size(), slurp(b).size());
  }

  const std::string script = "import sys, zorv.recording as zr\n"
                             "for e in zr.Recording(sys.argv[1]):\n"
                             "    print(e.index, e.arrival_us, e.name, "
                             "[float(r.values.sum()) for r in e.records])\n"
                             "f = zr.load_object(sys.argv[1], 'psi')\n"
                             "print(list(f.index), list(f.time))\n";
  const std::string py = (dir_ / "read.py").string();
  std::ofstream(py) << script;
  const std::string run_py =
      "PYTHONPATH=" + std::string(ZORV_PYTHON_DIR) + " /usr/bin/python3 " + py;
  const RunResult from_dir = run_to_exit(run_py + " " + rec_);
  const RunResult from_file = run_to_exit(run_py + " " + file);
  EXPECT_EQ(from_dir.status, 0) << from_dir.output;
  EXPECT_EQ(from_dir.output, from_file.output);
  EXPECT_NE(from_dir.output.find("24 "), std::string::npos) << "every entry, both runs";
}

// The retention options need a directory; the same directory is not
// recorded into and replayed; a directory another server records into is
// refused; sizes and durations take the usual units.
TEST_F(RecordingDirServer, CommandLine) {
  const std::string server = ZORV_SERVER_PATH;
  const std::string file = (dir_ / "one.zrec").string();
  const struct {
    std::string args;
    int status;
    const char *says;
  } cases[] = {
      {"--record " + file + " --record-max-bytes 1G", 2, "need --record DIR"},
      {"--record " + file + " --record-segment-bytes 1M", 2, "need --record DIR"},
      {"--record " + rec_ + " --record-segment-bytes 10", 2, "record-segment-bytes"},
      {"--record " + rec_ + " --record-max-age soon", 2, "record-max-age"},
      {"--record " + rec_ + " --replay " + rec_, 2, "do not --replay it"},
  };
  fs::create_directories(rec_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r =
        run_to_exit(server + " --listen 127.0.0.1:0 --http 127.0.0.1:0 " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(file));

  ServerProcess first(
      ServerSetup{{"--record", rec_, "--record-max-age", "2min", "--record-max-bytes", "1G",
                   "--record-min-free-bytes", "0"},
                  {},
                  {}});
  const RunResult second =
      run_to_exit(server + " --listen 127.0.0.1:0 --http 127.0.0.1:0 --record " + rec_);
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("in use by another process"), std::string::npos)
      << second.output;
}

} // namespace
} // namespace zorv
