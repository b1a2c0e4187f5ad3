/* What the three floor programs share: the request head korvenna sends and
 * the reading of the answer. Each program does the one exchange and nothing
 * else, so that its run time is the least a process can spend on it. */
#ifndef FLOOR_H
#define FLOOR_H

#define _GNU_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void die(const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

/* A blocking TCP connection to an IPv4 address, without Nagle's delay, as
 * korvenna's connection is. */
static int connect_to(const char* address, const char* port) {
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port))};
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) {
    fprintf(stderr, "floor: not an IPv4 address: %s\n", address);
    exit(2);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    die("socket");
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    die("connect");
  }
  return fd;
}

/* The same header lines korvenna sends, in its order. */
static int request_head(char* head, size_t room, const char* address, const char* port,
                        const char* key, unsigned long long length) {
  int n = snprintf(head, room,
                   "POST /v1/send HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: korvenna/0.1.0\r\n"
                   "Accept: */*\r\nAccept-Encoding: deflate, gzip, br, zstd\r\n"
                   "Authorization: Bearer %s\r\nContent-Type: application/json\r\n"
                   "Content-Length: %llu\r\n\r\n",
                   address, port, key, length);
  if (n < 0 || (size_t)n >= room) {
    fprintf(stderr, "floor: request head too long\n");
    exit(2);
  }
  return n;
}

/* The answer read so far; `got` bytes of `data`. */
struct answer {
  char data[65536];
  size_t got;
};

/* Whether `a` holds a whole answer: the head, and a body of Content-Length
 * bytes or the last chunk. The body goes to standard output then. */
static int answer_complete(const struct answer* a) {
  const char* end = memmem(a->data, a->got, "\r\n\r\n", 4);
  if (end == NULL) {
    return 0;
  }
  const char* body = end + 4;
  size_t head = (size_t)(body - a->data);
  const char* length = memmem(a->data, head, "\r\nContent-Length:", 17);
  if (length == NULL) {
    length = memmem(a->data, head, "\r\ncontent-length:", 17);
  }
  if (length != NULL) {
    size_t want = strtoul(length + 17, NULL, 10);
    if (a->got - head < want) {
      return 0;
    }
    fwrite(body, 1, want, stdout);
    return 1;
  }
  /* Chunked: walk the chunk sizes up to the empty one. */
  const char *at = body, *stop = a->data + a->got;
  char out[sizeof a->data];
  size_t written = 0;
  for (;;) {
    const char* line = memmem(at, (size_t)(stop - at), "\r\n", 2);
    if (line == NULL) {
      return 0;
    }
    size_t size = strtoul(at, NULL, 16);
    if (size == 0) {
      if ((size_t)(stop - line) < 4) {
        return 0;
      }
      fwrite(out, 1, written, stdout);
      return 1;
    }
    if ((size_t)(stop - line) < 2 + size + 2) {
      return 0;
    }
    memcpy(out + written, line + 2, size);
    written += size;
    at = line + 2 + size + 2;
  }
}

/* Exit status for a complete answer: 0 on 202, 1 otherwise. */
static int answer_status(const struct answer* a) {
  if (a->got < 12 || memcmp(a->data, "HTTP/1.", 7) != 0) {
    fprintf(stderr, "floor: no status line\n");
    return 1;
  }
  if (memcmp(a->data + 9, "202", 3) != 0) {
    fprintf(stderr, "floor: status %.3s\n", a->data + 9);
    return 1;
  }
  return 0;
}

static inline void send_all(int fd, const char* data, size_t length) {
  for (size_t sent = 0; sent < length;) {
    ssize_t n = write(fd, data + sent, length - sent);
    if (n < 0) {
      die("write");
    }
    sent += (size_t)n;
  }
}

/* Reads up to `room` bytes into `into`: the count, 0 at the end of the
 * stream, below 0 on a failure (with errno or the TLS library's queue set). */
typedef long (*reader)(void* source, char* into, size_t room);

static inline long read_socket(void* fd, char* into, size_t room) {
  return read(*(int*)fd, into, room);
}

/* Reads the whole answer and prints its body; the exit status. */
static int read_answer(reader next, void* source) {
  static struct answer a;
  while (!answer_complete(&a)) {
    if (a.got == sizeof a.data) {
      fprintf(stderr, "floor: answer too long\n");
      return 1;
    }
    long n = next(source, a.data + a.got, sizeof a.data - a.got);
    if (n < 0) {
      die("read");
    }
    if (n == 0) {
      fprintf(stderr, "floor: connection closed early\n");
      return 1;
    }
    a.got += (size_t)n;
  }
  return answer_status(&a);
}

#endif
