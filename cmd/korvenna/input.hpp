#pragma once

#include "result.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace korvenna {

// Bytes read from a stream, held once: the buffer grows with realloc, which
// moves large blocks by remapping pages instead of copying them, so reading
// a large message never needs twice its size.
class inputText {
public:
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  // Drops every line feed at the end.
  void dropTrailingLineFeeds() noexcept;

private:
  struct freer {
    void operator()(char* data) const noexcept { std::free(data); }
  };
  std::unique_ptr<char, freer> data_;
  std::size_t size_ = 0;
  friend result<inputText> readAll(std::FILE* stream);
};

// Reads `stream` to its end; fails with the system's description of a read
// error.
result<inputText> readAll(std::FILE* stream);

} // namespace korvenna
