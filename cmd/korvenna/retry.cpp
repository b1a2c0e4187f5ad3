/*
 * Decides whether and when a failed delivery is attempted again. The window text is parsed once
 * into seconds, where zero means a single attempt. After each failure the delivery loop passes the
 * recorded fault to the classifier, and only a Retry verdict goes on to the planner, which weighs
 * the wait against the time left. Nothing here sleeps, reads a clock or draws random numbers; the
 * caller supplies the remaining time and the jitter, so each result depends on its arguments
 * alone.
 */
#include "retry.hpp"

#include "text.hpp"

#include <algorithm>
#include <cmath>

namespace korvenna {

result<retryWindow> parseRetryWindow(std::string_view value) {
  const auto wrong = [&](std::string_view problem) {
    return failure{"MIRDAX_RETRY_FOR: " + quote(value) + " " + std::string(problem)};
  };
  if (value.empty()) {
    return retryWindow(0);
  }
  std::string_view digits = value;
  std::int64_t unit = 1;
  switch (value.back()) {
  case 's': digits.remove_suffix(1); break;
  case 'm': digits.remove_suffix(1), unit = 60; break;
  case 'h': digits.remove_suffix(1), unit = 3600; break;
  default: break;
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return wrong("is not a duration: a whole number of seconds, or one followed by s, m or h "
                 "(90, 90s, 10m, 1h)");
  }
  // Leading zeros aside, more than six digits is past 24 hours in any unit.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  std::int64_t seconds = 0;
  // Reading at most seven digits keeps the product far inside 64 bits even for hours; the size
  // check below rejects longer values. "25h" gives 25 * 3600 = 90000, over the limit of 86400.
  for (const char digit : digits.substr(0, 7)) {
    seconds = seconds * 10 + (digit - '0');
  }
  if (digits.size() > 7 || seconds * unit > longestRetryWindow.count()) {
    return wrong("is longer than 24h");
  }
  return retryWindow(seconds * unit);
}

retryDecision classifyAttempt(const attemptFault& fault) {
  using enum retryVerdict;
  // The order of the tests matters: this one precedes the status tests so that a 503 from a hop
  // after the redirect is not retried.
  if (fault.MessageTaken) {
    return {Never, "an earlier hop took the message and redirected elsewhere"};
  }
  if (fault.Status == 429 || fault.Status == 503) {
    return {Retry, "the service turned the message away without acting on it"};
  }
  if (fault.Status >= 500) {
    return {Never, "the service may have acted on the message before it failed"};
  }
  if (fault.Status != 0) {
    return {Never, "the answer would be the same for the same message"};
  }
  if (fault.SendAgainStopped && fault.StreamRefused) {
    return {Retry, "the server refused the request's stream before processing it"};
  }
  if (fault.SendAgainStopped) {
    return {Never, "the server reset the stream after the request went out"};
  }
  // Reached only with no status and no stopped re-send. Failed name lookups are settled before
  // RequestStarted is considered.
  switch (fault.Code) {
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return {Retry, "the name was not resolved, so nothing was sent"};
  case CURLE_OK: return {Never, "a local problem, which another attempt would meet again"};
  default: break;
  }
  if (fault.RequestStarted) {
    return {Never, "bytes of the request may have reached the service"};
  }
  switch (fault.Code) {
  // Each of these, before the request started, is a connection that was
  // refused, reset, unreachable or timed out, or a TLS handshake or proxy
  // tunnel that broke off: no byte of the request went out.
  case CURLE_COULDNT_CONNECT:
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
    return {Retry, "no connection was made, so nothing of the request was sent"};
  case CURLE_PROXY:
    switch (fault.ProxyCode) {
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_TTL_EXPIRED:
    case CURLPX_RESOLVE_HOST:
    case CURLPX_CLOSED:
      return {Retry, "the proxy could not connect, so nothing of the request was sent"};
    default: break;
    }
    return {Never, "the proxy turned the connection down for good"};
  default: break;
  }
  return {Never, "a problem of configuration or of this machine, which another attempt would "
                 "meet again"};
}

std::chrono::milliseconds backoffCeiling(int next) {
  constexpr std::chrono::milliseconds first{1000};
  constexpr std::chrono::milliseconds longest{60000};
  // 2 to the 6th second is already past the longest wait.
  const int doublings = std::clamp(next - 2, 0, 6);
  return std::min(first * (1 << doublings), longest);
}

nextAttempt planNextAttempt(int next, const std::optional<std::chrono::seconds>& retryAfter,
                            std::chrono::milliseconds left, double jitter) {
  // Compared in seconds first: a server may ask for any number of them, more
  // than milliseconds can count.
  if (retryAfter && *retryAfter >= std::chrono::ceil<std::chrono::seconds>(left)) {
    return {true, left};
  }
  const std::chrono::milliseconds wait =
      retryAfter
          ? std::chrono::milliseconds(*retryAfter)
          : std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(
                static_cast<double>(backoffCeiling(next).count()) * std::clamp(jitter, 0.0, 1.0))));
  // With jitter 0.5 before attempt 4, the wait is half of 4000 ms; it stops the run if 2000 ms or
  // less remain.
  return {wait >= left, wait};
}

} // namespace korvenna
