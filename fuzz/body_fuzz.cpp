// The request-body encoder over arbitrary field values. The body must be
// compact JSON that an independent parser decodes back to the fields, with
// each byte that is not part of well-formed UTF-8 read as U+FFFD; it must
// hold no raw "<", ">", "&", U+2028 or U+2029; its announced size must be
// its real size; and reading it in chunks of any size, again after a
// rewind, must give the same bytes. The message, handed to the escaper in
// pieces of any size as a file is read, must escape and measure the same.

#include "check.hpp"
#include "settings.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using fuzzing::check;

namespace {

// `value` with each byte outside a well-formed sequence replaced by U+FFFD.
std::string withReplacements(std::string_view value) {
  std::string out;
  for (std::size_t at = 0; at < value.size();) {
    const fuzzing::utf8Char c = fuzzing::wellFormedAt(value, at);
    if (c.length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(value.substr(at, c.length));
      at += c.length;
    }
  }
  return out;
}

// No white space between the tokens of `text`.
bool isCompact(std::string_view text) {
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

// Whether reading the body through `read`, in chunks of sizes drawn from
// `chunks`, gives `text` and then nothing more.
bool readsInChunks(korvenna::requestBody& body, std::string_view text, std::minstd_rand& chunks,
                   std::size_t largest) {
  std::vector<char> buffer(largest);
  std::uniform_int_distribution<std::size_t> chunkSize(1, largest);
  std::size_t at = 0;
  for (;;) {
    const std::size_t capacity = chunkSize(chunks);
    const std::size_t got = body.read(buffer.data(), capacity);
    check(got <= capacity, "read stays within the buffer");
    if (got == 0) {
      return at == text.size();
    }
    if (got > text.size() - at || text.substr(at, got) != std::string_view(buffer.data(), got)) {
      return false;
    }
    at += got;
  }
}

// `text` escaped and measured on `path` in pieces cut at sizes drawn from
// `cuts`, what a piece leaves unconsumed going in front of the next, into
// output buffers of sizes drawn likewise; "" when the measured size differs
// from what was written.
std::string escapedInPieces(std::string_view text, std::minstd_rand& cuts,
                            korvenna::escapePath path) {
  std::uniform_int_distribution<std::size_t> pieceSize(1, 64);
  korvenna::jsonEscaper escaper(path);
  std::string written;
  std::uint64_t measured = 0;
  std::size_t at = 0;
  std::size_t available = 0; // bytes of `text` handed over so far
  char buffer[64];
  for (;;) {
    available = std::min(text.size(), available + pieceSize(cuts));
    const auto end = available == text.size() ? korvenna::textEnd::Final : korvenna::textEnd::More;
    const std::string_view piece = text.substr(at, available - at);
    const korvenna::escapeProgress size = korvenna::measureEscaped(piece, end, path);
    measured += size.Produced;
    std::size_t used = 0;
    for (;;) {
      const korvenna::escapeProgress done =
          escaper.write(piece.substr(used), end, {buffer, pieceSize(cuts)});
      written.append(buffer, done.Produced);
      used += done.Consumed;
      if (done.Produced == 0) {
        break;
      }
    }
    check(used == size.Consumed, "escaping and measuring stop at the same byte");
    at += used;
    if (end == korvenna::textEnd::Final) {
      check(at == text.size() && !escaper.holding(), "the last piece is used up");
      return measured == written.size() ? written : std::string();
    }
  }
}

// The members of a flat JSON object whose values are all strings, as an
// independent parser reads them; anything else is noted as a failure.
class flatObject final : public nlohmann::json_sax<nlohmann::json> {
public:
  std::vector<std::pair<std::string, std::string>> members;
  bool flat = true;

  bool null() override { return flat = false; }
  bool boolean(bool) override { return flat = false; }
  bool number_integer(number_integer_t) override { return flat = false; }
  bool number_unsigned(number_unsigned_t) override { return flat = false; }
  bool number_float(number_float_t, const string_t&) override { return flat = false; }
  bool binary(binary_t&) override { return flat = false; }
  bool start_array(std::size_t) override { return flat = false; }
  bool end_array() override { return flat = false; }
  bool start_object(std::size_t) override { return flat = depth_++ == 0; }
  bool end_object() override { return true; }
  bool key(string_t& name) override {
    members.emplace_back(std::move(name), std::string());
    return true;
  }
  bool string(string_t& value) override {
    if (members.empty()) {
      return flat = false;
    }
    members.back().second = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return flat = false;
  }

private:
  int depth_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto chunkSeed = input.ConsumeIntegral<std::uint32_t>();
  const std::size_t largestChunk = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  korvenna::settings resolved;
  for (const korvenna::settingDefinition& row : korvenna::settingTable()) {
    if (row.Field != &korvenna::settings::Message) {
      resolved.*row.Field = input.ConsumeRandomLengthString(64);
    }
  }
  const std::string message = input.ConsumeRemainingBytesAsString();

  const std::vector<korvenna::jsonField> fields = korvenna::requestFields(resolved, message);
  korvenna::requestBody body(fields);
  std::string text(body.size(), '\0');
  check(body.read(text.data(), text.size()) == text.size(), "the announced size can be read");
  char spare[8];
  check(body.read(spare, sizeof spare) == 0, "the announced size is the real size");

  body.rewind();
  std::minstd_rand chunks(chunkSeed);
  check(readsInChunks(body, text, chunks, largestChunk), "chunked reading gives the body");
  check(body.read(spare, sizeof spare) == 0, "a complete body stays complete");
  body.rewind();
  // Chunks up to 4096 bytes, but no bigger than the body needs.
  const std::size_t largeChunk = std::min<std::size_t>(4096, text.size() + 8);
  check(readsInChunks(body, text, chunks, largeChunk), "a rewound body reads the same");

  check(text.find_first_of("<>&") == std::string::npos, "no raw < > &");
  check(text.find("\xE2\x80\xA8") == std::string::npos, "no raw U+2028");
  check(text.find("\xE2\x80\xA9") == std::string::npos, "no raw U+2029");
  check(isCompact(text), "compact JSON");

  flatObject decoded;
  check(nlohmann::json::sax_parse(text, &decoded) && decoded.flat,
        "the body parses as a JSON object of strings");

  // Fields in table order; empty ones are left out, except the message.
  std::vector<std::pair<std::string, std::string>> expected;
  for (const korvenna::settingDefinition& row : korvenna::settingTable()) {
    const bool isMessage = row.Field == &korvenna::settings::Message;
    const std::string& value = isMessage ? message : resolved.*row.Field;
    if (!row.JsonKey.empty() && (!value.empty() || isMessage)) {
      expected.emplace_back(row.JsonKey, withReplacements(value));
    }
  }
  check(decoded.members == expected, "the body decodes to the fields");

  const std::vector<korvenna::jsonField> alone{{"m", message}};
  korvenna::requestBody messageBody(alone);
  std::string escaped(messageBody.size(), '\0');
  (void)messageBody.read(escaped.data(), escaped.size());
  for (const korvenna::escapePath path : korvenna::escapePaths()) {
    check(escapedInPieces(message, chunks, path) == escaped.substr(6, escaped.size() - 8),
          "the message escapes alike in pieces, on every path");
  }
  return 0;
}
