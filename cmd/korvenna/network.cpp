#include "network.hpp"

#include "environment.hpp"

namespace korvenna {

const trustStore& trustChoice::store() const {
  if (!chosen_) {
    chosen_ = choose_ ? choose_() : trustStore{};
  }
  return *chosen_;
}

networkPolicy readNetworkPolicy() {
  networkPolicy policy;
  policy.Proxies = readProxySettings(environmentValue);
  policy.Trust = trustChoice(
      [file = environmentValue("SSL_CERT_FILE"), directory = environmentValue("SSL_CERT_DIR")] {
        return chooseTrustStore(file, directory, systemProbe());
      });
  return policy;
}

} // namespace korvenna
