// http.h - the display server's HTTP API and the viewer's static files.
//
// Routes (all GET; JSON is UTF-8):
//   /api/objects                                     objects, first arrival order
//   /api/objects/{path}/frames                       kept frames, no values
//   /api/objects/{path}/frames/{index|latest}        one frame (?values=0)
//   /api/objects/{path}/frames/{index}.png           a picture (?w=&h=)
//   /api/objects/{path}/frames/{index}/records/{r}.f32  raw float32 values
//   /api/events                                      Server-Sent Events
//   /api/stats                                       counters
//   anything else                                    the viewer's files
// {path} is the percent-encoding of the object name's raw bytes (the "path"
// member of every object in the JSON); routing works on the undecoded
// request target, so a name may hold any byte, '/' included.
#ifndef ZORV_SERVER_HTTP_H
#define ZORV_SERVER_HTTP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener.h"
#include "message.h"
#include "store.h"

namespace zorv {

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 7654;        // 0: any free port
  std::string web_dir;    // viewer files; empty: none
  int threads = 64;       // request threads (each open event stream holds one)
};

struct ServerCounters {
  ListenerStats listener;
  std::uint64_t replayed = 0;
};

class HttpApi {
public:
  HttpApi(HttpOptions options, const FrameStore &store,
          std::function<ServerCounters()> counters);
  ~HttpApi();
  HttpApi(const HttpApi &) = delete;
  HttpApi &operator=(const HttpApi &) = delete;

  bool bind(std::string *error);
  int port() const;
  // Serves until stop(); call after bind().
  void run();
  // Any thread. Event streams end within about a second.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Pieces of the API, pure (exposed for tests) -------------------------

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(const std::string &raw);
// %XX to bytes; nullopt when a % is not followed by two hex digits.
std::optional<std::string> percent_decode(const std::string &text);

// A JSON string for arbitrary bytes: invalid UTF-8 becomes U+FFFD.
std::string json_string(const std::string &bytes);

// Block-averages an nx x ny field (value i*ny + j) so that neither side
// exceeds max_side; blocks at the far edges may be smaller. Non-finite values
// are left out of a block's mean (a block with none finite keeps its first
// value). Writes the new shape to *out_nx, *out_ny.
std::vector<float> reduce_field(const std::vector<float> &values, int nx,
                                int ny, int max_side, int *out_nx,
                                int *out_ny);

std::string record_json(const Record &r, bool with_values);
std::string frame_json(const std::string &name, const FrameRef &f,
                       bool with_values);
std::string objects_json(const std::vector<ObjectSummary> &objects);
std::string frames_json(const std::vector<FrameRef> &frames);
std::string event_json(const FrameEvent &ev);
std::string stats_json(const ServerCounters &c, const StoreStats &s);

// Content type for a file name, by extension.
std::string content_type_for(const std::string &file);

} // namespace zorv

#endif
