#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvenna {

// Every secret a run knows (the key, the password of the base URL, of each
// proxy URL), replaced by "***" in any text before it leaves the tool,
// whichever layer wrote the text.
//
// A secret is found in the forms a server, a proxy or a library quotes it
// back in: each character as itself, percent-encoded (either case), as a
// JSON or C escape (\u002b, \/, \x85, \"), in any mix; and in base64, both
// alphabets, with or without padding, standing alone or inside a longer
// encoded text. Every byte that belongs to some match is hidden, so two
// overlapping secrets leave nothing of either showing.
class redactor {
public:
  // Adds `secret` and its percent-decoded form. An empty secret is ignored.
  void addSecret(std::string_view secret);
  // Adds the password of `url`'s user-info: as libcurl reads it (what is
  // sent), and the widest reading (up to the last "@"), with the
  // "user:password" pair that Basic authentication encodes.
  void addUrl(std::string_view url);

  std::string apply(std::string_view text) const;

  // Masks a text that arrives in pieces, without holding it whole: a piece
  // is passed on to `sink` once no secret can start in it and end in a
  // later one.
  class stream {
  public:
    stream(const redactor& secrets, std::function<void(std::string_view)> sink);
    void write(std::string_view piece);
    // Passes on what is held back; call it once, at the end of the text.
    void finish();

  private:
    void scan(bool last);
    const redactor& secrets_;
    std::function<void(std::string_view)> sink_;
    std::string pending_;
    std::string out_;
    std::size_t coveredUntil_ = 0; // in pending_: the end of the last match
  };

private:
  // One character of a secret: a valid UTF-8 sequence, or a single byte.
  struct unit {
    std::string Bytes;
    char32_t CodePoint = 0;
    bool Valid = false;
  };
  struct pattern {
    std::vector<unit> Units;
    std::size_t MaxLength = 0; // the longest text a match can take
  };

  void addPattern(std::string_view secret);
  void addEncodings(std::string_view secret);
  // The length of the longest match that starts at `at`, 0 for none;
  // `text` holds at least longest_ bytes from `at`, or the end of the text.
  std::size_t matchAt(std::string_view text, std::size_t at) const;

  std::vector<pattern> patterns_;
  std::vector<std::string> added_;
  std::array<bool, 256> starts_{}; // bytes a match can start with
  std::size_t longest_ = 0;
};

} // namespace korvenna
