#include "http.hpp"

#include "pages.hpp"
#include "redirect.hpp"
#include "text.hpp"
#include "url.hpp"
#include "watchdog.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <curl/curl.h>

#ifndef KORVENNA_VERSION
#error "KORVENNA_VERSION must name the version for the User-Agent header"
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

struct answerState {
  long status = 0;
  bool headersDone = false;
  std::string location;
  std::string body;
  std::size_t maxBody = 0;
};

std::size_t onAnswerHeader(char* data, std::size_t size, std::size_t count, void* state) {
  auto& answer = *static_cast<answerState*>(state);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    answer.status = 0;
    answer.location.clear();
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), answer.status);
    }
    answer.headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) are followed by the real one.
    answer.headersDone = answer.status >= 200;
  } else if (line.size() > 9 && lowerAscii(std::string(line.substr(0, 9))) == "location:") {
    answer.location = trimCharacters(line.substr(9), " \t\r\n");
  }
  return size * count;
}

std::size_t onAnswerBody(char* data, std::size_t size, std::size_t count, void* state) {
  auto& answer = *static_cast<answerState*>(state);
  // A redirect's body is never used, and a long or broken one must not
  // keep the exchange from going on: stop reading it.
  if (isRedirect(answer.status) && !answer.location.empty()) {
    return 0;
  }
  const std::size_t length = size * count;
  const std::size_t room = answer.maxBody - answer.body.size();
  if (length > room) {
    answer.body.append(data, room);
    return 0;
  }
  answer.body.append(data, length);
  return length;
}

// libcurl fills one upload buffer (CURLOPT_UPLOAD_BUFFERSIZE, 64 KiB by
// default) for each write of a body it pulls. A larger one takes fewer
// writes and fewer polls between them: 256 KiB sends a 1 MiB message in
// about a tenth less time. As fresh memory, though, its pages cost more to
// map in than that saves. So an exchange lends libcurl memory that is mapped in
// already (httpExchange::UploadRoom) for that buffer: while it is lent,
// libcurl's memory functions (curl_global_init_mem) hand it to the first
// allocation of exactly its size while it is free. libcurl 7.88 makes its
// upload buffer so (Curl_get_upload_buffer in transfer.c) and frees it when
// the transfer ends (multi_done). Should another allocation of that size
// come first, it gets the memory and the buffer comes from the heap: no two
// share it, so nothing but the speed rests on which one it is. A shared
// libcurl's name lookups allocate from a thread of their own, hence the
// atomics.
class lentMemory {
public:
  // Lends `memory` until the end of the exchange, by which time its
  // transfers have freed it; nothing when it is empty or memory is lent
  // already.
  explicit lentMemory(std::span<char> memory) noexcept
      : lending_(!memory.empty() && state_.load(std::memory_order_relaxed) == none) {
    if (lending_) {
      at_.store(memory.data(), std::memory_order_relaxed);
      size_.store(memory.size(), std::memory_order_relaxed);
      state_.store(lent, std::memory_order_release);
    }
  }
  ~lentMemory() {
    if (int expected = lent; lending_ && state_.compare_exchange_strong(expected, none)) {
      at_.store(nullptr, std::memory_order_relaxed);
      size_.store(0, std::memory_order_relaxed);
    }
  }
  lentMemory(const lentMemory&) = delete;
  lentMemory& operator=(const lentMemory&) = delete;

  // The size of the memory lent; 0 while none is.
  static std::size_t lentSize() noexcept {
    return state_.load(std::memory_order_acquire) == none ? 0
                                                          : size_.load(std::memory_order_relaxed);
  }
  static bool holds(const void* memory) noexcept {
    return memory != nullptr && memory == at_.load(std::memory_order_relaxed) &&
           state_.load(std::memory_order_acquire) == taken;
  }

