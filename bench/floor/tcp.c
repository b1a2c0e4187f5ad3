/* The least a process does to POST a small JSON body over plain HTTP:
 *
 *   floor-tcp ADDRESS PORT KEY JSON
 *
 * Prints the answer's body; exits 0 only on status 202. */
#include "floor.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: floor-tcp ADDRESS PORT KEY JSON\n");
    return 2;
  }
  const char* json = argv[4];
  size_t length = strlen(json);
  static char request[65536];
  int head = request_head(request, sizeof request - length, argv[1], argv[2], argv[3], length);
  memcpy(request + head, json, length);
  int fd = connect_to(argv[1], argv[2]);
  send_all(fd, request, (size_t)head + length);
  return read_answer(read_socket, &fd);
}
