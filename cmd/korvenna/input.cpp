#include "input.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace korvenna {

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
      char* grown = static_cast<char*>(std::realloc(text.data_.get(), capacity));
      if (grown == nullptr) {
        return failure{std::strerror(ENOMEM)};
      }
      (void)text.data_.release();
      text.data_.reset(grown);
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
