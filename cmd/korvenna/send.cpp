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

namespace {

result<std::string> deliverFields(const settings& resolved, std::span<const jsonField> fields,
                                  const networkPolicy& policy, const traceLine& trace) {
  requestBody body(fields);
  const std::string url = sendUrl(resolved.Url);
  if (const result<void> checked = checkUrl(url); !checked) {
    return failure{"build request: " + checked.error()};
  }
  httpExchange request;
  request.Url = url;
  request.Authorization = "Bearer " + resolved.Key;
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = &body;
  request.Trace = trace;
  result<httpAnswer> answer = exchange(request, policy);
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

} // namespace

result<std::string> deliver(const settings& resolved, std::string_view message,
                            const networkPolicy& policy, const traceLine& trace) {
  return deliverFields(resolved, requestFields(resolved, message), policy, trace);
}

result<std::string> deliver(const settings& resolved, byteSource& escapedMessage,
                            const networkPolicy& policy, const traceLine& trace) {
  return deliverFields(resolved, requestFields(resolved, {}, &escapedMessage), policy, trace);
}

} // namespace korvenna
