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

} // namespace
} // namespace korvenna