  // libcurl's memory functions.
  static void* allocate(std::size_t size) noexcept {
    if (int expected = lent; size == size_.load(std::memory_order_relaxed) &&
                             state_.compare_exchange_strong(expected, taken)) {
      // The size read first may be an earlier lending's.
      if (size == size_.load(std::memory_order_relaxed)) {
        return at_.load(std::memory_order_relaxed);
      }
      state_.store(lent, std::memory_order_release);
    }
    return std::malloc(size);
  }
  static void release(void* memory) noexcept {
    if (holds(memory)) {
      state_.store(lent, std::memory_order_release);
      return;
    }
    std::free(memory);
  }
  static void* reallocate(void* memory, std::size_t size) noexcept {
    if (!holds(memory)) {
      return std::realloc(memory, size);
    }
    const std::size_t held = size_.load(std::memory_order_relaxed);
    if (size <= held) {
      return memory;
    }
    void* const moved = std::malloc(size);
    if (moved != nullptr) {
      std::memcpy(moved, memory, held);
      state_.store(lent, std::memory_order_release);
    }
    return moved;
  }
  static char* duplicate(const char* text) noexcept { return strdup(text); }
  static void* allocateZeroed(std::size_t count, std::size_t size) noexcept {
    return std::calloc(count, size);
  }

private:
  enum : int { none, lent, taken };
  bool lending_;
  static inline std::atomic<int> state_{none};
  static inline std::atomic<char*> at_{nullptr};
  static inline std::atomic<std::size_t> size_{0};
};

// The part of `room` lent for libcurl's upload buffer: whole 4 KiB pages,
// up to four times libcurl's default of 64 KiB; nothing where that would be
// no larger than the default.
std::span<char> uploadBuffer(std::span<char> room) noexcept {
  constexpr std::size_t defaultSize = 64u << 10;
  constexpr std::size_t page = 4096;
  const std::size_t size = std::min(room.size(), 4 * defaultSize) / page * page;
  return size > defaultSize ? room.first(size) : std::span<char>();
}

// A body libcurl pulls into its upload buffer.
struct pulledBody {
  byteSource* source;
  // The upload buffer's size: that of the memory lent for it, 0 for
  // libcurl's default.
  std::size_t bufferSize = 0;
  // Whether the buffer's pages have been mapped in: libcurl fills the same
  // buffer for every write of the body.
  bool mapped = false;
};

std::size_t onRequestBody(char* buffer, std::size_t size, std::size_t count, void* pulled) {
  auto& body = *static_cast<pulledBody*>(pulled);
  if (!body.mapped) {
    if (!lentMemory::holds(buffer)) {
      prefault(buffer, size * count);
    }
    body.mapped = true;
  }
  const std::size_t filled = body.source->read(buffer, size * count);
  return filled == byteSource::failed ? CURL_READFUNC_ABORT : filled;
}

// libcurl sends a request again on its own, without asking (Curl_retry_request
// in libcurl 7.88's transfer.c), when a reused connection gives no byte of an
// answer, on the guess that the server had closed it while it was idle; when
// an HTTP/2 server refuses the request's stream (REFUSED_STREAM), up to 5
// times; and over HTTP/1.1 when an HTTP/2 server resets the stream with
// HTTP_1_1_REQUIRED. (A GOAWAY that leaves the stream out ends the transfer
// with CURLE_HTTP2, which tells it from no other framing error.) No option turns this off, and the
// first guess is wrong for a server that reads the whole request and then dies: the message would
// go out twice. So every re-send is the tool's decision (retry.hpp), never libcurl's:
// - each hop opens a connection of its own and leaves none behind
//   (CURLOPT_FRESH_CONNECT, CURLOPT_FORBID_REUSE), so no request ever goes out
//   on a reused connection and the first case cannot arise;
// - libcurl calls the pre-request callback right before it sends a request on
//   a connection, its own re-sends included: the gate lets the first through
//   and aborts the transfer at the second, before any of its bytes are written.
// This holds for the system's libcurl and for the static one, both built from
// Debian's curl 7.88 source; the callback needs 7.80 or later.
struct requestGate {
  int requests = 0;
  // libcurl's trace said the server refused the stream unprocessed.
  bool streamRefused = false;
};

// libcurl's trace is read for one fact only: whether a stream it wanted to
// send again was refused unprocessed (REFUSED_STREAM), rather than reset for
// another reason. Nothing of the trace is kept or shown.
int onTrace(CURL*, curl_infotype kind, char* data, std::size_t size, void* gate) {
  if (kind == CURLINFO_TEXT &&
      std::string_view(data, size).find("REFUSED_STREAM") != std::string_view::npos) {
    static_cast<requestGate*>(gate)->streamRefused = true;
  }
  return 0;
}

int onRequestStart(void* gate, char*, char*, int, int) {
  return ++static_cast<requestGate*>(gate)->requests == 1 ? CURL_PREREQFUNC_OK
                                                          : CURL_PREREQFUNC_ABORT;
}

