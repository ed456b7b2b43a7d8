// The display server as users see it: zorv_server runs as a child process on
// free loopback ports, senders use the library's send operations, and the
// results are read back through the HTTP API.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "encode_bytes.h"
#include "child_server.h"
#include "http/json.h"
#include "http/reduce.h"
#include "zorv_api.h"

namespace {

using namespace zorv_test;

// Writes the bytes and closes. The server may close first when it refuses a
// message early: the rest is then not written, and no SIGPIPE ends the test.
void send_raw(int port, const std::string &bytes) {
  int fd = connect_to(port);
  // A gtest ASSERT returns from the function it stands in, which is why this helper returns void.
  // When the connection fails the calling test runs on and fails later, where the message is
  // missing from the counters.
  ASSERT_GE(fd, 0);
  std::size_t off = 0;
  while (off < bytes.size()) {
    // One send may take only part of the bytes, so off moves by what was taken and the loop goes
    // on from there. An empty string skips the loop: the connection opens and closes without a
    // byte, which is what the "empty" case of the malformed messages needs.
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  close(fd);
}

// Gives the bytes of a message without sending them, so that a test can cut them short, damage
// them or stall halfway. The n values are all 1.0 and the box is 0 to 1; tests use n to set the
// size of the message.
std::string encoded_bbser(const char *name, double t, int n) {
  std::vector<double> v(static_cast<std::size_t>(n), 1.0);
  const double bb[2] = {0, 1};
  return zorv::encode_bytes(
      [&](zorv::Encoder &e) { zorv::encode_bbser(e, name, t, bb, n, v.data()); });
}

// The body is taken as four-byte floats in this machine's own byte order. The division drops one
// to three left-over bytes without a word, so a test that cares about the exact length has to
// check the body's size itself.
std::vector<float> as_floats(const std::string &body) {
  std::vector<float> v(body.size() / 4);
  std::memcpy(v.data(), body.data(), v.size() * 4);
  return v;
}

// ---- Every kind of message ---------------------------------------------------

TEST(Server, EveryKindOfMessageReadsBack) {
  ServerProcess srv;
  auto c = srv.client();
  const double bb[2] = {-1, 1}, x[3] = {0.5, 1.5, 2.5}, y[3] = {3, 4, 5};
  const double v6[6] = {1, 2, 3, 4, 5, 6};
  // In the calls with several records, record k takes times[k] and the k-th group of bounds. A
  // curve has two bounds, so bbs holds {0, 1} and {2, 3}; a field has four, so box holds {0, 1, 0,
  // 2} and {-1, 1, -2, 2}. The single-field case reads the first four of box.
  const double times[2] = {7, 8}, bbs[4] = {0, 1, 2, 3};
  const double box[8] = {0, 1, 0, 2, -1, 1, -2, 2};
  // The sizes have to add up to the values handed over. Curves take 1 + 2 = 3 values, the length
  // of x and y. Fields take 2 x 2 + 1 x 2 = 6, the length of v6, so the second field record is {5,
  // 6}. A bigger size here would make the send read past the arrays.
  const int counts[2] = {1, 2}, nx[2] = {2, 1}, ny[2] = {2, 2}, nz[2] = {1, 1};
  const double nan = std::nan("");

  // The sends are kept as functions so that they run in the loop below, after the table is built.
  // They refer to the arrays above by reference, so those must outlive the table.
  struct Case {
    const char *name;
    std::function<int()> send;
    const char *kind;
    json first_record; // members to compare
  };
  // The order of the table matters: objects are listed by first arrival, and the checks pair
  // objects[i] with cases[i].
  const Case cases[] = {
      {"ser",
       [&] { return zorv_ser("ser", 1.5, x, y, 3); },
       "curve",
       {{"type", "curve"},
        {"time", 1.5},
        {"count", 3},
        {"form", "points"},
        {"x", {0.5, 1.5, 2.5}},
        {"y", {3, 4, 5}}}},
      {"mser",
       [&] { return zorv_mser("mser", 2, times, x, y, counts); },
       "curve",
       {{"time", 7}, {"count", 1}, {"x", {0.5}}, {"y", {3}}}},
      {"bbser",
       [&] { return zorv_bbser("bbser", 0.1, bb, 3, y); },
       "curve",
       {{"time", 0.1}, {"form", "box"}, {"bbox", {-1, 1}}, {"values", {3, 4, 5}}}},
      {"bbmser",
       [&] { return zorv_bbmser("bbmser", 2, times, bbs, counts, v6); },
       "curve",
       {{"time", 7}, {"bbox", {0, 1}}, {"values", {1}}}},
      {"field",
       [&] { return zorv_bbser2d("field", 2, box, 2, 3, v6); },
       "field",
       {{"type", "field"},
        {"time", 2},
        {"nx", 2},
        {"ny", 3},
        {"bbox", {0, 1, 0, 2}},
        {"values", {1, 2, 3, 4, 5, 6}}}},
      {"fields",
       [&] { return zorv_bbmser2d("fields", 2, times, box, nx, ny, v6); },
       "field",
       {{"nx", 2}, {"ny", 2}, {"values", {1, 2, 3, 4}}}},
      {"volume",
       [&] { return zorv_ser3d("volume", 3, 1, 2, 3, v6); },
       "volume",
       {{"type", "volume"},
        {"time", 3},
        {"nx", 1},
        {"ny", 2},
        {"nz", 3},
        {"values", {1, 2, 3, 4, 5, 6}}}},
      {"volumes",
       [&] { return zorv_mser3d("volumes", 2, times, nx, ny, nz, v6); },
       "volume",
       {{"nx", 2}, {"ny", 2}, {"nz", 1}, {"values", {1, 2, 3, 4}}}},
      {"nan",
       [&] {
         // JSON has no number for NaN, and 1e40 lies beyond the largest float, about 3.4e38. Both
         // are expected back as null, and the message itself is still accepted.
         const double w[2] = {nan, 1e40};
         return zorv_bbser("nan", 0, bb, 2, w);
       },
       "curve",
       {{"values", {nullptr, nullptr}}}},
  };
  for (const Case &k : cases) ASSERT_EQ(k.send(), 0) << k.name;
  // A message without records.
  ASSERT_EQ(zorv_mser("empty", 0, times, x, y, counts), 0);
  // The count includes the message without records, which is accepted like the others. Without
  // this wait the list could be read before the last objects are in it.
  ASSERT_TRUE(wait_accepted(c, std::size(cases) + 1));

  json objects = get_json(c, "/api/objects");
  ASSERT_EQ(objects.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &k = cases[i];
    SCOPED_TRACE(k.name);
    EXPECT_EQ(objects[i]["name"], k.name); // in order of first arrival
    EXPECT_EQ(objects[i]["path"], k.name);
    EXPECT_EQ(objects[i]["kind"], k.kind);
    EXPECT_EQ(objects[i]["frames"], 1);
    // Frame numbers start at 0 for each object, so an object with one frame has 0 as both its
    // first and its last.
    EXPECT_EQ(objects[i]["first"], 0);
    EXPECT_EQ(objects[i]["last"], 0);
    EXPECT_TRUE(objects[i]["received"].is_number());
    json f = get_json(c, std::string("/api/objects/") + k.name + "/frames/latest");
    EXPECT_EQ(f["name"], k.name);
    EXPECT_EQ(f["index"], 0);
    const json &r = f["records"][0];
    // Just the members named in the table are compared, so an answer may hold more than these. The
    // JSON library compares numbers by value, so an integer 7 in the table matches 7.0 in an
    // answer.
    for (auto it = k.first_record.begin(); it != k.first_record.end(); ++it)
      EXPECT_EQ(r[it.key()], it.value()) << it.key() << " in " << r.dump();
    // Metadata only.
    json meta = get_json(c, std::string("/api/objects/") + k.name + "/frames/0?values=0");
    // With values=0 the number arrays go but the records stay, so a reader can still count them
    // and see their sizes. Curves given as points carry x and y, the others carry values, hence
    // both checks.
    EXPECT_FALSE(meta["records"][0].contains("values"));
    EXPECT_FALSE(meta["records"][0].contains("x"));
    EXPECT_EQ(meta["records"].size(), f["records"].size());
  }
  json multi = get_json(c, "/api/objects/fields/frames/0");
  ASSERT_EQ(multi["records"].size(), 2u);
  // The second record starts where the first one's 2 x 2 = 4 values end, which shows that the
  // shared value array is split by each record's own size.
  EXPECT_EQ(multi["records"][1]["time"], 8);
  EXPECT_EQ(multi["records"][1]["values"], json({5, 6}));

  // This one was sent last, so it is last in the list. Its kind comes from the call used, since
  // there is no record to tell it, and for the same reason it has no last time. Its frame exists
  // all the same, with an empty record list.
  json empty = objects.back();
  EXPECT_EQ(empty["name"], "empty");
  EXPECT_EQ(empty["kind"], "curve");
  EXPECT_TRUE(empty["last_time"].is_null());
  EXPECT_EQ(get_json(c, "/api/objects/empty/frames/0")["records"], json::array());
}

// ---- Names with odd bytes ------------------------------------------------------

TEST(Server, OddNamesGiveValidJsonAndWorkingPaths) {
  ServerProcess srv;
  auto c = srv.client();
  // Each name is awkward in its own place: markup for a page, quotes, backslashes and control
  // characters for JSON, bytes that are not UTF-8, characters with a meaning in a URL, and dots
  // with slashes. The fourth also holds a literal %20, which must come back as those three
  // characters and not as a space.
  const std::string names[] = {
      "<img src=x onerror=alert(1)>",
      "quote\"back\\slash",
      "bad \xff\xfe utf8",
      "a/b?c=d#e%20f",
      "line\nbreak\ttab",
      "caf\xc3\xa9 ok",
      "../../etc/passwd",
  };
  const double bb[2] = {0, 1}, v[1] = {42};
  for (const auto &n : names) ASSERT_EQ(zorv_bbser(n.c_str(), 1, bb, 1, v), 0);
  ASSERT_TRUE(wait_accepted(c, std::size(names)));

  json objects = get_json(c, "/api/objects");
  ASSERT_EQ(objects.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    const std::string path = objects[i]["path"];
    // The path, not the displayed name, identifies the object. It keeps the sender's exact bytes,
    // so \xff becomes %FF and decodes to \xff again, while the name in JSON has lost that byte to
    // a replacement character.
    EXPECT_EQ(path, zorv::percent_encode(names[i]));
    EXPECT_EQ(zorv::percent_decode(path), names[i]);
    EXPECT_EQ(path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                     "opqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    // The path goes into the URL as the server gave it, with no further encoding. Encoding it
    // again would turn each % into %25 and ask for another object.
    json f = get_json(c, "/api/objects/" + path + "/frames/latest");
    EXPECT_EQ(f["name"], objects[i]["name"]);
    EXPECT_EQ(f["records"][0]["values"], json({42}));
  }
  EXPECT_EQ(objects[0]["name"], names[0]);
  EXPECT_EQ(objects[1]["name"], names[1]);
  // Each of the two bad bytes gets its own replacement character, three bytes in UTF-8, and the
  // text around them stays.
  EXPECT_EQ(objects[2]["name"], "bad \xef\xbf\xbd\xef\xbf\xbd utf8"); // U+FFFD
  EXPECT_EQ(objects[5]["name"], names[5]);
}

// ---- Connections ---------------------------------------------------------------

TEST(Server, IdleConnectionsDoNotStopOthers) {
  ServerProcess srv;
  auto c = srv.client();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(srv.proto_port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Half of them have started a message and stalled.
  const std::string part = encoded_bbser("stalled", 1, 100).substr(0, 30);
  // Steps of two over 200 sockets give the even ones, 100 in all. The odd ones never send a byte,
  // so closing them later is counted under another reason.
  for (std::size_t i = 0; i < idle.size(); i += 2)
    ASSERT_EQ(send(idle[i], part.data(), part.size(), MSG_NOSIGNAL), 30);

  const double bb[2] = {0, 1}, v[2] = {1, 2};
  ASSERT_EQ(zorv_bbser("through", 1, bb, 2, v), 0);
  ASSERT_TRUE(wait_accepted(c, 1));
  // The message's own connection must be gone from this count by now: 200 are the idle ones alone.
  EXPECT_EQ(stats(c)["connections"]["open"], 200);
  for (int fd : idle) close(fd);
  // Closed mid-message: refused as truncated; closed before a byte: empty.
  ASSERT_TRUE(wait_stats(c, [](const json &s) { return s["connections"]["open"] == 0; }));
  // The counters are read after the open count has reached zero, because a connection gets its
  // reason when the server sees it close, which is later than close() here.
  json s = stats(c);
  EXPECT_EQ(s["refused"]["truncated"], 100);
  EXPECT_EQ(s["refused"]["empty"], 100);
  EXPECT_EQ(s["accepted"], 1);
}

TEST(Server, ParallelSendersLoseNothing) {
  ServerProcess srv;
  auto c = srv.client();
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread gets its own copy of t, as the loop changes the variable while earlier threads
    // still run. Failures are counted in an atomic and checked after the join, since an ASSERT in
    // here would leave just this lambda and not the test.
    threads.emplace_back([t, &failures] {
      const std::string name = "sender" + std::to_string(t);
      const double bb[2] = {0, 1};
      for (int i = 0; i < kEach; ++i) {
        const double v[3] = {double(t), double(i), 0};
        if (zorv_bbser(name.c_str(), i, bb, 3, v) != 0) ++failures;
      }
    });
  }
  for (auto &th : threads) th.join();
  ASSERT_EQ(failures, 0);
  ASSERT_TRUE(wait_accepted(c, kThreads * kEach));
  json objects = get_json(c, "/api/objects");
  ASSERT_EQ(objects.size(), std::size_t{kThreads});
  // Which sender comes first differs from run to run, so the checks hold for whichever object is
  // at hand and do not tie a position in the list to a thread number.
  for (const json &o : objects) {
    EXPECT_EQ(o["frames"], kEach);
    EXPECT_EQ(o["last"], kEach - 1);
    json frames =
        get_json(c, "/api/objects/" + o["path"].get<std::string>() + "/frames")["frames"];
    ASSERT_EQ(frames.size(), std::size_t{kEach});
    // One sender's frames arrive in the order it sent them.
    for (int i = 0; i < kEach; ++i) {
      // The index is given by the server on arrival and the time is the sender's own counter. The
      // two agree for all 100 frames just when none was lost, doubled or overtaken.
      EXPECT_EQ(frames[i]["index"], i);
      EXPECT_EQ(frames[i]["time"], i);
    }
  }
}

TEST(Server, LargeThenSmallFromOneSenderKeepOrder) {
  // A large message's last bytes can still be in the socket buffers when the
  // sender's next (small) message arrives on a new connection.
  ServerProcess srv;
  auto c = srv.client();
  // 1025 x 1025 is 1,050,625 values, over 8 MB as doubles, against a single value in the message
  // that follows.
  std::vector<double> big(1025 * 1025, 0.25);
  const double box[4] = {0, 1, 0, 1}, one[1] = {1};
  for (int i = 0; i < 4; ++i) {
    // Large messages get the even times and small ones the odd times, 0 to 7 in the order sent. A
    // small message that overtook its large one would show as 1 before 0 in the frame list.
    ASSERT_EQ(zorv_bbser2d("mixed", 2 * i, box, 1025, 1025, big.data()), 0);
    ASSERT_EQ(zorv_bbser2d("mixed", 2 * i + 1, box, 1, 1, one), 0);
  }
  ASSERT_TRUE(wait_accepted(c, 8));
  json frames = get_json(c, "/api/objects/mixed/frames")["frames"];
  ASSERT_EQ(frames.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(frames[i]["time"], i);
}

// ---- Bad input -------------------------------------------------------------------

TEST(Server, MalformedMessagesAreRefusedWithTheirReason) {
  // Both limits are set low for the test's sake: half a second of silence is soon over, and a
  // message need not be big to pass 100000 bytes. Even at four bytes a value, the 30000 values of
  // the "big" case make 120000.
  ServerProcess srv({"--idle-timeout", "0.5", "--max-message-bytes", "100000"});
  auto c = srv.client();
  const std::string good = encoded_bbser("m", 1, 4);
  std::string bad_command = good;
  // The damage is done at fixed places, the fourth byte and the last one, so these offsets have to
  // follow if the encoding changes. Each variant differs from the good message in one respect, so
  // that just one reason can apply.
  bad_command[3] = 0x10;
  std::string bad_trailer = good;
  bad_trailer[bad_trailer.size() - 1] = 1;
  const struct {
    std::string bytes;
    const char *reason;
  } cases[] = {
      {bad_command, "bad_command"},
      {good.substr(0, good.size() - 3), "truncated"},
      {good + "x", "trailing_bytes"},
      {bad_trailer, "bad_trailer"},
      {encoded_bbser("big", 1, 30000), "too_large"},
      {"", "empty"},
  };
  for (const auto &k : cases) send_raw(srv.proto_port(), k.bytes);
  // A sender that starts and then goes silent is timed out.
  int stalled = connect_to(srv.proto_port());
  ASSERT_EQ(send(stalled, good.data(), 10, MSG_NOSIGNAL), 10);

  // A reason may have no member in the answer before it first occurs, so the wait asks whether it
  // is there. The other messages were sent before this connection was opened, and the timeout
  // still needs half a second, so they are taken as counted by then.
  ASSERT_TRUE(
      wait_stats(c, [](const json &s) { return s["refused"].contains("idle_timeout"); }));
  json s = stats(c);
  for (const auto &k : cases) EXPECT_EQ(s["refused"][k.reason], 1) << k.reason;
  EXPECT_EQ(s["refused"]["idle_timeout"], 1);
  EXPECT_EQ(s["accepted"], 0);
  EXPECT_EQ(get_json(c, "/api/objects"), json::array());
  // The socket stays open until the checks are done. Closed before the timeout, it would end as a
  // message cut short and be counted under "truncated", making that count 2.
  close(stalled);

  // The server goes on accepting good messages.
  send_raw(srv.proto_port(), good);
  ASSERT_TRUE(wait_accepted(c, 1));
  // The byte count covers accepted messages alone: after seven refusals it is the size of the one
  // good message.
  EXPECT_EQ(stats(c)["bytes"], good.size());
}

TEST(Server, ConnectionsOverTheCapWaitForASlot) {
  ServerProcess srv({"--max-connections", "3"});
  auto c = srv.client();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(connect_to(srv.proto_port()));
  // All three slots must be taken before the next message is sent, or that message could get one
  // of them and the cap would never be reached.
  ASSERT_TRUE(wait_stats(c, [](const json &s) { return s["connections"]["open"] == 3; }));
  // Not accepted and closed: the message waits in the backlog.
  const double bb[2] = {0, 1}, v[1] = {1};
  // The send succeeds although the server has not accepted the connection: the kernel completes
  // the handshake for the listening socket, and the few bytes fit in the socket buffers.
  ASSERT_EQ(zorv_bbser("after", 1, bb, 1, v), 0);
  json s = stats(c);
  EXPECT_EQ(s["connections"]["rejected"], 0);
  // A lower bound, because the server may pause more than once while it is full. The exact check
  // is the total of 3, which shows that the fourth connection has not been accepted yet.
  EXPECT_GE(s["connections"]["cap_pauses"], 1);
  EXPECT_EQ(s["connections"]["total"], 3);
  // One freed slot is enough for the waiting message to be taken, with nothing sent again.
  close(fds.back());
  fds.pop_back();
  ASSERT_TRUE(wait_accepted(c, 1));
  for (int fd : fds) close(fd);
}

// The protocol port's limits as the command line sets them.
TEST(Server, ProtocolLimitsFromTheCommandLine) {
  ServerProcess srv({"--allow", "127.0.0.1/32", "--max-connections-per-host", "2",
                     "--max-pending-bytes", "1048576"});
  auto c = srv.client();
  auto connect_from = [&](const char *from) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    dst.sin_port = htons(static_cast<std::uint16_t>(srv.proto_port()));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
    return fd;
  };
  // This connect succeeds too, since the kernel answers it before the server looks at the address.
  // The refusal shows in the counters and not here.
  int outsider = connect_from("127.0.0.2");
  std::vector<int> held = {connect_to(srv.proto_port()), connect_to(srv.proto_port())};
  // The two allowed connections must be counted before the third is made, otherwise the third
  // could take a place and another be refused instead. The outsider is not among the open ones.
  ASSERT_TRUE(wait_stats(c, [](const json &s) { return s["connections"]["open"] == 2; }));
  int third = connect_to(srv.proto_port());
  ASSERT_TRUE(wait_stats(c, [](const json &s) {
    return s["refused"].value("not_allowed", 0) == 1 &&
           s["refused"].value("host_limit", 0) == 1;
  }));
  // One refusal for the address and one for the third connection from the same host.
  EXPECT_EQ(stats(c)["connections"]["rejected"], 2);
  for (int fd : {outsider, third, held[0], held[1]}) close(fd);
  ASSERT_TRUE(wait_stats(c, [](const json &s) { return s["connections"]["open"] == 0; }));

  // 1 MiB of pending memory holds no message over 448 KiB (charged twice).
  send_raw(srv.proto_port(), encoded_bbser("big", 1, 120000));
  // At four bytes a value the 120000 values take 480000 bytes, over the 448 KiB, or 458752 bytes,
  // that fit.
  ASSERT_TRUE(wait_stats(
      c, [](const json &s) { return s["refused"].value("pending_limit", 0) == 1; }));
  const double bb[2] = {0, 1}, v[1] = {1};
  ASSERT_EQ(zorv_bbser("small", 1, bb, 1, v), 0);
  ASSERT_TRUE(wait_accepted(c, 1));
  EXPECT_LE(stats(c)["pending"]["peak"], 1048576);
}

// A protocol port reachable from other machines needs --allow; the server
// says so and does not start (it stops before binding anything).
TEST(Server, NonLoopbackListenWithoutAllowDoesNotStart) {
  const std::string cmd =
      std::string(ZORV_SERVER_PATH) + " --listen 0.0.0.0:0 --http 127.0.0.1:0 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // The output is read to its end first, so that the program is never left blocked on a full pipe.
  // pclose then gives a wait status, from which the exit code has to be taken out.
  const int status = pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("--allow CIDR"), std::string::npos) << out;
  EXPECT_NE(out.find("--allow 0.0.0.0/0"), std::string::npos) << out;
  // The start-up line with the bound port must be missing, which tells a refusal before binding
  // from a server that started and then gave up.
  EXPECT_EQ(out.find("protocol on"), std::string::npos) << out;
}

// Under a descriptor limit of 1024 (soft and hard, as on many login nodes)
// the defaults are lowered to fit and the server says so; a protocol cap
// asked for that cannot fit is refused as before.
TEST(Server, StartsUnderASmallDescriptorLimit) {
  // The process number in the name keeps test runs at the same time from writing to one file.
  const std::string err = "/tmp/zorv_nofile_" + std::to_string(getpid());
  {
    ServerSetup setup;
    setup.stderr_file = err;
    // The limit is set in the child, so the test process keeps its own. It stays in force across
    // exec, and with the hard limit lowered as well an ordinary user's server cannot raise it
    // again.
    setup.in_child = [] {
      rlimit rl{1024, 1024};
      setrlimit(RLIMIT_NOFILE, &rl);
    };
    ServerProcess srv(setup);
    auto c = srv.client();
    EXPECT_TRUE(stats(c).contains("http"));
    const double v[1] = {1}, bb[2] = {0, 1};
    ASSERT_EQ(zorv_bbser("curve", 1, bb, 1, v), 0);
    EXPECT_TRUE(wait_accepted(c, 1));
  }
  std::ifstream in(err);
  // The empty braces make a default iterator, which stands for the end of the stream, so this
  // reads the whole file.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(
      text.find(
          "protocol connections capped at 320 and HTTP connections at 320 by the limit "
          "of 1024 file descriptors"),
      std::string::npos)
      << text;
  std::filesystem::remove(err);

  // The same limit, but now the cap is given on the command line. A default may be lowered with a
  // notice; a number the user asked for is not changed quietly, so the program ends with status 1.
  const RunResult asked =
      run_to_exit("prlimit --nofile=1024:1024 " + std::string(ZORV_SERVER_PATH) +
                  " --listen 127.0.0.1:0 --http 127.0.0.1:0 --max-connections 1024");
  EXPECT_EQ(asked.status, 1) << asked.output;
  EXPECT_NE(
      asked.output.find("1024 file descriptors are too few for 1024 protocol connections"),
      std::string::npos)
      << asked.output;
}

// ---- History ---------------------------------------------------------------------

TEST(Server, EvictionKeepsEveryObjectsLatest) {
  // A 33 x 33 field costs a little over 4 KiB; the budget holds about ten.
  ServerProcess srv({"--max-history-bytes", "50000"});
  auto c = srv.client();
  std::vector<double> v(33 * 33, 0.5);
  const double box[4] = {-1, 1, -1, 1};
  ASSERT_EQ(zorv_bbser2d("lonely", 0, box, 33, 33, v.data()), 0);
  ASSERT_TRUE(wait_accepted(c, 1)); // it is the oldest frame of all
  // 40 frames each for two objects, and the one sent before them, make the 81 messages waited for
  // below.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(zorv_bbser2d("busy", i, box, 33, 33, v.data()), 0);
    ASSERT_EQ(zorv_bbser2d("other", i, box, 33, 33, v.data()), 0);
  }
  ASSERT_TRUE(wait_accepted(c, 81));
  json s = stats(c);
  EXPECT_GT(s["evictions"], 0);
  // A frame is either kept or counted as evicted, so the two add up to the messages accepted.
  EXPECT_EQ(s["frames_kept"].get<int>() + s["evictions"].get<int>(), 81);
  // The limit checked is 65000 bytes, the budget plus room for about one frame for each of the
  // three objects, since the newest frame of an object stays even when the budget is spent.
  EXPECT_LE(s["memory_bytes"], 50000 + 3 * 5000);

