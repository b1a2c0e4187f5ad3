#include "http.hpp"
#include "run.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  // A closed pipe on standard output, or a peer that goes away during a TLS
  // write, must surface as a write error, not end the process unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output takes one answer, written whole: unbuffered, it leaves
  // in one write, with no buffer to allocate and no device to look at first.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const korvenna::httpLibrary library;
  if (!library.started()) {
    std::fputs("start libcurl: initialization failed\n", stderr);
    return 1;
  }
  const std::vector<std::string_view> arguments(argv, argv + argc);
  return korvenna::run(arguments, stdin, stdout, stderr);
}