int onRequestSeek(void* pulled, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  static_cast<pulledBody*>(pulled)->source->rewind();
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

struct hop {
  const std::string& url;
  const urlTarget& target;
  const hopPlan& plan;
  const std::string& proxy; // "" for a direct connection
  std::chrono::milliseconds remaining;
};

// libcurl sends a POST body below this size in the same write as the head
// when it is given whole; a larger one, or one it pulls, in writes of its own.
constexpr std::uint64_t wholeBodyLimit = 64 * 1024;

// The whole of a body below wholeBodyLimit, so that a small request leaves
// in one write (one TLS record); nothing for a larger body. A body that
// cannot be produced fails here, before a connection is made.
result<std::optional<std::string>> readSmallBody(byteSource& body) {
  if (body.size() >= wholeBodyLimit) {
    return std::optional<std::string>();
  }
  std::string whole(static_cast<std::size_t>(body.size()), '\0');
  body.rewind();
  std::size_t got = 0;
  while (got < whole.size()) {
    const std::size_t read = body.read(whole.data() + got, whole.size() - got);
    if (read == byteSource::failed) {
      return failure{body.failureCause(), failedPart::Input};
    }
    if (read == 0) {
      break;
    }
    got += read;
  }
  // A body that ends early is left to libcurl, which reports the shortfall.
  if (got != whole.size()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(whole));
}

// Sets every option of a hop; the failure names the option. `wholeBody`,
// when given, is the body and outlives the transfer. The static libcurl is
// patched: ARCHITECTURE.md, "The static libcurl", says which options it forbids.
result<void> configure(transfer& handle, const hop& next, const curl_slist* headers,
                       const trustStore& trust, pulledBody& body,
                       const std::optional<std::string>& wholeBody, answerState& answer,
                       requestGate& gate) {
  CURL* h = handle.get();
  const std::string userAgent = "korvenna/" KORVENNA_VERSION;
  // A bundle read from a stream goes in as bytes: the stream is spent.
  const bool streamed = !trust.Content.empty();
  const char* caFile = trust.File.empty() || streamed ? nullptr : trust.File.c_str();
  curl_blob caBundle{const_cast<char*>(trust.Content.data()), trust.Content.size(), CURL_BLOB_COPY};
  const char* caDirectory = trust.Directory.empty() ? nullptr : trust.Directory.c_str();
  // Every option in one chain: the first failure ends it.
  CURLcode code = CURLE_OK;
  const char* failed = nullptr;
  const auto apply = [&](const char* name, CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(h, option, value);
      failed = name;
    }
  };
  // A macro only to spell each option once: its name goes into the error.
#define KORVENNA_SET(option, value) apply(#option, option, value)
  KORVENNA_SET(CURLOPT_ERRORBUFFER, handle.errorBuffer());
  KORVENNA_SET(CURLOPT_URL, next.url.c_str());
  KORVENNA_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  KORVENNA_SET(CURLOPT_PATH_AS_IS, 1L);
  KORVENNA_SET(CURLOPT_NOSIGNAL, 1L);
  // A libcurl that resolves names in a thread of its own (the system's shared
  // one; the static build uses c-ares) would otherwise wait at the end of the
  // time limit for that lookup to return, which a silent name server can put
  // off for minutes. The process exits soon after.
  KORVENNA_SET(CURLOPT_QUICK_EXIT, 1L);
  KORVENNA_SET(CURLOPT_TIMEOUT_MS,
               static_cast<long>(std::max<std::int64_t>(1, next.remaining.count())));
  KORVENNA_SET(CURLOPT_ACCEPT_ENCODING, "");
  KORVENNA_SET(CURLOPT_USERAGENT, userAgent.c_str());
  KORVENNA_SET(CURLOPT_HTTPHEADER, headers);
  // Both "" keep libcurl from reading proxy variables of its own: the choice,
  // NO_PROXY included, is made above for each hop. Without the second, libcurl
  // would still read no_proxy (lower case first) whenever a proxy is set.
  KORVENNA_SET(CURLOPT_PROXY, next.proxy.c_str());
  KORVENNA_SET(CURLOPT_NOPROXY, "");
  KORVENNA_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  KORVENNA_SET(CURLOPT_CAINFO, caFile);
  KORVENNA_SET(CURLOPT_CAPATH, caDirectory);
  KORVENNA_SET(CURLOPT_PROXY_CAINFO, caFile);
  KORVENNA_SET(CURLOPT_PROXY_CAPATH, caDirectory);
  if (streamed) {
    KORVENNA_SET(CURLOPT_CAINFO_BLOB, &caBundle);
    KORVENNA_SET(CURLOPT_PROXY_CAINFO_BLOB, &caBundle);
  }
  KORVENNA_SET(CURLOPT_OPENSOCKETFUNCTION, socketWatchdog::openSocket);
  KORVENNA_SET(CURLOPT_CLOSESOCKETFUNCTION, socketWatchdog::closeSocket);
  KORVENNA_SET(CURLOPT_HEADERFUNCTION, onAnswerHeader);
  KORVENNA_SET(CURLOPT_HEADERDATA, &answer);
  KORVENNA_SET(CURLOPT_WRITEFUNCTION, onAnswerBody);
  KORVENNA_SET(CURLOPT_WRITEDATA, &answer);
  KORVENNA_SET(CURLOPT_FRESH_CONNECT, 1L);
  KORVENNA_SET(CURLOPT_FORBID_REUSE, 1L);
  KORVENNA_SET(CURLOPT_PREREQFUNCTION, onRequestStart);
  KORVENNA_SET(CURLOPT_PREREQDATA, &gate);
  KORVENNA_SET(CURLOPT_DEBUGFUNCTION, onTrace);
  KORVENNA_SET(CURLOPT_DEBUGDATA, &gate);
  // libcurl offers HTTP/2 only in the TLS handshake with the service (its
  // default; CURLOPT_HTTP_VERSION is never set here): it neither upgrades a
  // plain connection nor speaks HTTP/2 to a proxy. A refused stream, the one
  // fact the trace is read for, so only arises on an https hop; a plain-HTTP
  // hop, through whatever proxy, leaves the trace off, and libcurl formats
  // none of its lines.
  KORVENNA_SET(CURLOPT_VERBOSE, next.target.Scheme == "https" ? 1L : 0L);
  if (next.plan.Method == httpMethod::Post && wholeBody) {
    KORVENNA_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(wholeBody->size()));
    KORVENNA_SET(CURLOPT_POSTFIELDS, wholeBody->data());
  } else if (next.plan.Method == httpMethod::Post) {
    body.source->rewind();
    KORVENNA_SET(CURLOPT_POST, 1L);
    KORVENNA_SET(CURLOPT_READFUNCTION, onRequestBody);
    KORVENNA_SET(CURLOPT_READDATA, &body);
    KORVENNA_SET(CURLOPT_SEEKFUNCTION, onRequestSeek);
    KORVENNA_SET(CURLOPT_SEEKDATA, &body);
    KORVENNA_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.source->size()));
    // A larger buffer than libcurl's default only where the exchange lends
    // memory for it (lentMemory).
    if (body.bufferSize > 0) {
      KORVENNA_SET(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(body.bufferSize));
    }
  } else {
    KORVENNA_SET(CURLOPT_HTTPGET, 1L);
  }
