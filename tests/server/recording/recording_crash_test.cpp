// The recording of a running server: every message the server reported as
// accepted is in the file even when the server is killed (under each sync
// policy), another server can replay the file while it is being written, a
// failing recording refuses messages instead of accepting them unrecorded
// and makes the exit status 1, and a damaged file is kept aside, not cut.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ingest/decoder.h"
#include "encode_bytes.h"
#include "recording/recording.h"
#include "child_server.h"

namespace zorv {
namespace {

using namespace zorv_test;
namespace fs = std::filesystem;

std::string field(const std::string &name, int n) {
  std::vector<double> v(static_cast<std::size_t>(n) * n, 0.5);
  const double box[4] = {0, 1, 0, 1};
  return encode_bytes(
      [&](Encoder &e) { encode_bbser2d(e, name.c_str(), 1, box, n, n, v.data()); });
}

// The names of the messages in a recording, in file order; how it ended.
std::vector<std::string> recorded_names(const std::string &path,
                                        RecordingReader::Next *how = nullptr) {
  RecordingReader r;
  std::string error;
  EXPECT_TRUE(r.open(path, &error)) << error;
  DecoderLimits limits;
  limits.max_message_bytes = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> names;
  RecordingEntry e;
  RecordingReader::Next n;
  while ((n = r.next(&e, &error)) == RecordingReader::Next::entry) {
    Message m;
    EXPECT_EQ(decode_message(reinterpret_cast<const unsigned char *>(e.bytes.data()),
                             e.bytes.size(), limits, &m),
              DecodeError::none);
    names.push_back(m.name);
  }
  EXPECT_EQ(r.damaged_regions(), 0u);
  if (how) *how = n;
  return names;
}

class RecordingCrash : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorv-crash-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / (std::string("run-") + GetParam() + ".zrec")).string();
    fs::remove(file_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string file_;
};

TEST_P(RecordingCrash, KillNineLosesNothingAccepted) {
  const ServerSetup setup{{"--record", file_, "--sync", GetParam()}, {}, {}};
  std::set<std::string> sent;
  // Quiet, then killed: every accepted message is in the file.
  {
    ServerProcess srv(setup);
    auto c = srv.client();
    for (int i = 0; i < 120; ++i) {
      const std::string name = "quiet-" + std::to_string(i);
      ASSERT_TRUE(send_message(srv.proto_port(), field(name, 5)));
      sent.insert(name);
    }
    ASSERT_TRUE(wait_stats(c, [](const auto &s) { return s["accepted"] == 120; }));
    srv.kill_now();
    const auto names = recorded_names(file_);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), sent);
    EXPECT_EQ(names.size(), 120u);
  }
  // Killed in the middle of a flood of small and large messages: at least
  // every message counted as accepted before the kill is in the file, each
  // once, and the writer reopens the file after the kill.
  {
    ServerProcess srv(setup);
    auto c = srv.client();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; !stop && i < 100000; ++i)
          send_message(srv.proto_port(),
                       field("flood-" + std::to_string(t) + "-" + std::to_string(i),
                             t == 0 ? 300 : 5));
      });
    std::uint64_t accepted = 0;
    ASSERT_TRUE(wait_stats(c, [&](const auto &s) {
      accepted = s["accepted"];
      return accepted >= 200;
    }));
    const nlohmann::json last = stats(c);
    ASSERT_TRUE(last.is_object());
    accepted = last["accepted"];
    srv.kill_now();
    stop = true;
    for (auto &s : senders) s.join();

    RecordingReader::Next how;
    const auto names = recorded_names(file_, &how);
    // A write cut by the kill may leave a partial last entry: never accepted.
    EXPECT_TRUE(how == RecordingReader::Next::end ||
                how == RecordingReader::Next::truncated);
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "no entry twice";
    EXPECT_GE(names.size(), 120 + accepted);
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(names[i].rfind(i < 120 ? "quiet-" : "flood-", 0), 0u) << names[i];
  }
  // And the file takes entries again after the kill.
  {
    ServerProcess srv(setup);
    auto c = srv.client();
    const std::size_t before = recorded_names(file_).size();
    ASSERT_TRUE(send_message(srv.proto_port(), field("after", 5)));
    ASSERT_TRUE(wait_stats(c, [](const auto &s) { return s["accepted"] == 1; }));
    const auto names = recorded_names(file_);
    ASSERT_EQ(names.size(), before + 1);
    EXPECT_EQ(names.back(), "after");
    EXPECT_EQ(srv.stop(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EachSyncPolicy, RecordingCrash,
                         ::testing::Values("always", "interval", "never"));

class RecordingServer : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zorv-recsrv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "run.zrec").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string file_;
};

