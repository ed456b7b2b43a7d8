// options.h - the display server's command line.
#ifndef ZORV_SERVER_OPTIONS_H
#define ZORV_SERVER_OPTIONS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "http/http.h"
#include "ingest/allow.h"
#include "ingest/decoder.h"
#include "ingest/listener.h"
#include "ingest/piece_assembler.h"
#include "store/history_file.h"
#include "store/store.h"

namespace zorv {

// "HOST:PORT", as --listen and --http take it.
inline std::string host_port(const std::string &host, int port) {
  return host + ":" + std::to_string(port);
}

// Each default is the one of the part it configures (ListenerOptions,
// DecoderLimits, PieceLimits, FrameStore, DiskHistory, HttpLimits), so that
// it is written once; the help shows these values and docs/server.md lists
// them with their reasons.
struct ServerOptions {
  std::string listen = host_port(ListenerOptions{}.host, ListenerOptions{}.port);
  std::string http = host_port(HttpOptions{}.host, HttpOptions{}.port);
  std::string record;                         // append accepted messages here
  std::string replay;                         // load this recording at start
  std::string print_recording;                // print this recording and exit
  std::vector<std::string> convert_recording; // OLD NEW: copy into version 2, exit
  std::string sync = "interval";              // recording: always, interval, never
  // A recording into a directory of segments, and its retention (defaults
  // and reasons in docs/server.md); 0 turns a limit off.
  std::size_t record_segment_bytes = std::size_t{256} << 20;
  std::size_t record_max_bytes = 0;
  double record_max_age = 0; // seconds
  std::size_t record_min_free_bytes = std::size_t{1} << 30;
  bool record_retention_given = false; // any of the three limits above
  std::string web;                     // viewer files
  std::size_t max_message_bytes = DecoderLimits{}.max_message_bytes;
  std::size_t max_history_bytes = std::size_t{1} << 30;
  std::size_t max_objects = FrameStore::kDefaultMaxObjects;
  std::size_t max_index_bytes = DiskHistory::kDefaultMaxBytes; // frames on disk
  std::size_t max_pending_bytes = ListenerOptions{}.max_pending_bytes;
  double idle_timeout = ListenerOptions{}.idle_timeout_s; // seconds; 0 disables
  // Frames assembled from pieces.
  double piece_timeout = PieceLimits{}.timeout_ms / 1000.0; // seconds
  std::size_t piece_memory = PieceLimits{}.max_bytes;
  std::size_t piece_frames = PieceLimits{}.max_frames_per_object;
  std::size_t max_connections = ListenerOptions{}.max_connections;
  std::size_t max_connections_per_host = ListenerOptions{}.max_connections_per_host;
  // The connection caps were given on the command line: they are then never
  // lowered to fit the descriptor limit (see plan_connections).
  bool max_connections_given = false;
  std::vector<Cidr> allow; // empty: anyone (loopback only)
  // HTTP side.
  std::size_t http_max_connections = HttpLimits{}.max_connections;
  std::size_t http_max_per_address = HttpLimits{}.max_connections_per_address;
  double http_header_timeout = // seconds
      std::chrono::duration<double>(HttpLimits{}.header_timeout).count();
  unsigned http_workers = HttpLimits{}.answer_threads;
  std::size_t http_render_queue = HttpLimits{}.max_queued_renders;
  std::size_t http_answer_memory = HttpLimits{}.max_answer_bytes;
  std::size_t http_prepared_memory = HttpLimits{}.prepared_reduction_bytes;
  std::size_t export_disk_bytes = HttpLimits{}.max_export_bytes; // NetCDF export files
  std::size_t http_event_memory = HttpLimits{}.event_bytes;
  std::string token_file; // the token instead of a random one
  bool no_token = false;  // serve a non-loopback bind openly
  std::string tls_cert;   // PEM files; both: HTTPS
  std::string tls_key;
};

// Parses argv. Returns -1 when the server should run, or the exit status
// after --help or --version (0) or a bad command line (2, a message printed
// on standard error).
int parse_command_line(int argc, char **argv, ServerOptions *out);

// The directory the viewer's files are served from: the --web option, else
// $ZORV_WEB_DIR, else <directory of the executable>/../share/zorv/web, else
// the viewer's build output in the source tree; the first that exists.
// Empty when none does.
std::string find_web_dir(const std::string &option);

const char *server_version();

// The command-line pieces zorv_server and zorv_export share: byte sizes
// (a number with an optional b, K, M, G, T, KiB, MiB, GiB or TiB; K is 1024;
// KB, MB, GB and TB refused), durations in seconds (with an optional ms, s or
// min), and an error message that starts with the program's name and, for
// an option the program does not take, names the nearest one it does.
const CLI::Validator &byte_size();
const CLI::Validator &duration();
std::string message_of(const std::string &program, const CLI::App *app,
                       const CLI::Error &e);
// The program's long option nearest to `unknown` ("--objet" -> "--object"),
// or "" when none is close.
std::string suggest_option(const CLI::App &app, const std::string &unknown);

// Whether two listening hosts of the same port would collide: the same
// host, or either of them every address.
bool ports_overlap(const std::string &a, const std::string &b);

} // namespace zorv

#endif
