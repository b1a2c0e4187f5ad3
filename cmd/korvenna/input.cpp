#include "input.hpp"

#include "pages.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvenna {

void inputText::unmapper::operator()(char* data) const noexcept { munmap(data, length); }

hugePageCut cutHugePage(std::uintptr_t start) noexcept {
  const std::uintptr_t page = (start + hugePage - 1) & ~std::uintptr_t{hugePage - 1};
  return {page, page - start, start + hugePage - page};
}

namespace {

static_assert(heldFileLimit <= hugePage);

// Up to this many bytes are held in small pages: as many as a chunk of a
// file read in place takes.
constexpr std::size_t smallHold = 64u << 10;

// A fresh mapping of one huge page, cut aligned from a mapping twice its
// size; null when the system has no memory for it. Huge pages are only a
// hint: where the kernel gives none, the mapping takes small pages.
char* mapHugePage() noexcept {
  void* const area =
      mmap(nullptr, 2 * hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    return nullptr;
  }
  const hugePageCut cut = cutHugePage(reinterpret_cast<std::uintptr_t>(area));
  if (cut.Before > 0) {
    (void)munmap(area, cut.Before);
  }
  (void)munmap(reinterpret_cast<void*>(cut.Page + hugePage), cut.After);
  (void)madvise(reinterpret_cast<void*>(cut.Page), hugePage, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(cut.Page);
}

} // namespace

bool inputText::reserve(std::size_t capacity) noexcept {
  const std::size_t held = data_ ? data_.get_deleter().length : 0;
  // Every fresh page costs a fault when the read fills it, and a megabyte is
  // hundreds of them: past the pages of a chunk, the bytes move into one
  // huge page.
  if (held <= smallHold && capacity > smallHold && capacity <= hugePage) {
    if (char* const page = mapHugePage(); page != nullptr) {
      if (size_ > 0) {
        std::memcpy(page, data_.get(), size_);
      }
      data_.reset(page);
      data_.get_deleter().length = hugePage;
      return true;
    }
  }
  void* grown =
      data_ ? mremap(data_.get(), held, capacity, MREMAP_MAYMOVE)
            : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) {
    return false;
  }
  (void)data_.release();
  data_.reset(static_cast<char*>(grown));
  data_.get_deleter().length = capacity;
  // In 4 KiB pages a message of a few hundred MiB takes longer to fault in
  // than to send. Huge pages are only a hint, given for the whole mapping so
  // that it stays one piece that mremap can grow.
  constexpr std::size_t largeBuffer = 4u << 20;
  if (capacity >= largeBuffer) {
    (void)madvise(grown, capacity, MADV_HUGEPAGE);
  }
  return true;
}

bool inputText::hold(std::size_t size) noexcept {
  if (!reserve(std::max<std::size_t>(size, 1))) {
    return false;
  }
  // The read fills them all: mapped in ahead, they cost one call instead of
  // a fault each.
  prefault(data_.get(), size);
  return true;
}

std::span<char> inputText::spare() noexcept {
  constexpr std::size_t grid = 4096;
  constexpr std::size_t offGrid = grid / 2;
  if (!data_ || data_.get_deleter().length != hugePage) {
    return {};
  }
  const std::size_t page = static_cast<std::size_t>(getpagesize());
  const std::size_t begin = (size_ + page - 1) / page * page;
  if (begin + offGrid >= hugePage) {
    return {};
  }
  // Small pages past the bytes are not mapped in: nothing has written them.
  std::array<unsigned char, hugePage / grid> mapped{};
  const std::size_t pages = (hugePage - begin) / page;
  if (mincore(data_.get() + begin, hugePage - begin, mapped.data()) != 0 ||
      !std::all_of(mapped.begin(), mapped.begin() + static_cast<std::ptrdiff_t>(pages),
                   [](unsigned char state) { return (state & 1u) != 0; })) {
    return {};
  }
  return {data_.get() + begin + offGrid, hugePage - begin - offGrid};
}

void inputText::dropTrailingLineFeeds() noexcept {
  size_ -= trailingLineFeeds(bytes());
  view(bytes());
}

std::size_t trailingLineFeeds(std::string_view text) noexcept {
  const std::size_t last = text.find_last_not_of('\n');
  return last == std::string_view::npos ? text.size() : text.size() - 1 - last;
}