#undef KORVENNA_SET
  if (code != CURLE_OK) {
    return failure{std::string("set ") + failed + ": " + handle.describe(code)};
  }
  return {};
}

result<headerList> buildHeaders(const httpExchange& request, const hopPlan& plan) {
  headerList list;
  const auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      return false;
    }
    (void)list.release();
    list.reset(grown);
    return true;
  };
  // "Expect:" turns off libcurl's "Expect: 100-continue" for large bodies,
  // which makes it wait a second for servers that never answer it.
  bool ok = append("Expect:");
  if (plan.SendsKey && !request.Authorization.empty()) {
    ok = ok && append("Authorization: " + request.Authorization);
  }
  for (const httpHeader& header : request.Headers) {
    ok = ok && append(header.Name + ": " + header.Value);
  }
  if (!ok) {
    return failure{"out of memory"};
  }
  return list;
}

bool isUnsafeValue(const std::string& value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// The cause of a failed hop, with what the user can act on: the proxy it
// went through, the trust store a certificate was checked against.
std::string explain(const transfer& handle, CURLcode code, const answerState& answer,
                    const std::string& proxy, const trustStore& trust, const attemptFault& fault) {
  std::string cause = handle.describe(code);
  if (code == CURLE_OUT_OF_MEMORY && answer.status != 0) {
    cause = "answer headers too large";
  }
  if (fault.SendAgainStopped) {
    cause = "the server refused the request before processing it";
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) {
    cause += " (trust store: " + trust.Source + ")";
  }
  if (!proxy.empty()) {
    cause += " (through proxy " + quote(maskPassword(proxy)) + ")";
  }
  return cause;
}

// Checked before anything is sent: a line break in a value would let it
// smuggle headers of its own. The value itself is never shown.
result<void> checkHeaderValues(const httpExchange& request) {
  if (isUnsafeValue(request.Authorization)) {
    return failure{"invalid value for header \"Authorization\""};
  }
  for (const httpHeader& header : request.Headers) {
    if (isUnsafeValue(header.Value)) {
      return failure{"invalid value for header " + quote(header.Name)};
    }
  }
  return {};
}

struct hopAnswer {
  long Status = 0;
  std::optional<std::chrono::seconds> RetryAfter;
  std::string Location; // "" when the answer has none
  std::string Body;
};

// One request of the chain. Once the answer's headers have arrived, a
// failure only cuts its body short. A failed transfer leaves in `fault` how
// far libcurl got.
result<hopAnswer> performHop(transfer& handle, const hop& next, const httpExchange& request,
                             const networkPolicy& policy, attemptFault& fault) {
  const bool needsTrust =
      next.target.Scheme == "https" || lowerAscii(next.proxy.substr(0, 8)) == "https://";
  // A hop without TLS leaves the store unread, and libcurl gets none.
  const trustStore none;
  const auto started = std::chrono::steady_clock::now();
  const trustStore& trust = needsTrust ? policy.Trust.store() : none;
  if (!trust.Problem.empty()) {
    return failure{"no usable trust store: " + trust.Problem};
  }
  // A store read from a pipe takes its time from the limit.
  hop timed = next;
  timed.remaining -= std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (timed.remaining.count() <= 0) {
    return failure{"time limit reached while reading the trust store (" + trust.Source + ")"};
  }
  result<headerList> headers = buildHeaders(request, next.plan);
  if (!headers) {
    return failure{headers.error()};
  }
  std::optional<std::string> wholeBody;
  if (next.plan.Method == httpMethod::Post) {
    result<std::optional<std::string>> small = readSmallBody(*request.Body);
    if (!small) {
      return small.fault();
    }
    wholeBody = std::move(small).value();
  }
  answerState answer;
  answer.maxBody = policy.MaxAnswer;
  requestGate gate;
  pulledBody body{request.Body, lentMemory::lentSize()};
  handle.reset();
  if (const result<void> configured =
          configure(handle, timed, headers->get(), trust, body, wholeBody, answer, gate);
      !configured) {
    return failure{configured.error()};
  }
  // libcurl's own limit ends the transfer first, unless a flood keeps it
  // from looking; the watchdog then cuts the connection a little later.
  constexpr std::chrono::milliseconds grace{250};
  CURLcode code = CURLE_OK;
  bool cut = false;
  {
    const socketWatchdog watchdog(timed.remaining + grace);
    code = curl_easy_perform(handle.get());
    cut = watchdog.fired();
  }
  // A body that could not be produced as measured ends the hop, whatever the
  // service has answered so far. Other callbacks abort transfers too (a
  // second request), so the body says whether it failed.
  if (code == CURLE_ABORTED_BY_CALLBACK && next.plan.Method == httpMethod::Post && !wholeBody) {
    if (std::string cause = request.Body->failureCause(); !cause.empty()) {
      return failure{std::move(cause), failedPart::Input};
    }
  }
  if (code != CURLE_OK && !answer.headersDone) {
    fault.Code = cut ? CURLE_OPERATION_TIMEDOUT : code;
    fault.RequestStarted = gate.requests > 0;
    fault.SendAgainStopped = gate.requests > 1;
    fault.StreamRefused = gate.streamRefused;
    long proxyCode = CURLPX_OK;
    if (curl_easy_getinfo(handle.get(), CURLINFO_PROXY_ERROR, &proxyCode) == CURLE_OK) {
      fault.ProxyCode = static_cast<CURLproxycode>(proxyCode);
    }
    if (cut) {
      return failure{"time limit of " + std::to_string(policy.Limit.count() / 1000) + " s reached"};
    }
    return failure{explain(handle, code, answer, next.proxy, trust, fault)};
  }
  long status = 0;
  if (const CURLcode info = curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status)) {
    return failure{std::string("read the status: ") + curl_easy_strerror(info)};
  }
  // libcurl reads Retry-After as seconds or an HTTP date; 0 when absent.
  curl_off_t retryAfter = 0;
  std::optional<std::chrono::seconds> wait;
  if (curl_easy_getinfo(handle.get(), CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK &&
      retryAfter > 0) {
    wait = std::chrono::seconds(retryAfter);
  }
  return hopAnswer{status, wait, std::move(answer.location), std::move(answer.body)};
}

} // namespace

