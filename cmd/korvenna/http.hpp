#pragma once

#include "network.hpp"
#include "result.hpp"
#include "retry.hpp"
#include "source.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvenna {

// Receives one line of the debug trace.
using traceLine = std::function<void(const std::string&)>;

struct httpHeader {
  std::string Name;
  std::string Value;
};

// One POST and the redirects it leads to.
struct httpExchange {
  std::string Url;
  // The Authorization header's value, sent on the hops the redirect rules
  // allow and shown nowhere.
  std::string Authorization;
  std::vector<httpHeader> Headers;
  byteSource* Body = nullptr;
  // Memory mapped in already that libcurl may take for its upload buffer
  // when it pulls the body (rawSource::spare); it outlives the exchange.
  std::span<char> UploadRoom;
  // Receives a line per step of each hop when set (method, URL with its
  // password masked, proxy or direct and why, status).
  traceLine Trace;
  // Receives, when set, what the last hop tells about a failure: how far
  // libcurl got, the status and the Retry-After of an answer.
  attemptFault* Fault = nullptr;
};

struct httpAnswer {
  long Status = 0;
  std::string Body;
};

// Runs the exchange as `policy` decides it. The failure text is the cause
// alone ("stopped after 10 redirects", libcurl's description of what
// failed, the proxy or trust store involved); it never holds a header value.
// Once an answer's headers have arrived, a failure while reading its body
// only cuts the body short. When the request body fails, the hop is
// abandoned before the body is complete, and the failure is the body's cause
// as the input's (failedPart::Input).
result<httpAnswer> exchange(const httpExchange& request, const networkPolicy& policy);

// The libraries exchanges run on, as each reports itself at run time, one
// "name version" per library: libcurl, then what it was built with (TLS,
// HTTP/2, name lookups, the answer decoders). A library libcurl was built
// without is left out.
std::vector<std::string> libraryVersions();

// Keeps libcurl's global state for the life of the process.
class httpLibrary {
public:
  httpLibrary();
  ~httpLibrary();
  httpLibrary(const httpLibrary&) = delete;
  httpLibrary& operator=(const httpLibrary&) = delete;
  // False when libcurl could not start; no exchange can run then.
  bool started() const noexcept { return started_; }

private:
  bool started_;
};

} // namespace korvenna
