#include "network.hpp"

#include "environment.hpp"

namespace korvenna {

networkPolicy readNetworkPolicy() {
  networkPolicy policy;
  policy.Proxies = readProxySettings(environmentValue);
  policy.Trust = chooseTrustStore(environmentValue("SSL_CERT_FILE"),
                                  environmentValue("SSL_CERT_DIR"), systemProbe());
  return policy;
}

} // namespace korvenna
