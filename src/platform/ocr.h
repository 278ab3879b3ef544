// Text recognition on Tesseract 5, in the language of the user's locale.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pdf_render.h"

namespace tessaryn::platform {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// Tesseract language names for the user's locale, most wanted first: the
// entries of LANGUAGE, then LC_ALL, LC_MESSAGES and LANG, then "eng".
// Unset, empty, "C" and "POSIX" values add nothing; duplicates are dropped.
std::vector<std::string> user_profile_languages(const EnvLookup& env = process_env);

// Where the language data is looked for: TESSDATA_PREFIX when set, else the
// system's tessdata folder.
std::string tessdata_dir(const EnvLookup& env = process_env);

class OcrEngine {
 public:
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  // An engine for the first of user_profile_languages() whose data is
  // installed; fails (code 0) when none is.
  static Result<std::unique_ptr<OcrEngine>, PlatformError> try_create_from_locale_languages(
      const EnvLookup& env = process_env);

  const std::string& language() const { return language_; }

  // The text of the bitmap, lines joined by line feeds. Fails at Start when
  // recognition cannot run, at Wait when no text can be read back.
  Result<std::string, PlatformError> recognize(const Bitmap& bitmap);

 private:
  struct Impl;
  OcrEngine(std::unique_ptr<Impl> impl, std::string language);
  std::unique_ptr<Impl> impl_;
  std::string language_;
};

}  // namespace tessaryn::platform
