#pragma once

#include "http.hpp"
#include "network.hpp"
#include "result.hpp"
#include "settings.hpp"

#include <string>
#include <string_view>

namespace korvenna {

// The URL of the send endpoint: `baseUrl` without its trailing slashes,
// then "/v1/send".
std::string sendUrl(std::string_view baseUrl);

// Sends the message (`message` replaces the resolved one, which may be "-")
// as `policy` allows and returns the answer's body, trimmed, when the
// service accepted it with status 202. The failure is the whole diagnostic:
// "build request: ...", "request: Post \"URL\": ..." or "error STATUS: BODY",
// the body as it came, trimmed: whoever writes a diagnostic escapes the
// controls in it. `trace`, when set, receives
// the exchange's trace lines.
result<std::string> deliver(const settings& resolved, std::string_view message,
                            const networkPolicy& policy, const traceLine& trace = {});
// The same with the message's escaped form read from `escapedMessage`, which
// may fail the exchange (a "request: ..." failure then; the source knows why).
result<std::string> deliver(const settings& resolved, byteSource& escapedMessage,
                            const networkPolicy& policy, const traceLine& trace = {});

} // namespace korvenna
