#include "http.hpp"
#include "send.hpp"

#include <gtest/gtest.h>

namespace korvenna {
namespace {

TEST(send, joinsTheEndpointToTheBaseUrl) {
  const struct {
    const char* Note;
    std::string_view base;
    std::string url;
  } cases[] = {
      // note                    base                        url
      {"host only", "https://h", "https://h/v1/send"},
      {"trailing slash", "https://h/", "https://h/v1/send"},
      {"several slashes", "https://h///", "https://h/v1/send"},
      {"path kept", "https://h/api/", "https://h/api/v1/send"},
      {"query gets it appended", "https://h/?a=1", "https://h/?a=1/v1/send"},
      {"slashes only", "///", "/v1/send"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    EXPECT_EQ(sendUrl(row.base), row.url);
  }
}

TEST(send, masksThePasswordInAUrl) {
  const struct {
    std::string url;
    std::string masked;
  } cases[] = {
      {"https://user:secret@host/v1/send", "https://user:***@host/v1/send"},
      {"https://user:se:cr@et@host:8443/x", "https://user:***@host:8443/x"},
      {"https://user@host/v1/send", "https://user@host/v1/send"},
      {"https://host/a@b:c", "https://host/a@b:c"},
      {"https://host/?u=a:b@c", "https://host/?u=a:b@c"},
      {"no scheme:pw@host", "no scheme:pw@host"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(maskPassword(row.url), row.masked);
  }
}

TEST(send, keepsAuthorizationWithinTheFirstHostsDomain) {
  const struct {
    std::string_view host;
    bool same;
  } cases[] = {
      {"relay.example", true},  {"api.relay.example", true}, {"a.b.relay.example", true},
      {"xrelay.example", false}, {"example", false},         {"relay.example.org", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(isSameOrSubdomain(row.host, "relay.example"), row.same);
  }
}

TEST(send, refusesUnparsableUrlsBeforeSending) {
  EXPECT_TRUE(checkUrl("https://h/v1/send").has_value());
  EXPECT_TRUE(checkUrl("/v1/send").has_value()); // turned down by the exchange instead
  const result<void> control = checkUrl("https://u:pw@h/\n/v1/send");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(),
            R"(parse "https://u:***@h/\n/v1/send": invalid control character in URL)");
  EXPECT_FALSE(checkUrl("http://[::1/v1/send"));
}

} // namespace
} // namespace korvenna
