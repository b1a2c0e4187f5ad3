#pragma once

#include "result.hpp"
#include "source.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvenna {

// One member of the request body. Key and value view strings owned by the
// caller, which keeps them alive until the body has been sent.
struct jsonField {
  std::string_view Key;
  std::string_view Value;
  // When set, the value's escaped form is read from here and Value is
  // unused: the message, escaped as it is read (escapedSource).
  byteSource* Escaped = nullptr;
};

// Whether a text handed over in pieces ends with the piece at hand.
enum class textEnd { Final, More };

struct escapeProgress {
  std::size_t Consumed;
  std::size_t Produced;
};

// The size of the escaped form of `text` (as it stands inside a JSON
// string) in Produced. With textEnd::More the text goes on in a later piece:
// a multibyte sequence the end of `text` may cut is not consumed (3 bytes
// at most) and belongs in front of the next piece.
escapeProgress measureEscaped(std::string_view text, textEnd end) noexcept;

// How the escaper scans plain text: eight-byte words on every machine, SSE2
// blocks where the compiler targets SSE2 (x86-64), and on x86-64 processors
// that have them SSSE3 blocks judged by lookups and AVX2 blocks, the fastest
// the default. Every path the build has is built so that the tests and the
// benchmark run each; asking for one that the build or the processor lacks
// gets the fastest of the others.
enum class escapePath { Words, Sse2, Ssse3, Avx2 };
// The fastest path on this machine.
escapePath defaultEscapePath() noexcept;
// The paths that run on this machine, the default last.
std::span<const escapePath> escapePaths() noexcept;

// measureEscaped with the given path.
escapeProgress measureEscaped(std::string_view text, textEnd end, escapePath path) noexcept;
// The same for the characters that start in the first `stop` bytes of
// `text`, and perhaps a few bytes more (Consumed passes `stop` by less than
// 256): the bytes past `stop` are read as the text goes on, so that a long
// text measured a slice at a time costs about what it does whole.
escapeProgress measureEscaped(std::string_view text, textEnd end, std::size_t stop,
                              escapePath path) noexcept;

// Escapes a text into buffers of any size, however small: an escape cut by
// the end of one buffer is finished in the next.
class jsonEscaper {
public:
  explicit jsonEscaper(escapePath path = defaultEscapePath()) noexcept : path_(path) {}
  // Writes into `out` what remains of a cut escape, then the escaped form of
  // as much of `text` as fits. `end` as for measureEscaped.
  escapeProgress write(std::string_view text, textEnd end, std::span<char> out) noexcept;
  // Whether part of an escape still waits to be written.
  bool holding() const noexcept { return heldStart_ < heldEnd_; }
  void reset() noexcept { heldStart_ = heldEnd_ = 0; }

private:
  escapePath path_;
  char held_[8] = {};
  std::size_t heldStart_ = 0;
  std::size_t heldEnd_ = 0;
};

// The escaped form of a raw source, as it stands inside a JSON string,
// produced as libcurl pulls it: the source is read again for each sending
// and never held here, so a large message is never held twice.
class escapedSource final : public byteSource {
public:
  // Reads `raw` once to measure its escaped size, and rewinds it. Fails when
  // `raw` fails, with its cause as the input's failure (failedPart::Input).
  // `raw` outlives the escaped source.
  static result<escapedSource> measure(rawSource& raw);

  std::uint64_t size() const noexcept override { return size_; }
  // Fails when `raw` fails, or no longer escapes to the measured size; the
  // failure stays.
  std::size_t read(char* buffer, std::size_t capacity) noexcept override;
  void rewind() noexcept override;
  std::string failureCause() const override { return cause_; }

private:
  // A stretch of the raw bytes, [Begin, End) from the start, whose escaped
  // form is the bytes themselves, found on the first pass of an immutable
  // source; later passes copy it instead of scanning it again. It starts and
  // ends between characters.
  struct stretch {
    std::uint64_t Begin;
    std::uint64_t End;
  };
  // The grain at which stretches are found, the coarsest it grows to over
  // plain text, and the most kept (16 bytes each); past that, only the last
  // one still grows, and the rest of the message is scanned on every pass.
  static constexpr std::size_t verbatimSlice = 4096;
  static constexpr std::size_t maxVerbatimSlice = 8 * verbatimSlice;
  static constexpr std::size_t maxStretches = 1u << 16;
  // How far the escaper reads into the next stretch: it decides on a
  // multibyte character before the end of a piece only with 4 bytes in view.
  static constexpr std::size_t verbatimLookahead = 3;

  explicit escapedSource(rawSource& raw) noexcept : raw_(&raw) {}
  void markVerbatim(std::uint64_t begin, std::uint64_t end);

  rawSource* raw_;
  std::uint64_t size_ = 0;
  std::uint64_t produced_ = 0; // since the rewind
  std::uint64_t at_ = 0;       // bytes of the raw source consumed since the rewind
  std::vector<stretch> verbatim_;
  std::size_t next_ = 0; // the first stretch that ends after at_
  jsonEscaper escaper_;
  std::string cause_;
};

// The JSON object of the given fields, in their order, produced piece by
// piece as it is sent so that a large message is never held twice. Its size
// is known up front and it can be rewound to be sent again.
class requestBody final : public byteSource {
public:
  explicit requestBody(std::span<const jsonField> fields);
  // Its sources view its own members.
  requestBody(const requestBody&) = delete;
  requestBody& operator=(const requestBody&) = delete;

  std::uint64_t size() const noexcept override { return size_; }
  // Fails only when an Escaped source fails.
  std::size_t read(char* buffer, std::size_t capacity) noexcept override;
  void rewind() noexcept override;
  // That of the Escaped source that failed.
  std::string failureCause() const override;

private:
  // Either text sent as it is, or a value's escaped form.
  struct piece {
    std::string_view text;
    byteSource* source;
  };
  // The values given as text, and their escaped forms.
  std::vector<textSource> texts_;
  std::vector<escapedSource> values_;
  std::vector<piece> pieces_;
  std::uint64_t size_ = 0;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

} // namespace korvenna
