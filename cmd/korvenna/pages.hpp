#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace korvenna {

// Maps in, ahead of their first write, the memory pages that lie wholly
// within the `length` bytes at `at`. A fresh page written for the first time
// costs a fault, and on a virtual machine a fault costs several times what
// mapping the page in ahead takes. Only a hint: kernels before 5.14 refuse
// it, and the pages then fault in as they are written.
inline void prefault(void* at, std::size_t length) noexcept {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(getpagesize());
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + length) & ~(page - 1);
  if (end > begin) {
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
#else
  (void)at;
  (void)length;
#endif
}

} // namespace korvenna
