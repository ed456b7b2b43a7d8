// Pieces of a parallel run against whole fields, in one run on one machine:
//
//   ingest  a 4096 x 4096 field (64 MiB of floats) sent as one message,
//           against the same field as 64 pieces of 512 x 512 sent by 8
//           threads (ranks) at once, each piece a message of its own; both
//           through the real listener (epoll loop, decoder) into the frame
//           store, the pieces through the assembler. Seconds per frame,
//           best of the rounds, and the ratio (goal: within 1.2x).
//           The same 64 pieces from one thread show what the concurrency of
//           the senders costs on a small machine.
//   rate    pieces per second from 64 senders at once: 64 x 64 pieces of a
//           512 x 512 field, each sender a rank sending its piece of every
//           frame, one connection per piece; the senders keep step per frame
//           as ranks do that exchange halos.
//   leaders 64 node leaders at once, each sending one message of 64 pieces
//           of 16 x 16 per frame (4,096 ranks, a 1024 x 1024 frame), against
//           one sender of the same frame whole, in bytes per second (goal:
//           within 1.3x), and the ranks x frames per second that makes.
//   latency the time from sending a small field to its frame in the store,
//           while another sender streams 14 KB messages: plain 14 KB fields,
//           then 14 KB pieces each declaring a global shape of 2^27 points
//           (a new time stamp each); median latency and the ratio (goal:
//           within 2x).
//
// Usage: zorv_piece_bench [frames=6] [rounds=3] [rate_frames=200] [leader_frames=20]
//                         [latency_probes=200]
#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "encode_bytes.h"
#include "ingest/listener.h"
#include "ingest/piece_assembler.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

void send_all(int port, const std::string &msg) {
  zorv_bench::send_message(port, msg, std::chrono::milliseconds(20));
}

// The time stamp of a one-record message named "phi" (a float word at byte
// 19), set in place so that the bytes are encoded once.
void set_time(std::string &msg, float t) {
  const std::uint32_t w = std::bit_cast<std::uint32_t>(t);
  for (int k = 0; k < 4; ++k) msg[19 + k] = static_cast<char>(w >> (24 - 8 * k));
}

const double kBox[4] = {-1, 1, -1, 1};

std::vector<std::string> tile_messages(int n, int parts) {
  const int s = n / parts;
  std::vector<double> v(static_cast<std::size_t>(s) * s);
  std::vector<std::string> out;
  for (int a = 0; a < parts; ++a)
    for (int b = 0; b < parts; ++b) {
      for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = double((i + a * 7 + b) % 977) * 0.01;
      out.push_back(zorv::encode_bytes([&](zorv::Encoder &e) {
        zorv::encode_tile2d(e, "phi", 0, kBox, n, n, a * s, b * s, s, s, v.data());
      }));
    }
  return out;
}

