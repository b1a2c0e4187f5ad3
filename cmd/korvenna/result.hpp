#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvenna {

// A value or the text of what went wrong. The text is a cause ready for a
// diagnostic ("open .env: No such file or directory"); callers prefix the step.
// A small stand-in for std::expected: the fuzz build uses clang 14, which
// cannot compile libstdc++ 12's <expected>.
struct failure {
  std::string text;
};

template <class T> class [[nodiscard]] result {
public:
  result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  result(failure error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const noexcept { return state_.index() == 0; }
  bool has_value() const noexcept { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const std::string& error() const { return std::get<1>(state_).text; }

private:
  std::variant<T, failure> state_;
};

template <> class [[nodiscard]] result<void> {
public:
  result() = default;
  result(failure error) : error_(std::move(error.text)), failed_(true) {}

  explicit operator bool() const noexcept { return !failed_; }
  bool has_value() const noexcept { return !failed_; }
  const std::string& error() const { return error_; }

private:
  std::string error_;
  bool failed_ = false;
};

} // namespace korvenna
