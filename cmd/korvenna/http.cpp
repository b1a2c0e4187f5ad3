#include "http.hpp"

#include "environment.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include <curl/curl.h>
#include <dirent.h>
#include <unistd.h>

#ifndef KORVENNA_VERSION
#define KORVENNA_VERSION "0"
#endif

namespace korvenna {
namespace {

struct easyCloser {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using easyHandle = std::unique_ptr<CURL, easyCloser>;

struct headerListCloser {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using headerList = std::unique_ptr<curl_slist, headerListCloser>;

struct urlCloser {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using urlHandle = std::unique_ptr<CURLU, urlCloser>;

struct curlStringCloser {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using curlString = std::unique_ptr<char, curlStringCloser>;

struct dirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using dirHandle = std::unique_ptr<DIR, dirCloser>;

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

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

struct target {
  std::string scheme;
  std::string host;
};

// The scheme and host of an absolute http or https URL.
result<target> parseTarget(const std::string& url) {
  const std::string scheme = lowerAscii(std::string(schemeOf(url)));
  if (scheme != "http" && scheme != "https") {
    return failure{"unsupported protocol scheme " + quote(scheme)};
  }
  // libcurl reads "http:/v1/send" and "http:///v1/send" as the host "v1" and
  // the path "/send"; the key must not go to a host nobody named.
  const std::string_view rest = std::string_view(url).substr(scheme.size() + 1);
  const bool hasAuthority = rest.starts_with("//") && rest.find_first_of("/?#", 2) != 2 &&
                            rest.size() > 2;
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
  char* host = nullptr;
  if (const CURLUcode code = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0)) {
    return failure{curl_url_strerror(code)};
  }
  const curlString hostText(host);
  return target{scheme, lowerAscii(hostText.get())};
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where server certificates are checked. SSL_CERT_FILE and SSL_CERT_DIR name
// the store as for other TLS clients; otherwise a hashed directory is
// preferred, since OpenSSL looks certificates up in it one by one instead of
// parsing a whole bundle, and the first bundle found serves where there is
// none, so one executable works on every common distribution.
struct trustStore {
  std::string file;
  std::string directory;
};

bool hasHashLinks(const char* path) {
  const dirHandle dir(opendir(path));
  if (!dir) {
    return false;
  }
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() >= 10 && name[8] == '.' &&
        std::all_of(name.begin(), name.begin() + 8,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
        std::all_of(name.begin() + 9, name.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

trustStore chooseTrustStore() {
  trustStore store{environmentValue("SSL_CERT_FILE"), environmentValue("SSL_CERT_DIR")};
  if (!store.file.empty() || !store.directory.empty()) {
    return store;
  }
  for (const char* directory : {"/etc/ssl/certs", "/etc/pki/tls/certs"}) {
    if (hasHashLinks(directory)) {
      return {"", directory};
    }
  }
  for (const char* bundle : {
           "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Alpine
           "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL
           "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // RHEL, CentOS
           "/etc/ssl/ca-bundle.pem",                            // openSUSE
           "/etc/pki/tls/cacert.pem",
           "/etc/ssl/cert.pem",
       }) {
    if (access(bundle, R_OK) == 0) {
      return {bundle, ""};
    }
  }
  return {};
}

std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = environmentValue(name);
    if (!value.empty()) {
      return value;
    }
  }
  return {};
}

// Proxies are read here, not by libcurl, which ignores HTTP_PROXY and obeys
// ALL_PROXY. A CGI program finds HTTP_PROXY filled from a client's "Proxy:"
// request header, so there only the lower-case name counts.
struct proxyEnvironment {
  std::string http;
  std::string https;
  std::string noProxy;

  static proxyEnvironment read() {
    const bool underCgi = std::getenv("REQUEST_METHOD") != nullptr;
    return {underCgi ? firstSet({"http_proxy"}) : firstSet({"HTTP_PROXY", "http_proxy"}),
            firstSet({"HTTPS_PROXY", "https_proxy"}), firstSet({"NO_PROXY", "no_proxy"})};
  }
};

struct answerState {
  long status = 0;
  bool headersDone = false;
  std::string body;
  std::size_t maxBody = 0;
  bool cut = false;
};

std::size_t onAnswerHeader(char* data, std::size_t size, std::size_t count, void* state) {
  auto& answer = *static_cast<answerState*>(state);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    answer.status = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), answer.status);
    }
    answer.headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) are followed by the real one.
    answer.headersDone = answer.status >= 200;
  }
  return size * count;
}

std::size_t onAnswerBody(char* data, std::size_t size, std::size_t count, void* state) {
  auto& answer = *static_cast<answerState*>(state);
  const std::size_t length = size * count;
  const std::size_t room = answer.maxBody - answer.body.size();
  if (length > room) {
    answer.body.append(data, room);
    answer.cut = true;
    return 0;
  }
  answer.body.append(data, length);
  return length;
}

std::size_t onRequestBody(char* buffer, std::size_t size, std::size_t count, void* body) {
  return static_cast<requestBody*>(body)->read(buffer, size * count);
}

int onRequestSeek(void* body, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  static_cast<requestBody*>(body)->rewind();
  return CURL_SEEKFUNC_OK;
}

// A libcurl handle with the error buffer it writes into; libcurl keeps a
// pointer to the buffer, so the pair is neither copied nor moved.
class transfer {
public:
  transfer() : handle_(curl_easy_init()) {}
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  bool valid() const noexcept { return handle_ != nullptr; }
  CURL* get() const noexcept { return handle_.get(); }
  // Starts a hop afresh; live connections and caches survive.
  void reset() noexcept {
    curl_easy_reset(handle_.get());
    errors_.fill('\0');
  }
  char* errorBuffer() noexcept { return errors_.data(); }
  std::string describe(CURLcode code) const {
    return errors_[0] != '\0' ? std::string(errors_.data()) : curl_easy_strerror(code);
  }

private:
  easyHandle handle_;
  std::array<char, CURL_ERROR_SIZE> errors_{};
};

template <class T> CURLcode set(CURL* handle, CURLoption option, T value) {
  return curl_easy_setopt(handle, option, value);
}

struct hop {
  const std::string& url;
  const std::string& scheme;
  bool post;
  const curl_slist* headers;
  const proxyEnvironment& proxies;
  const trustStore& trust;
  std::chrono::milliseconds remaining;
};

CURLcode configure(transfer& handle, const hop& next, requestBody* body, answerState& answer) {
  CURL* h = handle.get();
  const std::string& proxy = next.scheme == "https" ? next.proxies.https : next.proxies.http;
  const std::string userAgent = "korvenna/" KORVENNA_VERSION;
  const char* caFile = next.trust.file.empty() ? nullptr : next.trust.file.c_str();
  const char* caDirectory = next.trust.directory.empty() ? nullptr : next.trust.directory.c_str();
  // Every option in one chain: the first failure ends it.
  CURLcode code = CURLE_OK;
  const auto apply = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = set(h, option, value);
    }
  };
  apply(CURLOPT_ERRORBUFFER, handle.errorBuffer());
  apply(CURLOPT_URL, next.url.c_str());
  apply(CURLOPT_PROTOCOLS_STR, "http,https");
  apply(CURLOPT_PATH_AS_IS, 1L);
  apply(CURLOPT_NOSIGNAL, 1L);
  // A libcurl that resolves names in a thread of its own (the system's shared
  // one; the static build uses c-ares) would otherwise wait at the end of the
  // time limit for that lookup to return, which a silent name server can put
  // off for minutes. The process exits soon after.
  apply(CURLOPT_QUICK_EXIT, 1L);
  apply(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, next.remaining.count())));
  apply(CURLOPT_ACCEPT_ENCODING, "");
  apply(CURLOPT_USERAGENT, userAgent.c_str());
  apply(CURLOPT_HTTPHEADER, next.headers);
  apply(CURLOPT_PROXY, proxy.c_str());
  apply(CURLOPT_NOPROXY, next.proxies.noProxy.c_str());
  apply(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  apply(CURLOPT_CAINFO, caFile);
  apply(CURLOPT_CAPATH, caDirectory);
  apply(CURLOPT_HEADERFUNCTION, onAnswerHeader);
  apply(CURLOPT_HEADERDATA, &answer);
  apply(CURLOPT_WRITEFUNCTION, onAnswerBody);
  apply(CURLOPT_WRITEDATA, &answer);
  if (next.post) {
    body->rewind();
    apply(CURLOPT_POST, 1L);
    apply(CURLOPT_READFUNCTION, onRequestBody);
    apply(CURLOPT_READDATA, body);
    apply(CURLOPT_SEEKFUNCTION, onRequestSeek);
    apply(CURLOPT_SEEKDATA, body);
    apply(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    apply(CURLOPT_HTTPGET, 1L);
  }
  return code;
}

result<headerList> buildHeaders(const std::vector<httpHeader>& headers, otherHosts keep) {
  headerList list;
  for (const httpHeader& header : headers) {
    if (keep == otherHosts::Drop && header.onRedirect == otherHosts::Drop) {
      continue;
    }
    const std::string line = header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      return failure{"out of memory"};
    }
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

} // namespace

bool isSameOrSubdomain(std::string_view host, std::string_view parent) {
  return host == parent || (host.size() > parent.size() && host.ends_with(parent) &&
                            host[host.size() - parent.size() - 1] == '.');
}

httpLibrary::httpLibrary() { curl_global_init(CURL_GLOBAL_DEFAULT); }
httpLibrary::~httpLibrary() { curl_global_cleanup(); }

std::string maskPassword(const std::string& url) {
  const std::size_t authority = url.find("://");
  if (authority == std::string::npos) {
    return url;
  }
  const std::size_t start = authority + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) {
    return url;
  }
  const std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) {
    return url;
  }
  return url.substr(0, colon + 1) + "***" + url.substr(at);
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