  json objects = get_json(c, "/api/objects");
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0]["name"], "lonely");
  EXPECT_EQ(objects[0]["frames"], 1);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(objects[i]["last"], 39);
    EXPECT_GT(objects[i]["first"], 0);
    // The frames kept are an unbroken run that ends at 39. If the first one left were 35, there
    // would be 40 - 35 = 5 of them, 35 to 39.
    EXPECT_EQ(objects[i]["frames"].get<int>(), 40 - objects[i]["first"].get<int>());
  }
  // Indices stay what they were; evicted ones are gone.
  const int first = objects[1]["first"];
  EXPECT_EQ(get_json(c, "/api/objects/busy/frames/" + std::to_string(first))["index"],
            first);
  EXPECT_EQ(get_json(c, "/api/objects/busy/frames/latest")["index"], 39);
  get_json(c, "/api/objects/busy/frames/0", 404);
  EXPECT_EQ(get_json(c, "/api/objects/busy/frames")["frames"].front()["index"], first);
}

// Beyond --max-objects the least recently updated object goes, and the event
// stream says so.
TEST(Server, DroppedObjectsAreCountedAndToldToTheStream) {
  ServerProcess srv({"--max-objects", "2"});
  auto c = srv.client();
  EventStream sse(srv.http_port());
  const auto deadline = Clock::now() + 20s;
  // Messages are sent once the stream is known to be connected, as an event from before that would
  // be missed. The one deadline covers both waits of this test.
  sse.wait_for(": connected", deadline);
  const double bb[2] = {0, 1}, v[1] = {1};
  // With room for two, "a b" and "b" fill the server. The second "a b" renews that object and
  // leaves "b" the longest without an update, so "c" pushes out "b". Going by first arrival would
  // have dropped "a b" instead.
  for (const char *name : {"a b", "b", "a b", "c"})
    ASSERT_EQ(zorv_bbser(name, 1, bb, 1, v), 0);
  const std::string dropped = "event: dropped\ndata: {\"name\":\"b\",\"path\":\"b\"}\n\n";
  // This also serves as the wait for the four messages, since the last of them causes the event.
  EXPECT_TRUE(sse.wait_for(dropped, deadline)) << sse.text();
  json objects = get_json(c, "/api/objects");
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["name"], "a b");
  EXPECT_EQ(objects[1]["name"], "c");
  get_json(c, "/api/objects/b/frames/latest", 404);
  json s = stats(c);
  EXPECT_EQ(s["objects_dropped"], 1);
  EXPECT_EQ(s["objects"], 2);
  EXPECT_EQ(s["accepted"], 4);
  EXPECT_EQ(srv.stop(SIGTERM, 10s), 0);
  sse.join();
}

