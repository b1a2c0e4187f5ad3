#include "send.hpp"

#include "http.hpp"
#include "json.hpp"
#include "text.hpp"

namespace korvenna {

std::string sendUrl(std::string_view baseUrl) {
  const std::size_t end = baseUrl.find_last_not_of('/');
  const std::string_view stripped =
      end == std::string_view::npos ? std::string_view() : baseUrl.substr(0, end + 1);
  return std::string(stripped) + "/v1/send";
}

result<std::string> deliver(const settings& resolved, std::string_view message) {
  const std::vector<jsonField> fields = requestFields(resolved, message);
  requestBody body(fields);
  const std::string url = sendUrl(resolved.Url);
  if (const result<void> checked = checkUrl(url); !checked) {
    return failure{"build request: " + checked.error()};
  }
  httpExchange request;
  request.url = url;
  request.headers = {
      {"Authorization", "Bearer " + resolved.Key, otherHosts::Drop},
      {"Content-Type", "application/json", otherHosts::Keep},
  };
  request.body = &body;
  const result<httpAnswer> answer = exchange(request);
  if (!answer) {
    return failure{"request: Post " + quote(maskPassword(url)) + ": " + answer.error()};
  }
  const std::string_view text = trim(answer.value().body);
  if (answer.value().status != 202) {
    return failure{"error " + std::to_string(answer.value().status) + ": " + std::string(text)};
  }
  return std::string(text);
}

} // namespace korvenna
