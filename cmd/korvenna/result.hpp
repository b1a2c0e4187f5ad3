#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvenna {

// A value or the text of what went wrong. The text is a cause ready for a
// diagnostic ("open .env: No such file or directory"); callers prefix the step.
// A small stand-in for std::expected: the fuzz build uses clang 14, which
// cannot compile libstdc++ 12's <expected>.
// Whose fault a failure is: the step's own, or the input it was handed (a
// source of bytes that could not give them, as a message file that changed
// while it was sent). Steps in between pass an input's failure on unchanged,
// so that the caller that knows the input can name it.
enum class failedPart { Step, Input };

struct failure {
  std::string text;
  failedPart part = failedPart::Step;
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
  const failure& fault() const { return std::get<1>(state_); }

private:
  std::variant<T, failure> state_;
};

template <> class [[nodiscard]] result<void> {
public:
  result() = default;
  result(failure error) : error_(std::move(error)), failed_(true) {}

  explicit operator bool() const noexcept { return !failed_; }
  bool has_value() const noexcept { return !failed_; }
  const std::string& error() const { return error_.text; }
  const failure& fault() const { return error_; }

private:
  failure error_;
  bool failed_ = false;
};

} // namespace korvenna
