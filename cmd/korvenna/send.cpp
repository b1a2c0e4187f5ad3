#include "send.hpp"

#include "http.hpp"
#include "json.hpp"
#include "retry.hpp"
#include "text.hpp"
#include "url.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <thread>

namespace korvenna {

std::string sendUrl(std::string_view baseUrl) {
  const std::size_t end = baseUrl.find_last_not_of('/');
  const std::string_view stripped =
      end == std::string_view::npos ? std::string_view() : baseUrl.substr(0, end + 1);
  return std::string(stripped) + "/v1/send";
}

namespace {

// One exchange: the trimmed answer on 202, else the whole diagnostic, with
// what decides a retry left in `fault`.
result<std::string> attemptDelivery(const settings& resolved, const std::string& url,
                                    requestBody& body, std::span<char> uploadRoom,
                                    const networkPolicy& policy, const traceLine& trace,
                                    attemptFault& fault) {
  httpExchange request;
  request.Url = url;
  request.Authorization = "Bearer " + resolved.Key;
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = &body;
  request.UploadRoom = uploadRoom;
  request.Trace = trace;
  request.Fault = &fault;
  result<httpAnswer> answer = exchange(request, policy);
  // The message itself could not be read: nothing about the exchange to add.
  if (!answer && answer.fault().part == failedPart::Input) {
    return answer.fault();
  }
  if (!answer) {
    return failure{"request: Post " + quote(maskPassword(url)) + ": " + answer.error()};
  }
  // Trimmed in place: an answer may be as large as the answer limit, and
  // the diagnostic holds it whole.
  const long status = answer->Status;
  std::string text = std::move(answer).value().Body;
  const std::string_view kept = trim(text);
  const auto start = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(start + kept.size());
  text.erase(0, start);
  if (status != 202) {
    text.insert(0, "error " + std::to_string(status) + ": ");
    return failure{std::move(text)};
  }
  return text;
}

std::string secondsText(std::chrono::steady_clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
  return text;
}

// Attempts until one succeeds, a fault may not be retried, or the next
// attempt would start after the window; the failure is the last attempt's
// diagnostic with the count and the time taken. Each attempt rewinds the body.
result<std::string> deliverWithin(retryWindow window, const settings& resolved,
                                  const std::string& url, requestBody& body,
                                  std::span<char> uploadRoom, const networkPolicy& policy,
                                  const traceLine& trace) {
  const auto say = [&](const std::string& line) {
    if (trace) {
      trace(line);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + window;
  // The waits need spreading, not secrecy: the clock seeds them.
  std::mt19937 random(static_cast<std::uint32_t>(start.time_since_epoch().count()));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  for (int number = 1;; ++number) {
    const std::string name = "attempt " + std::to_string(number);
    say(name + ": " + secondsText(std::chrono::steady_clock::now() - start) +
        " into the retry window of " + std::to_string(window.count()) + " s");
    attemptFault fault;
    result<std::string> outcome =
        attemptDelivery(resolved, url, body, uploadRoom, policy, trace, fault);
    // A message that cannot be read again as it was is never retried.
    if (outcome || outcome.fault().part == failedPart::Input) {
      return outcome;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto ended = [&](std::string_view why) {
      say(name + " failed: " + outcome.error() + " [not retried: " + std::string(why) + "]");
      return failure{outcome.error() + " (" + std::to_string(number) +
                     (number == 1 ? " attempt" : " attempts") + " over " +
                     secondsText(now - start) + ")"};
    };
    const retryDecision decision = classifyAttempt(fault);
    if (decision.Verdict == retryVerdict::Never) {
      return ended(decision.Reason);
    }
    const nextAttempt next = planNextAttempt(
        number + 1, fault.RetryAfter,
        std::chrono::duration_cast<std::chrono::milliseconds>(end - now), jitter(random));
    if (next.Stop) {
      return ended(std::string(decision.Reason) + ", but " +
                   (fault.RetryAfter
                        ? "its Retry-After of " + std::to_string(fault.RetryAfter->count()) +
                              " s points past the window's end"
                        : "the window ends before the next attempt"));
    }
    say(name + " failed: " + outcome.error() + " [retried in " + secondsText(next.Wait) + ": " +
        std::string(decision.Reason) + "]");
    std::this_thread::sleep_for(next.Wait);
  }
}

} // namespace

result<std::string> deliver(const settings& resolved, rawSource& message,
                            const networkPolicy& policy, const traceLine& trace) {
  const result<retryWindow> window = parseRetryWindow(resolved.RetryFor);
  if (!window) {
    return failure{window.error()};
  }
  const std::string url = sendUrl(resolved.Url);
  if (const result<void> checked = checkUrl(url); !checked) {
    return failure{"build request: " + checked.error()};
  }
  result<escapedSource> escaped = escapedSource::measure(message);
  if (!escaped) {
    return escaped.fault();
  }
  requestBody body(requestFields(resolved, {}, &escaped.value()));
  // Memory the message leaves free beside its bytes, for libcurl's upload buffer.
  const std::span<char> uploadRoom = message.spare();
  if (window.value().count() == 0) {
    attemptFault fault;
    return attemptDelivery(resolved, url, body, uploadRoom, policy, trace, fault);
  }
  return deliverWithin(window.value(), resolved, url, body, uploadRoom, policy, trace);
}

} // namespace korvenna
