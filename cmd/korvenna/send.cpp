#include "send.hpp"

#include "http.hpp"
#include "json.hpp"
#include "text.hpp"
#include "url.hpp"

namespace korvenna {

std::string sendUrl(std::string_view baseUrl) {
  const std::size_t end = baseUrl.find_last_not_of('/');
  const std::string_view stripped =
      end == std::string_view::npos ? std::string_view() : baseUrl.substr(0, end + 1);
  return std::string(stripped) + "/v1/send";
}

result<std::string> deliver(const settings& resolved, rawSource& message,
                            const networkPolicy& policy, const traceLine& trace) {
  const std::string url = sendUrl(resolved.Url);
  if (const result<void> checked = checkUrl(url); !checked) {
    return failure{"build request: " + checked.error()};
  }
  result<escapedSource> escaped = escapedSource::measure(message);
  if (!escaped) {
    return escaped.fault();
  }
  requestBody body(requestFields(resolved, {}, &escaped.value()));
  httpExchange request;
  request.Url = url;
  request.Authorization = "Bearer " + resolved.Key;
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = &body;
  request.Trace = trace;
  const result<httpAnswer> answer = exchange(request, policy);
  if (!answer && answer.fault().part == failedPart::Input) {
    return answer.fault();
  }
  if (!answer) {
    return failure{"request: Post " + quote(maskPassword(url)) + ": " + answer.error()};
  }
  const std::string_view text = trim(answer.value().Body);
  if (answer.value().Status != 202) {
    return failure{"error " + std::to_string(answer.value().Status) + ": " + escapeControls(text)};
  }
  return std::string(text);
}

} // namespace korvenna
