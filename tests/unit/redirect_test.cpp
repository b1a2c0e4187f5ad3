#include "redirect.hpp"

#include <gtest/gtest.h>

namespace korvenna {
namespace {

urlTarget at(const std::string& url) { return parseTarget(url).value(); }

TEST(redirect, plansTheNextHop) {
  constexpr auto Post = httpMethod::Post;
  constexpr auto Get = httpMethod::Get;
  const struct {
    const char* Note;
    std::string first, from;
    hopPlan current;
    long status;
    std::string to;
    hopPlan next;
  } cases[] = {
      // clang-format off
      // note                          first              from                    current        status  to                        next
      {"301 turns into GET",           "https://h/",      "https://h/",           {Post, true},  301,    "https://h/a",            {Get, true}},
      {"302 turns into GET",           "https://h/",      "https://h/",           {Post, true},  302,    "https://h/a",            {Get, true}},
      {"303 turns into GET",           "https://h/",      "https://h/",           {Post, true},  303,    "https://h/a",            {Get, true}},
      {"307 repeats the POST",         "https://h/",      "https://h/",           {Post, true},  307,    "https://h/a",            {Post, true}},
      {"308 repeats the POST",         "https://h/",      "https://h/",           {Post, true},  308,    "https://h/a",            {Post, true}},
      {"307 after 303 stays GET",      "https://h/",      "https://h/a",          {Get, true},   307,    "https://h/b",            {Get, true}},
      {"subdomain keeps the key",      "https://h/",      "https://h/",           {Post, true},  307,    "https://api.h/",         {Post, true}},
      {"other port keeps the key",     "https://h/",      "https://h/",           {Post, true},  307,    "https://h:8443/",        {Post, true}},
      {"other host drops it",          "https://h/",      "https://h/",           {Post, true},  307,    "https://x/",             {Post, false}},
      {"parent domain drops it",       "https://api.h/",  "https://api.h/",       {Post, true},  307,    "https://h/",             {Post, false}},
      {"dropped stays dropped",        "https://h/",      "https://x/",           {Post, false}, 307,    "https://h/",             {Post, false}},
      {"https to http drops it",       "https://h/",      "https://h/",           {Post, true},  308,    "http://h/",              {Post, false}},
      {"http to http keeps it",        "http://h/",       "http://h/",            {Post, true},  308,    "http://h/a",             {Post, true}},
      {"http to https keeps it",       "http://h/",       "http://h/",            {Post, true},  308,    "https://h/",             {Post, true}},
      {"back to http after https",     "http://h/",       "https://h/",           {Post, true},  308,    "http://h/",              {Post, false}},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    const hopPlan next =
        planRedirect(at(row.first), at(row.from), row.current, row.status, at(row.to));
    EXPECT_EQ(next.Method, row.next.Method);
    EXPECT_EQ(next.SendsKey, row.next.SendsKey);
  }
}

} // namespace
} // namespace korvenna
