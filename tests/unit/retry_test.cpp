#include "retry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvenna {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(retryWindow, readsDurations) {
  const std::string notDuration =
      " is not a duration: a whole number of seconds, or one followed by s, m or h "
      "(90, 90s, 10m, 1h)";
  struct row {
    const char* Note;
    std::string_view Value;
    long long Seconds; // -1: fails with Error
    std::string Error;
  };
  // clang-format off
  const row cases[] = {
      // note                     value                    seconds  error
      {"unset or empty",          "",                      0,       ""},
      {"zero",                    "0",                     0,       ""},
      {"zero with a unit",        "0m",                    0,       ""},
      {"plain seconds",           "90",                    90,      ""},
      {"seconds",                 "90s",                   90,      ""},
      {"minutes",                 "10m",                   600,     ""},
      {"hours",                   "1h",                    3600,    ""},
      {"leading zeros",           "0000000000000090s",     90,      ""},
      {"24 h exactly",            "24h",                   86400,   ""},
      {"24 h in seconds",         "86400",                 86400,   ""},
      {"a second past 24 h",      "86401",                 -1,      "\"86401\" is longer than 24h"},
      {"minutes past 24 h",       "1441m",                 -1,      "\"1441m\" is longer than 24h"},
      {"too many digits",         "99999999999999999999h", -1,      "\"99999999999999999999h\" is longer than 24h"},
      {"fraction",                "1.5h",                  -1,      "\"1.5h\"" + notDuration},
      {"negative",                "-5",                    -1,      "\"-5\"" + notDuration},
      {"space before",            " 90",                   -1,      "\" 90\"" + notDuration},
      {"space before the unit",   "90 s",                  -1,      "\"90 s\"" + notDuration},
      {"unit alone",              "s",                     -1,      "\"s\"" + notDuration},
      {"days are no unit",        "1d",                    -1,      "\"1d\"" + notDuration},
      {"upper case unit",         "1H",                    -1,      "\"1H\"" + notDuration},
      {"two units",               "1h30m",                 -1,      "\"1h30m\"" + notDuration},
      {"control byte quoted",     "1\n",                   -1,      "\"1\\n\"" + notDuration},
  };
  // clang-format on
  for (const row& c : cases) {
    SCOPED_TRACE(c.Note);
    const result<retryWindow> window = parseRetryWindow(c.Value);
    if (c.Seconds >= 0) {
      ASSERT_TRUE(window) << window.error();
      EXPECT_EQ(window.value().count(), c.Seconds);
    } else {
      ASSERT_FALSE(window);
      EXPECT_EQ(window.error(), "MIRDAX_RETRY_FOR: " + c.Error);
    }
  }
}

