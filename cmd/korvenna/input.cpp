#include "input.hpp"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>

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

result<inputText> readAll(std::FILE* stream) {
  inputText text;
  std::size_t capacity = 64 * 1024;
  // A regular file tells its size, and the buffer is made to fit it at once.
  struct stat status {};
  const int fd = fileno(stream);
  if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    capacity = static_cast<std::size_t>(status.st_size) + 1;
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

} // namespace korvenna