std::vector<std::string> libraryVersions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::vector<std::string> lines;
  const auto add = [&](std::string_view name, const char* version) {
    if (version != nullptr && *version != '\0') {
      lines.push_back(std::string(name) + " " + version);
    }
  };
  add("libcurl", info->version);
  // The TLS library names itself: "OpenSSL/3.0.17".
  if (info->ssl_version != nullptr) {
    std::string tls = info->ssl_version;
    std::replace(tls.begin(), tls.end(), '/', ' ');
    lines.push_back(std::move(tls));
  }
  add("nghttp2", info->nghttp2_version);
  add("c-ares", info->ares);
  add("zlib", info->libz_version);
  add("brotli", info->brotli_version);
  add("zstd", info->zstd_version);
  return lines;
}

httpLibrary::httpLibrary()
    : started_(curl_global_init_mem(CURL_GLOBAL_DEFAULT, lentMemory::allocate, lentMemory::release,
                                    lentMemory::reallocate, lentMemory::duplicate,
                                    lentMemory::allocateZeroed) == CURLE_OK) {}
httpLibrary::~httpLibrary() {
  if (started_) {
    curl_global_cleanup();
  }
}

result<httpAnswer> exchange(const httpExchange& request, const networkPolicy& policy) {
  const auto deadline = std::chrono::steady_clock::now() + policy.Limit;
  if (!policy.NameAliasesProblem.empty()) {
    return failure{policy.NameAliasesProblem};
  }
  const result<urlTarget> first = parseTarget(request.Url);
  if (!first) {
    return failure{first.error()};
  }
  if (const result<void> checked = checkHeaderValues(request); !checked) {
    return failure{checked.error()};
  }
  // Lent before the handle is made, ended after it is gone.
  const lentMemory lease(uploadBuffer(request.UploadRoom));
  transfer handle;
  if (!handle.valid()) {
    return failure{"cannot start a transfer"};
  }
  const auto trace = [&](const std::string& line) {
    if (request.Trace) {
      request.Trace(line);
    }
  };
  attemptFault unused;
  attemptFault& fault = request.Fault != nullptr ? *request.Fault : unused;
  urlTarget current = first.value();
  std::string url = request.Url;
  hopPlan plan;
  for (int redirects = 0;;) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return failure{"time limit of " + std::to_string(policy.Limit.count() / 1000) + " s reached"};
    }
    const proxyChoice proxy = chooseProxy(policy.Proxies, current);
    const std::string hopName = "hop " + std::to_string(redirects + 1) + ": ";
    trace(hopName + (plan.Method == httpMethod::Post ? "POST " : "GET ") + maskPassword(url) +
          (plan.SendsKey ? ", Authorization sent" : ", Authorization not sent"));
    trace(hopName + (proxy.Proxy.empty() ? "direct" : "proxy " + maskPassword(proxy.Proxy)) + " (" +
          proxy.Reason + ")");
    fault = {};
    fault.MessageTaken = plan.Method != httpMethod::Post;
    result<hopAnswer> answer =
        performHop(handle, {url, current, plan, proxy.Proxy, remaining}, request, policy, fault);
    if (!answer) {
      return answer.fault();
    }
    trace(hopName + "status " + std::to_string(answer->Status));
    fault.Status = answer->Status;
    fault.RetryAfter = answer->RetryAfter;
    if (!isRedirect(answer->Status) || answer->Location.empty()) {
      return httpAnswer{answer->Status, std::move(answer->Body)};
    }
    if (++redirects == policy.MaxRedirects) {
      return failure{"stopped after " + std::to_string(policy.MaxRedirects) + " redirects"};
    }
    result<std::string> location = resolveLocation(url, answer->Location);
    if (!location) {
      return failure{location.error()};
    }
    result<urlTarget> target = parseTarget(*location);
    if (!target) {
      return failure{target.error()};
    }
    plan = planRedirect(first.value(), current, plan, answer->Status, *target);
    url = std::move(*location);
    current = std::move(*target);
  }
}

} // namespace korvenna