TEST(retryDecision, retriesOnlyWhatTheServiceCannotHaveActedOn) {
  struct row {
    const char* Note;
    attemptFault Fault;
    retryVerdict Verdict;
  };
  using enum retryVerdict;
  const auto fault = [](CURLcode code, bool started, CURLproxycode proxy = CURLPX_OK) {
    attemptFault made;
    made.Code = code;
    made.RequestStarted = started;
    made.ProxyCode = proxy;
    return made;
  };
  const auto answered = [](long status) {
    attemptFault made;
    made.Status = status;
    made.RequestStarted = true;
    return made;
  };
  attemptFault refusedStream = fault(CURLE_ABORTED_BY_CALLBACK, true);
  refusedStream.SendAgainStopped = true;
  refusedStream.StreamRefused = true;
  attemptFault downgraded = refusedStream;
  downgraded.StreamRefused = false;
  const auto afterRedirectToGet = [](attemptFault made) {
    made.MessageTaken = true;
    return made;
  };
  // clang-format off
  const row cases[] = {
      // note                                    fault                                                        verdict
      {"429 Too Many Requests",                  answered(429),                                               Retry},
      {"503 Service Unavailable",                answered(503),                                               Retry},
      {"500 may have acted",                     answered(500),                                               Never},
      {"502 from a gateway",                     answered(502),                                               Never},
      {"504 from a gateway",                     answered(504),                                               Never},
      {"400",                                    answered(400),                                               Never},
      {"401",                                    answered(401),                                               Never},
      {"408 is not 429",                         answered(408),                                               Never},
      {"200 is no success either",               answered(200),                                               Never},
      {"307 at the end of the chain",            answered(307),                                               Never},
      {"refused HTTP/2 stream",                  refusedStream,                                               Retry},
      {"HTTP/2 reset asking for HTTP/1.1",       downgraded,                                                  Never},
      {"503 on the GET after a 303",             afterRedirectToGet(answered(503)),                           Never},
      {"no name for the GET after a 303",        afterRedirectToGet(fault(CURLE_COULDNT_RESOLVE_HOST, false)), Never},
      {"refused GET after a 302",                afterRedirectToGet(fault(CURLE_COULDNT_CONNECT, false)),     Never},
      {"name not resolved",                      fault(CURLE_COULDNT_RESOLVE_HOST, false),                    Retry},
      {"proxy name not resolved",                fault(CURLE_COULDNT_RESOLVE_PROXY, false),                   Retry},
      {"refused or unreachable",                 fault(CURLE_COULDNT_CONNECT, false),                         Retry},
      {"connect timed out",                      fault(CURLE_OPERATION_TIMEDOUT, false),                      Retry},
      {"TLS handshake broke off",                fault(CURLE_SSL_CONNECT_ERROR, false),                       Retry},
      {"reset during the handshake",             fault(CURLE_RECV_ERROR, false),                              Retry},
      {"proxy tunnel refused",                   fault(CURLE_RECV_ERROR, false),                              Retry},
      {"write failed before the request",        fault(CURLE_SEND_ERROR, false),                              Retry},
      {"SOCKS proxy: connection refused",        fault(CURLE_PROXY, false, CURLPX_REPLY_CONNECTION_REFUSED),  Retry},
      {"SOCKS proxy: host unreachable",          fault(CURLE_PROXY, false, CURLPX_REPLY_HOST_UNREACHABLE),    Retry},
      {"SOCKS proxy: wrong password",            fault(CURLE_PROXY, false, CURLPX_USER_REJECTED),             Never},
      {"SOCKS proxy: not allowed",               fault(CURLE_PROXY, false, CURLPX_REPLY_NOT_ALLOWED),         Never},
      {"timed out waiting for the answer",       fault(CURLE_OPERATION_TIMEDOUT, true),                       Never},
      {"reset waiting for the answer",           fault(CURLE_RECV_ERROR, true),                               Never},
      {"closed after reading the request",       fault(CURLE_GOT_NOTHING, true),                              Never},
      {"reset while sending the body",           fault(CURLE_SEND_ERROR, true),                               Never},
      {"HTTP/2 stream error",                    fault(CURLE_HTTP2_STREAM, true),                             Never},
      {"certificate not trusted",                fault(CURLE_PEER_FAILED_VERIFICATION, false),                Never},
      {"trust store unreadable",                 fault(CURLE_SSL_CACERT_BADFILE, false),                      Never},
      {"scheme not allowed",                     fault(CURLE_UNSUPPORTED_PROTOCOL, false),                    Never},
      {"body could not be read",                 fault(CURLE_ABORTED_BY_CALLBACK, true),                      Never},
      {"body read failed before any connection", fault(CURLE_READ_ERROR, false),                          Never},
      {"out of memory",                          fault(CURLE_OUT_OF_MEMORY, false),                           Never},
      {"local problem, no transfer",             attemptFault{},                                              Never},
  };
  // clang-format on
  for (const row& c : cases) {
    SCOPED_TRACE(c.Note);
    const retryDecision decision = classifyAttempt(c.Fault);
    EXPECT_EQ(decision.Verdict, c.Verdict) << decision.Reason;
    EXPECT_FALSE(decision.Reason.empty());
  }
}

TEST(retryWait, doublesFromOneSecondToAMinuteWithFullJitter) {
  const long long ceilings[] = {1000, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int next = 1; next <= 9; ++next) {
    SCOPED_TRACE(next);
    EXPECT_EQ(backoffCeiling(next).count(), ceilings[next - 1]);
  }
  EXPECT_EQ(backoffCeiling(1000).count(), 60000);

  struct row {
    const char* Note;
    int Next;
    std::optional<seconds> RetryAfter;
    milliseconds Left;
    double Jitter;
    bool Stop;
    long long WaitMs;
  };
  // clang-format off
  const row cases[] = {
      // note                              next  retry after      left                 jitter  stop   wait
      {"no jitter drawn: at once",         2,    {},              milliseconds(5000),  0.0,    false, 0},
      {"half of the second ceiling",       3,    {},              milliseconds(5000),  0.5,    false, 1000},
      {"jitter near one",                  4,    {},              milliseconds(5000),  0.999,  false, 3996},
      {"wait ends past the window",        5,    {},              milliseconds(5000),  0.75,   true,  6000},
      {"Retry-After within the window",    2,    seconds(3),      milliseconds(5000),  0.9,    false, 3000},
      {"Retry-After past the window",      2,    seconds(60),     milliseconds(5000),  0.0,    true,  5000},
      {"Retry-After beyond any clock",     2,    seconds::max(),  milliseconds(5000),  0.0,    true,  5000},
      {"Retry-After just inside",          2,    seconds(4),      milliseconds(4500),  0.0,    false, 4000},
      {"Retry-After at the window's end",  2,    seconds(5),      milliseconds(5000),  0.0,    true,  5000},
      {"window already over",              2,    {},              milliseconds(-10),   0.0,    true,  0},
  };
  // clang-format on
  for (const row& c : cases) {
    SCOPED_TRACE(c.Note);
    const nextAttempt next = planNextAttempt(c.Next, c.RetryAfter, c.Left, c.Jitter);
    EXPECT_EQ(next.Stop, c.Stop);
    EXPECT_EQ(next.Wait.count(), c.WaitMs);
  }
}

} // namespace
} // namespace korvenna
