#include "input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvenna {

void inputText::unmapper::operator()(char* data) const noexcept { munmap(data, length); }

bool inputText::reserve(std::size_t capacity) noexcept {
  void* grown =
      data_ ? mremap(data_.get(), data_.get_deleter().length, capacity, MREMAP_MAYMOVE)
            : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) {
    return false;
  }
  (void)data_.release();
  data_.reset(static_cast<char*>(grown));
  data_.get_deleter().length = capacity;
  // Every fresh page costs a fault when the read fills it; in 4 KiB pages a
  // message of a few hundred MiB takes longer to fault in than to send.
  // Huge pages are only a hint, given for the whole mapping so that it stays
  // one piece that mremap can grow.
  constexpr std::size_t largeBuffer = 4u << 20;
  if (capacity >= largeBuffer) {
    (void)madvise(grown, capacity, MADV_HUGEPAGE);
  }
  return true;
}

void inputText::dropTrailingLineFeeds() noexcept {
  while (size_ > 0 && data_.get()[size_ - 1] == '\n') {
    --size_;
  }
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
  std::size_t capacity = 64 * 1024;
  // A regular file tells its size, and the buffer is made to fit it at once.
  if (const std::uint64_t size = regularFileSize(stream); size > 0) {
    capacity = static_cast<std::size_t>(size) + 1;
  }
  for (;;) {
    if (!text.data_ || text.size_ == capacity) {
      if (text.data_) {
        capacity *= 2;
      }
      if (!text.reserve(capacity)) {
        return failure{std::strerror(ENOMEM)};
      }
    }
    text.size_ += std::fread(text.data_.get() + text.size_, 1, capacity - text.size_, stream);
    if (std::ferror(stream)) {
      return failure{std::strerror(errno)};
    }
    if (std::feof(stream)) {
      return text;
    }
  }
}

namespace {

// pread, tried again when a signal interrupts it.
ssize_t readAt(int fd, char* buffer, std::size_t count, std::uint64_t offset) noexcept {
  ssize_t got = 0;
  do {
    got = pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

} // namespace

fileText::fileText(int fd, std::uint64_t start, std::size_t chunkSize)
    : fd_(fd), start_(start), chunkSize_(std::max<std::size_t>(chunkSize, 4)),
      chunk_(new char[chunkSize_]) {}

bool fileText::refill() noexcept {
  // What is left is a multibyte sequence the chunk's end may have cut.
  const std::size_t kept = end_ - begin_;
  std::memmove(chunk_.get(), chunk_.get() + begin_, kept);
  begin_ = 0;
  end_ = kept;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_ - kept, length_ - taken_));
  const ssize_t got = readAt(fd_, chunk_.get() + kept, wanted, start_ + taken_);
  if (got < 0) {
    readError_ = errno;
    return false;
  }
  if (got == 0) {
    mismatch_ = "the file became shorter while it was sent";
    return false;
  }
  taken_ += static_cast<std::uint64_t>(got);
  end_ += static_cast<std::size_t>(got);
  return true;
}

std::size_t fileText::read(char* buffer, std::size_t capacity) noexcept {
  std::size_t filled = 0;
  while (readError_ == 0 && mismatch_ == nullptr && filled < capacity) {
    const bool last = taken_ == length_;
    const escapeProgress done =
        escaper_.write({chunk_.get() + begin_, end_ - begin_},
                       last ? textEnd::Final : textEnd::More, {buffer + filled, capacity - filled});
    begin_ += done.Consumed;
    filled += done.Produced;
    produced_ += done.Produced;
    if (produced_ > escapedSize_) {
      break;
    }
    if (last && begin_ == end_ && !escaper_.holding()) {
      if (produced_ < escapedSize_) {
        break;
      }
      return filled;
    }
    if (filled < capacity && !refill()) {
      return failed;
    }
  }
  if (readError_ == 0 && mismatch_ == nullptr) {
    if (filled == capacity && produced_ <= escapedSize_) {
      return filled;
    }
    mismatch_ = "the file changed while it was sent";
  }
  return failed;
}

void fileText::rewind() noexcept {
  begin_ = end_ = 0;
  taken_ = produced_ = 0;
  escaper_.reset();
}

std::string fileText::problem() const {
  if (readError_ != 0) {
    return std::strerror(readError_);
  }
  return mismatch_ ? mismatch_ : "";
}

bool readsInPlace(std::FILE* stream) noexcept { return regularFileSize(stream) > 0; }

result<fileText> measureFile(std::FILE* stream, std::size_t chunkSize) {
  const off_t start = ftello(stream);
  if (start < 0) {
    return failure{std::strerror(errno)};
  }
  fileText text(fileno(stream), static_cast<std::uint64_t>(start), chunkSize);
  char* chunk = text.chunk_.get();
  std::uint64_t length = 0;
  std::uint64_t escaped = 0;
  std::uint64_t lineFeeds = 0; // at the end of what has been read
  std::size_t kept = 0;
  for (;;) {
    const ssize_t got =
        readAt(text.fd_, chunk + kept, text.chunkSize_ - kept, text.start_ + length);
    if (got < 0) {
      return failure{std::strerror(errno)};
    }
    const auto count = static_cast<std::size_t>(got);
    const std::string_view window(chunk, kept + count);
    if (count == 0) {
      escaped += measureEscaped(window, textEnd::Final).Produced;
      break;
    }
    const std::size_t lastText = window.find_last_not_of('\n');
    const std::size_t newFeeds = lastText == std::string_view::npos || lastText < kept
                                     ? count
                                     : window.size() - 1 - lastText;
    lineFeeds = newFeeds == count ? lineFeeds + count : newFeeds;
    length += count;
    const escapeProgress measured = measureEscaped(window, textEnd::More);
    escaped += measured.Produced;
    kept = window.size() - measured.Consumed;
    std::memmove(chunk, chunk + measured.Consumed, kept);
  }
  // Each line feed is escaped in two bytes, whatever precedes it.
  text.length_ = length - lineFeeds;
  text.escapedSize_ = escaped - 2 * lineFeeds;
  (void)fseeko(stream, static_cast<off_t>(text.start_ + length), SEEK_SET);
  return text;
}

} // namespace korvenna