// ---- Recording ----------------------------------------------------------------------

TEST(Server, RecordingReplaysToTheSameAnswers) {
  const std::string file = ::testing::TempDir() + "server_test_record.zrec";
  std::filesystem::remove(file);
  const double bb[2] = {0, 1}, v[6] = {1, 2, 3, 4, 5, 6}, box[4] = {0, 1, 0, 1};
  // The paths and the first answers are kept in step: first_answers[i] is what the first server
  // said to paths[i].
  std::vector<std::string> paths = {"/api/objects"};
  std::vector<std::string> first_answers;
  {
    ServerProcess srv({"--record", file});
    auto c = srv.client();
    ASSERT_EQ(zorv_bbser("curve", 1, bb, 3, v), 0);
    ASSERT_EQ(zorv_bbser2d("field", 2, box, 2, 3, v), 0);
    ASSERT_EQ(zorv_bbser("curve", 3, bb, 2, v), 0);
    ASSERT_EQ(zorv_ser3d("vol\xff", 4, 1, 1, 2, v), 0);
    ASSERT_TRUE(wait_accepted(c, 4));
    for (const char *o : {"curve", "field", "vol%FF"}) {
      paths.push_back(std::string("/api/objects/") + o + "/frames");
      paths.push_back(std::string("/api/objects/") + o + "/frames/0");
    }
    // "curve" was sent twice, so it has a frame 1 besides the frame 0 that each object has.
    paths.push_back("/api/objects/curve/frames/1");
    // The answers are compared as text, so everything in them must be the same after the replay,
    // including the time each object was received.
    for (const auto &p : paths) first_answers.push_back(get_json(c, p).dump());
    // The recording has to be complete on disk before the second server reads it, so the first one
    // is stopped by a signal it can handle, and its exit status is checked.
    ASSERT_EQ(srv.stop(SIGINT), 0); // flushes and closes the recording
  }
  {
    ServerProcess srv({"--replay", file});
    auto c = srv.client();
    for (std::size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(get_json(c, paths[i]).dump(), first_answers[i]) << paths[i];
    // Replayed messages are counted apart from those accepted over the network, which is why the
    // next wait is for 1 and not for 5.
    EXPECT_EQ(stats(c)["replayed"], 4);
    // New frames continue the numbering.
    ASSERT_EQ(zorv_bbser("curve", 5, bb, 1, v), 0);
    ASSERT_TRUE(wait_accepted(c, 1));
    // The recording holds frames 0 and 1 of "curve", so the new one is number 2.
    EXPECT_EQ(get_json(c, "/api/objects/curve/frames/latest")["index"], 2);
  }
  // --print-recording lists the entries and exits 0.
  const std::string cmd = std::string(ZORV_SERVER_PATH) + " --print-recording " + file;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(out.find("\"field\""), std::string::npos) << out;
  EXPECT_NE(out.find("4 entries"), std::string::npos) << out;
  std::filesystem::remove(file);
}

// ---- Event stream and shutdown -------------------------------------------------------

TEST(Server, EventsArriveAndSigtermEndsPromptly) {
  ServerProcess srv;
  EventStream sse(srv.http_port());
  const auto deadline = Clock::now() + 20s;
  sse.wait_for(": connected", deadline);
  const double bb[2] = {0, 1}, v[1] = {1};
  ASSERT_EQ(zorv_bbser("ev<1>", 2.5, bb, 1, v), 0);
  while (!sse.seen("\n\n{") && !sse.seen("event: frame\ndata: ") && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  sse.wait_for("}\n\n", deadline);
  {
    const std::string received = sse.text();
    auto at = received.find("event: frame\ndata: ");
    ASSERT_NE(at, std::string::npos) << received;
    // The JSON is the rest of the data line: from just after the marker to the next newline.
    auto start = at + std::strlen("event: frame\ndata: ");
    json ev = json::parse(received.substr(start, received.find('\n', start) - start));
    EXPECT_EQ(ev["name"], "ev<1>");
    EXPECT_EQ(ev["path"], "ev%3C1%3E");
    EXPECT_EQ(ev["kind"], "curve");
    EXPECT_EQ(ev["index"], 0);
    EXPECT_EQ(ev["time"], 2.5);
    EXPECT_TRUE(ev["received"].is_number());
    // The records' metadata, as in the frame answer with ?values=0.
    EXPECT_EQ(ev["records"],
              json::parse(
                  R"([{"type":"curve","time":2.5,"count":1,"form":"box","bbox":[0,1]}])"));
  }
  // The open stream must not hold up the shutdown.
  EXPECT_EQ(srv.stop(SIGTERM, 10s), 0);
  // Joined after the stop: the server's end closes the stream, and with that there is nothing left
  // to read.
  sse.join();
}

// ---- Raw values ---------------------------------------------------------------------

TEST(Server, F32ValuesAndReduction) {
  ServerProcess srv;
  auto c = srv.client();
  std::vector<double> v(5 * 7);
  // Each value is its own position, so the value at (i, j) of the 5 x 7 field is i * 7 + j, and a
  // wrong block or a swapped axis gives other numbers. The volume takes the first 2 x 3 x 4 = 24
  // of them.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i);
  const double box[4] = {0, 1, 0, 1}, x[2] = {1, 2}, y[2] = {3, 4};
  ASSERT_EQ(zorv_bbser2d("f", 0, box, 5, 7, v.data()), 0);
  ASSERT_EQ(zorv_ser("p", 0, x, y, 2), 0);
  ASSERT_EQ(zorv_ser3d("v", 0, 2, 3, 4, v.data()), 0);
  ASSERT_TRUE(wait_accepted(c, 3));

  auto get = [&](const std::string &path) {
    auto r = c.Get(path);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    return r;
  };
  auto full = get("/api/objects/f/frames/0/records/0.f32");
  EXPECT_EQ(full->get_header_value("X-Zorv-Nx"), "5");
  EXPECT_EQ(full->get_header_value("X-Zorv-Ny"), "7");
  std::vector<float> want(v.begin(), v.end());
  EXPECT_EQ(as_floats(full->body), want);
  // The longer side is 7, so at most 7 a side needs no reduction and the bytes must be those of
  // the full answer.
  EXPECT_EQ(get("/api/objects/f/frames/0/records/0.f32?max=7")->body, full->body);

  // 5 x 7 with at most 3 a side: blocks of 2 x 3, so 3 x 3 values.
  auto small = get("/api/objects/f/frames/latest/records/0.f32?max=3");
  EXPECT_EQ(small->get_header_value("X-Zorv-Nx"), "3");
  EXPECT_EQ(small->get_header_value("X-Zorv-Ny"), "3");
  std::vector<float> r = as_floats(small->body);
  ASSERT_EQ(r.size(), 9u);
  // The blocks cover x 0-1, 2-3 and 4, and y 0-2, 3-5 and 6. A block at the edge is averaged over
  // the values it really has: the first is 27 / 6 = 4.5, the third 19 / 2 = 9.5, and the last is
  // the single value 34.
  EXPECT_FLOAT_EQ(r[0], (0 + 1 + 2 + 7 + 8 + 9) / 6.0f);
  EXPECT_FLOAT_EQ(r[2], (6 + 13) / 2.0f); // x 0-1, y 6
  EXPECT_FLOAT_EQ(r[8], 34.0f);           // x 4, y 6

  auto pts = get("/api/objects/p/frames/0/records/0.f32");
  // Points go out in pairs, x then y, so two points make four floats while Nx says 2.
  EXPECT_EQ(as_floats(pts->body), (std::vector<float>{1, 3, 2, 4}));
  EXPECT_EQ(pts->get_header_value("X-Zorv-Nx"), "2");
  auto vol = get("/api/objects/v/frames/0/records/0.f32");
  EXPECT_EQ(vol->get_header_value("X-Zorv-Nz"), "4");
  EXPECT_EQ(vol->body.size(), 24u * 4);

  auto png = c.Get("/api/objects/f/frames/0.png?w=64&h=48");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200) << png->body;
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  get_json(c, "/api/objects/f/frames/0.png?w=0", 400);

  // The reduction's side: a bad one is refused, the largest allowed sends the
  // field whole, and after many different sides the next frame is still
  // reduced right.
  for (const char *bad : {"0", "-1", "x", "1000001", "99999999999999999999", "3.5", ""}) {
    SCOPED_TRACE(bad);
    get_json(c, std::string("/api/objects/f/frames/0/records/0.f32?max=") + bad, 400);
  }
  EXPECT_EQ(get("/api/objects/f/frames/0/records/0.f32?max=1000000")->body, full->body);
  for (int side = 1; side <= 200; ++side)
    ASSERT_EQ(
        get("/api/objects/f/frames/0/records/0.f32?max=" + std::to_string(side))->status,
        200);
  // The same values again under a new frame number, so the answer for it must equal the earlier
  // reduced one byte for byte.
  ASSERT_EQ(zorv_bbser2d("f", 1, box, 5, 7, v.data()), 0);
  ASSERT_TRUE(wait_accepted(c, 4));
  EXPECT_EQ(get("/api/objects/f/frames/1/records/0.f32?max=3")->body, small->body);
}

// Windows of a field (value i*7 + j), each reduced or not, and every bad
// value of the window, the side or the reduction refused with its reason.
TEST(Server, F32WindowsAndReductions) {
  ServerProcess srv;
  auto c = srv.client();
  std::vector<double> v(5 * 7);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i);
  // One value out of line, at i 2 and j 3, where 17 would be. It tells the reductions apart: it is
  // the smallest value and the largest in size, but not the maximum.
  v[2 * 7 + 3] = -100;
  const double box[4] = {0, 1, 0, 1};
  ASSERT_EQ(zorv_bbser2d("f", 0, box, 5, 7, v.data()), 0);
  ASSERT_TRUE(wait_accepted(c, 1));
  // Windows include their start and not their end, a bound left out means the field's edge, and an
  // end past the edge is cut back to it: i1=100 comes back as 5. The last case has 2 x 2 blocks,
  // and absmax keeps the sign: the block with 16, -100, 23 and 24 gives -100.
  struct Case {
    const char *query;
    const char *window; // X-Zorv-Window: i0 i1 j0 j1 as answered
    const char *block;  // X-Zorv-Block: fx fy
    std::vector<float> values;
  } cases[] = {
      {"i0=1&i1=3&j0=2&j1=5", "1 3 2 5", "1 1", {9, 10, 11, 16, -100, 18}},
      {"i0=4&j0=6", "4 5 6 7", "1 1", {34}},
      {"i0=2&i1=3&j0=3&j1=4", "2 3 3 4", "1 1", {-100}},
      {"i0=3&i1=100&j0=5&j1=2147483647", "3 5 5 7", "1 1", {26, 27, 33, 34}},
      {"max=1&reduce=max", "0 5 0 7", "5 7", {34}},
      {"max=1&reduce=min", "0 5 0 7", "5 7", {-100}},
      {"max=1&reduce=absmax", "0 5 0 7", "5 7", {-100}},
      {"i0=0&i1=2&j0=0&j1=4&max=1&reduce=mean", "0 2 0 4", "2 4", {5}},
      {"i1=4&j1=4&max=2&reduce=absmax", "0 4 0 4", "2 2", {8, 10, 22, -100}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.query);
    auto r = c.Get(std::string("/api/objects/f/frames/0/records/0.f32?") + k.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(as_floats(r->body), k.values);
    EXPECT_EQ(r->get_header_value("X-Zorv-Window"), k.window);
    EXPECT_EQ(r->get_header_value("X-Zorv-Block"), k.block);
  }
  // The second text is part of the expected message. 2147483648 is one more than the largest
  // 32-bit int, which the cases above accept as an end. i0=5 is a proper index, but the field's
  // rows end at 4, so it is refused for another reason than a malformed one.
  const std::pair<const char *, const char *> bad[] = {
      {"i0=-1", "i0 must be an index"},
      {"j1=x", "j1 must be an index"},
      {"i0=99999999999999999999", "i0 must be an index"},
      {"i0=2147483648", "i0 must be an index"},
      {"i0=3&i1=3", "the window is empty"},
      {"j0=4&j1=2", "the window is empty"},
      {"i0=5", "holds no value of the 5 x 7 field"},
      {"j0=7&j1=9", "holds no value of the 5 x 7 field"},
      {"reduce=median", "reduce must be"},
      {"reduce=", "reduce must be"},
      {"max=0&i0=1", "max must be"},
  };
  for (const auto &[query, why] : bad) {
    SCOPED_TRACE(query);
    const json e =
        get_json(c, std::string("/api/objects/f/frames/0/records/0.f32?") + query, 400);
    EXPECT_NE(e["error"].get<std::string>().find(why), std::string::npos) << e.dump();
  }
  get_json(c, "/api/objects/f/frames/0.png?reduce=average", 400);
  for (const char *how : {"mean", "min", "max", "absmax"}) {
    auto png = c.Get(std::string("/api/objects/f/frames/0.png?w=64&h=48&reduce=") + how);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200) << how;
  }
}

