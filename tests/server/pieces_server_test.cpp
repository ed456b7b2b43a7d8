// Pieces of a parallel run through the real server: zorv_server as a child
// process, ranks played by the library's tile calls, the assembled frames
// read back over HTTP; partial frames after --piece-timeout, hostile pieces
// counted under their reasons, and a recording that replays to the same
// frames.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_server.h"
#include "encode_bytes.h"
#include "zorv_api.h"

namespace {

using namespace zorv_test;

const double kBox[4] = {-1, 1, -2, 2};

// The value of global point (i, j) of the test field.
double value_at(int i, int j, double t) { return 0.5 * i - 0.25 * j + t; }

// Sends the piece [i0, i0 + nx) x [j0, j0 + ny) of a gnx x gny field; the
// reference binding where `by_address`, as Fortran calls it.
int send_piece(const char *name, double t, int gnx, int gny, int i0, int j0, int nx, int ny,
               bool by_address = false) {
  std::vector<double> v;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) v.push_back(value_at(i0 + i, j0 + j, t));
  if (by_address)
    return zorv_tile2d_(name, &t, kBox, &gnx, &gny, &i0, &j0, &nx, &ny, v.data());
  return zorv_tile2d(name, t, kBox, gnx, gny, i0, j0, nx, ny, v.data());
}

TEST(ServerPieces, PiecesOfFourRanksReadBackAsOneField) {
  ServerProcess srv;
  auto c = srv.client();
  // A 6 x 5 field in four uneven pieces; the last two overlap a halo column.
  ASSERT_EQ(send_piece("phi", 10, 6, 5, 0, 0, 2, 3), 0);
  ASSERT_EQ(send_piece("phi", 10, 6, 5, 2, 0, 4, 3, true), 0);
  ASSERT_EQ(send_piece("phi", 10, 6, 5, 0, 2, 3, 3), 0);
  ASSERT_EQ(send_piece("phi", 10, 6, 5, 3, 2, 3, 3, true), 0);
  ASSERT_TRUE(
      wait_stats(c, [](const json &s) { return s["pieces"]["frames_complete"] == 1; }));

  const json f = get_json(c, "/api/objects/phi/frames/latest");
  EXPECT_EQ(f["partial"], false);
  EXPECT_EQ(f["pieces"], 4);
  EXPECT_EQ(f["cells"], 30);
  EXPECT_EQ(f["cells_total"], 30);
  ASSERT_EQ(f["piece_list"].size(), 4u);
  EXPECT_EQ(f["piece_list"][1]["i0"], 2);
  EXPECT_EQ(f["piece_list"][1]["nx"], 4);
  EXPECT_GE(f["piece_list"][3]["lag_ms"].get<double>(), 0.0);
  const json &r = f["records"][0];
  EXPECT_EQ(r["type"], "field");
  EXPECT_EQ(r["nx"], 6);
  EXPECT_EQ(r["ny"], 5);
  EXPECT_EQ(f["time"], 10);
  ASSERT_EQ(r["values"].size(), 30u);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(r["values"][i * 5 + j].get<float>(), static_cast<float>(value_at(i, j, 10)))
          << i << "," << j;
  // Listed like any field: one object, one frame.
  const json objects = get_json(c, "/api/objects");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["kind"], "field");
  EXPECT_EQ(stats(c)["accepted"], 4);
}