// A server in this process: listener, assembler and store, as zorv_server
// wires them without a recording.
struct Server {
  zorv::FrameStore store{std::size_t{2} << 30};
  zorv::PieceAssembler assembler{
      zorv::PieceLimits{}, [this](zorv::Message &&m, double at) {
        store.add(std::make_shared<const zorv::Message>(std::move(m)), at);
      }};
  std::unique_ptr<zorv::Listener> listener;
  std::thread thread;
  Server() {
    zorv::ListenerOptions o;
    o.port = 0;
    o.max_pending_bytes = std::size_t{2} << 30;
    listener = std::make_unique<zorv::Listener>(
        o, [this](zorv::Message &&m, std::string &&, double at) {
          if (zorv::PieceAssembler::carries_pieces(m))
            assembler.add(std::move(m), at);
          else
            store.add(std::make_shared<const zorv::Message>(std::move(m)), at);
          return true;
        });
    std::string error;
    if (!listener->bind(&error)) {
      std::fprintf(stderr, "piece_bench: %s\n", error.c_str());
      std::exit(1);
    }
    thread = std::thread([this] { listener->run(); });
  }
  ~Server() {
    listener->stop();
    thread.join();
  }
  std::uint64_t frames() const { return store.stats().frames_added; }
  void wait_for(std::uint64_t n) const {
    const auto t0 = Clock::now();
    while (frames() < n) {
      if (Clock::now() - t0 > std::chrono::minutes(2)) {
        std::fprintf(stderr, "piece_bench: only %llu of %llu frames arrived\n",
                     static_cast<unsigned long long>(frames()),
                     static_cast<unsigned long long>(n));
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 6;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int rate_frames = argc > 3 ? std::atoi(argv[3]) : 200;
  const int n = 4096;
  zorv::tune_memory_for_frames(); // as zorv_server does at start-up

  std::string whole;
  {
    std::vector<double> v(static_cast<std::size_t>(n) * n);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i % 977) * 0.01;
    whole = zorv::encode_bytes(
        [&](zorv::Encoder &e) { zorv::encode_bbser2d(e, "phi", 0, kBox, n, n, v.data()); });
  }
  std::vector<std::string> pieces = tile_messages(n, 8);

  Server server;
  float t = 0;
  double best_whole = 1e30, best_pieces = 1e30, best_serial = 1e30;
  for (int r = 0; r < rounds; ++r) {
    { // whole: one message per frame
      const std::uint64_t before = server.frames();
      const auto t0 = Clock::now();
      for (int f = 0; f < frames; ++f) {
        set_time(whole, ++t);
        send_all(server.listener->port(), whole);
      }
      server.wait_for(before + frames);
      best_whole = std::min(best_whole, seconds_since(t0) / frames);
    }
    { // pieces: 8 ranks, each sending its 8 pieces of every frame
      const std::uint64_t before = server.frames();
      const auto t0 = Clock::now();
      for (int f = 0; f < frames; ++f) {
        ++t;
        for (auto &p : pieces) set_time(p, t);
        std::vector<std::thread> ranks;
        for (int k = 0; k < 8; ++k)
          ranks.emplace_back([&, k] {
            for (int j = 0; j < 8; ++j)
              send_all(server.listener->port(), pieces[k * 8 + j]);
          });
        for (auto &th : ranks) th.join();
      }
      server.wait_for(before + frames);
      best_pieces = std::min(best_pieces, seconds_since(t0) / frames);
    }
    { // the same pieces from one thread
      const std::uint64_t before = server.frames();
      const auto t0 = Clock::now();
      for (int f = 0; f < frames; ++f) {
        ++t;
        for (auto &p : pieces) {
          set_time(p, t);
          send_all(server.listener->port(), p);
        }
      }
      server.wait_for(before + frames);
      best_serial = std::min(best_serial, seconds_since(t0) / frames);
    }
  }
  const zorv::PieceStats ps = server.assembler.stats();
  std::printf(
      "ingest of a 4096 x 4096 field, seconds per frame (best of %d rounds of %d frames)\n",
      rounds, frames);
  std::printf("  one message        %.4f s\n", best_whole);
  std::printf("  64 pieces, 8 ranks %.4f s  ratio %.3f  (goal: within 1.2)\n", best_pieces,
              best_pieces / best_whole);
  std::printf("  64 pieces, 1 rank  %.4f s  ratio %.3f\n", best_serial,
              best_serial / best_whole);
  std::printf("  assembled frames complete %llu, partial %llu\n",
              static_cast<unsigned long long>(ps.frames_complete),
              static_cast<unsigned long long>(ps.frames_partial));

  // Rate: 64 senders, one 64 x 64 piece each per frame of 512 x 512.
  std::vector<std::string> small = tile_messages(512, 8);
  for (auto &p : small) p.replace(p.find("phi"), 3, "phr");
  const std::uint64_t before = server.frames();
  const zorv::PieceStats p0 = server.assembler.stats();
  const auto t0 = Clock::now();
  std::vector<std::thread> senders;
  std::barrier step(64);
  for (int k = 0; k < 64; ++k)
    senders.emplace_back([&, k] {
      std::string msg = small[k];
      for (int f = 0; f < rate_frames; ++f) {
        set_time(msg, static_cast<float>(f + 1));
        send_all(server.listener->port(), msg);
        step.arrive_and_wait();
      }
    });
  for (auto &th : senders) th.join();
  server.wait_for(before + rate_frames);
  const double secs = seconds_since(t0);
  const zorv::PieceStats p1 = server.assembler.stats();
  const double accepted = double(p1.pieces - p0.pieces);
  std::printf("64 senders, 64 x 64 pieces of 512 x 512 frames (%d frames)\n", rate_frames);
  std::printf("  %.0f pieces/s, %.1f frames/s (complete %llu, partial %llu)\n",
              accepted / secs, rate_frames / secs,
              static_cast<unsigned long long>(p1.frames_complete - p0.frames_complete),
              static_cast<unsigned long long>(p1.frames_partial - p0.frames_partial));

  // Leaders: 64 messages of 64 pieces of 16 x 16 per frame of 1024 x 1024.
  const int leader_frames = argc > 4 ? std::atoi(argv[4]) : 20;
  const int side = 1024, piece = 16, per = side / piece; // 64 x 64 pieces
  std::vector<std::vector<std::string>> lead(64);        // [leader][frame]
  std::size_t lead_bytes = 0;
  for (int k = 0; k < 64; ++k)
    for (int f = 0; f < leader_frames; ++f) {
      std::vector<double> times(per, f + 1), boxes, values;
      std::vector<int> gx(per, side), gy(per, side), i0(per, k * piece), j0, nx(per, piece),
          ny(per, piece);
      for (int b = 0; b < per; ++b) {
        boxes.insert(boxes.end(), kBox, kBox + 4);
        j0.push_back(b * piece);
        for (int v = 0; v < piece * piece; ++v) values.push_back(double((v + k + b) % 977));
      }
      lead[k].push_back(zorv::encode_bytes([&](zorv::Encoder &e) {
        zorv::encode_mtile2d(e, "lead", per, times.data(), boxes.data(), gx.data(),
                             gy.data(), i0.data(), j0.data(), nx.data(), ny.data(),
                             values.data());
      }));
      lead_bytes += lead[k].back().size();
    }
  std::string whole_lead;
  {
    std::vector<double> v(static_cast<std::size_t>(side) * side);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i % 977);
    whole_lead = zorv::encode_bytes([&](zorv::Encoder &e) {
      zorv::encode_bbser2d(e, "one", 0, kBox, side, side, v.data());
    });
  }
  double best_one = 1e30, best_lead = 1e30;
  for (int r = 0; r < rounds; ++r) {
    {
      const std::uint64_t before0 = server.frames();
      const auto t1 = Clock::now();
      for (int f = 0; f < leader_frames; ++f) {
        set_time(whole_lead, static_cast<float>(r * leader_frames + f + 1));
        send_all(server.listener->port(), whole_lead);
      }
      server.wait_for(before0 + leader_frames);
      best_one = std::min(best_one, seconds_since(t1));
    }
    {
      // Each round a run of its own: the same time stamps again.
      const std::uint64_t before0 = server.frames();
      const auto t1 = Clock::now();
      std::vector<std::thread> leaders;
      std::barrier frame_step(64);
      for (int k = 0; k < 64; ++k)
        leaders.emplace_back([&, k] {
          for (int f = 0; f < leader_frames; ++f) {
            send_all(server.listener->port(), lead[k][f]);
            frame_step.arrive_and_wait();
          }
        });
      for (auto &th : leaders) th.join();
      server.wait_for(before0 + leader_frames);
      best_lead = std::min(best_lead, seconds_since(t1));
    }
  }
  const double one_rate = double(whole_lead.size()) * leader_frames / best_one;
  const double lead_rate = double(lead_bytes) / best_lead;
  const zorv::PieceStats p2 = server.assembler.stats();
  std::printf("64 leaders x 64 pieces of 16 x 16 (4096 ranks, 1024 x 1024 frames, "
              "%d frames, best of %d rounds)\n",
              leader_frames, rounds);
  std::printf("  one sender, whole frame  %.1f MB/s  %.1f frames/s\n", one_rate / 1e6,
              leader_frames / best_one);
  std::printf("  64 leaders               %.1f MB/s  %.1f frames/s  ratio %.3f"
              "  (goal: within 1.3)\n",
              lead_rate / 1e6, leader_frames / best_lead, one_rate / lead_rate);
  std::printf("  %.0f ranks x frames/s (4096 ranks x %.1f frames/s), %.0f messages/s,"
              " frames complete %llu, partial %llu\n",
              4096.0 * leader_frames / best_lead, leader_frames / best_lead,
              64.0 * leader_frames / best_lead,
              static_cast<unsigned long long>(p2.frames_complete),
              static_cast<unsigned long long>(p2.frames_partial));

  // Latency of a small sender beside a stream of 14 KB messages.
  const int probes = argc > 5 ? std::atoi(argv[5]) : 200;
  std::string probe;
  {
    const double v[16] = {};
    probe = zorv::encode_bytes(
        [&](zorv::Encoder &e) { zorv::encode_bbser2d(e, "prb", 0, kBox, 4, 4, v); });
  }
  const int pside = 59; // 59 x 59 floats: 14 KB
  std::vector<double> pv(static_cast<std::size_t>(pside) * pside, 1.0);
  auto latency = [&](bool huge) {
    std::atomic<bool> stop{false};
    std::thread noise([&] {
      for (int k = 1; !stop; ++k) {
        const std::string m = zorv::encode_bytes([&](zorv::Encoder &e) {
          if (huge)
            zorv::encode_tile2d(e, "big", k, kBox, 8192, 16384, 0, 0, pside, pside,
                                pv.data());
          else
            zorv::encode_bbser2d(e, "pln", k, kBox, pside, pside, pv.data());
        });
        send_all(server.listener->port(), m);
      }
    });
    std::vector<double> ms;
    for (int k = 0; k < probes; ++k) {
      const auto before = server.store.frame("prb", std::nullopt);
      const std::uint64_t want = before ? before->index + 1 : 0;
      set_time(probe, static_cast<float>(k));
      const auto t1 = Clock::now();
      send_all(server.listener->port(), probe);
      for (;;) {
        const auto f = server.store.frame("prb", std::nullopt);
        if (f && f->index >= want) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      ms.push_back(seconds_since(t1) * 1000.0);
    }
    stop = true;
    noise.join();
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double plain_ms = latency(false);
  const double huge_ms = latency(true);
  std::printf(
      "latency of a small sender beside a stream of 14 KB messages (median of %d)\n",
      probes);
  std::printf("  beside plain 14 KB fields              %.3f ms\n", plain_ms);
  std::printf(
      "  beside 14 KB pieces of 2^27 points     %.3f ms  ratio %.2f  (goal: within 2)\n",
      huge_ms, huge_ms / plain_ms);
  std::printf("  assembler peak %llu bytes (over the whole run)\n",
              static_cast<unsigned long long>(server.assembler.stats().peak_bytes));
  return 0;
}
