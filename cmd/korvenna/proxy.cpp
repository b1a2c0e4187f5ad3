/*
 * Decides whether a request to a target goes through a proxy, and says why. The settings are read
 * once through a lookup callback, and the exemption list is parsed then into entries: everything,
 * an address block or a name. For a target, the proxy of its scheme is picked first, then loopback
 * hosts are ruled out, then the entries are tried in their written order. Parsing drops a
 * malformed entry and keeps the rest. Entry text is lowered before parsing, and matching compares
 * exactly, so hosts must arrive in lower case and without brackets.
 */
#include "proxy.hpp"

#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>

namespace korvenna {
namespace {

// from_chars stops at the first character that is not a digit, so the end check refuses "80x", and
// a value too large for long comes back as an error. A leading space or plus sign is refused too.
std::optional<long> parseNumber(std::string_view text, long highest) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > highest) {
    return std::nullopt;
  }
  return value;
}

std::string_view withoutTrailingDot(std::string_view name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

} // namespace

// inet_pton needs a terminated string, which a view does not promise, hence the copy. An IPv4
// address fills the first four bytes and the other twelve stay zero.
std::optional<noProxyList::address> noProxyList::parseAddress(std::string_view text) {
  const std::string copy(text);
  address parsed;
  if (inet_pton(AF_INET, copy.c_str(), parsed.Bytes.data()) == 1) {
    parsed.Family = AF_INET;
    return parsed;
  }
  if (inet_pton(AF_INET6, copy.c_str(), parsed.Bytes.data()) == 1) {
    parsed.Family = AF_INET6;
    return parsed;
  }
  return std::nullopt;
}

bool noProxyList::contains(const entry& block, const address& host) {
  if (host.Family != block.Network->Family) {
    return false;
  }
  const int width = host.Family == AF_INET ? 32 : 128;
  const int bits = block.PrefixBits < 0 ? width : block.PrefixBits;
  const auto& network = block.Network->Bytes;
  for (int bit = 0; bit < bits; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((host.Bytes[byte] & mask) != (network[byte] & mask)) {
      return false;
    }
  }
  return true;
}

noProxyList noProxyList::parse(std::string_view value) {
  noProxyList list;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view raw = trimCharacters(value.substr(0, comma), " \t");
    // Without a comma the whole rest was the entry, and the empty view ends the loop.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (raw.empty()) {
      continue;
    }
    std::optional<entry> item = parseEntry(lowerAscii(std::string(raw)));
    if (item) {
      // The text is kept as written, in its own letter case, because match() returns it for the
      // trace.
      item->Text = std::string(raw);
      list.entries_.push_back(std::move(*item));
    }
  }
  return list;
}

// One entry, in lower case: "*", a block (it has a slash), else a host with
// an optional port.
std::optional<noProxyList::entry> noProxyList::parseEntry(std::string_view text) {
  if (text == "*") {
    entry everything;
    everything.Everything = true;
    return everything;
  }
  // The slash is looked for before any colon is, so an IPv6 block never reaches the port splitting
  // in parseHost.
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    return parseBlock(text.substr(0, slash), text.substr(slash + 1));
  }
  return parseHost(text);
}

// "ADDRESS/BITS": the address IPv4 or IPv6, bracketed or not; BITS a decimal
// number up to the address's width.
std::optional<noProxyList::entry> noProxyList::parseBlock(std::string_view network,
                                                          std::string_view bits) {
  if (network.starts_with('[') && network.ends_with(']')) {
    network = network.substr(1, network.size() - 2);
  }
  entry block;
  block.Network = parseAddress(network);
  if (!block.Network) {
    return std::nullopt;
  }
  const long width = block.Network->Family == AF_INET ? 32 : 128;
  // The limit depends on the family: 64 bits suit an IPv6 network but fail for an IPv4 one. Empty
  // bits fail as well.
  const std::optional<long> prefix = parseNumber(bits, width);
  if (!prefix) {
    return std::nullopt;
  }
  block.PrefixBits = static_cast<int>(*prefix);
  return block;
}