TEST(ServerPieces, AMissingRankGivesAPartialFrameAfterTheTimeout) {
  const std::string err = (std::filesystem::temp_directory_path() /
                           ("zorv_pieces_err_" + std::to_string(getpid())))
                              .string();
  ServerProcess srv(ServerSetup{{"--piece-timeout", "0.3"}, err, {}});
  auto c = srv.client();
  ASSERT_EQ(send_piece("phi", 1, 4, 4, 0, 0, 2, 4), 0);
  ASSERT_EQ(send_piece("phi", 1, 4, 4, 2, 0, 1, 4), 0);
  ASSERT_TRUE(
      wait_stats(c, [](const json &s) { return s["pieces"]["frames_partial"] == 1; }));
  const json f = get_json(c, "/api/objects/phi/frames/latest");
  EXPECT_EQ(f["partial"], true);
  EXPECT_EQ(f["pieces"], 2);
  EXPECT_EQ(f["cells"], 12);
  EXPECT_EQ(f["cells_total"], 16);
  const json &v = f["records"][0]["values"];
  EXPECT_EQ(v[0].get<float>(), static_cast<float>(value_at(0, 0, 1)));
  for (int j = 0; j < 4; ++j) EXPECT_TRUE(v[12 + j].is_null()) << "missing point " << j;
  // The listing (as the event) says it too, so that a page need not ask.
  const json listed = get_json(c, "/api/objects/phi/frames")["frames"][0];
  EXPECT_EQ(listed["partial"], true);
  EXPECT_EQ(listed["cells"], 12);
  EXPECT_EQ(listed["cells_total"], 16);
  const json s = stats(c);
  EXPECT_EQ(s["pieces"]["timeout_ms"], 300);
  EXPECT_EQ(s["pieces"]["partial"]["timeout"], 1);
  EXPECT_EQ(s["pieces"]["assembling"], 0);
  EXPECT_EQ(s["pieces"]["bytes"], 0);

  // The slow rank's piece, after its frame was shown, is counted as late.
  ASSERT_EQ(send_piece("phi", 1, 4, 4, 3, 0, 1, 4), 0);
  ASSERT_TRUE(wait_stats(
      c, [](const json &s) { return s["pieces"]["refused"].value("late", 0) == 1; }));
  // Counted with its object, and said on standard error.
  EXPECT_EQ(get_json(c, "/api/objects")[0]["late_pieces"], 1);
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  std::filesystem::remove(err);
  EXPECT_NE(text.find("zorv_server: pieces refused as late (their frame was already "
                      "published): 1 of \"phi\""),
            std::string::npos)
      << text;
}

TEST(ServerPieces, HostilePiecesAreRefusedWithTheirReason) {
  ServerProcess srv;
  auto c = srv.client();
  const double box[4] = {0, 1, 0, 1}, v[4] = {1, 2, 3, 4};
  struct Case {
    const char *reason;
    std::string bytes;
  };
  auto piece = [&](int gnx, int gny, int i0, int j0, int nx, int ny) {
    return zorv::encode_bytes([&](zorv::Encoder &e) {
      zorv::encode_tile2d(e, "p", 1, box, gnx, gny, i0, j0, nx, ny, v);
    });
  };
  const Case cases[] = {
      {"piece_outside", piece(4, 4, 3, 0, 2, 2)},
      {"piece_outside", piece(4, 4, -1, 0, 2, 2)},
      {"bad_shape", piece(0, 4, 0, 0, 1, 1)},
      {"bad_shape", piece(65536, 65536, 0, 0, 1, 1)},
  };
  for (const Case &k : cases) ASSERT_TRUE(send_message(srv.proto_port(), k.bytes));
  ASSERT_TRUE(wait_stats(c, [](const json &s) {
    return s["refused"].value("piece_outside", 0) == 2 &&
           s["refused"].value("bad_shape", 0) == 2;
  }));
  // A second message that disagrees with the frame under assembly.
  ASSERT_TRUE(send_message(srv.proto_port(), piece(4, 4, 0, 0, 1, 1)));
  ASSERT_TRUE(send_message(srv.proto_port(), piece(4, 5, 1, 0, 1, 1)));
  ASSERT_TRUE(wait_stats(c, [](const json &s) {
    return s["pieces"]["refused"].value("inconsistent_pieces", 0) == 1 &&
           s["pieces"]["assembling"] == 1;
  }));
}

