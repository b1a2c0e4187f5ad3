#include "url.hpp"

#include "text.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

namespace korvenna {
namespace {

struct urlCloser {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using urlHandle = std::unique_ptr<CURLU, urlCloser>;

struct curlStringCloser {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using curlString = std::unique_ptr<char, curlStringCloser>;

// The scheme of `url` when it starts with one ("scheme:"), else "".
std::string_view schemeOf(std::string_view url) {
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !isAlpha(url[0])) {
    return {};
  }
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      return url.substr(0, i);
    }
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return {};
}

result<std::string> part(CURLU* url, CURLUPart which, unsigned int flags) {
  char* text = nullptr;
  if (const CURLUcode code = curl_url_get(url, which, &text, flags)) {
    return failure{curl_url_strerror(code)};
  }
  const curlString owned(text);
  return std::string(owned.get());
}

struct userInfo {
  std::size_t colon; // npos when there is no password
  std::size_t at;
};

// Where the user-info's password starts and ends, if the URL has one. The
// user-info ends at the last "@": a password may hold an unescaped "/", "?",
// "#" or "@", and libcurl then reads only a part of it as the password (and
// the rest as host and fragment). Masking the widest reading hides both; a
// "@" in a path after a password hides the path's start too.
userInfo findUserInfo(std::string_view url) {
  const std::size_t separator = url.find("://");
  const std::size_t start = separator == std::string_view::npos ? 0 : separator + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) {
    return {std::string_view::npos, 0};
  }
  // The user name before the password must be free of "/", "?" and "#",
  // or the "@" belongs to the path or query.
  const std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at ||
      url.substr(start, colon - start).find_first_of("/?#") != std::string_view::npos) {
    return {std::string_view::npos, 0};
  }
  return {colon, at};
}

} // namespace

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

bool isSameOrSubdomain(std::string_view host, std::string_view parent) {
  return host == parent || (host.size() > parent.size() && host.ends_with(parent) &&
                            host[host.size() - parent.size() - 1] == '.');
}

result<urlTarget> parseTarget(const std::string& url) {
  const std::string scheme = lowerAscii(std::string(schemeOf(url)));
  if (scheme != "http" && scheme != "https") {
    return failure{"unsupported protocol scheme " + quote(scheme)};
  }
  // libcurl reads "http:/v1/send" and "http:///v1/send" as the host "v1" and
  // the path "/send"; the key must not go to a host nobody named.
  const std::string_view rest = std::string_view(url).substr(scheme.size() + 1);
  const bool hasAuthority =
      rest.starts_with("//") && rest.find_first_of("/?#", 2) != 2 && rest.size() > 2;
  if (!hasAuthority) {
    return failure{"no host in URL"};
  }
  urlHandle parsed(curl_url());
  if (!parsed) {
    return failure{"out of memory"};
  }
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
    return failure{curl_url_strerror(code)};
  }
  result<std::string> host = part(parsed.get(), CURLUPART_HOST, 0);
  if (!host) {
    return failure{host.error()};
  }
  result<std::string> port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) {
    return failure{port.error()};
  }
  std::string name = lowerAscii(std::move(*host));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return urlTarget{scheme, std::move(name), std::stol(*port)};
}

result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  urlHandle parsed(curl_url());
  if (!parsed) {
    return failure{"out of memory"};
  }
  // Schemes other than http and https parse, so that the exchange can name
  // the one it refuses; spaces are encoded as browsers do.
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), flags)) {
    return failure{curl_url_strerror(code)};
  }
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), flags)) {
    return failure{"redirect to " + quote(maskPassword(location)) + ": " + curl_url_strerror(code)};
  }
  return part(parsed.get(), CURLUPART_URL, 0);
}

std::string urlPassword(std::string_view url) {
  const userInfo info = findUserInfo(url);
  if (info.colon == std::string_view::npos) {
    return {};
  }
  return std::string(url.substr(info.colon + 1, info.at - info.colon - 1));
}

urlCredentials urlCredentialsAsSent(const std::string& url) {
  urlHandle parsed(curl_url());
  // The flags libcurl parses a proxy URL with; an origin URL parses alike.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return {};
  }
  result<std::string> user = part(parsed.get(), CURLUPART_USER, CURLU_URLDECODE);
  result<std::string> password = part(parsed.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  return {user ? std::move(*user) : "", password ? std::move(*password) : ""};
}

std::string maskPassword(std::string_view url) {
  if (url.find("://") == std::string_view::npos) {
    return std::string(url);
  }
  const userInfo info = findUserInfo(url);
  if (info.colon == std::string_view::npos) {
    return std::string(url);
  }
  return std::string(url.substr(0, info.colon + 1)) + "***" + std::string(url.substr(info.at));
}

result<void> checkUrl(const std::string& url) {
  const auto parseFailure = [&](const std::string& cause) {
    return failure{"parse " + quote(maskPassword(url)) + ": " + cause};
  };
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
      })) {
    return parseFailure("invalid control character in URL");
  }
  // A URL without a scheme parses as a path; the exchange then turns it down.
  if (schemeOf(url).empty()) {
    return {};
  }
  urlHandle parsed(curl_url());
  if (!parsed) {
    return failure{"out of memory"};
  }
  if (const CURLUcode code =
          curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    return parseFailure(curl_url_strerror(code));
  }
  return {};
}

} // namespace korvenna
