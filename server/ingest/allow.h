// allow.h - which senders may use the protocol port: IPv4 networks written
// as CIDR blocks ("10.1.0.0/16"), parsed strictly. Pure: no sockets.
#ifndef ZORV_SERVER_ALLOW_H
#define ZORV_SERVER_ALLOW_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

// One IPv4 network; addresses in host byte order.
struct Cidr {
  std::uint32_t network = 0;
  int prefix = 0; // 0 to 32
  bool operator==(const Cidr &) const = default;
};

// Dotted-quad IPv4: exactly four decimal parts 0 to 255, no sign, no blank,
// no leading zero (inet_aton would read "010" as octal: refused rather than
// guessed). nullopt otherwise.
std::optional<std::uint32_t> parse_ipv4(const std::string &text);

// "A.B.C.D/N" with N from 0 to 32, or "A.B.C.D" alone (/32). The address
// must be the network's first one: "10.1.2.3/16" is refused, since it most
// likely means something other than what it would allow. False with *error
// set (naming the text) otherwise.
bool parse_cidr(const std::string &text, Cidr *out, std::string *error);

// A comma-separated list of CIDR blocks, at least one, no empty items.
bool parse_cidr_list(const std::string &text, std::vector<Cidr> *out, std::string *error);

bool cidr_contains(const Cidr &net, std::uint32_t addr);
bool allowed(const std::vector<Cidr> &allow, std::uint32_t addr);

bool is_loopback(std::uint32_t addr); // 127.0.0.0/8

// The start-up rule for the protocol port: bound to a loopback address,
// anything goes (every sender is on this machine); bound to any other
// address, the senders must be named with --allow. The message to print and
// refuse to start with, or nullopt when the server may start.
std::optional<std::string> listen_access_error(std::uint32_t bound,
                                               const std::vector<Cidr> &allow);

std::string ipv4_text(std::uint32_t addr);

} // namespace zorv

#endif
