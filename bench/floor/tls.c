/* The least a process does to POST a small JSON body over TLS with OpenSSL,
 * checking the server's certificate against a CA bundle or a hashed
 * directory and its address, as korvenna does:
 *
 *   floor-tls ADDRESS PORT KEY JSON CA_FILE_OR_DIRECTORY
 *
 * Prints the answer's body; exits 0 only on status 202. */
#include "floor.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

static void tls_die(const char* what) {
  fprintf(stderr, "floor: %s: ", what);
  ERR_print_errors_fp(stderr);
  fputc('\n', stderr);
  exit(1);
}

static long read_tls(void* ssl, char* into, size_t room) {
  int n = SSL_read(ssl, into, room > 65536 ? 65536 : (int)room);
  if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_ZERO_RETURN) {
    tls_die("read");
  }
  return n < 0 ? 0 : n;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: floor-tls ADDRESS PORT KEY JSON CA_FILE_OR_DIRECTORY\n");
    return 2;
  }
  const char *json = argv[4], *ca = argv[5];
  /* Like korvenna's libcurl, OpenSSL reads no configuration file. */
  if (!OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, NULL)) {
    tls_die("start OpenSSL");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) {
    tls_die("SSL_CTX_new");
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  struct stat status;
  int directory = stat(ca, &status) == 0 && S_ISDIR(status.st_mode);
  if (!SSL_CTX_load_verify_locations(ctx, directory ? NULL : ca, directory ? ca : NULL)) {
    tls_die("load the CA");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  /* Whole reads instead of a record header and then its body. */
  SSL_CTX_set_read_ahead(ctx, 1);
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);

  size_t length = strlen(json);
  static char request[65536];
  int head = request_head(request, sizeof request - length, argv[1], argv[2], argv[3], length);
  memcpy(request + head, json, length);

  int fd = connect_to(argv[1], argv[2]);
  SSL* ssl = SSL_new(ctx);
  if (ssl == NULL || !SSL_set_fd(ssl, fd) ||
      !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), argv[1])) {
    tls_die("SSL_new");
  }
  if (SSL_connect(ssl) != 1) {
    tls_die("handshake");
  }
  if (SSL_write(ssl, request, head + (int)length) != head + (int)length) {
    tls_die("write");
  }
  return read_answer(read_tls, ssl);
}
