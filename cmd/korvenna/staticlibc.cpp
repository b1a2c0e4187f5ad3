// Linked only into the static executable, whose link maps every reference to
// these glibc functions here (-Wl,--wrap=NAME). A static glibc serves them by
// loading shared objects at run time: the machine's libnss_*.so with that
// machine's libc.so.6 for a name service other than "files" and "dns", or
// whatever library dlopen is given. Either crashes when the machine's glibc
// is not the one the executable was built with. libcurl resolves names with
// c-ares, which asks for no service names (the port is given as a number),
// and OpenSSL starts without its configuration file, so it loads no engine or
// provider module: nothing calls these. Should a path reach one anyway, it
// fails as the function reports a failure, and nothing is loaded. The rest of
// glibc's loader serves character set conversion modules and message
// catalogs, which it looks for only in a locale other than "C"; nothing here
// calls setlocale.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <netdb.h>
#include <sys/socket.h>

extern "C" {

void* __wrap_dlopen(const char*, int) { return nullptr; }

char* __wrap_dlerror() {
  static char text[] = "this static executable loads no shared objects";
  return text;
}

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}

// glibc keeps it beside getaddrinfo: the real one would bring that along.
void __wrap_freeaddrinfo(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    std::free(list->ai_canonname);
    std::free(list);
    list = next;
  }
}

int __wrap_getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
  return EAI_FAIL;
}

hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyport_r(int, const char*, servent*, char*, std::size_t, servent** result) {
  *result = nullptr;
  return ENOENT;
}
}
