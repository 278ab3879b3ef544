// A German locale (decimal comma) built for the test with localedef, so that
// number reading and writing can be checked under a user's locale on a
// machine that has none installed.
//
//   GermanLocale de;                 // builds it under the test's own folder
//   ASSERT_TRUE(de.ok()) << de.error();
//   { ScopedLocale on(de.name()); ... strtod("0.2") is 0 here ... }
#pragma once

#include <locale.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tessaryn::testing {

class GermanLocale {
 public:
  GermanLocale() {
    std::string target = (dir_.path() / name()).string();
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + target + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      error_ = "cannot run localedef";
      return;
    }
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int status = ::pclose(p);
    if (status != 0 || !std::filesystem::exists(std::filesystem::path(target) / "LC_NUMERIC")) {
      error_ = "localedef failed (the locales package provides it): " + out;
      return;
    }
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
  }
  ~GermanLocale() { ::unsetenv("LOCPATH"); }
  GermanLocale(const GermanLocale&) = delete;
  GermanLocale& operator=(const GermanLocale&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const char* name() const { return "de_DE.UTF-8"; }
  // The folder to hand a child process as LOCPATH.
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"tessaryn-locale"};
  std::string error_;
};

// The whole process in `name` (every category) while alive, as GTK leaves it.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) {
    if (const char* old = ::setlocale(LC_ALL, nullptr)) old_ = old;
    ok_ = ::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { ::setlocale(LC_ALL, old_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  bool ok() const { return ok_; }
  // What the C library's number functions take as the decimal separator.
  static std::string decimal_point() { return ::localeconv()->decimal_point; }

 private:
  std::string old_ = "C";
  bool ok_ = false;
};

}  // namespace tessaryn::testing
