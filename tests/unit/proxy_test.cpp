/*
 * Checks how a proxy, or a direct connection, is picked for a URL. The first tests cover the parts
 * separately: matching a host and port against a bypass list, recognising loopback hosts, and
 * reading settings from variables. The last one runs them together through chooseProxy and also
 * pins the reason text. Cases sit in local tables whose loops label failures with SCOPED_TRACE,
 * and since EXPECT_EQ doesn't stop a test, one bad row leaves the rest running. Variables come
 * from a map passed through settingsFrom, not from the process environment.
 */
#include "proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvenna {
namespace {

TEST(proxy, matchesNoProxyEntries) {
  const struct {
    const char* Note;
    // A malformed entry is dropped without failing the parse or being cut down to its valid part:
    // /33 exceeds the 32 bits of an IPv4 address, and "relay.example:http" doesn't fall back to
    // the bare name.
    std::string_view noProxy;
    std::string_view host;
    // Matters only when the entry names a port; an entry without one matches on any port.
    long port;
    // Holds the entry as the list spells it, with letter case, brackets, port and leading dot kept
    // and only the surrounding spaces removed. nullopt means nothing matched.
    std::optional<std::string> entry; // the entry that matched
  } cases[] = {
      // clang-format off
      // note                          NO_PROXY                     host                 port   entry
      {"star matches all",             "*",                         "relay.example",     443,   "*"},
      {"name matches itself",          "relay.example",             "relay.example",     443,   "relay.example"},
      {"name matches subdomains",      "relay.example",             "api.relay.example", 443,   "relay.example"},
      {"name needs a dot boundary",    "relay.example",             "xrelay.example",    443,   std::nullopt},
      {"leading dot",                  ".relay.example",            "relay.example",     443,   ".relay.example"},
      {"leading dot, subdomain",       ".relay.example",            "a.relay.example",   443,   ".relay.example"},
      {"star dot",                     "*.relay.example",           "a.relay.example",   443,   "*.relay.example"},
      {"star dot matches the domain",  "*.relay.example",           "relay.example",     443,   "*.relay.example"},
      {"letter case",                  "Relay.EXAMPLE",             "relay.example",     80,    "Relay.EXAMPLE"},
      {"spaces around commas",         " a.example , relay.example ", "relay.example",   80,    "relay.example"},
      {"empty entries skipped",        ",,relay.example,",          "relay.example",     80,    "relay.example"},
      {"host with trailing dot",       "relay.example",             "relay.example.",    80,    "relay.example"},
      {"name and port",                "relay.example:8443",        "relay.example",     8443,  "relay.example:8443"},
      {"name and other port",          "relay.example:8443",        "relay.example",     443,   std::nullopt},
      {"IPv4 literal",                 "10.1.2.3",                  "10.1.2.3",          80,    "10.1.2.3"},
      {"IPv4 literal, other address",  "10.1.2.3",                  "10.1.2.4",          80,    std::nullopt},
      {"IPv4 and port",                "10.1.2.3:80",               "10.1.2.3",          80,    "10.1.2.3:80"},
      {"IPv4 and other port",          "10.1.2.3:80",               "10.1.2.3",          81,    std::nullopt},
      {"IPv6 unbracketed",             "fd00::1",                   "fd00::1",           80,    "fd00::1"},
      {"IPv6 bracketed",               "[fd00::1]",                 "fd00::1",           80,    "[fd00::1]"},
      {"IPv6 other spelling",          "fd00:0::0:1",               "fd00::1",           80,    "fd00:0::0:1"},
      {"IPv6 bracketed with port",     "[fd00::1]:8080",            "fd00::1",           8080,  "[fd00::1]:8080"},
      {"IPv6 with other port",         "[fd00::1]:8080",            "fd00::1",           80,    std::nullopt},
      {"IPv4 CIDR",                    "10.0.0.0/8",                "10.200.3.4",        80,    "10.0.0.0/8"},
      {"IPv4 CIDR outside",            "10.0.0.0/8",                "11.0.0.1",          80,    std::nullopt},
      {"IPv4 CIDR odd prefix",         "192.168.4.0/22",            "192.168.7.255",     80,    "192.168.4.0/22"},
      {"IPv4 CIDR odd prefix outside", "192.168.4.0/22",            "192.168.8.0",       80,    std::nullopt},
      {"IPv6 CIDR",                    "fd00::/8",                  "fd12:3456::1",      80,    "fd00::/8"},
      {"IPv6 CIDR outside",            "fd00::/8",                  "fe80::1",           80,    std::nullopt},
      {"CIDR /0",                      "0.0.0.0/0",                 "8.8.8.8",           80,    "0.0.0.0/0"},
      {"CIDR does not match names",    "10.0.0.0/8",                "relay.example",     80,    std::nullopt},
      {"name does not match an IP",    "0.0.1",                     "10.0.0.1",          80,    std::nullopt},
      {"IPv4 family is not IPv6",      "10.0.0.0/8",                "::ffff:a00:1",      80,    std::nullopt},
      {"bad prefix ignored",           "10.0.0.0/33,relay.example", "10.0.0.1",          80,    std::nullopt},
      {"bad port ignored",             "relay.example:http",        "relay.example",     80,    std::nullopt},
      {"empty list",                   "",                          "relay.example",     80,    std::nullopt},
      {"second entry matches",         "a.example,10.0.0.0/8",      "10.9.9.9",          80,    "10.0.0.0/8"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    // Comparing the optional checks which entry matched, not just that one did, so a hit through
    // the wrong entry fails too.
    EXPECT_EQ(noProxyList::parse(row.noProxy).match(row.host, row.port), row.entry);
  }
}

TEST(proxy, neverProxiesLoopback) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      // clang-format off
      {"localhost", true},    {"api.localhost", true},  {"localhost.", true},
      {"127.0.0.1", true},    {"127.255.0.9", true},    {"::1", true},
      {"::ffff:127.0.0.1", true}, {"128.0.0.1", false}, {"::2", false},
      {"localhost.example", false}, {"mylocalhost", false}, {"10.0.0.1", false},
      {"0.0.0.0", true},      {"::", true},             {"0.0.0.1", false},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(isLoopback(row.host), row.loopback);
  }
}

