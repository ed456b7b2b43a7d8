// http.h - the display server's HTTP API and the viewer's static files.
//
// Routes (all GET; JSON is UTF-8):
//   /api/objects                                     objects, first arrival order
//   /api/objects/{path}/runs                         the object's runs
//   /api/objects/{path}/frames                       kept frames, no values
//   /api/objects/{path}/frames/{index|latest}        one frame (?values=0)
//   /api/objects/{path}/frames/{index}.png           a picture (?w=&h=)
//   /api/objects/{path}/frames/{index}/records/{r}.f32  raw float32 values
//   /api/objects/{path}/frames/{index}/records/{r}.npy  the values as .npy
//   /api/objects/{path}.nc                           the frames as NetCDF (?from=&to=)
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

#include "counters.h"
#include "history_file.h"
#include "store.h"

namespace zorv {

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 7654;        // 0: any free port
  std::string web_dir;    // viewer files; empty: none
  int threads = 64;       // request threads (each open event stream holds one)
  std::string temp_dir;   // NetCDF exports are written here; empty: $TMPDIR or /tmp
};

class HttpApi {
public:
  // `disk`, when given, has the recorded frames: those the store has
  // evicted are read back from it.
  HttpApi(HttpOptions options, const FrameStore &store,
          std::function<ServerCounters()> counters,
          const DiskHistory *disk = nullptr);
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

// Content type for a file name, by extension.
std::string content_type_for(const std::string &file);

} // namespace zorv

#endif