TEST(ServerPieces, ARecordingReplaysToTheSameFrames) {
  const std::string file = ::testing::TempDir() + "pieces_server_test.zrec";
  std::filesystem::remove(file);
  std::vector<std::string> answers;
  const std::vector<std::string> paths = {
      "/api/objects/phi/frames", "/api/objects/phi/frames/0", "/api/objects/phi/frames/1",
      "/api/objects/phi/frames/2"};
  {
    ServerProcess srv({"--record", file, "--piece-timeout", "0.3"});
    auto c = srv.client();
    // Frame 1 complete, frame 2 partial (a rank missing), frame 3 complete.
    for (int i0 : {0, 2}) ASSERT_EQ(send_piece("phi", 1, 4, 3, i0, 0, 2, 3), 0);
    ASSERT_EQ(send_piece("phi", 2, 4, 3, 0, 0, 2, 3), 0);
    ASSERT_TRUE(
        wait_stats(c, [](const json &s) { return s["pieces"]["frames_partial"] == 1; }));
    for (int i0 : {2, 0}) ASSERT_EQ(send_piece("phi", 3, 4, 3, i0, 0, 2, 3, true), 0);
    ASSERT_TRUE(
        wait_stats(c, [](const json &s) { return s["pieces"]["frames_complete"] == 2; }));
    for (const auto &p : paths) answers.push_back(get_json(c, p).dump());
    ASSERT_EQ(srv.stop(SIGINT), 0);
  }
  {
    ServerProcess srv({"--replay", file, "--piece-timeout", "0.3"});
    auto c = srv.client();
    for (std::size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(get_json(c, paths[i]).dump(), answers[i]) << paths[i];
    EXPECT_EQ(stats(c)["replayed"], 5);
  }
  // zorv_export assembles the recording's pieces the same way: three frames
  // of 4 x 3 points, the second with the missing rank's points NaN.
  const std::string csv = ::testing::TempDir() + "pieces_server_test.csv";
  std::filesystem::remove(csv);
  const std::string cmd = std::string(ZORV_EXPORT_PATH) + " " + file +
                          " --object phi --format csv --piece-timeout 0.3 --output " + csv +
                          " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(csv);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u + 3u * 12u);
  EXPECT_EQ(lines[1].substr(0, 4), "0,1,");
  EXPECT_EQ(lines[13].substr(0, 4), "1,2,");
  EXPECT_EQ(lines[25].substr(0, 4), "2,3,");
  std::size_t missing = 0;
  for (std::size_t k = 13; k < 25; ++k)
    missing += lines[k].find("nan") != std::string::npos;
  EXPECT_EQ(missing, 6u);
  std::filesystem::remove(csv);
  std::filesystem::remove(file);
}

TEST(ServerPieces, EvictedAssembledFramesAreAssembledAgainFromTheRecording) {
  // 64 x 64 frames (16 KiB each) under a budget of about two: the early ones
  // are evicted, and come back from their pieces in the recording: live, when
  // the recording is replayed, and when it is larger than the budget and
  // only indexed at start.
  const std::string file = ::testing::TempDir() + "pieces_evicted.zrec";
  std::filesystem::remove(file);
  const int frames = 6;
  const std::vector<std::string> small = {"--max-history-bytes", "40000"};
  std::vector<std::string> live;
  {
    std::vector<std::string> args = {"--record", file, "--piece-timeout", "0.3"};
    args.insert(args.end(), small.begin(), small.end());
    ServerProcess srv(args);
    auto c = srv.client();
    for (int t = 1; t <= frames; ++t) {
      ASSERT_EQ(send_piece("big", t, 64, 64, 0, 0, 40, 64), 0);
      if (t == 3) // this frame misses a rank: partial once frame 4 completes
        continue;
      ASSERT_EQ(send_piece("big", t, 64, 64, 40, 0, 24, 64, true), 0);
    }
    ASSERT_TRUE(wait_stats(c, [](const json &s) {
      return s["pieces"]["frames_complete"] == 5 && s["pieces"]["frames_partial"] == 1;
    }));
    const json page = get_json(c, "/api/objects/big/frames");
    EXPECT_EQ(page["total"], frames);
    EXPECT_EQ(page["frames"][0]["in_memory"], false);
    for (int k = 0; k < frames; ++k)
      live.push_back(get_json(c, "/api/objects/big/frames/" + std::to_string(k)).dump());
    const json first = json::parse(live[0]);
    EXPECT_EQ(first["partial"], false);
    const json &v = first["records"][0]["values"];
    ASSERT_EQ(v.size(), 64u * 64u);
    for (int i : {0, 39, 40, 63})
      EXPECT_EQ(v[i * 64 + 5].get<float>(), static_cast<float>(value_at(i, 5, 1))) << i;
    EXPECT_EQ(json::parse(live[2])["partial"], true);
    ASSERT_EQ(srv.stop(SIGINT), 0);
  }
  for (const auto &budget : {std::vector<std::string>{}, small}) {
    SCOPED_TRACE(budget.empty() ? "replayed" : "indexed");
    std::vector<std::string> args = {"--replay", file, "--piece-timeout", "0.3"};
    args.insert(args.end(), budget.begin(), budget.end());
    ServerProcess srv(args);
    auto c = srv.client();
    for (int k = 0; k < frames; ++k)
      EXPECT_EQ(get_json(c, "/api/objects/big/frames/" + std::to_string(k)).dump(), live[k])
          << k;
    const auto f32 = c.Get("/api/objects/big/frames/0/records/0.f32");
    ASSERT_TRUE(f32);
    EXPECT_EQ(f32->status, 200);
    EXPECT_EQ(f32->body.size(), 64u * 64u * 4u);
  }
  std::filesystem::remove(file);
}

} // namespace
