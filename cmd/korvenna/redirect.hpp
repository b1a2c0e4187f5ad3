#pragma once

#include "url.hpp"

namespace korvenna {

enum class httpMethod { Post, Get };

// What one hop sends: the method (a POST carries the body) and whether the
// Authorization header goes along.
struct hopPlan {
  httpMethod Method = httpMethod::Post;
  bool SendsKey = true;
};

bool isRedirect(long status);

// The plan of the hop that follows a redirect answer `status` from `from`
// (planned as `current`) to `to`, in a chain that started at `first`.
// 301, 302 and 303 turn the request into a GET without a body; 307 and 308
// repeat it. The key goes along only while every host is the first one or
// a subdomain of it (ports aside) and never over plain HTTP after HTTPS;
// once dropped it stays dropped, since a host that was not trusted with it
// could have chosen every later hop.
hopPlan planRedirect(const urlTarget& first, const urlTarget& from, const hopPlan& current,
                     long status, const urlTarget& to);

} // namespace korvenna
