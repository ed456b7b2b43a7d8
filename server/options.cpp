/*
 * Turns the command line into a ServerOptions and finds the directory of the viewer's files.
 * parse_command_line() declares the options on a CLI11 app bound directly to the struct's fields,
 * so the values already in the struct serve as defaults. Sizes and durations pass through shared
 * validators that rewrite the text into plain bytes or seconds before range checks see it. When
 * parsing fails, CLI11 calls back into message_of(), which picks out unknown options and offers
 * the nearest known name by edit distance. Checks that CLI11 cannot express follow after a
 * successful parse.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include <CLI/CLI.hpp>

namespace zorv {

const char *server_version() { return ZORV_VERSION; }

// Every size unit is binary: K, M, G and T are KiB, MiB, GiB and TiB, as the
// defaults in the help are written; case does not matter. KB, MB, GB and TB
// are refused rather than guessed, since elsewhere they often mean powers of
// 1000.
const CLI::Validator &byte_size() {
  // The default mode of AsNumberWithUnit ignores case and lets the unit be left out, so "4g"
  // becomes 4294967296 and "512" stays 512.
  static const CLI::AsNumberWithUnit units(
      std::map<std::string, std::size_t>{{"b", 1},
                                         {"k", std::size_t{1} << 10},
                                         {"kib", std::size_t{1} << 10},
                                         {"m", std::size_t{1} << 20},
                                         {"mib", std::size_t{1} << 20},
                                         {"g", std::size_t{1} << 30},
                                         {"gib", std::size_t{1} << 30},
                                         {"t", std::size_t{1} << 40},
                                         {"tib", std::size_t{1} << 40}});
  // Wraps `units` to give KB and its like their own message. A CLI11 validator reports failure by
  // returning a non-empty string and success by an empty one.
  static const CLI::Validator v(
      [](std::string &text) -> std::string {
        std::size_t end = text.size();
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        // Steps back over the trailing letters to cut out the unit: "4 GB " ends after the B,
        // starts at the G and gives "gb".
        std::size_t start = end;
        while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1])))
          --start;
        std::string unit = text.substr(start, end - start);
        for (char &c : unit)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only two-letter units ending in b are caught, so "kib" has three letters and passes, as
        // does a lone "b".
        if (unit.size() == 2 && unit[1] == 'b' &&
            std::string("kmgt").find(unit[0]) != std::string::npos) {
          // The message names the units in capitals, whatever was typed: "4gb" is answered with
          // "write G or GiB".
          const char prefix =
              static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
          return "\"" + text + "\": " + text.substr(start, end - start) +
                 " is not taken, as it may mean powers of 1000; write " + prefix + " or " +
                 prefix + "iB (powers of 1024)";
        }
        // Replaces the text in place by the number of bytes; an unknown unit or a product that
        // overflows comes back as an error.
        return units(text);
      },
      "");
  return v;
}

// Rewrites a duration as seconds: "500ms" becomes 0.5, "2min" becomes 120, and a bare number is
// taken as seconds. Unlike sizes, the units must be in lower case.
const CLI::Validator &duration() {
  static const CLI::Validator v =
      CLI::AsNumberWithUnit(
          std::map<std::string, double>{{"ms", 0.001}, {"s", 1.0}, {"min", 60.0}},
          CLI::AsNumberWithUnit::CASE_SENSITIVE)
          .description("");
  return v;
}

// Tells whether listening on hosts a and b could collide on one port. The hosts are compared as
// text, and a wildcard or empty host overlaps with everything. Port numbers are not looked at
// here.
bool ports_overlap(const std::string &a, const std::string &b) {
  auto any = [](const std::string &h) {
    return h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]";
  };
  return a == b || any(a) || any(b);
}

namespace {

// Edit distance with adjacent transpositions, so that a swapped pair of
// letters ("histroy") counts as one mistake.
std::size_t edit_distance(const std::string &a, const std::string &b) {
  const std::size_t n = a.size(), m = b.size();
  // d[i][j] is the cost of turning the first i characters of a into the first j of b. The extra
  // row and column stand for the empty prefix, whose cost is the length of the other one.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of deleting from a, inserting from b, or replacing, which is free when the
      // characters match.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Needs two characters on both sides, hence the bounds. For "histroy" against "history" the
      // swapped "ro" costs 1 here instead of 2 as two replacements.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

// The arguments of a failed parse that look like options the program does
// not take ("--objet", "--max-histroy-bytes=4G"), without their values.
std::vector<std::string> unknown_options(const CLI::App &app) {
  std::vector<std::string> out;
  // remaining() holds the arguments CLI11 could not assign. Each is copied, since it may be cut
  // below.
  for (std::string arg : app.remaining()) {
    // A lone "-" and the separator "--" are not options, and neither are plain words.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") continue;
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) arg.resize(eq);
    out.push_back(arg);
  }
  return out;
}

} // namespace

// Returns the closest long option with its dashes, or an empty string when nothing is near enough.
std::string suggest_option(const CLI::App &app, const std::string &unknown) {
  // Long names are matched without their dashes, so "-max-history-bytes"
  // and "--max-history-bytes" are one mistake apart at most.
  std::string bare = unknown;
  while (!bare.empty() && bare[0] == '-') bare.erase(0, 1);
  // A single letter is within a small distance of too many names for a suggestion to mean
  // anything.
  if (bare.size() < 2) return {};
  std::string best;
  // One more than the largest distance accepted, as the test below is strict. Names up to 11
  // characters allow 2 mistakes; "max-histroy-bytes" has 17 and allows 17 / 4 = 4.
  std::size_t best_distance = std::max<std::size_t>(2, bare.size() / 4) + 1;
  for (const CLI::Option *option : app.get_options()) {
    for (const std::string &name : option->get_lnames()) {
      const std::size_t d = edit_distance(bare, name);
      // On a tie the option declared earlier stays.
      if (d < best_distance) {
        best_distance = d;
        best = "--" + name;
      }
    }
  }
  return best;
}

// Builds the whole text printed for a failed parse. A null app is allowed and leaves only the
// error's own message.
std::string message_of(const std::string &program, const CLI::App *app,
                       const CLI::Error &e) {
  const std::string hint = "Run with --help for more information.\n";
  // An unknown option is named first, with the nearest one the program
  // takes, whatever else went wrong: a mistyped required option would
  // otherwise be reported as missing.
  const std::vector<std::string> unknown =
      app ? unknown_options(*app) : std::vector<std::string>{};
  // Each unknown option gets its own line, the hint follows once, and the text of `e` is dropped.
  if (!unknown.empty()) {
    std::string out;
    for (const std::string &name : unknown) {
      const std::string near = suggest_option(*app, name);
      out += program + ": unknown option " + name +
             (near.empty() ? std::string() : "; did you mean " + near + "?") + "\n";
    }
    return out + hint;
  }
  return program + ": " + e.what() + "\n" + hint;
}

// Returns -1 when the options are complete and the program may go on. Otherwise the result is an
// exit status: 0 after help or version, 2 after a mistake. On a mistake *out may already hold some
// of the values.
int parse_command_line(int argc, char **argv, ServerOptions *out) {
  ServerOptions &o = *out;
  CLI::App app{"zorv_server - receives curves, fields and volumes from zorv "
               "senders and shows them in a browser",
               "zorv_server"};
  app.set_version_flag("--version", std::string("zorv_server ") + ZORV_VERSION);
  app.footer("Byte sizes take b, K, M, G, T (KiB, MiB, GiB, TiB; K is 1024) or "
             "KiB, MiB, GiB, TiB, in any case (KB, MB, GB are refused); durations "
             "take ms, s or min (seconds without one).");
  // app.exit() uses this to word errors, so the messages printed below all go through
  // message_of().
  app.failure_message([](const CLI::App *a, const CLI::Error &e) {
    return message_of("zorv_server", a, e);
  });
  // capture_default_str() copies the field's present value into the help, so it must run before
  // parsing, and the defaults must already be in *out.
  app.add_option("--listen", o.listen, "protocol address HOST:PORT (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--http", o.http, "HTTP address HOST:PORT of the API and the viewer")
      ->capture_default_str();
  app.add_option("--record", o.record,
                 "append every accepted message to this recording: a file, or "
                 "a directory of segment files (an existing directory or a "
                 "path ending in /), whose oldest segments retention may delete");
  app.add_option("--replay", o.replay,
                 "load the messages of this recording (a file or a directory "
                 "of segments) at start");
  // The pointer is kept so that count() can tell after parsing whether the option was given.
  // transform() puts its validator ahead of check(), so the range is tested on bytes: "1K" becomes
  // 1024, the lowest value taken.
  auto *segment_bytes =
      app.add_option("--record-segment-bytes", o.record_segment_bytes,
                     "with --record DIR: a new segment starts when the current "
                     "one would grow over this many bytes")
          ->transform(byte_size())
          ->capture_default_str()
          ->check(CLI::Range(std::size_t{1} << 10, std::size_t{1} << 50));
  // There is no range check here, as 0 is a meaningful value that turns the limit off.
  auto *max_bytes =
      app.add_option("--record-max-bytes", o.record_max_bytes,
                     "with --record DIR: the oldest segments are deleted while "
                     "the recording takes more bytes than this (0: no limit)")
          ->transform(byte_size())
          ->capture_default_str();
  // The range is in seconds, after the conversion, and includes 0 for no limit.
  auto *max_age =
      app.add_option("--record-max-age", o.record_max_age,
                     "with --record DIR: segments whose newest entry is older "
                     "than this (seconds, or ms, s, min) are deleted (0: no limit)")
          ->transform(duration())
          ->capture_default_str()
          ->check(CLI::Range(0.0, 1e12));
  auto *min_free =
      app.add_option("--record-min-free-bytes", o.record_min_free_bytes,
                     "with --record DIR: while the disk has less free space than "
                     "this, the oldest segment is deleted early rather than "
                     "messages refused when the disk is full (0: not checked)")
          ->transform(byte_size())
          ->capture_default_str();
  app.add_option(
      "--print-recording", o.print_recording,
      "print the contents of a recording (a file or a directory of segments) and exit");
  // Takes exactly two values, stored in order: OLD first, then NEW.
  app.add_option("--convert-recording", o.convert_recording,
                 "copy the readable entries of recording OLD (a file or a "
                 "directory of segments) into a new version-2 recording file NEW "
                 "and exit")
      ->expected(2)
      ->type_name("OLD NEW");
  // Only these three lower-case words are taken, so code that reads o.sync need not expect another
  // from the command line.
  app.add_option("--sync", o.sync,
                 "when recorded entries go to the disk: after each entry "
                 "(always), once a second (interval) or when the system "
                 "chooses (never); every entry is written before its message "
                 "counts as accepted")
      ->capture_default_str()
      ->check(CLI::IsMember({"always", "interval", "never"}));
  app.add_option("--web", o.web, "directory of the viewer's files");
  app.add_option("--max-message-bytes", o.max_message_bytes,
                 "largest message accepted, in bytes (K, M, G: KiB, MiB, GiB)")
      ->transform(byte_size())
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{64}, std::size_t{1} << 40));
  app.add_option("--max-history-bytes", o.max_history_bytes,
                 "memory for kept objects and frames, in bytes; the oldest "
                 "frames go first, then whole objects, least recently "
                 "updated first")
      ->transform(byte_size())
      ->capture_default_str();
  // The cost of a frame in the help comes from the constant itself, so the text follows when the
  // entry size changes.
  app.add_option("--max-index-bytes", o.max_index_bytes,
                 "memory for the index of frames in the recording, in bytes "
                 "(" +
                     std::to_string(DiskHistory::kDiskEntryBytes) +
                     " a frame); beyond it the oldest frames can no longer be "
                     "read back")
      ->transform(byte_size())
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1} << 16, std::size_t{1} << 50));
  app.add_option("--max-objects", o.max_objects,
                 "objects kept at once; a new one beyond drops the least "
                 "recently updated")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
  app.add_option("--max-pending-bytes", o.max_pending_bytes,
                 "memory for messages still arriving, in bytes")
      ->transform(byte_size())
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1} << 20, std::size_t{1} << 50));
  // The least value is one millisecond; 0 is refused here, while --idle-timeout takes it to mean
  // never.
  app.add_option("--piece-timeout", o.piece_timeout,
                 "seconds a frame sent in pieces waits for its missing pieces "
                 "after its first one (or ms, s, min); then it is shown partial")
      ->transform(duration())
      ->capture_default_str()
      ->check(CLI::Range(0.001, 1e6));
  app.add_option("--piece-memory", o.piece_memory,
                 "memory for frames under assembly from pieces, in bytes; "
                 "beyond it the oldest goes out partial")
      ->transform(byte_size())
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1} << 16, std::size_t{1} << 50));
  app.add_option("--piece-frames", o.piece_frames,
                 "frames of one object under assembly at once; one more "
                 "sends the oldest out partial")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  app.add_option("--idle-timeout", o.idle_timeout,
                 "seconds (or ms, s, min) a connection may stay silent before "
                 "it is closed (0: never)")
      ->transform(duration())
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1e6));
  auto *max_connections =
      app.add_option("--max-connections", o.max_connections,
                     "protocol connections open at once; more wait in the "
                     "kernel's backlog")
          ->capture_default_str()
          ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  app.add_option("--max-connections-per-host", o.max_connections_per_host,
                 "protocol connections open at once from one address; more "
                 "are closed (host_limit)")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  // Bound by reference like the fields of o, but only as raw text: it is turned into o.allow after
  // the parse, where a bad list gets its own message.
  std::string allow;
  app.add_option("--allow", allow,
                 "senders allowed on the protocol port, CIDR[,CIDR...]; "
                 "required when --listen is not a loopback address "
                 "(0.0.0.0/0: anyone)");
  app.add_option("--http-max-connections", o.http_max_connections,
                 "HTTP connections open at once; more are closed at once")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{8}, std::size_t{1} << 20));
  app.add_option("--http-max-per-address", o.http_max_per_address,
                 "HTTP connections open at once from one client address")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  app.add_option("--http-header-timeout", o.http_header_timeout,
                 "seconds (or ms, s, min) a connection has to send a request's "
                 "headers")
      ->transform(duration())
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--http-workers", o.http_workers,
                 "threads that build JSON answers and reductions")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  // Zero is within the range, unlike for the connection and worker counts.
  app.add_option("--http-render-queue", o.http_render_queue,
                 "pictures that may wait for drawing; more get 503")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 16));
  app.add_option("--http-answer-memory", o.http_answer_memory,
                 "bytes of HTTP answers being built or waiting for their "
                 "clients, charged before they are built; more get 503")
      ->transform(byte_size())
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1} << 16, std::size_t{1} << 40));
  app.add_option("--http-event-memory", o.http_event_memory,
                 "bytes of formatted events kept for event streams; a stream "
                 "left behind is closed and its page reconnects")
      ->transform(byte_size())
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1} << 16, std::size_t{1} << 40));
  // Zero is a valid choice that switches the advance work off, so the range starts there rather
  // than at 64 KiB as for the other HTTP memory limits.
  app.add_option("--http-prepared-memory", o.http_prepared_memory,
                 "bytes of field reductions made as frames arrive, for the "
                 "pages watching them; 0 makes none in advance")
      ->transform(byte_size())
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 40));
  app.add_option("--export-disk-bytes", o.export_disk_bytes,
                 "disk space of NetCDF export files being written or sent, "
                 "together; an export that would pass it gets 503")
      ->transform(byte_size())
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1} << 20, std::size_t{1} << 50));
  auto *token_file =
      app.add_option("--token-file", o.token_file,
                     "the HTTP access token, from the first line of FILE (default: a new "
                     "random one at every start, when --http is not loopback)");
  // Giving this together with --token-file is a parse error, since the two contradict each other.
  app.add_flag("--no-token", o.no_token,
               "serve a non-loopback --http without a token (anyone who "
               "reaches the port sees every frame)")
      ->excludes(token_file);
  auto *cert = app.add_option("--tls-cert", o.tls_cert,
                              "serve HTTPS with this PEM certificate (chain)");
  auto *key = app.add_option("--tls-key", o.tls_key, "the PEM private key of --tls-cert");
  // Each needs the other, so a certificate without its key, or a key without its certificate,
  // already fails in the parse.
  cert->needs(key);
  key->needs(cert);
  // The help and version requests are exceptions derived from ParseError, so they must be caught
  // first. Behind the last handler, --help would return 2 as if it were a mistake.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // The status CLI11 returns, which varies with the kind of error, is dropped in favour of a
    // single 2.
    app.exit(e); // prints the message and a hint
    return 2;
  }
  // Records that the option was typed, even if its value equals the default, which the value alone
  // could not show.
  o.max_connections_given = max_connections->count() > 0;
  // True as soon as one of the four segment options was given, whatever its value.
  o.record_retention_given =
      segment_bytes->count() + max_bytes->count() + max_age->count() + min_free->count() >
      0;
  std::string error;
  // An empty file name would quietly mean "no TLS" or "no token file".
  for (const CLI::Option *named : {cert, key, token_file}) {
    // count() comes first, so an option left out keeps its empty default without complaint; only
    // one given with an empty value, as in "--tls-cert=", is refused.
    if (named->count() && named->as<std::string>().empty()) {
      std::fprintf(stderr,
                   "%s: needs a file name\nRun with --help for more "
                   "information.\n",
                   named->get_name().c_str());
      return 2;
    }
  }
  // Runs only when there is a list; `error` is filled by the parser when it returns false.
  if (!allow.empty() && !parse_cidr_list(allow, &o.allow, &error)) {
    std::fprintf(stderr,
                 "zorv_server: --allow: %s\nRun with --help for more "
                 "information.\n",
                 error.c_str());
    return 2;
  }
  return -1;
}

// Tries the places in order of precedence: the option, the environment variable, the directory
// installed beside the program, then the source tree. An empty result means none was found.
std::string find_web_dir(const std::string &option) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Passing `ec` keeps is_directory() from throwing, so a path that cannot be examined just counts
  // as unusable.
  auto usable = [&](const fs::path &p) { return !p.empty() && fs::is_directory(p, ec); };
  if (!option.empty()) return option; // the user's choice, even if missing
  // A variable set to nothing counts as unset. Like the option, its value is returned without
  // checking that the directory exists.
  if (const char *env = std::getenv("ZORV_WEB_DIR"); env && *env) return env;
  // Linux gives the path of the running program here, so the lookup does not depend on the current
  // directory. Where the link cannot be read, this step is skipped.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // A program at /opt/zorv/bin/zorv_server leads to /opt/zorv/share/zorv/web; the "bin/.." in
    // between is removed by weakly_canonical().
    fs::path p = exe.parent_path() / ".." / "share" / "zorv" / "web";
    if (usable(p)) return fs::weakly_canonical(p, ec).string();
  }
  if (usable(ZORV_SOURCE_WEB_DIR)) return ZORV_SOURCE_WEB_DIR;
  return {};
}

} // namespace zorv
