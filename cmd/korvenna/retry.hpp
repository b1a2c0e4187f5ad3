#pragma once

#include "result.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include <curl/curl.h>

namespace korvenna {

// How long a run may go on making attempts; zero makes exactly one.
using retryWindow = std::chrono::seconds;

constexpr retryWindow longestRetryWindow = std::chrono::hours(24);

// The value of MIRDAX_RETRY_FOR: "" or "0" is no retries, otherwise a whole
// number of seconds, or a whole number followed by "s", "m" or "h", at most
// 24 hours. The failure says what is wrong with `value` and quotes it.
result<retryWindow> parseRetryWindow(std::string_view value);

// What one failed attempt tells about whether the service can have acted on
// the message. A failure that never reached libcurl (a local problem) is the
// default value.
struct attemptFault {
  // libcurl's code for a transfer that failed before an answer came.
  CURLcode Code = CURLE_OK;
  // What a proxy said when Code is CURLE_PROXY.
  CURLproxycode ProxyCode = CURLPX_OK;
  // libcurl got as far as sending the request: from then on some of its
  // bytes may have reached the service.
  bool RequestStarted = false;
  // libcurl wanted to send the request again on a new connection, which,
  // with no connection ever reused, it does only for an HTTP/2 stream the
  // server refused unprocessed (REFUSED_STREAM) or reset asking for HTTP/1.1;
  // the tool stopped it.
  bool SendAgainStopped = false;
  // libcurl said the stream was refused unprocessed (REFUSED_STREAM). A
  // stopped re-send without it is the reset asking for HTTP/1.1, which
  // promises nothing about what the server did.
  bool StreamRefused = false;
  // The failed hop is a GET: an earlier hop took the POST and redirected
  // (301, 302, 303), so the message may have been acted on.
  bool MessageTaken = false;
  // The answer's status, 0 when none came.
  long Status = 0;
  // Seconds a 429 or 503 answer asked to wait (Retry-After), if it did.
  std::optional<std::chrono::seconds> RetryAfter;
};

enum class retryVerdict { Retry, Never };

struct retryDecision {
  retryVerdict Verdict;
  // Why, for the trace: "nothing of the request was sent", ...
  std::string_view Reason;
};

// Whether another attempt may follow the fault. Only a fault that proves the
// service did not act on the message is retried; anything after the
// request's bytes may have reached it, and every local problem, never is.
retryDecision classifyAttempt(const attemptFault& fault);

// The longest wait before attempt `next` (2 for the first retry): 1 s,
// doubling, at most 60 s.
std::chrono::milliseconds backoffCeiling(int next);

// What to do after a retryable fault: wait `Wait`, then try again, or stop
// because the wait would end past the window.
struct nextAttempt {
  bool Stop;
  std::chrono::milliseconds Wait;
};

// The plan after a retryable fault, with `left` of the window remaining:
// the Retry-After the answer gave, else the backoff ceiling of attempt
// `next` scaled by `jitter` (full jitter: a fraction in [0, 1) drawn anew for
// each wait). An attempt that would start at or after the window's end is
// not made.
nextAttempt planNextAttempt(int next, const std::optional<std::chrono::seconds>& retryAfter,
                            std::chrono::milliseconds left, double jitter);

} // namespace korvenna