namespace {

// The size of the regular file behind `stream`; 0 for anything else, and
// for files such as those under /proc that tell no size.
std::uint64_t regularFileSize(std::FILE* stream) noexcept {
  struct stat status {};
  const int fd = fileno(stream);
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

} // namespace

result<inputText> readAll(std::FILE* stream) {
  inputText text;
  for (;;) {
    std::size_t capacity = text.data_ ? text.data_.get_deleter().length : 0;
    if (text.size_ == capacity) {
      if (!text.reserve(capacity == 0 ? smallHold : 2 * capacity)) {
        return failure{std::strerror(ENOMEM)};
      }
      capacity = text.data_.get_deleter().length;
    }
    text.size_ += std::fread(text.data_.get() + text.size_, 1, capacity - text.size_, stream);
    if (std::ferror(stream)) {
      return failure{std::strerror(errno)};
    }
    if (std::feof(stream)) {
      text.view(text.bytes());
      return text;
    }
  }
}

namespace {

// Reads `count` bytes at `offset`, fewer only at the end of the file; tried
// again when a signal interrupts it. -1 on a read error.
ssize_t readAt(int fd, char* buffer, std::size_t count, std::uint64_t offset) noexcept {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

} // namespace

fileSource::fileSource(int fd, std::uint64_t start, std::size_t chunkSize)
    : fd_(fd), start_(start), chunkSize_(std::max<std::size_t>(chunkSize, 4)),
      buffer_(new char[carried + chunkSize_]) {}

result<void> fileSource::refill() noexcept {
  // What is left is a multibyte sequence the chunk's end may have cut; it
  // goes just in front of the next chunk.
  const std::size_t kept = end_ - begin_;
  std::memmove(buffer_.get() + carried - kept, buffer_.get() + begin_, kept);
  begin_ = carried - kept;
  end_ = carried;
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, length_ - taken_));
  char* chunk = buffer_.get() + carried;
  const ssize_t got = readAt(fd_, chunk, wanted, start_ + taken_);
  if (got < 0) {
    problem_ = std::strerror(errno);
  } else if (static_cast<std::size_t>(got) < wanted) {
    problem_ = "the file became shorter while it was sent";
  } else {
    const std::size_t index = static_cast<std::size_t>(taken_ / chunkSize_);
    const std::uint64_t digest = digestOf({chunk, wanted});
    if (index == digests_.size()) {
      digests_.push_back(digest);
    } else if (digests_[index] != digest) {
      problem_ = "the file changed while it was sent";
    }
  }
  if (!problem_.empty()) {
    return failure{problem_};
  }
  taken_ += wanted;
  end_ += wanted;
  return {};
}

result<rawPiece> fileSource::window() noexcept {
  if (!problem_.empty()) {
    return failure{problem_};
  }
  if (end_ - begin_ < 4 && taken_ < length_) {
    if (result<void> filled = refill(); !filled) {
      return failure{filled.error()};
    }
  }
  return rawPiece{{buffer_.get() + begin_, end_ - begin_}, taken_ == length_};
}

void fileSource::rewind() noexcept {
  begin_ = end_ = carried;
  taken_ = 0;
}

result<fileSource> openInPlace(std::FILE* stream, std::size_t chunkSize) {
  const off_t start = ftello(stream);
  if (start < 0) {
    return failure{std::strerror(errno)};
  }
  fileSource text(fileno(stream), static_cast<std::uint64_t>(start), chunkSize);
  const std::uint64_t size = regularFileSize(stream);
  // Every pass writes the same pages of the buffer.
  prefault(text.buffer_.get(),
           fileSource::carried + static_cast<std::size_t>(std::min<std::uint64_t>(
                                     text.chunkSize_, size - std::min(size, text.start_))));
  // The line feeds at the end, read backwards a chunk at a time.
  std::uint64_t end = std::max(size, text.start_);
  while (end > text.start_) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(text.chunkSize_, end - text.start_));
    char* chunk = text.buffer_.get() + fileSource::carried;
    const ssize_t got = readAt(text.fd_, chunk, count, end - count);
    if (got < 0) {
      return failure{std::strerror(errno)};
    }
    const std::size_t feeds = trailingLineFeeds({chunk, static_cast<std::size_t>(got)});
    end -= feeds;
    if (feeds < count) {
      break;
    }
  }
  text.length_ = end - text.start_;
  (void)fseeko(stream, static_cast<off_t>(std::max(size, text.start_)), SEEK_SET);
  return text;
}

