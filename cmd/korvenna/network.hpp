#pragma once

#include "proxy.hpp"
#include "trust.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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
  // Why the alias file that name lookups read (HOSTALIASES) cannot be used,
  // naming it; "" when it is unset or can be. The exchange fails with it.
  std::string NameAliasesProblem;
};

// "" when `path` can serve as the alias file of name lookups, else why not.
// Both resolvers read the file in full, with no time limit, each time they
// look up a name without a dot: only a regular file ends, and only an empty
// device (/dev/null) is as good as one.
std::string nameAliasesProblem(const std::string& path);

// The policy from the process environment (proxy variables, SSL_CERT_FILE,
// SSL_CERT_DIR) and, once the trust store is asked for, the file system.
networkPolicy readNetworkPolicy();

} // namespace korvenna
