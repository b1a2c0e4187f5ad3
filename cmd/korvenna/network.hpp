#pragma once

#include "proxy.hpp"
#include "trust.hpp"

#include <chrono>
#include <cstddef>

namespace korvenna {

// Everything one exchange may do, read once before it starts.
struct networkPolicy {
  proxySettings Proxies;
  trustStore Trust;
  // The whole exchange, redirects included.
  std::chrono::milliseconds Limit{30000};
  // Answer bytes kept; the rest of a longer body is not read.
  std::size_t MaxAnswer = 10u << 20;
  // The redirect answer with this number in a row fails the exchange.
  int MaxRedirects = 10;
};

// The policy from the process environment (proxy variables, SSL_CERT_FILE,
// SSL_CERT_DIR) and the file system.
networkPolicy readNetworkPolicy();

} // namespace korvenna
