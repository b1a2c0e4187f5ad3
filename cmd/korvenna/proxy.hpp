#pragma once

#include "url.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvenna {

// The hosts NO_PROXY exempts. Entries are separated by commas, with spaces
// around them, in any letter case: "*" (every host); a name, ".name" or
// "*.name" (the name and its subdomains); "name:port" (that port only); an
// IPv4 or IPv6 address, bracketed or not, with an optional port when
// bracketed or IPv4; a CIDR block. An entry of none of these forms is
// ignored.
class noProxyList {
public:
  static noProxyList parse(std::string_view value);
  // The first entry, as written, that exempts `host` (lower case, without
  // brackets) on `port`.
  std::optional<std::string> match(std::string_view host, long port) const;

private:
  struct address {
    int Family = 0; // AF_INET or AF_INET6
    std::array<unsigned char, 16> Bytes{};
  };
  struct entry {
    std::string Text;
    bool Everything = false;
    std::string Name; // when not an address
    std::optional<address> Network;
    int PrefixBits = -1; // -1: the whole address
    long Port = 0;       // 0: any
  };
  static std::optional<entry> parseEntry(std::string_view text);
  static std::optional<entry> parseBlock(std::string_view network, std::string_view bits);
  static std::optional<entry> parseHost(std::string_view text);
  static std::optional<address> parseAddress(std::string_view text);
  static bool contains(const entry& block, const address& host);
  std::vector<entry> entries_;
};

struct proxySetting {
  std::string Url;      // "" when unset
  std::string Variable; // where Url came from
};

// The proxy of each scheme and the exemptions, as read once per run.
struct proxySettings {
  proxySetting Http;
  proxySetting Https;
  noProxyList NoProxy;
  std::string NoProxyVariable;
};

// The proxy settings from the variables that `lookup` gives ("" for unset):
// the upper-case name first, except HTTP_PROXY under CGI (REQUEST_METHOD
// set), which a web server fills from a client's "Proxy:" header.
proxySettings readProxySettings(const std::function<std::string(const char*)>& lookup);

// The proxy for one hop, "" for a direct connection, and why, for the trace.
struct proxyChoice {
  std::string Proxy;
  std::string Reason;
};

// Loopback targets never go through a proxy: for a proxy, "localhost" is
// the proxy's own machine, and the key would go there.
proxyChoice chooseProxy(const proxySettings& proxies, const urlTarget& target);

// localhost, *.localhost, 127.0.0.0/8, ::1 (IPv4-mapped 127.x too), and the
// unspecified addresses 0.0.0.0 and ::, which also reach this machine.
bool isLoopback(std::string_view host);

} // namespace korvenna
