// The parallel example under mpirun on loopback: its pieces, caught by a
// listener that plays the server, decoded and assembled as the server does.
// Frames from 1, 4 and 6 ranks are bit-identical, the Fortran twin gives the
// same bits, and the node gather sends one message per leader. Against the
// real server, the same job run twice gives two runs of the same frames.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "child_server.h"
#include "ingest/decoder.h"
#include "ingest/piece_assembler.h"
#include "support.h"

namespace {

using zorv::Message;

struct MpiRun {
  std::vector<Message> messages; // as decoded, in arrival order
  std::vector<Message> frames;   // as assembled
  std::string output;
};

// mpirun as the tests may run it: oversubscribed on this machine, as root
// only when asked to be.
std::string mpirun(int ranks) {
  std::string cmd = "mpirun --oversubscribe";
  if (geteuid() == 0) cmd += " --allow-run-as-root";
  return cmd + " -n " + std::to_string(ranks) + " ";
}

MpiRun run(const std::string &program, int ranks, const std::string &args,
           const char *ranks_per_sender = nullptr) {
  zorv_test::Listener listener(zorv_test::Listener::kUntilStopped);
  const auto target = listener.target();
  zorv_test::ScopedEnv per_sender(
      "ZORV_MPI_RANKS_PER_SENDER",
      ranks_per_sender ? std::optional<std::string>(ranks_per_sender) : std::nullopt);
  char out_path[] = "/tmp/zorv_mpi_test_XXXXXX";
  const int fd = mkstemp(out_path);
  EXPECT_GE(fd, 0);
  close(fd);
  const std::string cmd = mpirun(ranks) + program + " " + args + " >" + out_path + " 2>&1";
  const int status = std::system(cmd.c_str());
  MpiRun r;
  {
    std::ifstream in(out_path);
    std::stringstream s;
    s << in.rdbuf();
    r.output = s.str();
  }
  std::remove(out_path);
  EXPECT_EQ(status, 0) << cmd << "\n" << r.output;

  zorv::PieceAssembler assembler(
      {}, [&](Message &&m, double) { r.frames.push_back(std::move(m)); });
  double t = 0;
  for (const auto &bytes : listener.stop()) {
    Message m;
    EXPECT_EQ(zorv::decode_message(bytes.data(), bytes.size(), {}, &m),
              zorv::DecodeError::none);
    r.messages.push_back(m);
    assembler.add(std::move(m), t += 1);
  }
  return r;
}

std::vector<std::uint32_t> bits(const Message &frame) {
  std::vector<std::uint32_t> out;
  for (float f : frame.records.at(0).values) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// Two frames (sweeps 20 and 40) of a 33 x 33 grid.
const std::string kArgs = "-n 33 -s 40 -k 20";

void expect_same_frames(const MpiRun &a, const MpiRun &b) {
  ASSERT_EQ(a.frames.size(), 2u);
  ASSERT_EQ(b.frames.size(), a.frames.size());
  for (std::size_t k = 0; k < a.frames.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_FALSE(b.frames[k].assembly->partial);
    EXPECT_EQ(b.frames[k].records.at(0).time, a.frames[k].records.at(0).time);
    EXPECT_EQ(b.frames[k].records.at(0).nx, 33);
    EXPECT_EQ(bits(b.frames[k]), bits(a.frames[k]));
  }
}

TEST(MpiExample, FramesFromOneFourAndSixRanksAreBitIdentical) {
  const MpiRun one = run(ZORV_SOR_MPI, 1, kArgs);
  ASSERT_EQ(one.frames.size(), 2u) << one.output;
  EXPECT_EQ(one.messages.size(), 2u);
  EXPECT_EQ(one.frames[0].records.at(0).time, 20.0f);
  EXPECT_EQ(one.frames[1].records.at(0).time, 40.0f);
  // The relaxation moved the field: the two frames differ.
  EXPECT_NE(bits(one.frames[0]), bits(one.frames[1]));
  for (int ranks : {4, 6}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks");
    const MpiRun many = run(ZORV_SOR_MPI, ranks, kArgs);
    EXPECT_EQ(many.messages.size(), 2u * ranks) << "one piece per rank per frame";
    expect_same_frames(one, many);
  }
}

TEST(MpiExample, TheFortranProgramGivesTheSameBits) {
  const MpiRun c = run(ZORV_SOR_MPI, 1, kArgs);
  const MpiRun f = run(ZORV_SOR_MPI_F, 4, "33 40 20 0");
  expect_same_frames(c, f);
}

TEST(MpiGather, OneMessagePerLeaderCarriesItsNodesPieces) {
  const MpiRun one = run(ZORV_SOR_MPI, 1, kArgs);
  // Six ranks, two per sender: three leaders, each sending one message with
  // two pieces per frame.
  const MpiRun gathered = run(ZORV_SOR_MPI, 6, kArgs + " -g", "2");
  ASSERT_EQ(gathered.messages.size(), 6u) << gathered.output;
  for (const Message &m : gathered.messages) {
    EXPECT_EQ(m.records.size(), 2u);
    EXPECT_TRUE(m.records.at(0).piece.has_value());
  }
  expect_same_frames(one, gathered);
  // Fortran, every rank on one node (shared memory): one message a frame.
  const MpiRun node = run(ZORV_SOR_MPI_F, 4, "33 40 20 1");
  ASSERT_EQ(node.messages.size(), 2u) << node.output;
  EXPECT_EQ(node.messages[0].records.size(), 4u);
  expect_same_frames(one, node);
}

// A parallel job started again sends its first time stamps again: its
// pieces open run 1 of the object, as whole fields would, instead of being
// refused as late pieces of run 0.
TEST(MpiExample, ASecondRunAgainstOneServerIsRunOneWithTheSameFrames) {
  using namespace zorv_test;
  ServerProcess srv({"--piece-timeout", "60"}); // no frame given up on by the clock
  auto c = srv.client();
  for (int k = 0; k < 2; ++k) {
    const std::string cmd = mpirun(4) + ZORV_SOR_MPI + " " + kArgs + " 2>&1";
    const RunResult r = run_to_exit(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
    // The second run starts once the first one's frames are all in.
    ASSERT_TRUE(wait_stats(c, [k](const json &s) {
      return s["pieces"]["frames_complete"] == 2 * (k + 1);
    })) << stats(c).dump();
  }
  const json s = stats(c);
  EXPECT_EQ(s["pieces"]["frames_partial"], 0);
  EXPECT_EQ(s["pieces"]["refused"].value("late", 0), 0);
  const json runs = get_json(c, "/api/objects/phi_mpi/runs");
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(runs[run]["run"], run);
    EXPECT_EQ(runs[run]["frames"], 2);
    EXPECT_EQ(runs[run]["t_first"], 20);
    EXPECT_EQ(runs[run]["t_last"], 40);
  }
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k) + " of each run");
    const json a = get_json(c, "/api/objects/phi_mpi/frames/" + std::to_string(k));
    const json b = get_json(c, "/api/objects/phi_mpi/frames/" + std::to_string(k + 2));
    EXPECT_EQ(a["run"], 0);
    EXPECT_EQ(b["run"], 1);
    EXPECT_EQ(a["partial"], false);
    EXPECT_EQ(b["partial"], false);
    EXPECT_EQ(a["time"], b["time"]);
    ASSERT_EQ(a["records"][0]["values"].size(), 33u * 33u);
    // Floats written as the shortest text that reads back to them: equal
    // text is equal bits.
    EXPECT_EQ(a["records"][0]["values"].dump(), b["records"][0]["values"].dump());
  }
}

// The group size comes from the environment of every rank: only a whole
// number of ranks groups by that number; anything else is reported once and
// the ranks are grouped by node (all four share this machine: one message a
// frame).
TEST(MpiGather, HostileRanksPerSenderFallsBackToTheNode) {
  const MpiRun one = run(ZORV_SOR_MPI, 1, kArgs);
  struct Case {
    const char *value;
    std::size_t messages; // over the two frames
    bool reported;
  };
  const Case cases[] = {
      {"1", 8, false},         {"3", 4, false},  {"1000000", 2, false},
      {"0", 2, true},          {"-2", 2, true},  {"2x", 2, true},
      {" 2", 4, false},        {"abc", 2, true}, {"99999999999999999999", 2, true},
      {"2147483648", 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("ZORV_MPI_RANKS_PER_SENDER=") + c.value);
    const MpiRun r = run(ZORV_SOR_MPI, 4, kArgs + " -g", c.value);
    EXPECT_EQ(r.messages.size(), c.messages) << r.output;
    EXPECT_EQ(r.output.find("is not a number of ranks") != std::string::npos, c.reported)
        << r.output;
    expect_same_frames(one, r);
  }
}

} // namespace
