#pragma once

#include <cstddef>
#include <cstdint>

namespace korvenna {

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
};

} // namespace korvenna
