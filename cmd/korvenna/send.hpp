#pragma once

#include "http.hpp"
#include "network.hpp"
#include "result.hpp"
#include "settings.hpp"
#include "source.hpp"

#include <string>
#include <string_view>

namespace korvenna {

// The URL of the send endpoint: `baseUrl` without its trailing slashes,
// then "/v1/send".
std::string sendUrl(std::string_view baseUrl);

// Sends `message` (the raw bytes, which replace the resolved message, which
// may be "-") as `policy` allows and returns the answer's body, trimmed,
// when the service accepted it with status 202. The failure is the whole
// diagnostic: "build request: ...", "request: Post \"URL\": ..." or "error
// STATUS: BODY", the body as it came, trimmed: whoever writes a diagnostic
// escapes the controls in it. When `message` itself fails, before or while
// it is sent, the failure is the message's cause alone, as an input's
// failure (failedPart::Input), for the caller, which knows where the
// message came from. `trace`, when set, receives the exchange's trace lines.
result<std::string> deliver(const settings& resolved, rawSource& message,
                            const networkPolicy& policy, const traceLine& trace = {});

} // namespace korvenna
