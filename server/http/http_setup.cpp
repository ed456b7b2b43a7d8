// http_setup.cpp - start-up pieces of the HTTP side (see http_setup.h).
#include "http/http_setup.h"

#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "http/http_request.h"

namespace zorv {
namespace {

bool read_small_file(const std::string &path, std::size_t max,
                     std::string *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string data(max + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > max) {
    *error = path + " is larger than " + std::to_string(max) + " bytes";
    return false;
  }
  *out = std::move(data);
  return true;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

} // namespace

std::size_t raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t http_connection_cap(std::size_t descriptors,
                                std::size_t protocol_connections,
                                std::size_t wanted) {
  const std::size_t used = kReservedDescriptors + protocol_connections;
  if (descriptors <= used) return 0;
  const std::size_t fit = (descriptors - used) / kDescriptorsPerHttpConnection;
  if (fit < 8) return 0;
  return std::min(wanted, fit);
}

bool setup_http_access(const ServerOptions &opt, HttpOptions *out,
                       std::string *error, std::string *warning) {
  if (!opt.token_file.empty()) {
    std::string text;
    if (!read_small_file(opt.token_file, kMaxTokenChars + 2, &text, error))
      return false;
    std::string token = text.substr(0, text.find('\n'));
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.size() < kMinTokenChars || token.size() > kMaxTokenChars) {
      *error = opt.token_file + ": the token must have " +
               std::to_string(kMinTokenChars) + " to " +
               std::to_string(kMaxTokenChars) + " characters";
      return false;
    }
    for (char c : token) {
      if (!token_char(c)) {
        *error = opt.token_file +
                 ": the token may hold only A-Z a-z 0-9 - . _ ~";
        return false;
      }
    }
    out->token = std::move(token);
  } else if (!is_trusted_loopback(out->host)) {
    if (opt.no_token) {
      *warning = "HTTP on " + out->host +
                 " without a token (--no-token): anyone who reaches the "
                 "port sees every frame";
    } else {
      out->token = random_token(kTokenBytes);
      if (out->token.empty()) {
        *error = "cannot make a random token";
        return false;
      }
    }
  }
  if (!opt.tls_cert.empty() &&
      (!read_small_file(opt.tls_cert, kMaxPemBytes, &out->tls_cert, error) ||
       !read_small_file(opt.tls_key, kMaxPemBytes, &out->tls_key, error)))
    return false;
  return true;
}

} // namespace zorv