// A host, then perhaps ":PORT". Only a bracketed IPv6 address can carry a
// port ("[::1]:8080"); a bare one has several colons and is all host. A
// colon with no port after it is malformed, as is a port past 65535. The host
// is an address, or a name: ".name" and "*.name" mean the name and its
// subdomains, as the name alone does, and a trailing dot is dropped.
std::optional<noProxyList::entry> noProxyList::parseHost(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::nullopt;
    }
    port = after.empty() ? after : after.substr(1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  entry item;
  if (!port.empty() || text.ends_with(':')) {
    const std::optional<long> number = parseNumber(port, 65535);
    if (!number) {
      return std::nullopt;
    }
    item.Port = *number;
  }
  // An address without a block keeps PrefixBits at -1, so contains() compares its full width.
  item.Network = parseAddress(host);
  if (item.Network) {
    return item;
  }
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
  } else if (host.starts_with('.')) {
    host.remove_prefix(1);
  }
  host = withoutTrailingDot(host);
  // What remains must be a plain name. This drops a wildcard elsewhere, as in "a.*.b", and text
  // with several colons that did not parse as an address.
  if (host.empty() || host.find_first_of(":*/[]") != std::string_view::npos) {
    return std::nullopt;
  }
  item.Name = std::string(host);
  return item;
}

std::optional<std::string> noProxyList::match(std::string_view host, long port) const {
  const std::optional<address> hostAddress = parseAddress(host);
  const std::string_view name = withoutTrailingDot(host);
  for (const entry& item : entries_) {
    if (item.Port != 0 && item.Port != port) {
      continue;
    }
    const bool matches =
        item.Everything || (item.Network ? hostAddress && contains(item, *hostAddress)
                                         : !hostAddress && isSameOrSubdomain(name, item.Name));
    if (matches) {
      return item.Text;
    }
  }
  return std::nullopt;
}

// Names are compared as text, with or without the final dot; addresses are parsed first, so a
// longer spelling such as 0:0:0:0:0:0:0:1 counts as well.
bool isLoopback(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "localhost." ||
      host.ends_with(".localhost.")) {
    return true;
  }
  const std::string copy(host);
  unsigned char bytes[16];
  // The unspecified addresses (0.0.0.0, ::) connect to this machine on Linux.
  if (inet_pton(AF_INET, copy.c_str(), bytes) == 1) {
    return bytes[0] == 127 || std::all_of(bytes, bytes + 4, [](unsigned char b) { return b == 0; });
  }
  static constexpr unsigned char ipv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
    return std::memcmp(bytes, ipv6Loopback, 16) == 0 ||
           std::all_of(bytes, bytes + 16, [](unsigned char b) { return b == 0; }) ||
           (std::memcmp(bytes, mappedPrefix, 12) == 0 && bytes[12] == 127);
  }
  return false;
}

proxySettings readProxySettings(const std::function<std::string(const char*)>& lookup) {
  // An empty value counts as unset, so the next name is tried. If none has a value, both fields
  // stay empty.
  const auto first = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      std::string value = lookup(name);
      if (!value.empty()) {
        return proxySetting{std::move(value), name};
      }
    }
    return proxySetting{};
  };
  const bool underCgi = !lookup("REQUEST_METHOD").empty();
  proxySettings proxies;
  proxies.Http = underCgi ? first({"http_proxy"}) : first({"HTTP_PROXY", "http_proxy"});
  proxies.Https = first({"HTTPS_PROXY", "https_proxy"});
  const proxySetting noProxy = first({"NO_PROXY", "no_proxy"});
  // Here Url holds the exemption list, not a URL; proxySetting is reused for its record of the
  // variable's name.
  proxies.NoProxy = noProxyList::parse(noProxy.Url);
  proxies.NoProxyVariable = noProxy.Variable;
  return proxies;
}

// The order settles which reason is reported: a missing proxy comes before loopback, and loopback
// before an exemption. Any scheme other than https uses the HTTP proxy.
proxyChoice chooseProxy(const proxySettings& proxies, const urlTarget& target) {
  const proxySetting& proxy = target.Scheme == "https" ? proxies.Https : proxies.Http;
  if (proxy.Url.empty()) {
    return {"", target.Scheme == "https" ? "no HTTPS_PROXY or https_proxy"
                                         : "no HTTP_PROXY or http_proxy"};
  }
  if (isLoopback(target.Host)) {
    return {"", "loopback host"};
  }
  if (const std::optional<std::string> entry = proxies.NoProxy.match(target.Host, target.Port)) {
    return {"", proxies.NoProxyVariable + " entry " + quote(*entry)};
  }
  return {proxy.Url, "from " + proxy.Variable};
}

} // namespace korvenna
