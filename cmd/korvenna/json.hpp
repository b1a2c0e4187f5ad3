#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvenna {

// One member of the request body. Key and value view strings owned by the
// caller, which keeps them alive until the body has been sent.
struct jsonField {
  std::string_view Key;
  std::string_view Value;
};

// The JSON object of the given fields, in their order, produced piece by
// piece as it is sent so that a large message is never held twice. Its size
// is known up front and it can be rewound to be sent again.
class requestBody {
public:
  explicit requestBody(std::span<const jsonField> fields);

  std::uint64_t size() const noexcept { return size_; }
  // Fills up to `capacity` bytes; returns 0 once the body is complete.
  std::size_t read(char* buffer, std::size_t capacity) noexcept;
  void rewind() noexcept;

private:
  struct piece {
    std::string_view text;
    bool escaped;
  };
  std::vector<piece> pieces_;
  std::uint64_t size_ = 0;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  char pending_[8] = {};
  std::size_t pendingStart_ = 0;
  std::size_t pendingEnd_ = 0;
};

} // namespace korvenna