result<inputText> readHeld(std::FILE* stream, std::uint64_t start, std::uint64_t end) {
  inputText text;
  if (end > start) {
    const auto length = static_cast<std::size_t>(end - start);
    if (!text.hold(length)) {
      return failure{std::strerror(ENOMEM)};
    }
    const ssize_t got = readAt(fileno(stream), text.data_.get(), length, start);
    if (got < 0) {
      return failure{std::strerror(errno)};
    }
    text.size_ = static_cast<std::size_t>(got);
  }
  (void)fseeko(stream, static_cast<off_t>(std::max(start, end)), SEEK_SET);
  text.view(text.bytes());
  return text;
}

result<std::unique_ptr<rawSource>> readMessage(std::FILE* stream, std::size_t chunkSize,
                                               std::uint64_t holdLimit) {
  if (const std::uint64_t size = regularFileSize(stream); size > 0) {
    const off_t start = ftello(stream);
    if (start < 0) {
      return failure{std::strerror(errno)};
    }
    // Held, the message is read once, and a second sending sends the same
    // bytes whatever happens to the file.
    if (size - std::min(size, static_cast<std::uint64_t>(start)) <= holdLimit) {
      result<inputText> held = readHeld(stream, static_cast<std::uint64_t>(start), size);
      if (!held) {
        return failure{held.error()};
      }
      held->dropTrailingLineFeeds();
      return std::unique_ptr<rawSource>(std::make_unique<inputText>(std::move(held).value()));
    }
    result<fileSource> file = openInPlace(stream, chunkSize);
    if (!file) {
      return failure{file.error()};
    }
    return std::unique_ptr<rawSource>(std::make_unique<fileSource>(std::move(file).value()));
  }
  result<inputText> piped = readAll(stream);
  if (!piped) {
    return failure{piped.error()};
  }
  piped->dropTrailingLineFeeds();
  return std::unique_ptr<rawSource>(std::make_unique<inputText>(std::move(piped).value()));
}

namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4F;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9;
constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63;
constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5;

template <class T> T load(const char* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big && sizeof value == 8) {
    value = __builtin_bswap64(value);
  } else if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap32(value);
  }
  return value;
}

std::uint64_t mixLane(std::uint64_t lane, std::uint64_t input) noexcept {
  return std::rotl(lane + input * prime2, 31) * prime1;
}

std::uint64_t mergeLane(std::uint64_t hash, std::uint64_t lane) noexcept {
  return (hash ^ mixLane(0, lane)) * prime1 + prime4;
}

} // namespace

std::uint64_t digestOf(std::string_view bytes) noexcept {
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  std::uint64_t hash = 0;
  if (bytes.size() >= 32) {
    std::uint64_t lanes[4] = {prime1 + prime2, prime2, 0, 0 - prime1};
    for (; end - at >= 32; at += 32) {
      for (int lane = 0; lane < 4; ++lane) {
        lanes[lane] = mixLane(lanes[lane], load<std::uint64_t>(at + 8 * lane));
      }
    }
    hash = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) +
           std::rotl(lanes[3], 18);
    for (const std::uint64_t lane : lanes) {
      hash = mergeLane(hash, lane);
    }
  } else {
    hash = prime5;
  }
  hash += bytes.size();
  for (; end - at >= 8; at += 8) {
    hash = std::rotl(hash ^ mixLane(0, load<std::uint64_t>(at)), 27) * prime1 + prime4;
  }
  if (end - at >= 4) {
    hash = std::rotl(hash ^ load<std::uint32_t>(at) * prime1, 23) * prime2 + prime3;
    at += 4;
  }
  for (; at < end; ++at) {
    hash = std::rotl(hash ^ static_cast<unsigned char>(*at) * prime5, 11) * prime1;
  }
  hash = (hash ^ (hash >> 33)) * prime2;
  hash = (hash ^ (hash >> 29)) * prime3;
  return hash ^ (hash >> 32);
}

} // namespace korvenna
