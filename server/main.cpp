// zorv_server - the display server: receives messages on the protocol port,
// keeps them as frames, and serves them over HTTP to the browser viewer.
//
// Start-up lines on standard output (scripts parse them; keep them stable):
//   zorv_server: protocol on HOST:PORT
//   zorv_server: http on http://HOST:PORT/[?token=TOKEN]
// (https:// with --tls-cert; the token when --http needs one).
// PORT is the port actually bound (useful with port 0). SIGINT or SIGTERM
// stops the server: the messages waiting to be recorded are written, the
// recording is synced and closed, and the exit status
// is 0, or 1 when writing or syncing the recording failed during the run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>

#include "ingest/decoder.h"
#include "store/history_file.h"
#include "http/http.h"
#include "http/http_setup.h"
#include "ingest/listener.h"
#include "export/object_export.h"
#include "options.h"
#include "common/clock.h"
#include "ingest/piece_assembler.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "recording/recording_dir.h"
#include "recording/replay.h"
#include "store/store.h"

using namespace zorv;

namespace {

// Set-up: the listener's and the HTTP side's options from the command line,
// the access files read and the descriptors shared out. Returns -1 to go on,
// else the exit status.
int set_up(const ServerOptions &opt, bool record_dir, ListenerOptions *lo_out,
           HttpOptions *ho_out) {
  ListenerOptions &lo = *lo_out;
  HttpOptions &ho = *ho_out;
  std::string error;
  // --record DIR: a directory of segments, with retention; the retention
  // options mean nothing for a single file.
  if (opt.record_retention_given && !record_dir) {
    std::fprintf(stderr, "zorv_server: --record-segment-bytes, --record-max-bytes, "
                         "--record-max-age and --record-min-free-bytes need --record DIR "
                         "(an existing directory, or a path ending in /)\nRun with --help "
                         "for more information.\n");
    return 2;
  }
  if (record_dir && !opt.replay.empty()) {
    std::error_code same_ec;
    if (std::filesystem::equivalent(opt.record, opt.replay, same_ec)) {
      std::fprintf(stderr,
                   "zorv_server: --record %s loads the segments already there; "
                   "do not --replay it as well\nRun with --help for more "
                   "information.\n",
                   opt.record.c_str());
      return 2;
    }
  }

  if (!parse_host_port(opt.listen, &lo.host, &lo.port, &error) ||
      !parse_host_port(opt.http, &ho.host, &ho.port, &error)) {
    std::fprintf(stderr, "zorv_server: %s\nRun with --help for more information.\n",
                 error.c_str());
    return 2;
  }
  if (lo.port != 0 && lo.port == ho.port && ports_overlap(lo.host, ho.host)) {
    std::fprintf(stderr,
                 "zorv_server: --listen %s and --http %s name the same port; "
                 "give them different ones\nRun with --help for more "
                 "information.\n",
                 opt.listen.c_str(), opt.http.c_str());
    return 2;
  }
  lo.idle_timeout_s = opt.idle_timeout;
  lo.max_connections = opt.max_connections;
  lo.max_connections_per_host = opt.max_connections_per_host;
  lo.max_pending_bytes = opt.max_pending_bytes;
  lo.allow = opt.allow;
  lo.limits.max_message_bytes = opt.max_message_bytes;
  lo.keep_raw = !opt.record.empty();
  ho.web_dir = find_web_dir(opt.web);
  ho.limits.max_connections_per_address = opt.http_max_per_address;
  ho.limits.header_timeout =
      std::chrono::milliseconds(static_cast<long long>(opt.http_header_timeout * 1000.0));
  ho.limits.answer_threads = opt.http_workers;
  ho.limits.max_queued_renders = opt.http_render_queue;
  ho.limits.max_answer_bytes = opt.http_answer_memory;
  ho.limits.prepared_reduction_bytes = opt.http_prepared_memory;
  ho.limits.max_export_bytes = opt.export_disk_bytes;
  ho.limits.event_bytes = opt.http_event_memory;
  {
    std::string warning;
    if (!setup_http_access({opt.token_file, opt.no_token, opt.tls_cert, opt.tls_key}, &ho,
                           &error, &warning)) {
      std::fprintf(stderr, "zorv_server: %s\n", error.c_str());
      return 1;
    }
    if (!warning.empty())
      std::fprintf(stderr, "zorv_server: warning: %s\n", warning.c_str());
    // Both ports draw on the same descriptors: HTTP gets what the protocol
    // port's cap leaves, so neither can starve the other. Default caps are
    // lowered to fit a small limit; a cap given on the command line is not.
    const std::size_t fds = raise_descriptor_limit();
    const ConnectionPlan plan = plan_connections(
        fds, lo.max_connections, opt.max_connections_given, opt.http_max_connections);
    if (plan.http == 0) {
      std::fprintf(stderr,
                   "zorv_server: %zu file descriptors are too few for %zu "
                   "protocol connections and HTTP; raise ulimit -n or lower "
                   "--max-connections\n",
                   fds, plan.protocol);
      return 1;
    }
    lo.max_connections = plan.protocol;
    ho.limits.max_connections = plan.http;
    if (plan.protocol_lowered)
      std::fprintf(stderr,
                   "zorv_server: protocol connections capped at %zu and HTTP "
                   "connections at %zu by the limit of %zu file descriptors "
                   "(raise ulimit -n for the defaults)\n",
                   plan.protocol, plan.http, fds);
    else if (ho.limits.max_connections < opt.http_max_connections)
      std::fprintf(stderr,
                   "zorv_server: HTTP connections capped at %zu by the limit "
                   "of %zu file descriptors\n",
                   ho.limits.max_connections, fds);
  }

  return -1;
}

// Load: the recording given with --replay into the store (only indexed
// when larger than the history budget). Returns -1 to go on, else the exit
// status.
int load_replay(const ServerOptions &opt, const DecoderLimits &limits, FrameStore *store,
                DiskHistory *disk, PieceAssembler *pieces, std::uint64_t *replayed) {
  std::string error;
  if (!opt.replay.empty()) {
    // A recording larger than the history budget could not be kept in
    // memory anyway: its frames are only indexed (entry headers and the
    // start of each message) and read from the file when asked for, so the
    // server starts in a time that grows with the number of entries, not
    // their size.
    std::error_code ec;
    std::uintmax_t size = 0;
    if (names_recording_dir(opt.replay)) {
      std::vector<SegmentFile> segs;
      if (list_segments(opt.replay, &segs, nullptr, nullptr, &error))
        for (const SegmentFile &f : segs) size += std::filesystem::file_size(f.path, ec);
    } else {
      size = std::filesystem::file_size(opt.replay, ec);
    }
    if (!ec && size > opt.max_history_bytes) {
      if (!index_recording(opt.replay, limits, store, disk, replayed, &error, pieces)) {
        std::fprintf(stderr, "zorv_server: cannot replay %s: %s\n", opt.replay.c_str(),
                     error.c_str());
        return 1;
      }
    } else if (!replay_recording(opt.replay, limits, store, replayed, disk, pieces)) {
      return 1;
    }
    std::printf("zorv_server: replayed %llu messages from %s\n",
                static_cast<unsigned long long>(*replayed), opt.replay.c_str());
    std::error_code same_ec;
    if (!opt.record.empty() &&
        !std::filesystem::equivalent(opt.record, opt.replay, same_ec))
      std::fprintf(stderr,
                   "zorv_server: %s records only the messages that arrive from now on: "
                   "its frames are numbered here after those replayed from %s, and from "
                   "0 when it is read on its own\n",
                   opt.record.c_str(), opt.replay.c_str());
  }

  return -1;
}

} // namespace

