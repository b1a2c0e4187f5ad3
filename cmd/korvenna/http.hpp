#pragma once

#include "json.hpp"
#include "result.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvenna {

// Whether a header follows a redirect to a host that is neither the first
// request's host nor one of its subdomains.
enum class otherHosts { Keep, Drop };

struct httpHeader {
  std::string name;
  std::string value;
  otherHosts onRedirect = otherHosts::Keep;
};

// One POST and the redirects it leads to.
struct httpExchange {
  std::string url;
  std::vector<httpHeader> headers;
  requestBody* body = nullptr;
  std::chrono::milliseconds limit{30000};
  // Answer bytes kept; the rest of a longer body is not read.
  std::size_t maxAnswer = 10u << 20;
};

struct httpAnswer {
  long status = 0;
  std::string body;
};

// Checks that `url` parses; the failure reads `parse "URL": cause`, with any
// password in the URL masked. A URL without a scheme passes: the exchange
// turns it down.
result<void> checkUrl(const std::string& url);

// Runs the exchange. The failure text is the cause alone ("stopped after 10
// redirects", libcurl's description of what failed); it never holds a header
// value. Once an answer's headers have arrived, a failure while reading its
// body only cuts the body short.
result<httpAnswer> exchange(const httpExchange& request);

// Whether `host` is `parent` or a subdomain of it; both in lower case.
bool isSameOrSubdomain(std::string_view host, std::string_view parent);

// `url` with the password of its user-info replaced by "***".
std::string maskPassword(const std::string& url);

// Keeps libcurl's global state for the life of the process.
class httpLibrary {
public:
  httpLibrary();
  ~httpLibrary();
  httpLibrary(const httpLibrary&) = delete;
  httpLibrary& operator=(const httpLibrary&) = delete;
};

} // namespace korvenna
