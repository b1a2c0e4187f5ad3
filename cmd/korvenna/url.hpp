#pragma once

#include "result.hpp"

#include <string>
#include <string_view>

namespace korvenna {

// The parts of an absolute http or https URL that the network rules look at.
struct urlTarget {
  std::string Scheme; // "http" or "https"
  std::string Host;   // lower case, an IPv6 literal without its brackets
  long Port = 0;      // the scheme's default when the URL names none
};

// Parses an absolute http or https URL with a host; fails with the cause
// ("unsupported protocol scheme \"ftp\"", "no host in URL", libcurl's text).
result<urlTarget> parseTarget(const std::string& url);

// `location` resolved against `base`, as a redirect's Location header is.
result<std::string> resolveLocation(const std::string& base, const std::string& location);

// Checks that `url` parses; the failure reads `parse "URL": cause`, with any
// password in the URL masked. A URL without a scheme passes: the exchange
// turns it down.
result<void> checkUrl(const std::string& url);

// The password of the URL's user-info, "" when it has none, in the widest
// reading: the user-info ends at the last "@" of the URL, so that a password
// with an unescaped "/", "?", "#" or "@" is found whole. A URL without
// "scheme://" is read as a proxy's "user:password@host".
std::string urlPassword(std::string_view url);

struct urlCredentials {
  std::string User;
  std::string Password;
};

// The user name and password libcurl takes from `url` (as an origin or a
// proxy URL), decoded as it sends them; both "" when it has none or the URL
// does not parse.
urlCredentials urlCredentialsAsSent(const std::string& url);

// `url` with the password of its user-info replaced by "***".
std::string maskPassword(std::string_view url);

// Whether `host` is `parent` or a subdomain of it; both in lower case.
bool isSameOrSubdomain(std::string_view host, std::string_view parent);

std::string lowerAscii(std::string text);

} // namespace korvenna