result<httpAnswer> exchange(const httpExchange& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.limit;
  result<target> first = parseTarget(request.url);
  if (!first) {
    return failure{first.error()};
  }
  target current = *first;
  // Checked before anything is sent: a line break in a value would let it
  // smuggle headers of its own. The value itself is never shown.
  for (const httpHeader& header : request.headers) {
    const bool unsafe = std::any_of(header.value.begin(), header.value.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    if (unsafe) {
      return failure{"invalid value for header " + quote(header.name)};
    }
  }
  transfer handle;
  if (!handle.valid()) {
    return failure{"cannot start a transfer"};
  }
  const proxyEnvironment proxies = proxyEnvironment::read();
  const trustStore trust = chooseTrustStore();
  otherHosts sensitive = otherHosts::Keep;
  std::string url = request.url;
  bool post = true;
  for (int redirects = 0;;) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return failure{"time limit of " + std::to_string(request.limit.count() / 1000) +
                     " s reached"};
    }
    result<headerList> headers = buildHeaders(request.headers, sensitive);
    if (!headers) {
      return failure{headers.error()};
    }
    answerState answer;
    answer.maxBody = request.maxAnswer;
    handle.reset();
    const hop next{url, current.scheme, post, headers->get(), proxies, trust, remaining};
    if (const CURLcode code = configure(handle, next, request.body, answer)) {
      return failure{handle.describe(code)};
    }
    const CURLcode code = curl_easy_perform(handle.get());
    if (code != CURLE_OK && !answer.headersDone) {
      return failure{handle.describe(code)};
    }
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect(status) || location == nullptr || location[0] == '\0') {
      return httpAnswer{status, std::move(answer.body)};
    }
    if (++redirects == 10) {
      return failure{"stopped after 10 redirects"};
    }
    url = location;
    result<target> nextTarget = parseTarget(url);
    if (!nextTarget) {
      return failure{nextTarget.error()};
    }
    current = std::move(*nextTarget);
    if (!isSameOrSubdomain(current.host, first->host)) {
      sensitive = otherHosts::Drop;
    }
    if (status == 301 || status == 302 || status == 303) {
      post = false;
    }
  }
}

} // namespace korvenna
