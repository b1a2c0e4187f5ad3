#include "redact.hpp"

#include "text.hpp"
#include "url.hpp"

#include <algorithm>

namespace korvenna {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// libcurl shows a URL's password decoded in some messages.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && hexValue(text[at + 1]) >= 0 &&
        hexValue(text[at + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2])));
      at += 2;
    } else {
      out.push_back(text[at]);
    }
  }
  return out;
}

} // namespace

void redactor::addForm(std::string form) {
  if (form.empty() || std::find(secrets_.begin(), secrets_.end(), form) != secrets_.end()) {
    return;
  }
  secrets_.push_back(std::move(form));
  // Longest first, so that a secret inside another is not replaced first
  // and leaves the rest of the longer one showing.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void redactor::addSecret(std::string_view secret) {
  addForm(std::string(secret));
  addForm(percentDecoded(secret));
  addForm(escapeControls(secret));
  // As %q shows it inside a diagnostic, without the surrounding quotes.
  const std::string quoted = quote(secret);
  addForm(quoted.substr(1, quoted.size() - 2));
}

void redactor::addUrl(std::string_view url) { addSecret(urlPassword(url)); }

std::string redactor::apply(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

} // namespace korvenna