TEST_F(RecordingServer, ReplayWhileRecordingSeesEverythingWritten) {
  ServerProcess writer(ServerSetup{{"--record", file_, "--sync", "never"}, {}, {}});
  auto c = writer.client();
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(send_message(writer.proto_port(), field("live-" + std::to_string(i), 9)));
  ASSERT_TRUE(wait_stats(c, [](const auto &s) { return s["accepted"] == 30; }));
  ServerProcess reader(ServerSetup{{"--replay", file_}, {}, {}});
  EXPECT_EQ(reader.lines().front(), "zorv_server: replayed 30 messages from " + file_);
  auto rc = reader.client();
  EXPECT_EQ(stats(rc)["replayed"], 30);
}

// The file may not grow beyond a few messages: the rest are refused as
// record_failed, not accepted, and the exit status says that recording
// failed.
TEST_F(RecordingServer, AFailingRecordingRefusesMessagesAndExitsWithOne) {
  const std::string err = (dir_ / "stderr.txt").string();
  const std::string msg = field("full", 33); // 4415 bytes
  const rlim_t limit = 16 + 10 * (32 + msg.size()) + 100;
  ServerProcess srv(ServerSetup{{"--record", file_}, err, [limit] {
                                  std::signal(SIGXFSZ, SIG_IGN);
                                  const rlimit lim{limit, limit};
                                  setrlimit(RLIMIT_FSIZE, &lim);
                                }});
  auto c = srv.client();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(send_message(srv.proto_port(), msg));
  nlohmann::json s;
  ASSERT_TRUE(wait_stats(c, [&](const auto &st) {
    s = st;
    return st["accepted"].template get<int>() + st["refused"].value("record_failed", 0) ==
           25;
  })) << s.dump();
  EXPECT_EQ(s["accepted"], 10);
  EXPECT_EQ(s["refused"]["record_failed"], 15);
  auto objects = c.Get("/api/objects");
  ASSERT_TRUE(objects);
  EXPECT_EQ(nlohmann::json::parse(objects->body)[0]["frames"], 10)
      << "refused ones are not kept";
  EXPECT_EQ(srv.stop(), 1);
  EXPECT_EQ(recorded_names(file_).size(), 10u);
  EXPECT_NE(read(err).find("recording failed"), std::string::npos) << read(err);
}

TEST_F(RecordingServer, ADamagedTailIsKeptAsideAndSaidSo) {
  {
    RecordingWriter w;
    std::string error;
    ASSERT_TRUE(w.open(file_, &error)) << error;
    const std::string m = field("old", 3);
    ASSERT_TRUE(w.append(1, m.data(), m.size(), &error));
    ASSERT_TRUE(w.close(&error));
  }
  const std::string good = read(file_);
  std::ofstream(file_, std::ios::binary | std::ios::app) << "not an entry at all";
  const std::string err = (dir_ / "stderr.txt").string();
  ServerProcess srv(ServerSetup{{"--record", file_}, err, {}});
  ASSERT_TRUE(send_message(srv.proto_port(), field("new", 3)));
  auto c = srv.client();
  ASSERT_TRUE(wait_stats(c, [](const auto &s) { return s["accepted"] == 1; }));
  EXPECT_EQ(srv.stop(), 0);
  EXPECT_EQ(read(file_ + ".damaged-1"), "not an entry at all");
  EXPECT_EQ(read(file_).substr(0, good.size()), good);
  EXPECT_EQ(recorded_names(file_), (std::vector<std::string>{"old", "new"}));
  EXPECT_NE(read(err).find(file_ + ".damaged-1"), std::string::npos) << read(err);
}