// Builds settings from a map standing in for the environment. The lambda refers to the map, which
// callers may pass as a temporary, so the lookup is usable only during this call.
proxySettings settingsFrom(const std::map<std::string, std::string>& variables) {
  return readProxySettings([&](const char* name) {
    const auto found = variables.find(name);
    // An absent name gives the same empty string as a variable set to nothing, so the reader can't
    // tell the two apart.
    return found == variables.end() ? std::string() : found->second;
  });
}

// Each scheme is read on its own: HTTP_PROXY alone leaves the https side empty. REQUEST_METHOD
// signals a CGI process, where request headers arrive as upper-case HTTP_ variables and a Proxy
// header would show up as HTTP_PROXY. That one name is therefore ignored there, while http_proxy
// and HTTPS_PROXY, which no header can produce, still count.
TEST(proxy, readsTheVariablesUpperCaseFirst) {
  const struct {
    const char* Note;
    std::map<std::string, std::string> variables;
    std::string http, https;
  } cases[] = {
      // clang-format off
      // note                     variables                                                        http        https
      {"upper case",              {{"HTTP_PROXY", "http://a"}, {"HTTPS_PROXY", "http://b"}},       "http://a", "http://b"},
      {"lower case",              {{"http_proxy", "http://a"}, {"https_proxy", "http://b"}},       "http://a", "http://b"},
      {"upper case first",        {{"HTTP_PROXY", "http://a"}, {"http_proxy", "http://c"}},        "http://a", ""},
      {"empty upper case skipped", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b"}},             "",         "http://b"},
      {"ALL_PROXY ignored",       {{"ALL_PROXY", "http://a"}, {"all_proxy", "http://a"}},          "",         ""},
      {"CGI ignores HTTP_PROXY",  {{"HTTP_PROXY", "http://a"}, {"REQUEST_METHOD", "GET"}},         "",         ""},
      {"CGI keeps http_proxy",    {{"http_proxy", "http://c"}, {"REQUEST_METHOD", "GET"}},         "http://c", ""},
      {"CGI keeps HTTPS_PROXY",   {{"HTTPS_PROXY", "http://b"}, {"REQUEST_METHOD", "GET"}},        "",         "http://b"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    const proxySettings proxies = settingsFrom(row.variables);
    EXPECT_EQ(proxies.Http.Url, row.http);
    EXPECT_EQ(proxies.Https.Url, row.https);
  }
}

// The target's scheme selects the variable, whatever the scheme of the proxy itself. The settings
// mix upper and lower case names so that the reason must quote the spelling that supplied the
// value.
TEST(proxy, choosesAProxyPerHop) {
  const proxySettings proxies = settingsFrom({{"HTTP_PROXY", "http://p:3128"},
                                              {"https_proxy", "https://u:pw@sp:3129"},
                                              {"no_proxy", "internal.example, 10.0.0.0/8"}});
  // With "*" in the list but no proxy set, the expected reason is the missing variable, so that
  // check has to come before the list is consulted.
  const proxySettings none = settingsFrom({{"NO_PROXY", "*"}});
  const struct {
    const char* Note;
    // A reference, so both settings objects must be declared before the table and outlive it.
    const proxySettings& settings;
    std::string url;
    // Empty means connect directly. Otherwise it is the variable's value unchanged, including any
    // user information, which the reason leaves out.
    std::string proxy;
    std::string reason;
  } cases[] = {
      // clang-format off
      // note                settings  url                             proxy                   reason
      {"http scheme",        proxies,  "http://relay.example/",        "http://p:3128",        "from HTTP_PROXY"},
      {"https scheme",       proxies,  "https://relay.example/",       "https://u:pw@sp:3129", "from https_proxy"},
      {"NO_PROXY name",      proxies,  "https://a.internal.example/",  "",                     "no_proxy entry \"internal.example\""},
      {"NO_PROXY CIDR",      proxies,  "http://10.1.1.1/",             "",                     "no_proxy entry \"10.0.0.0/8\""},
      {"localhost",          proxies,  "http://localhost:8080/",       "",                     "loopback host"},
      {"127.0.0.0/8",        proxies,  "https://127.0.0.2/",           "",                     "loopback host"},
      {"::1",                proxies,  "http://[::1]:81/",             "",                     "loopback host"},
      {"no proxy set",       none,     "https://relay.example/",       "",                     "no HTTPS_PROXY or https_proxy"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    // value() unwraps the parse result, so each url in the table has to be one that parseTarget
    // accepts.
    const proxyChoice choice = chooseProxy(row.settings, parseTarget(row.url).value());
    EXPECT_EQ(choice.Proxy, row.proxy);
    EXPECT_EQ(choice.Reason, row.reason);
  }
}

} // namespace
} // namespace korvenna
