#pragma once

#include "result.hpp"
#include "source.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvenna {

// The size of a huge page on the architectures that have 2 MiB ones, and
// the alignment they need.
inline constexpr std::size_t hugePage = 2u << 20;

// The largest message of a regular file that is read whole into memory: one
// huge page.
inline constexpr std::uint64_t heldFileLimit = hugePage;

// Where the huge page lies in a mapping of twice its size at `start`: its
// address, and how many bytes of the mapping come before and after it.
struct hugePageCut {
  std::uintptr_t Page;
  std::size_t Before;
  std::size_t After;
};
hugePageCut cutHugePage(std::uintptr_t start) noexcept;

// The message of standard input: its raw bytes, every trailing line feed
// removed. A regular file with something in it is read whole, once, into
// memory when it holds at most `holdLimit` bytes from the stream's position
// on; a larger one is read in place, `chunkSize` bytes at a time and again
// for each sending. Anything else is read whole, once, into memory. Fails
// with the system's description of a read error. Leaves the stream at its
// end.
result<std::unique_ptr<rawSource>> readMessage(std::FILE* stream, std::size_t chunkSize = 64u << 10,
                                               std::uint64_t holdLimit = heldFileLimit);

// How many line feeds end `text`: the bytes a message read from standard
// input loses.
std::size_t trailingLineFeeds(std::string_view text) noexcept;

// Bytes read from a stream or a file, held once in an anonymous memory
// mapping. Read from a stream, it grows by remapping its pages instead of
// copying them (but once, from the pages of a chunk into a huge page), so
// reading a large message never needs twice its size. As a raw source it
// hands them out whole, trailing line feeds removed.
class inputText final : public textSource {
public:
  std::string_view bytes() const noexcept { return {data_.get(), size_}; }
  void dropTrailingLineFeeds() noexcept;
  // The rest of the huge page past the bytes, when the kernel gave a huge
  // page and so has mapped all of it in. It starts 2 KiB off the grid of
  // 4 KiB the bytes start on: a copy between addresses a multiple of 4 KiB
  // apart runs at a fraction of its speed, as the processor takes each load
  // to depend on the store before it.
  std::span<char> spare() noexcept override;

private:
  struct unmapper {
    std::size_t length; // of the mapping; the holder value-initializes it
    void operator()(char* data) const noexcept;
  };
  // Makes room for `capacity` bytes at least, keeping those held: one huge
  // page where the kernel gives them, for more than the pages of a chunk and
  // up to heldFileLimit. False when the system has no memory for it.
  bool reserve(std::size_t capacity) noexcept;
  // Makes room for `size` bytes as reserve does, in fresh memory mapped in
  // ahead.
  bool hold(std::size_t size) noexcept;

  std::unique_ptr<char, unmapper> data_;
  std::size_t size_ = 0;
  friend result<inputText> readAll(std::FILE* stream);
  friend result<inputText> readHeld(std::FILE* stream, std::uint64_t start, std::uint64_t end);
};

// Reads `stream` to its end; fails with the system's description of a read
// error.
result<inputText> readAll(std::FILE* stream);

// The bytes from `start` to `end` of the regular file behind `stream`, read
// whole; fewer when the file has become shorter. Fails with the system's
// description of a read error. Leaves the stream at `end`, or at `start` if
// that is further.
result<inputText> readHeld(std::FILE* stream, std::uint64_t start, std::uint64_t end);

// A message left in the regular file it came in, from the offset the file
// stood at when it was handed over, trailing line feeds removed. It is read
// in chunks at fixed offsets, and each chunk is held only while it is used.
// The first pass keeps a digest of each chunk; every later pass compares the
// chunk it reads against it before handing any of it out, so that a file
// rewritten in place between two sendings fails the second rather than
// sending other bytes under the length measured on the first.
class fileSource final : public rawSource {
public:
  std::uint64_t length() const noexcept override { return length_; }
  // Fails with the system's description of a read error, or with "the file
  // became shorter while it was sent" or "the file changed while it was sent".
  result<rawPiece> window() noexcept override;
  void consume(std::size_t count) noexcept override { begin_ += count; }
  void rewind() noexcept override;

private:
  // Room in front of a chunk for the end of the one before it that a reader
  // has left, a multibyte sequence cut by the chunk's end.
  static constexpr std::size_t carried = 3;

  fileSource(int fd, std::uint64_t start, std::size_t chunkSize);
  // Reads the next chunk behind the bytes of the current one not yet used.
  result<void> refill() noexcept;

  struct chunkFree {
    void operator()(char* chunk) const noexcept { delete[] chunk; }
  };
  int fd_;
  std::uint64_t start_;
  std::size_t chunkSize_;
  std::unique_ptr<char, chunkFree> buffer_; // carried + chunkSize_ bytes
  std::uint64_t length_ = 0;
  std::size_t begin_ = carried; // the bytes of the buffer not yet used
  std::size_t end_ = carried;
  std::uint64_t taken_ = 0;            // of the message, read into chunks since the rewind
  std::vector<std::uint64_t> digests_; // of the chunks, from the first pass
  std::string problem_;                // "" while nothing failed
  friend result<fileSource> openInPlace(std::FILE* stream, std::size_t chunkSize);
};

// The message in the regular file behind `stream`, from the stream's position
// to the file's end, trailing line feeds removed, read `chunkSize` bytes at a
// time (at least 4). Only the end of the file is read here, to find those line
// feeds. Fails with the system's description of a read error. Leaves the
// stream at the end, as readAll does.
result<fileSource> openInPlace(std::FILE* stream, std::size_t chunkSize = 64u << 10);

// A 64-bit digest of `bytes` (XXH64, seed 0): fast enough to run over every
// chunk of a message as it is read.
std::uint64_t digestOf(std::string_view bytes) noexcept;

} // namespace korvenna
