#pragma once

#include "proxy.hpp"
#include "trust.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace korvenna {

// The trust store, chosen the first time it is asked for: a plain-HTTP
// exchange never reads the certificate directories. A default one is empty.
class trustChoice {
public:
  trustChoice() = default;
  explicit trustChoice(std::function<trustStore()> choose) : choose_(std::move(choose)) {}
  const trustStore& store() const;

private:
  std::function<trustStore()> choose_;
  mutable std::optional<trustStore> chosen_;
};

// Everything one exchange may do, read once before it starts.
struct networkPolicy {
  proxySettings Proxies;
  trustChoice Trust;
  // The whole exchange, redirects included.
  std::chrono::milliseconds Limit{30000};
  // Answer bytes kept; the rest of a longer body is not read.
  std::size_t MaxAnswer = 10u << 20;
  // The redirect answer with this number in a row fails the exchange.
  int MaxRedirects = 10;
};

// The policy from the process environment (proxy variables, SSL_CERT_FILE,
// SSL_CERT_DIR) and, once the trust store is asked for, the file system.
networkPolicy readNetworkPolicy();

} // namespace korvenna
