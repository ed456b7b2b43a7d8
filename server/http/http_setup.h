// http_setup.h - turning the HTTP options into an HttpOptions at start-up:
// the access token, the TLS files, and the split of the process's file
// descriptors between the protocol port and HTTP.
#ifndef ZORV_SERVER_HTTP_SETUP_H
#define ZORV_SERVER_HTTP_SETUP_H

#include <cstddef>
#include <string>

#include "http/http.h"

namespace zorv {

// Descriptors kept back for everything but connections: standard streams,
// the two listening sockets, epoll and wake-up descriptors, the recording,
// a replayed file.
constexpr std::size_t kReservedDescriptors = 64;
// Every HTTP connection is counted as two descriptors: its socket and the
// viewer file an answer may be sending from.
constexpr std::size_t kDescriptorsPerHttpConnection = 2;
// Token files: at least this many characters (about 128 bits as hex), and
// at most a line's worth.
constexpr std::size_t kMinTokenChars = 22;
constexpr std::size_t kMaxTokenChars = 256;
// Random tokens: this many bytes (128 bits), written as hex.
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kMaxPemBytes = 1 << 20;

// Raises the soft limit on open descriptors to the hard one; returns the
// soft limit now in force.
std::size_t raise_descriptor_limit();

// The HTTP connection cap that fits beside `protocol_connections` in
// `descriptors`: the smaller of `wanted` and what is left. 0 when not even
// a handful of HTTP connections fit.
std::size_t http_connection_cap(std::size_t descriptors, std::size_t protocol_connections,
                                std::size_t wanted);

// True when `cert` (PEM text read from `cert_path`) holds a certificate
// chain and `key` (from `key_path`) the private key that belongs to its
// first certificate. Otherwise false, with *error naming the file at fault
// and the reason (empty, not PEM, an encrypted key, a key of another
// certificate).
bool check_tls_pair(const std::string &cert_path, const std::string &cert,
                    const std::string &key_path, const std::string &key,
                    std::string *error);

// The connection caps of both ports within a descriptor limit. A protocol
// cap left at its default that would leave HTTP fewer connections than
// itself is lowered to a third of the descriptors beyond the reserve, HTTP
// getting the rest (so 1024 descriptors give 320 and 320); one given on the
// command line is kept as asked.
struct ConnectionPlan {
  std::size_t protocol = 0;
  std::size_t http = 0; // 0: the descriptors are too few (refuse to start)
  bool protocol_lowered = false;
};
ConnectionPlan plan_connections(std::size_t descriptors, std::size_t protocol_connections,
                                bool protocol_given, std::size_t http_wanted);

// Fills the token and TLS parts of *out from the command line. A non-
// loopback --http gets a token unless --no-token (then *warning says why
// that is risky), a token file that others may read gets a *warning too.
// False with *error set when a file cannot be used: TLS files that do not
// yield a certificate and its key never fall back to plain HTTP.
// What the command line says about access to HTTP.
struct HttpAccessOptions {
  std::string token_file; // the token instead of a random one
  bool no_token = false;  // serve a non-loopback bind openly
  std::string tls_cert;   // PEM files; both: HTTPS
  std::string tls_key;
};
bool setup_http_access(const HttpAccessOptions &opt, HttpOptions *out, std::string *error,
                       std::string *warning);

} // namespace zorv

#endif
