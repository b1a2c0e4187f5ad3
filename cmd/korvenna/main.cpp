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
  const korvenna::httpLibrary library;
  if (!library.started()) {
    std::fputs("start libcurl: initialization failed\n", stderr);
    return 1;
  }
  const std::vector<std::string_view> arguments(argv, argv + argc);
  return korvenna::run(arguments, stdin, stdout, stderr);
}