// The server runs in phases: set-up (options, access, descriptors; set_up),
// load (the store, the piece assembler, the recording replayed with
// load_replay and the one recorded into opened), start (the listener, HTTP
// and the expiry thread), serve (until SIGINT or SIGTERM) and stop (in the
// order that writes every message handed over). The command-line tools
// (--print-recording, --convert-recording) run before any of them.
int main(int argc, char **argv) {
  ServerOptions opt;
  if (int rc = parse_command_line(argc, argv, &opt); rc >= 0) return rc;
  if (!opt.print_recording.empty())
    return print_recording(opt.print_recording, stdout, stderr, opt.max_message_bytes);
  if (!opt.convert_recording.empty()) {
    std::string error;
    std::uint64_t n = 0;
    const std::string &from = opt.convert_recording[0], &to = opt.convert_recording[1];
    if (!convert_recording(from, to, stderr, &n, &error)) {
      std::fprintf(stderr, "zorv_server: %s\n", error.c_str());
      return 1;
    }
    std::printf("zorv_server: copied %llu entries from %s to %s\n",
                static_cast<unsigned long long>(n), from.c_str(), to.c_str());
    return 0;
  }

  // Set-up.
  const bool record_dir = !opt.record.empty() && names_recording_dir(opt.record);
  // A restart on a recording file loads what the file holds, as a restart on
  // a directory loads its segments: frame and run numbers then go on from
  // where they were, and mean the same in the page as in every reader of the
  // file (zorv_export, the Python reader).
  if (!opt.record.empty() && !record_dir && opt.replay.empty()) {
    std::error_code size_ec;
    const std::uintmax_t size = std::filesystem::file_size(opt.record, size_ec);
    if (!size_ec && size > kRecordingHeaderBytes) opt.replay = opt.record;
  }
  ListenerOptions lo;
  HttpOptions ho;
  if (int rc = set_up(opt, record_dir, &lo, &ho); rc >= 0) return rc;
  std::string error;

  // Load. Signals are taken by sigwait() below, never by a handler: block them
  // before any thread starts so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN); // a vanished HTTP client is a write error

  tune_memory_for_frames();
  FrameStore store(opt.max_history_bytes, opt.max_objects);
  // Pieces of a parallel run become frames of the store once assembled
  // (or given up on): from the listener, the recorder and replay alike.
  PieceLimits piece_limits;
  piece_limits.timeout_ms = opt.piece_timeout * 1000.0;
  piece_limits.max_bytes = opt.piece_memory;
  piece_limits.max_frames_per_object = opt.piece_frames;
  // Late pieces are said on standard error and counted with their object.
  PieceAssembler::Hooks piece_hooks;
  piece_hooks.notice = [](const std::string &line) {
    std::fprintf(stderr, "zorv_server: %s\n", line.c_str());
  };
  piece_hooks.late = [&](const std::string &name) { store.count_late_piece(name); };
  // A frame whose pieces lie in a recording is noted on disk with the list
  // of them: once evicted, it is assembled again from the file.
  PieceAssembler pieces(piece_limits, piece_hooks, [&](Message &&frame, double received) {
    const auto &sources = frame.assembly ? frame.assembly->sources : nullptr;
    if (!sources || sources->empty()) {
      store.add(std::make_shared<const Message>(std::move(frame)), received);
      return;
    }
    const PieceSource &first = sources->front();
    DiskEntry e = disk_entry({first.offset, first.length, first.arrival_us, first.crc},
                             first.file, received, frame);
    e.pieces = sources;
    store.add(std::make_shared<const Message>(std::move(frame)), received, &e);
  });
  // Arrival stamps of live pieces; the timer expires frames up to them.
  ArrivalGate arrivals(now_ms);
  // Frames in a recording (replayed or recorded) stay reachable after the
  // store evicts them: read back from the file.
  DiskHistory disk(opt.max_index_bytes);
  if (!opt.record.empty() || !opt.replay.empty()) store.keep_on_disk(&disk);
  std::uint64_t replayed = 0;
  if (int rc = load_replay(opt, lo.limits, &store, &disk, &pieces, &replayed); rc >= 0)
    return rc;

  // Recording: a message counts as accepted (stats, store, event stream)
  // only once its entry is in the file. A write that fails refuses the
  // message ("record_failed"); later messages are tried again, and the exit
  // status at the end is 1.
  RecordingWriter writer;
  RecordingDir segments;
  std::atomic<bool> sync_failed{false};
  if (!opt.record.empty()) {
    RecordingWriterOptions ro;
    parse_sync_policy(opt.sync, &ro.sync); // checked by the command line
    ro.max_message_bytes = opt.max_message_bytes;
    ro.on_sync_error = [&](const std::string &why) {
      if (!sync_failed.exchange(true))
        std::fprintf(stderr, "zorv_server: %s\n", why.c_str());
    };
    RecordingOpenReport rep;
    RetentionOptions rt;
    rt.segment_bytes = opt.record_segment_bytes;
    rt.max_bytes = opt.record_max_bytes;
    rt.max_age_us = std::llround(opt.record_max_age * 1e6);
    rt.min_free_bytes = opt.record_min_free_bytes;
    rt.on_notice = [](const std::string &text) {
      std::fprintf(stderr, "zorv_server: %s\n", text.c_str());
    };
    if (record_dir ? !segments.open(opt.record, ro, rt, &disk, &rep, &error)
                   : !writer.open(opt.record, ro, &rep, &error)) {
      std::fprintf(stderr, "zorv_server: cannot record to %s: %s\n", opt.record.c_str(),
                   error.c_str());
      return 1;
    }
    const auto ull = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    if (rep.dropped_bytes)
      std::fprintf(stderr,
                   "zorv_server: %s: removed a cut entry of %llu bytes at its "
                   "end\n",
                   opt.record.c_str(), ull(rep.dropped_bytes));
    if (!rep.damaged_copy.empty())
      std::fprintf(stderr,
                   "zorv_server: %s: %llu unusable bytes at offset %llu moved to "
                   "%s before appending\n",
                   opt.record.c_str(), ull(rep.damaged_copy_bytes),
                   ull(rep.damaged_copy_offset), rep.damaged_copy.c_str());
    if (rep.damaged_regions)
      std::fprintf(stderr,
                   "zorv_server: %s: %llu damaged stretches (%llu bytes, the "
                   "first at offset %llu) left in place; readers skip them\n",
                   opt.record.c_str(), ull(rep.damaged_regions), ull(rep.damaged_bytes),
                   ull(rep.first_damage_offset));
  }

  std::uint32_t record_file = 0;
  if (writer.is_open() && !disk.add_file(opt.record, &record_file, &error)) {
    std::fprintf(stderr, "zorv_server: cannot read back %s: %s\n", opt.record.c_str(),
                 error.c_str());
    return 1;
  }
  // A directory recorded into before: its segments are loaded as a replay
  // would load them (indexed when larger than the history budget), and
  // retention deletes them like the new ones.
  if (record_dir) {
    const std::vector<SegmentFile> old = segments.existing();
    std::uintmax_t size = 0;
    for (const SegmentFile &f : old) {
      std::error_code ec;
      size += std::filesystem::file_size(f.path, ec);
    }
    std::vector<std::uint32_t> files;
    std::uint64_t loaded = 0;
    if (!replay_segments(old, lo.limits, &store, &loaded, &disk, &pieces,
                         size > opt.max_history_bytes, &files, &error)) {
      std::fprintf(stderr, "zorv_server: cannot load the segments in %s: %s\n",
                   opt.record.c_str(), error.c_str());
      return 1;
    }
    for (std::size_t i = 0; i < files.size(); ++i) segments.adopt(old[i].number, files[i]);
    replayed += loaded;
    if (!old.empty())
      std::printf("zorv_server: loaded %llu messages from %zu segments in %s\n",
                  static_cast<unsigned long long>(loaded), old.size(), opt.record.c_str());
  }
  const bool recording = writer.is_open() || record_dir;

  // Without a recording, the listener's thread adds each message to the
  // store. With one, the listener hands each message to the recorder's
  // thread and goes on reading; the recorder writes the entry, and only then
  // is the message added to the store and counted as accepted. Only the
  // recorder's thread touches the failure bookkeeping below.
  std::uint64_t record_failures = 0, failing_since = 0;
  bool failing = false;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<Listener> listener_holder =
      recording ? std::make_unique<Listener>(lo,
                                             [&](Arrival &&a) {
                                               if (PieceAssembler::carries_pieces(a.msg))
                                                 a.received_ms = arrivals.stamp();
                                               recorder->push(std::move(a));
                                             })
                : std::make_unique<Listener>(lo, [&](Message &&msg, std::string &&,
                                                     double received) {
                    if (PieceAssembler::carries_pieces(msg)) {
                      const double at = arrivals.stamp();
                      pieces.add(std::move(msg), at);
                      arrivals.release(at);
                    } else
                      store.add(std::make_shared<const Message>(std::move(msg)), received);
                    return true;
                  });
  Listener &listener = *listener_holder;
  if (recording)
    recorder = std::make_unique<Recorder>(
        [&](std::int64_t us, const std::vector<std::string> &raw, std::uint32_t *file,
            std::uint64_t *offset, std::string *err) {
          if (record_dir) return segments.append(us, raw, err, file, offset);
          *file = record_file;
          return writer.append(us, raw, err, offset);
        },
        [&](Arrival &&a, const Recorder::Written &w) {
          if (!w.recorded) {
            if (PieceAssembler::carries_pieces(a.msg)) arrivals.release(a.received_ms);
            ++record_failures;
            if (!failing) {
              failing = true;
              failing_since = record_failures;
              std::fprintf(stderr,
                           "zorv_server: recording failed, refusing messages "
                           "until it works again: %s\n",
                           w.error.c_str());
            }
            listener.settle(false, a.bytes, a.charge);
            return;
          }
          if (failing) {
            failing = false;
            std::fprintf(
                stderr,
                "zorv_server: recording works again after %llu refused "
                "messages\n",
                static_cast<unsigned long long>(record_failures - failing_since + 1));
          }
          // Pieces are recorded as they are accepted; their frame is
          // assembled in memory and knows where its pieces lie in the file.
          if (PieceAssembler::carries_pieces(a.msg)) {
            PieceSource origin;
            origin.file = w.file;
            origin.offset = w.offset + kRecordingEntryHeaderBytes;
            origin.length = a.bytes;
            origin.arrival_us = w.arrival_us;
            origin.received_ms = a.received_ms;
            pieces.add(std::move(a.msg), a.received_ms, &origin);
            arrivals.release(a.received_ms);
            listener.settle(true, a.bytes, a.charge);
            return;
          }
          // The entry is in the file (written with write(2)): once the store
          // evicts the frame, it is read back from there.
          const DiskEntry e = disk_entry(
              {w.offset + kRecordingEntryHeaderBytes, a.bytes, w.arrival_us, std::nullopt},
              w.file, a.received_ms, a.msg);
          store.add(std::make_shared<const Message>(std::move(a.msg)), a.received_ms, &e);
          listener.settle(true, a.bytes, a.charge);
        });
  HttpApi http(
      ho, store,
      [&] {
        RecordingStats rec;
        if (record_dir) {
          rec = segments.stats();
        } else if (writer.is_open()) {
          rec.on = true;
          rec.bytes = writer.size();
          rec.segments = 1;
        }
        const std::optional<double> oldest = disk.oldest_received();
        return ServerCounters{listener.stats(),
                              replayed,
                              {disk.total_frames(), disk.memory_bytes(), disk.forgotten(),
                               0, oldest.value_or(0.0)},
                              pieces.stats(),
                              rec};
      },
      recording || !opt.replay.empty() ? &disk : nullptr);

  if (!listener.bind(&error)) {
    std::fprintf(stderr, "zorv_server: cannot listen on %s: %s\n", opt.listen.c_str(),
                 error.c_str());
    return 1;
  }
  if (!http.bind(&error)) {
    std::fprintf(stderr, "zorv_server: %s\n", error.c_str());
    return 1;
  }
  http.set_protocol_port(listener.port());
  std::printf("zorv_server: protocol on %s:%d\n", lo.host.c_str(), listener.port());
  std::printf("zorv_server: http on %s://%s:%d/%s%s\n",
              ho.tls_cert.empty() ? "http" : "https", ho.host.c_str(), http.port(),
              ho.token.empty() ? "" : "?token=", ho.token.c_str());
  std::error_code ec;
  if (ho.web_dir.empty())
    std::printf("zorv_server: viewer files not found (use --web DIR)\n");
  else if (!std::filesystem::is_directory(ho.web_dir, ec))
    std::printf("zorv_server: viewer files not found in %s\n", ho.web_dir.c_str());
  if (!opt.record.empty())
    std::printf("zorv_server: recording to %s\n", opt.record.c_str());
  std::fflush(stdout);

  // Start.
  std::thread listen_thread([&] { listener.run(); });
  std::thread http_thread([&] { http.run(); });
  // Frames whose missing pieces did not come in time go out partial.
  std::mutex expiry_mu;
  std::condition_variable expiry_cv;
  bool stopping = false;
  std::thread expiry_thread([&] {
    std::unique_lock lock(expiry_mu);
    double enforced_ms = 0;
    while (!expiry_cv.wait_for(lock, std::chrono::milliseconds(50),
                               [&] { return stopping; })) {
      const double now = now_ms();
      pieces.expire(arrivals.horizon());
      store.tell_late_pieces();
      // Retention by age goes on while no message arrives.
      if (record_dir && now - enforced_ms >= 1000.0) {
        enforced_ms = now;
        segments.enforce(std::llround(now * 1000.0));
      }
    }
  });

  // Serve.
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  std::printf("zorv_server: %s, stopping\n", strsignal(sig));
  std::fflush(stdout);

  // Stop: the listener first, so that nothing more is handed over; then every
  // message already handed to the recorder is written and kept.
  listener.stop();
  listen_thread.join();
  if (recorder) recorder->drain();
  {
    std::lock_guard lock(expiry_mu);
    stopping = true;
  }
  expiry_cv.notify_all();
  expiry_thread.join();
  store.close();
  http.stop();
  http_thread.join();

  int status = 0;
  if ((record_dir ? !segments.close(&error) : writer.is_open() && !writer.close(&error))) {
    std::fprintf(stderr, "zorv_server: closing the recording: %s\n", error.c_str());
    status = 1;
  }
  if (record_failures) {
    std::fprintf(stderr,
                 "zorv_server: %llu messages were refused because recording "
                 "them failed\n",
                 static_cast<unsigned long long>(record_failures));
    status = 1;
  }
  return status;
}
