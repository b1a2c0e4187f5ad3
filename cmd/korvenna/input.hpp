#pragma once

#include "json.hpp"
#include "result.hpp"
#include "source.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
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

// A message left in the regular file it came in, read from the offset the
// file stood at when it was handed over: a first pass measures it (its
// length without the trailing line feeds, the size of its escaped form),
// then each sending of the body reads it again and escapes it on the way,
// so that it is held a chunk at a time, never whole.
class fileText final : public byteSource {
public:
  // Its length in bytes, trailing line feeds removed.
  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t size() const noexcept override { return escapedSize_; }
  // The escaped form, read from the file. Fails when the file cannot be
  // read or no longer holds what was measured (it is shorter, or escapes
  // to another size); the failure stays, and problem() describes it.
  std::size_t read(char* buffer, std::size_t capacity) noexcept override;
  void rewind() noexcept override;
  // "" while nothing failed.
  std::string problem() const;

private:
  fileText(int fd, std::uint64_t start, std::size_t chunkSize);
  // Reads the next chunk behind the bytes of the current one not yet used.
  bool refill() noexcept;

  struct chunkFree {
    void operator()(char* chunk) const noexcept { delete[] chunk; }
  };
  int fd_;
  std::uint64_t start_;
  std::size_t chunkSize_;
  std::unique_ptr<char, chunkFree> chunk_;
  std::uint64_t length_ = 0;
  std::uint64_t escapedSize_ = 0;
  std::size_t begin_ = 0; // the bytes of the chunk not yet escaped
  std::size_t end_ = 0;
  std::uint64_t taken_ = 0; // of the message, read into chunks since the rewind
  std::uint64_t produced_ = 0;
  jsonEscaper escaper_;
  int readError_ = 0;
  const char* mismatch_ = nullptr;
  friend result<fileText> measureFile(std::FILE* stream, std::size_t chunkSize);
};

// Whether `stream` is a regular file with something in it, which
// measureFile reads in place; anything else is read whole with readAll.
bool readsInPlace(std::FILE* stream) noexcept;

// Measures the message in the regular file behind `stream`, from the
// stream's position to the file's end, reading `chunkSize` bytes at a time
// (at least 4); fails with the system's description of a read error.
// Leaves the stream at the end, as readAll does.
result<fileText> measureFile(std::FILE* stream, std::size_t chunkSize = 64u << 10);

} // namespace korvenna