// A page's pattern: the reduction asked for one frame is made for the next
// as it arrives, and the answer is the same as one made on request.
TEST(Server, ReductionsPreparedForTheNextFrameMatch) {
  // Neither side is a multiple of 40, so the blocks at the far edges are partial ones.
  constexpr int kNx = 301, kNy = 257, kMax = 40;
  auto field = [](int frame) {
    std::vector<double> v(static_cast<std::size_t>(kNx) * kNy);
    // NaN and infinity are strewn in at steps of 97 and 89 so that blocks with such values are
    // compared too. Adding the frame number shifts the other values, so a reduction of frame 0
    // handed out for frame 1 would not match.
    for (std::size_t q = 0; q < v.size(); ++q)
      v[q] = q % 97 == 5   ? std::nan("")
             : q % 89 == 3 ? HUGE_VAL
                           : std::sin(0.01 * q) + frame;
    return v;
  };
  struct Case {
    std::vector<std::string> args;
    int made; // reductions prepared for frame 1
  };
  // With no memory for prepared reductions none is made, and the answer must be the same as in the
  // default case, where one is waiting.
  const Case cases[] = {{{}, 1}, {{"--http-prepared-memory", "0"}, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.args.empty() ? "default" : k.args[1]);
    ServerProcess srv(k.args);
    auto c = srv.client();
    const double box[4] = {0, 1, 0, 1};
    const std::string max = "?max=" + std::to_string(kMax);
    ASSERT_EQ(zorv_bbser2d("f", 0, box, kNx, kNy, field(0).data()), 0);
    ASSERT_TRUE(wait_accepted(c, 1));
    // This request is what tells the server which reduction to prepare. It must come before frame
    // 1 is sent.
    auto first = c.Get("/api/objects/f/frames/0/records/0.f32" + max);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    ASSERT_EQ(zorv_bbser2d("f", 1, box, kNx, kNy, field(1).data()), 0);
    ASSERT_TRUE(wait_accepted(c, 2));
    // Preparing may still be going on when the message counts as accepted, so the test waits for
    // it. With k.made 0 this holds at once.
    ASSERT_TRUE(wait_stats(
        c, [&](const json &s) { return s["http"]["prepared"]["made"] == k.made; }));
    auto next = c.Get("/api/objects/f/frames/latest/records/0.f32" + max);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->status, 200);
    const auto sent = field(1);
    const std::vector<float> values(sent.begin(), sent.end());
    int nx = 0, ny = 0;
    // The expected values are computed here, in the test process, from the same floats by the
    // reference function, which also gives the size of the result in nx and ny.
    const std::vector<float> want = zorv::reduce_field_ref(
        values, kNx, kNy, zorv::ReduceRequest{kMax, zorv::Reduction::mean, {}}, &nx, &ny);
    EXPECT_EQ(next->get_header_value("X-Zorv-Nx"), std::to_string(nx));
    EXPECT_EQ(next->get_header_value("X-Zorv-Ny"), std::to_string(ny));
    ASSERT_EQ(next->body.size(), want.size() * sizeof(float));
    // Compared as bytes, because a NaN is not equal to itself and a comparison of the floats would
    // fail on it. The size check before this keeps memcmp inside both buffers.
    EXPECT_EQ(std::memcmp(next->body.data(), want.data(), next->body.size()), 0);
    json st = stats(c)["http"]["prepared"];
    // The prepared answer was taken by the request above: used once, its memory given back, and
    // none thrown away unused.
    EXPECT_EQ(st["used"], k.made);
    EXPECT_EQ(st["bytes"], 0);
    EXPECT_EQ(st["unused"], 0);
  }
}

