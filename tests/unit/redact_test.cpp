#include "redact.hpp"

#include <gtest/gtest.h>

namespace korvenna {
namespace {

TEST(redact, replacesEverySecretTheRunKnows) {
  redactor secrets;
  secrets.addSecret("sk-KEY");
  secrets.addUrl("https://user:base%2Fpw@relay.example");
  secrets.addUrl("http://proxyuser:PROXY@proxy:notaport");
  secrets.addUrl("socks5h://u:pa/ss@socks:1080");
  secrets.addUrl("https://relay.example"); // no password
  secrets.addSecret("");
  const struct {
    const char* Note;
    std::string text;
    std::string redacted;
  } cases[] = {
      // clang-format off
      // note                          text                                                      redacted
      {"key in an answer",             "error 400: bad header Bearer sk-KEY",                    "error 400: bad header Bearer ***"},
      {"key twice",                    "sk-KEYsk-KEY",                                           "******"},
      {"proxy URL in libcurl's text",  "Unsupported proxy syntax in 'http://proxyuser:PROXY@proxy:notaport'", "Unsupported proxy syntax in 'http://proxyuser:***@proxy:notaport'"},
      {"password as given",            "base%2Fpw",                                              "***"},
      {"password decoded",             "base/pw",                                                "***"},
      {"password with a slash",        "u:pa/ss@socks",                                          "u:***@socks"},
      {"nothing secret",               "Failed to connect to relay.example port 443",            "Failed to connect to relay.example port 443"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(secrets.apply(row.text), row.redacted);
  }
}

TEST(redact, replacesTheEscapedFormOfASecret) {
  redactor secrets;
  secrets.addSecret("k\x85y"); // a byte that an answer's text shows escaped
  EXPECT_EQ(secrets.apply("error 400: k\\x85y"), "error 400: ***");
}

TEST(redact, replacesTheQuotedFormOfASecret) {
  redactor secrets;
  secrets.addSecret(R"(K"e\y)"); // %q puts a backslash before each
  EXPECT_EQ(secrets.apply(R"(redirect to "http://[x K\"e\\y": Bad IPv6 address)"),
            R"(redirect to "http://[x ***": Bad IPv6 address)");
}

} // namespace
} // namespace korvenna
