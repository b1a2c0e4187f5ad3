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

TEST(redact, replacesEveryEncodingOfASecret) {
  redactor secrets;
  secrets.addSecret("sk+ADV/KEY=7f3a9c");
  secrets.addUrl("http://pu:PXPW-5d2e@127.0.0.1:3128");
  secrets.addSecret("k\xC2\x85y\xF0\x9F\x94\x91"); // a C1 control, a character beyond the BMP
  secrets.addSecret("q\x85z");                     // a byte that is not UTF-8
  const struct {
    const char* Note;
    std::string text;
    std::string redacted;
  } cases[] = {
      // clang-format off
      // note                          text                                                     redacted
      {"percent-encoded, upper case",  "redirect to \"http://h/?k=sk%2BADV%2FKEY%3D7f3a9c\"",   "redirect to \"http://h/?k=***\""},
      {"percent-encoded, lower case",  "sk%2badv",                                              "sk%2badv"},
      {"percent-encoded, mixed",       "sk%2bADV%2FKEY%3d7f3a9c",                               "***"},
      {"every byte percent-encoded",   "%73%6B%2B%41%44%56%2F%4B%45%59%3D%37%66%33%61%39%63",   "***"},
      {"JSON, escaped slash",          R"({"key":"sk+ADV\/KEY=7f3a9c"})",                       R"({"key":"***"})"},
      {"JSON, \\u escapes, any mix",   R"(sk\u002bADV\/KEY\u003D7f3a9c)",                       "***"},
      {"escape then percent",          R"(sk\u002BADV%2FKEY=7f3a9c.)",                          "***."},
      {"Basic credentials",            "Proxy-Authorization: Basic cHU6UFhQVy01ZDJl",           "Proxy-Authorization: Basic ***"},
      {"Basic, URL-safe, unpadded",    "cHU6UFhQVy01ZDJl",                                      "***"},
      {"key in base64, padded",        "c2srQURWL0tFWT03ZjNhOWM=",                              "***"},
      {"key in base64, URL-safe",      "c2srQURWL0tFWT03ZjNhOWM",                               "***"},
      {"credentials inside base64",    "eHB1OlBYUFctNWQyZQ==",                                  "eH***Q=="},
      {"key inside base64, shift 1",   "QXV0aG9yaXphdGlvbjogQmVhcmVyIHNrK0FEVi9LRVk9N2YzYTlj",  "QXV0aG9yaXphdGlvbjogQmVhcmVyIH***"},
      {"credentials as text",         "pu%3APXPW-5d2e",                                        "pu%3A***"},
      {"C1 control escaped",           R"(error 400: q\x85z)",                                "error 400: ***"},
      {"C1 control as \\u",            R"(k\u0085y\ud83d\udd11)",                               "***"},
      {"character as \\U",             R"(k\u0085y\U0001F511)",                                 "***"},
      {"bytes as \\x",                 R"(k\xc2\x85y\xF0\x9F\x94\x91)",                         "***"},
      {"two secrets overlapping",      "sk+ADV/KEY=7f3a9cHU6UFhQVy01ZDJl",                      "***"},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(secrets.apply(row.text), row.redacted);
  }
}

TEST(redact, masksThePasswordLibcurlSendsAndTheWidestReading) {
  redactor secrets;
  // libcurl reads the password "p" and the host "ss"; the user meant more.
  secrets.addUrl("http://pu:p@ss#w/rd@127.0.0.1:3128");
  EXPECT_EQ(secrets.apply("p@ss#w/rd and cHU6cA=="), "*** and ***");
  EXPECT_EQ(secrets.apply("up"), "u***");
}

TEST(redact, aShortKeyMasksEveryMatch) {
  redactor secrets;
  secrets.addSecret("k");
  EXPECT_EQ(secrets.apply("kick %6b \\u006B"), "***ic*** *** ***");
}

TEST(redact, replacesTheQuotedFormOfASecret) {
  redactor secrets;
  secrets.addSecret(R"(K"e\y)"); // %q puts a backslash before each
  EXPECT_EQ(secrets.apply(R"(redirect to "http://[x K\"e\\y": Bad IPv6 address)"),
            R"(redirect to "http://[x ***": Bad IPv6 address)");
}

TEST(redact, masksAStreamCutAnywhere) {
  redactor secrets;
  secrets.addSecret("sk+ADV/KEY=7f3a9c");
  const std::string text = "a sk%2BADV%2FKEY%3D7f3a9c b sk+ADV\\/KEY=7f3a9c c";
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    SCOPED_TRACE(piece);
    std::string out;
    redactor::stream masked(secrets, [&out](std::string_view part) { out.append(part); });
    for (std::size_t at = 0; at < text.size(); at += piece) {
      masked.write(std::string_view(text).substr(at, piece));
    }
    masked.finish();
    EXPECT_EQ(out, "a *** b *** c");
  }
}

} // namespace
} // namespace korvenna
