#include "trust.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace korvenna {
namespace {

// A file system of a few paths: each with its problem ("" when usable).
trustProbe fakeProbe(std::map<std::string, std::string> files,
                     std::map<std::string, std::string> directories, std::set<std::string> hashed) {
  trustProbe probe;
  probe.File = [files](const std::string& path) {
    const auto found = files.find(path);
    return found == files.end() ? std::string("No such file or directory") : found->second;
  };
  probe.Directory = [directories](const std::string& path) {
    const auto found = directories.find(path);
    return found == directories.end() ? std::string("No such file or directory") : found->second;
  };
  probe.HasHashLinks = [hashed](const std::string& path) { return hashed.contains(path); };
  return probe;
}

TEST(trust, choosesTheStore) {
  const trustProbe probe =
      fakeProbe({{"/ca.pem", ""},
                 {"/locked.pem", "Permission denied"},
                 {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
                {{"/certs", ""}, {"/locked", "Permission denied"}, {"/etc/ssl/certs", ""}}, {});
  const trustProbe debian = fakeProbe({}, {{"/etc/ssl/certs", ""}}, {"/etc/ssl/certs"});
  const trustProbe bare = fakeProbe({}, {}, {});
  const struct {
    const char* Note;
    std::string file, directory;
    const trustProbe& probe;
    trustStore store;
  } cases[] = {
      // clang-format off
      // note                      SSL_CERT_FILE   SSL_CERT_DIR        probe   File        Directory   Source / Problem
      {"file",                     "/ca.pem",      "",                 probe,  {"/ca.pem", "",         "SSL_CERT_FILE /ca.pem", ""}},
      {"directory",                "",             "/certs",           probe,  {"",        "/certs",   "SSL_CERT_DIR /certs", ""}},
      {"both",                     "/ca.pem",      "/certs",           probe,  {"/ca.pem", "/certs",   "SSL_CERT_FILE /ca.pem and SSL_CERT_DIR /certs", ""}},
      {"unreadable file, dir serves", "/locked.pem", "/certs",         probe,  {"",        "/certs",   "SSL_CERT_DIR /certs (SSL_CERT_FILE /locked.pem: Permission denied)", ""}},
      {"missing dir, file serves", "/ca.pem",      "/nowhere",         probe,  {"/ca.pem", "",         "SSL_CERT_FILE /ca.pem (SSL_CERT_DIR /nowhere: No such file or directory)", ""}},
      {"one of a dir list serves", "",             "/locked:/certs",   probe,  {"",        "/locked:/certs", "SSL_CERT_DIR /locked:/certs", ""}},
      {"unreadable file alone",    "/locked.pem",  "",                 probe,  {"",        "",         "", "SSL_CERT_FILE /locked.pem: Permission denied"}},
      {"neither usable",           "/gone.pem",    "/locked",          probe,  {"",        "",         "", "SSL_CERT_FILE /gone.pem: No such file or directory; SSL_CERT_DIR /locked: Permission denied"}},
      {"system hashed directory",  "",             "",                 debian, {"",        "/etc/ssl/certs", "system directory /etc/ssl/certs", ""}},
      {"system bundle",            "",             "",                 probe,  {"/etc/pki/tls/certs/ca-bundle.crt", "", "system bundle /etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"no system store",          "",             "",                 bare,   {"",        "",         "", "no system certificates: no hashed directory (/etc/ssl/certs, /etc/pki/tls/certs) and no bundle; set SSL_CERT_FILE or SSL_CERT_DIR"}},
      // clang-format on
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Note);
    const trustStore store = chooseTrustStore(row.file, row.directory, row.probe);
    EXPECT_EQ(store.File, row.store.File);
    EXPECT_EQ(store.Directory, row.store.Directory);
    EXPECT_EQ(store.Source, row.store.Source);
    EXPECT_EQ(store.Problem, row.store.Problem);
  }
}

} // namespace
} // namespace korvenna
