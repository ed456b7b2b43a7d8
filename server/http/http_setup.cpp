// http_setup.cpp - start-up pieces of the HTTP side (see http_setup.h).
#include "http/http_setup.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "http/http_request.h"

namespace zorv {
namespace {

// On failure *error is set and *out is left as it was. Exactly max bytes are still accepted.
bool read_small_file(const std::string &path, std::size_t max, std::string *out,
                     std::string *error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Opening a directory for reading can succeed on Linux and fail only at the read, so it is
  // turned away here with a clear message.
  if (S_ISDIR(st.st_mode)) {
    *error = path + " is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // One byte more than allowed is asked for: if it arrives the file is too large, and no more than
  // max + 1 bytes are ever held. gcount then gives the length really read.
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

// The same characters percent_encode leaves alone, so a token made of them reads the same in a
// URL.
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Borrows the string's bytes without copying, so s must outlive the datum and stay unchanged
// meanwhile. The const_cast is there only because gnutls_datum_t has a non-const pointer.
gnutls_datum_t datum(const std::string &s) {
  return {reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
          static_cast<unsigned>(s.size())};
}

} // namespace

// Tests certificate, key and then the two together, so that each failure gets a message naming the
// file at fault. Nothing parsed here is kept; the caller goes on with the PEM text.
bool check_tls_pair(const std::string &cert_path, const std::string &cert,
                    const std::string &key_path, const std::string &key,
                    std::string *error) {
  if (cert.empty()) {
    *error = cert_path + " is empty: no certificate";
    return false;
  }
  if (key.empty()) {
    *error = key_path + " is empty: no private key";
    return false;
  }
  const gnutls_datum_t c = datum(cert), k = datum(key);
  gnutls_x509_crt_t *crts = nullptr;
  unsigned ncrts = 0;
  // The flag makes GnuTLS refuse a chain that is not in order, starting with the server's own
  // certificate.
  int rc = gnutls_x509_crt_list_import2(&crts, &ncrts, &c, GNUTLS_X509_FMT_PEM,
                                        GNUTLS_X509_CRT_LIST_FAIL_IF_UNSORTED);
  if (rc < 0 || ncrts == 0) {
    *error = cert_path +
             " holds no PEM certificate: " + (rc < 0 ? gnutls_strerror(rc) : "none found");
    return false;
  }
  // GnuTLS allocated both the certificates and the array that holds them, so each certificate is
  // released before the array.
  for (unsigned i = 0; i < ncrts; ++i) gnutls_x509_crt_deinit(crts[i]);
  gnutls_free(crts);
  gnutls_x509_privkey_t pk = nullptr;
  if ((rc = gnutls_x509_privkey_init(&pk)) < 0) {
    *error = std::string("cannot check the TLS key: ") + gnutls_strerror(rc);
    return false;
  }
  rc = gnutls_x509_privkey_import2(pk, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // Released before rc is looked at, so the failure path needs no cleanup of its own; cred below
  // is handled the same way.
  gnutls_x509_privkey_deinit(pk);
  if (rc < 0) {
    *error = key_path + " holds no usable PEM private key: " + gnutls_strerror(rc);
    return false;
  }
  // The pair as the server will load it: GnuTLS compares the key with the
  // certificate's public key here.
  gnutls_certificate_credentials_t cred = nullptr;
  if ((rc = gnutls_certificate_allocate_credentials(&cred)) < 0) {
    *error = std::string("cannot check the TLS files: ") + gnutls_strerror(rc);
    return false;
  }
  rc = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_certificate_free_credentials(cred);
  if (rc < 0) {
    *error = rc == GNUTLS_E_CERTIFICATE_KEY_MISMATCH
                 ? "the private key in " + key_path +
                       " does not belong to the certificate in " + cert_path
                 : cert_path + " and " + key_path +
                       " do not make a usable certificate and key: " + gnutls_strerror(rc);
    return false;
  }
  return true;
}

// Raises the soft limit to the hard one, which needs no privilege, and returns the limit in force.
// If setrlimit fails, rl still holds the old soft limit; if even getrlimit fails, 1024 is assumed.
std::size_t raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  // RLIM_INFINITY is a marker and not a usable count, so 2^20 = 1048576 stands in for it.
  if (rl.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// Returns 0 when fewer than 8 connections would fit. With room for 50, a wanted of 20 gives 20 and
// a wanted of 80 gives 50.
std::size_t http_connection_cap(std::size_t descriptors, std::size_t protocol_connections,
                                std::size_t wanted) {
  const std::size_t used = kReservedDescriptors + protocol_connections;
  // Keeps the unsigned subtraction below from wrapping round.
  if (descriptors <= used) return 0;
  const std::size_t fit = (descriptors - used) / kDescriptorsPerHttpConnection;
  if (fit < 8) return 0;
  return std::min(wanted, fit);
}

// A protocol count that was given explicitly is never changed, even if HTTP then gets 0.
// Otherwise, with 900 descriptors past the reserve and 800 protocol connections, the protocol may
// drop to 300, which leaves 600 descriptors for HTTP.
ConnectionPlan plan_connections(std::size_t descriptors, std::size_t protocol_connections,
                                bool protocol_given, std::size_t http_wanted) {
  ConnectionPlan p;
  p.protocol = protocol_connections;
  p.http = http_connection_cap(descriptors, p.protocol, http_wanted);
  if (!protocol_given && p.http < std::min(p.protocol, http_wanted) &&
      descriptors > kReservedDescriptors) {
    const std::size_t third = (descriptors - kReservedDescriptors) / 3;
    // The protocol keeps at least one connection and is never raised by this step.
    if (third >= 1 && third < p.protocol) {
      p.protocol = third;
      p.protocol_lowered = true;
      p.http = http_connection_cap(descriptors, p.protocol, http_wanted);
    }
  }
  return p;
}

// out->host must be set before the call, as it decides whether a token is needed. A token file
// takes precedence over no_token. On false, *out may already be partly filled in and should not be
// used.
bool setup_http_access(const HttpAccessOptions &opt, HttpOptions *out, std::string *error,
                       std::string *warning) {
  if (!opt.token_file.empty()) {
    std::string text;
    // The 2 extra bytes leave room for a line end of "\r\n" after a token of full length.
    if (!read_small_file(opt.token_file, kMaxTokenChars + 2, &text, error)) return false;
    // Only the first line counts. "abc\r\n" is cut to "abc\r" here and to "abc" by the next step,
    // before the length is checked.
    std::string token = text.substr(0, text.find('\n'));
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.size() < kMinTokenChars || token.size() > kMaxTokenChars) {
      *error = opt.token_file + ": the token must have " + std::to_string(kMinTokenChars) +
               " to " + std::to_string(kMaxTokenChars) + " characters";
      return false;
    }
    for (char c : token) {
      if (!token_char(c)) {
        *error = opt.token_file + ": the token may hold only A-Z a-z 0-9 - . _ ~";
        return false;
      }
    }
    out->token = std::move(token);
    struct stat st {};
    // Readable by group or others only warns; start-up goes on with the token.
    if (stat(opt.token_file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH))) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
      *warning = opt.token_file + " can be read by other users (mode " + mode +
                 "): anyone on this machine can use its token; "
                 "chmod 600 it";
    }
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
  if (!opt.tls_cert.empty() || !opt.tls_key.empty()) {
    if (opt.tls_cert.empty() || opt.tls_key.empty()) {
      *error = "TLS needs both --tls-cert and --tls-key";
      return false;
    }
    // The order matters: check_tls_pair runs only once both files have been read into *out, and
    // the first failure leaves its message in *error.
    if (!read_small_file(opt.tls_cert, kMaxPemBytes, &out->tls_cert, error) ||
        !read_small_file(opt.tls_key, kMaxPemBytes, &out->tls_key, error) ||
        !check_tls_pair(opt.tls_cert, out->tls_cert, opt.tls_key, out->tls_key, error))
      return false;
  }
  return true;
}

} // namespace zorv
