#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace korvenna {

// Where certificates, the origin's and an https proxy's alike, are checked.
struct trustStore {
  std::string File;      // a bundle, "" for none
  std::string Directory; // hashed directories, ":"-separated, "" for none
  std::string Source;    // how it was chosen, for causes and the trace
  std::string Problem;   // why no store can be used; "" when one can
  std::string Content{}; // the bundle's bytes when File is a stream, read once
};

// What the choice looks at, apart from SSL_CERT_FILE and SSL_CERT_DIR:
// each check returns "" when the path is usable, else why it is not.
struct trustProbe {
  std::function<std::string(const std::string&)> File;      // a readable file
  std::function<std::string(const std::string&)> Directory; // a readable directory
  std::function<bool(const std::string&)> HasHashLinks;     // OpenSSL's hash links in it
};

// SSL_CERT_FILE and SSL_CERT_DIR name the store as for other TLS clients;
// when one of them cannot be used, the other serves alone. With neither, a
// hashed system directory is preferred, since OpenSSL looks certificates up
// in it one by one instead of parsing a whole bundle, and the first bundle
// found serves where there is none, so one executable works on every common
// distribution.
trustStore chooseTrustStore(const std::string& certFile, const std::string& certDirectory,
                            const trustProbe& probe);

// The probe of the real file system. It reads nothing from a pipe, a FIFO or
// a device: what a stream gives can be read only once.
trustProbe systemProbe();

// `store` with its bundle read into Content when File is a pipe, a FIFO or
// a device, which libcurl's TLS library would read with no time limit and no
// size limit (a FIFO with no writer, /dev/zero). The read ends at `limit`;
// a stream with no writer, none within the limit, or one larger than any
// bundle leaves the file unusable, and the problem named.
trustStore readStreamedBundle(trustStore store, std::chrono::milliseconds limit);

} // namespace korvenna
