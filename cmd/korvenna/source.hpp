#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace korvenna {

// The next bytes of a raw source. `Last` is set when nothing follows them.
struct rawPiece {
  std::string_view Bytes;
  bool Last;
};

// A message's raw bytes, handed out in pieces and handed out again, the same
// bytes, after rewind(): a redirect that repeats the POST, or a second try,
// sends them again. A raw source knows nothing of the form they are sent in.
class rawSource {
public:
  virtual ~rawSource() = default;
  // The number of bytes from the start to the end.
  virtual std::uint64_t length() const noexcept = 0;
  // The bytes from the position on, in storage the source owns until the
  // next call; at least 4 unless they are the last. Fails when the bytes
  // cannot be read or are no longer those of the first pass; the failure
  // stays until the process ends.
  virtual result<rawPiece> window() noexcept = 0;
  // Moves the position `count` bytes on, within the last window.
  virtual void consume(std::size_t count) noexcept = 0;
  virtual void rewind() noexcept = 0;
  // Whether the bytes are held in this process's memory, where nothing can
  // change them between passes. A file can be rewritten in a way its
  // digests miss (they tell an accident, not a crafted change), so what it
  // hands out is escaped anew on every pass.
  virtual bool immutable() const noexcept { return false; }
  // Memory mapped in beside the bytes that holds none of them and that the
  // source never touches: room for a buffer of the transfer that sends
  // them, free of page faults, while the source lives. Empty when there is
  // none.
  virtual std::span<char> spare() noexcept { return {}; }
};

// A raw source over bytes held elsewhere, which outlive it.
class textSource : public rawSource {
public:
  explicit textSource(std::string_view text = {}) noexcept : text_(text) {}
  std::uint64_t length() const noexcept override { return text_.size(); }
  result<rawPiece> window() noexcept override { return rawPiece{text_.substr(at_), true}; }
  void consume(std::size_t count) noexcept override { at_ += count; }
  void rewind() noexcept override { at_ = 0; }
  bool immutable() const noexcept override { return true; }

protected:
  void view(std::string_view text) noexcept {
    text_ = text;
    at_ = 0;
  }

private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// A request body that libcurl pulls as it sends, rewound when a redirect
// repeats the POST.
class byteSource {
public:
  // What read returns when the body cannot be produced as announced; the
  // transfer is then abandoned, so no body of another length goes out.
  static constexpr std::size_t failed = SIZE_MAX;

  virtual ~byteSource() = default;
  virtual std::uint64_t size() const noexcept = 0;
  // Fills up to `capacity` bytes; returns 0 once the body is complete, or
  // `failed`.
  virtual std::size_t read(char* buffer, std::size_t capacity) noexcept = 0;
  virtual void rewind() noexcept = 0;
  // Why read returned `failed`: the cause alone, "" while it has not.
  virtual std::string failureCause() const = 0;
};

} // namespace korvenna
