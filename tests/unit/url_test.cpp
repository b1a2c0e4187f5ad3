#include "url.hpp"

#include <gtest/gtest.h>

namespace korvenna {
namespace {

TEST(url, findsAndMasksThePassword) {
  const struct {
    const char* Note;
    std::string_view url;
    std::string password;
    std::string masked;
  } cases[] = {
      // clang-format off
      // note                    url                                  password  masked
      {"user and password",      "https://user:secret@host/v1/send",  "secret", "https://user:***@host/v1/send"},
      {"@ and : in password",    "https://user:se:cr@et@host:8443/x", "se:cr@et", "https://user:***@host:8443/x"},
      {"no password",            "https://user@host/v1/send",         "",       "https://user@host/v1/send"},
      {"@ in the path",          "https://host/a@b:c",                "",       "https://host/a@b:c"},
      {"@ in the query",         "https://host/?u=a:b@c",             "",       "https://host/?u=a:b@c"},
      {"unescaped / in password", "http://u:pa/ss@host/v1/send",      "pa/ss",  "http://u:***@host/v1/send"},
      {"unescaped ? in password", "http://u:pa?ss@host/v1/send",      "pa?ss",  "http://u:***@host/v1/send"},
      {"unescaped # in password", "http://u:pa#ss@host/v1/send",      "pa#ss",  "http://u:***@host/v1/send"},
      {"@ in path after userinfo", "https://u:pw@host/a@b",           "pw@host/a", "https://u:***@b"},
      {"@ before # in password", "http://pu:p@ss#w/rd@127.0.0.1:3128", "p@ss#w/rd", "http://pu:***@127.0.0.1:3128"},
      {"proxy without scheme",   "u:pw@proxy:3128",                   "pw",     "u:pw@proxy:3128"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(urlPassword(row.url), row.password);
    EXPECT_EQ(maskPassword(row.url), row.masked);
  }
}

TEST(url, keepsAuthorizationWithinTheFirstHostsDomain) {
  const struct {
    std::string_view host;
    bool same;
  } cases[] = {
      // clang-format off
      {"relay.example", true},  {"api.relay.example", true}, {"a.b.relay.example", true},
      {"xrelay.example", false}, {"example", false},         {"relay.example.org", false},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(isSameOrSubdomain(row.host, "relay.example"), row.same);
  }
}

TEST(url, refusesUnparsableUrlsBeforeSending) {
  EXPECT_TRUE(checkUrl("https://h/v1/send").has_value());
  EXPECT_TRUE(checkUrl("/v1/send").has_value()); // turned down by the exchange instead
  const result<void> control = checkUrl("https://u:pw@h/\n/v1/send");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(),
            R"(parse "https://u:***@h/\n/v1/send": invalid control character in URL)");
  EXPECT_FALSE(checkUrl("http://[::1/v1/send"));
}

TEST(url, parsesTheTargetOfAHop) {
  const struct {
    const char* Note;
    std::string url;
    std::string scheme, host;
    long port;
    std::string error;
  } cases[] = {
      // clang-format off
      // note               url                          scheme   host        port  error
      {"default port",      "https://Relay.Example/x",   "https", "relay.example", 443, ""},
      {"explicit port",     "http://h:8080",             "http",  "h",         8080, ""},
      {"IPv6 unbracketed",  "http://[::1]:81/",          "http",  "::1",       81,   ""},
      {"scheme any case",   "HTTP://h/",                 "http",  "h",         80,   ""},
      {"other scheme",      "ftp://h/",                  "",      "",          0,    "unsupported protocol scheme \"ftp\""},
      {"no host",           "http:///v1/send",           "",      "",          0,    "no host in URL"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    const result<urlTarget> target = parseTarget(row.url);
    if (!row.error.empty()) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), row.error);
      continue;
    }
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target.value().Scheme, row.scheme);
    EXPECT_EQ(target.value().Host, row.host);
    EXPECT_EQ(target.value().Port, row.port);
  }
}

TEST(url, resolvesALocationAgainstTheHop) {
  const struct {
    std::string base, location, resolved;
  } cases[] = {
      // clang-format off
      {"https://h/v1/send", "/moved", "https://h/moved"},
      {"https://h/v1/send", "next", "https://h/v1/next"},
      {"https://h:8443/v1/send", "//other/x", "https://other/x"},
      {"https://h/v1/send", "http://other:81/y", "http://other:81/y"},
      {"https://h/v1/send", "/a b", "https://h/a%20b"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.location);
    const result<std::string> resolved = resolveLocation(row.base, row.location);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved.value(), row.resolved);
  }
}

} // namespace
} // namespace korvenna