// ---- Errors and static files -------------------------------------------------------

TEST(Server, UnknownThingsAre404) {
  const std::filesystem::path web = ::testing::TempDir() + "server_test_web";
  std::filesystem::remove_all(web); // nothing from an earlier run
  std::filesystem::create_directories(web / "assets");
  std::ofstream(web / "index.html") << "<!doctype html><title>zorv</title>";
  std::ofstream(web / "assets" / "app.js") << "console.log(1)";
  // This file lies beside the web directory, one level above what may be served. It really exists,
  // so the 404 answers at the end of the test show that the way out is closed and not that there
  // was nothing to find.
  std::ofstream(web.parent_path() / "secret.txt") << "secret";
  ServerProcess srv({"--web", web.string()});
  auto c = srv.client();
  const double bb[2] = {0, 1}, v[1] = {1};
  ASSERT_EQ(zorv_bbser("known", 1, bb, 1, v), 0);
  ASSERT_TRUE(wait_accepted(c, 1));

  // "known" has one frame with one record, so frame 1 and record 1 are just past the end. The
  // others are an unknown object, numbers that are none, an unknown path and a broken percent
  // escape.
  for (const char *p :
       {"/api/objects/unknown/frames", "/api/objects/unknown/frames/0",
        "/api/objects/known/frames/1", "/api/objects/known/frames/-1",
        "/api/objects/known/frames/abc", "/api/objects/known/frames/0/records/1.f32",
        "/api/objects/known/frames/0/records/x.f32", "/api/nothing",
        "/api/objects/kn%zzown/frames"}) {
    json e = get_json(c, p, 404);
    EXPECT_TRUE(e["error"].is_string()) << p;
  }

  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  auto js = c.Get("/assets/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A browser offers compression; answers on loopback go out as they are
  // (compressing cost far more than it saved), viewer files too unless the
  // build left a compressed twin beside them.
  for (const char *p : {"/assets/app.js", "/api/objects", "/api/objects/known/frames/0"}) {
    // This has to run before the compressed twin is written below, as the same request for app.js
    // is then answered with gzip.
    auto r = c.Get(p, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 200) << p;
    EXPECT_FALSE(r->has_header("Content-Encoding")) << p;
  }
  // The twin made at build: sent to clients that take gzip, with its
  // encoding; others get the file itself.
  {
    // The twin is written while the server runs, so it must be found without a restart. It holds
    // the same text as the plain file, which lets the body check below serve for both.
    gzFile gz = gzopen((web / "assets" / "app.js.gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzputs(gz, "console.log(1)");
    gzclose(gz);
  }
  // The coding's name counts in any case, * stands for gzip too, and an explicit gzip;q=0 wins
  // over a * beside it. The entry with empty text adds no Accept-Encoding header.
  struct Case {
    const char *accept;
    bool gzip;
  } cases[] = {{"gzip, deflate, br", true},
               {"br;q=1.0, GZIP;q=0.5", true},
               {"*", true},
               {"gzip;q=0, *", false},
               {"deflate", false},
               {"", false}};
  for (const Case &k : cases) {
    httplib::Headers h;
    if (*k.accept) h.emplace("Accept-Encoding", k.accept);
    auto r = c.Get("/assets/app.js", h);
    ASSERT_TRUE(r) << k.accept;
    EXPECT_EQ(r->status, 200) << k.accept;
    // A header that is not there reads as empty text, so the second value means no encoding was
    // named.
    EXPECT_EQ(r->get_header_value("Content-Encoding"), k.gzip ? "gzip" : "") << k.accept;
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding") << k.accept;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r->body, "console.log(1)") << k.accept; // the client unpacks it
  }
  // Every answer for the file varies with the encoding asked for, a part or
  // a refused range too: their lengths are the chosen encoding's.
  struct RangeCase {
    const char *accept;
    const char *range;
    int status;
    bool head;
  } ranges[] = {{"gzip", "bytes=0-3", 206, false},
                {"", "bytes=0-3", 206, false},
                {"gzip", "bytes=9999-", 416, false},
                {"", "bytes=9999-", 416, false},
                {"gzip", "bytes=-0", 416, false},
                {"gzip", "", 200, true},
                {"", "", 200, true}};
  for (const RangeCase &k : ranges) {
    httplib::Headers h;
    if (*k.accept) h.emplace("Accept-Encoding", k.accept);
    if (*k.range) h.emplace("Range", k.range);
    // A client of its own with unpacking off, since the first four bytes of a gzip file cannot be
    // unpacked.
    auto raw = srv.client();
    raw.set_decompress(false);
    auto r = k.head ? raw.Head("/assets/app.js", h) : raw.Get("/assets/app.js", h);
    const std::string what = std::string(k.accept) + " " + k.range;
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, k.status) << what;
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding") << what;
  }
  for (const char *p : {"/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt",
                        "/assets/%2E%2E/%2E%2E/secret.txt", "/missing.js"}) {
    auto r = c.Get(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 404) << p;
    // The word may not appear in the body at all, so an error answer that repeated the requested
    // path would fail here as well.
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << p;
  }
}

} // namespace
