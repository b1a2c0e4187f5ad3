#pragma once

#include "result.hpp"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace korvenna {

// Bytes read from a stream, held once in an anonymous memory mapping that
// grows by remapping its pages instead of copying them, so reading a large
// message never needs twice its size.
class inputText {
public:
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  void dropTrailingLineFeeds() noexcept;

private:
  struct unmapper {
    std::size_t length; // of the mapping; the holder value-initializes it
    void operator()(char* data) const noexcept;
  };
  // Makes room for `capacity` bytes, keeping those held; false when the
  // system has no memory for it.
  bool reserve(std::size_t capacity) noexcept;

  std::unique_ptr<char, unmapper> data_;
  std::size_t size_ = 0;
  friend result<inputText> readAll(std::FILE* stream);
};

// Reads `stream` to its end; fails with the system's description of a read
// error.
result<inputText> readAll(std::FILE* stream);

} // namespace korvenna
