// http.h - the display server's HTTP API and the viewer's static files.
//
// Routes (all GET or HEAD; JSON is UTF-8; see http_request.h for routing):
//   /api/objects                                     objects, first arrival order
//   /api/objects/{path}/runs                         the object's runs
//   /api/objects/{path}/probe?run=&i=&j=&k=&x=&y=     values over time (?of=summary)
//   /api/objects/{path}/frames?from=&limit=          kept frames, no values, paged
//   /api/objects/{path}/frames/{index|latest}        one frame (?values=0)
//   /api/objects/{path}/frames/{index}.png           a picture (?w=&h=)
//   /api/objects/{path}/frames/{index}/records/{r}.f32  raw float32 values
//   /api/objects/{path}/frames/{index}/records/{r}.npy  the values as NumPy
//   /api/objects/{path}.nc?from=&to=                 the frames as NetCDF
//   /api/events                                      Server-Sent Events
//   /api/stats                                       counters
//   anything else                                    the viewer's files
//
// Serving is event-driven (libmicrohttpd, epoll): one thread reads requests
// and writes answers for every connection; an idle or slow connection costs a
// descriptor and its buffer, never a thread. Answers that read the store or
// compute run on a small pool of workers, pictures on a pool of their own
// with one thread per core; the connection is suspended meanwhile. Event
// streams are suspended while there is nothing to send and woken by a
// single thread that watches the store. Every limit is in HttpLimits.
#ifndef ZORV_SERVER_HTTP_H
#define ZORV_SERVER_HTTP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/counters.h"
#include "store/history_file.h"
#include "http/http_stats.h"
#include "http/png.h"
#include "store/store.h"

namespace zorv {

struct HttpLimits {
  // Connections open at once, in total and from one client address; more
  // are closed at once (refused: "connections", "address_connections").
  std::size_t max_connections = 2048;
  std::size_t max_connections_per_address = 256;
  // A request's headers must be complete within this time of the
  // connection's start or of its previous answer (refused:
  // "header_timeout"). Idle keep-alive connections end the same way.
  std::chrono::milliseconds header_timeout{10000};
  // A connection silent for this long, in either direction, is closed.
  unsigned idle_timeout_s = 60;
  // Request line and headers (414 "url_too_long", 431 "headers_too_large").
  std::size_t max_url_bytes = 8 * 1024;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_header_count = 64;
  // Memory of one connection for its request and the answer's headers; a
  // request beyond it is refused by the library itself (414/431).
  std::size_t connection_memory = 64 * 1024;
  // Workers for JSON answers and reductions, and how many may wait
  // (503 "answer_queue_full" beyond).
  unsigned answer_threads = 4;
  std::size_t max_queued_answers = 256;
  // Bytes of answers being built or not yet sent to their clients (a
  // frame's JSON with values, listings, reductions, pictures, .npy files,
  // frames read back from the recording for an answer), charged before they
  // are taken: an answer's size is bounded before it is built, and one that
  // would go beyond gets 503 ("answer_memory") without being built. Viewer
  // files and .f32 values of frames in memory are sent from where they are.
  std::size_t max_answer_bytes = std::size_t{1} << 30;
  // Bytes of formatted events kept for the event streams (the latest events,
  // and the one each stream is sending). Beyond, the oldest are let go; a
  // stream that has not sent them yet is closed ("slow_stream"), and the
  // page reconnects and lists the objects again.
  std::size_t event_bytes = std::size_t{16} << 20;
  // Pictures drawn at once (0: one per core) and how many may wait (503
  // "render_queue_full" beyond).
  unsigned render_threads = 0;
  std::size_t max_queued_renders = 16;
  // Larger pictures are refused (400); above kMaxPictureSide (http/png.h)
  // none is drawn.
  int max_picture_side = kMaxPictureSide;
  // Frames per page of a listing: the default and the largest allowed.
  std::size_t default_page = 1000;
  std::size_t max_page = 10000;
  // An event stream sends a comment after this much silence; a stream whose
  // client has gone is noticed within about a second.
  std::chrono::milliseconds keep_alive{15000};
  // Reductions (.f32?max=) asked for recently are made for each new frame
  // of the same object as it arrives, on an idle worker, and kept until
  // asked for, within this many bytes (0: never made in advance).
  std::size_t prepared_reduction_bytes = std::size_t{64} << 20;
  // Disk space of NetCDF exports' files being written or sent, together; an
  // export that would pass it gets 503 ("export_disk"). At most
  // kMaxNetcdfExports are open at once (503, history.exports_refused).
  std::uint64_t max_export_bytes = std::uint64_t{2} << 30;
  // Frames of one probe answer (values over time): the default and the
  // largest `limit`; a run with more is asked for in pages (`from`).
  std::size_t max_probe_frames = 100000;
};

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 7654;     // 0: any free port
  std::string web_dir; // viewer files; empty: none
  // Required on every request (cookie, ?token= or Authorization: Bearer)
  // when not empty.
  std::string token;
  // PEM text; both set: HTTPS.
  std::string tls_cert;
  std::string tls_key;
  // NetCDF exports are built in a private directory made here at bind()
  // (export/export_dir.h); empty: $TMPDIR or /tmp.
  std::string temp_dir;
  HttpLimits limits;
};

class HttpApi {
public:
  // `disk`, when given, holds the recorded frames: those the store has
  // evicted are read back from it.
  HttpApi(HttpOptions options, const FrameStore &store,
          std::function<ServerCounters()> counters, const DiskHistory *disk = nullptr);
  ~HttpApi();
  HttpApi(const HttpApi &) = delete;
  HttpApi &operator=(const HttpApi &) = delete;

  bool bind(std::string *error);
  int port() const;
  // The protocol port, named to a sender that reaches the HTTP port by
  // mistake and shown by the viewer; call before run().
  void set_protocol_port(int port);
  // Serves until stop(); call after bind().
  void run();
  // Any thread. Event streams end within about a second.
  void stop();

  // Defined in http_internal.h, for the files of server/http/ alone.
  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace zorv

#endif
