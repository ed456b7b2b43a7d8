#include "ingest/allow.h"

namespace zorv {

std::optional<std::uint32_t> parse_ipv4(const std::string &text) {
  std::uint32_t addr = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned v = 0;
    // Stopping after three digits keeps v at 999 or less, so it cannot overflow; a fourth digit
    // fails the next dot or end check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
      v = v * 10 + static_cast<unsigned>(text[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    addr = (addr << 8) | v;
  }
  if (i != text.size()) return std::nullopt;
  return addr;
}

bool parse_cidr(const std::string &text, Cidr *out, std::string *error) {
  const auto slash = text.find('/');
  const std::string addr_text = text.substr(0, slash);
  const auto addr = parse_ipv4(addr_text);
  if (!addr) {
    *error = "'" + text + "' is not an IPv4 network (expected A.B.C.D/N)";
    return false;
  }
  int prefix = 32;
  if (slash != std::string::npos) {
    const std::string p = text.substr(slash + 1);
    if (p.empty() || p.size() > 2 || (p.size() > 1 && p[0] == '0')) {
      *error = "bad prefix length in '" + text + "' (expected 0 to 32)";
      return false;
    }
    prefix = 0;
    for (char ch : p) {
      if (ch < '0' || ch > '9') {
        *error = "bad prefix length in '" + text + "' (expected 0 to 32)";
        return false;
      }
      prefix = prefix * 10 + (ch - '0');
    }
    if (prefix > 32) {
      *error = "bad prefix length in '" + text + "' (expected 0 to 32)";
      return false;
    }
  }
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly; 16 gives
  // 0xFFFF0000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  if ((*addr & ~mask) != 0) {
    *error = "'" + text + "' has bits set past its prefix; the network is " +
             ipv4_text(*addr & mask) + "/" + std::to_string(prefix);
    return false;
  }
  *out = Cidr{*addr, prefix};
  return true;
}

bool parse_cidr_list(const std::string &text, std::vector<Cidr> *out, std::string *error) {
  std::vector<Cidr> list;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // With no comma left, npos - start still reaches past the end, so substr takes the rest; a
    // trailing comma leaves an empty item, which is refused.
    const std::string item = text.substr(start, comma - start);
    if (item.empty()) {
      *error = "empty network in '" + text + "'";
      return false;
    }
    Cidr c;
    if (!parse_cidr(item, &c, error)) return false;
    list.push_back(c);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = std::move(list);
  return true;
}

bool cidr_contains(const Cidr &net, std::uint32_t addr) {
  const std::uint32_t mask = net.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - net.prefix);
  // Only addr is masked, so a network with bits past its prefix would never match; parse_cidr
  // refuses those.
  return (addr & mask) == net.network;
}

bool allowed(const std::vector<Cidr> &allow, std::uint32_t addr) {
  for (const Cidr &c : allow)
    if (cidr_contains(c, addr)) return true;
  return false;
}

bool is_loopback(std::uint32_t addr) { return (addr >> 24) == 127; }

std::optional<std::string> listen_access_error(std::uint32_t bound,
                                               const std::vector<Cidr> &allow) {
  if (is_loopback(bound) || !allow.empty()) return std::nullopt;
  return "--listen " + ipv4_text(bound) +
         " is reachable from other machines: name the senders' networks with "
         "--allow CIDR[,CIDR...] (for example --allow 10.0.0.0/8; "
         "--allow 0.0.0.0/0 accepts anyone)";
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

} // namespace zorv