// A restart on the same recording file loads it first: the frames keep
// their numbers and runs, with a clean stop or a kill -9 between, and what
// arrives after the restart is numbered after them, in the server and in the
// file alike.
TEST_F(RecordingServer, ARestartOnTheSameFileKeepsFrameAndRunNumbers) {
  auto stamped = [](double t) {
    std::vector<double> v(9, t);
    const double box[4] = {0, 1, 0, 1};
    return encode_bytes(
        [&](Encoder &e) { encode_bbser2d(e, "p", t, box, 3, 3, v.data()); });
  };
  struct Listed {
    std::vector<long> index, run;
  };
  auto listing = [](ServerProcess &srv) {
    auto c = srv.client();
    auto r = c.Get("/api/objects/p/frames");
    Listed l;
    if (!r || r->status != 200) {
      ADD_FAILURE() << (r ? r->body : std::string("no answer"));
      return l;
    }
    const nlohmann::json body = nlohmann::json::parse(r->body);
    for (const auto &f : body["frames"]) {
      l.index.push_back(f["index"].get<long>());
      l.run.push_back(f["run"].get<long>());
    }
    return l;
  };
  for (const int stop_signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(stop_signal);
    fs::remove(file_);
    {
      ServerProcess srv(ServerSetup{{"--record", file_, "--sync", "always"}, {}, {}});
      for (double t : {0.0, 1.0, 2.0})
        ASSERT_TRUE(send_message(srv.proto_port(), stamped(t)));
      auto c = srv.client();
      ASSERT_TRUE(wait_stats(c, [](const auto &s) { return s["accepted"] == 3; }));
      srv.stop(stop_signal);
    }
    ServerProcess again(ServerSetup{{"--record", file_}, {}, {}});
    const Listed before = listing(again);
    EXPECT_EQ(before.index, (std::vector<long>{0, 1, 2}));
    EXPECT_EQ(before.run, (std::vector<long>{0, 0, 0}));
    // Sent again from its first time stamp: run 1, frames 3 and 4.
    for (double t : {0.0, 1.0}) ASSERT_TRUE(send_message(again.proto_port(), stamped(t)));
    auto c = again.client();
    ASSERT_TRUE(wait_stats(c, [](const auto &s) { return s["accepted"] == 2; }));
    const Listed after = listing(again);
    EXPECT_EQ(after.index, (std::vector<long>{0, 1, 2, 3, 4}));
    EXPECT_EQ(after.run, (std::vector<long>{0, 0, 0, 1, 1}));
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(recorded_names(file_).size(), 5u);
    // A third start sees the same numbers as the second one showed.
    ServerProcess third(ServerSetup{{"--record", file_}, {}, {}});
    const Listed replayed = listing(third);
    EXPECT_EQ(replayed.index, after.index);
    EXPECT_EQ(replayed.run, after.run);
  }
}

TEST_F(RecordingServer, CommandLine) {
  const std::string server = ZORV_SERVER_PATH;
  auto run = [](const std::string &cmd) {
    const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(run(server + " --sync sometimes --record " + file_), 2);
  EXPECT_FALSE(fs::exists(file_));
  {
    RecordingWriter w;
    std::string error;
    ASSERT_TRUE(w.open(file_, &error)) << error;
    const std::string m = field("x", 3);
    ASSERT_TRUE(w.append(1, m.data(), m.size(), &error));
    ASSERT_TRUE(w.close(&error));
  }
  const std::string copy = (dir_ / "copy.zrec").string();
  EXPECT_EQ(run(server + " --convert-recording " + file_ + " " + copy), 0);
  EXPECT_EQ(recorded_names(copy), std::vector<std::string>{"x"});
  EXPECT_EQ(run(server + " --convert-recording " + file_ + " " + copy), 1)
      << "never overwrites";
  EXPECT_EQ(run(server + " --convert-recording " + file_), 2);
}

} // namespace
} // namespace zorv
