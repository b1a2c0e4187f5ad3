/* The least a process does to POST a prepared JSON body file over plain
 * HTTP: the head with write, the body with sendfile, never copied through
 * the process.
 *
 *   floor-sendfile ADDRESS PORT KEY BODY_FILE
 *
 * Prints the answer's body; exits 0 only on status 202. */
#include "floor.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: floor-sendfile ADDRESS PORT KEY BODY_FILE\n");
    return 2;
  }
  int body = open(argv[4], O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (body < 0 || fstat(body, &status) != 0) {
    die(argv[4]);
  }
  char request[4096];
  int head = request_head(request, sizeof request, argv[1], argv[2], argv[3],
                          (unsigned long long)status.st_size);
  int fd = connect_to(argv[1], argv[2]);
  send_all(fd, request, (size_t)head);
  for (off_t offset = 0; offset < status.st_size;) {
    if (sendfile(fd, body, &offset, (size_t)(status.st_size - offset)) < 0) {
      die("sendfile");
    }
  }
  return read_answer(read_socket, &fd);
}
