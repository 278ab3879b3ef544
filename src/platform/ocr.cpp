#include "platform/ocr.h"
#include "util/text.h"

#include <omp.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tessaryn::platform {

namespace {

// ISO 639-1 language codes of locales and the Tesseract data named after them.
struct LanguageName {
  const char* iso;
  const char* tesseract;
};
constexpr LanguageName kLanguages[] = {
    {"af", "afr"}, {"am", "amh"}, {"ar", "ara"}, {"as", "asm"}, {"az", "aze"}, {"be", "bel"}, {"bg", "bul"},
    {"bn", "ben"}, {"bo", "bod"}, {"bs", "bos"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"},
    {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "eus"},
    {"fa", "fas"}, {"fi", "fin"}, {"fr", "fra"}, {"ga", "gle"}, {"gl", "glg"}, {"gu", "guj"}, {"he", "heb"},
    {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"hy", "hye"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"},
    {"ja", "jpn"}, {"ka", "kat"}, {"kk", "kaz"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"}, {"ky", "kir"},
    {"lo", "lao"}, {"lt", "lit"}, {"lv", "lav"}, {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"}, {"mr", "mar"},
    {"ms", "msa"}, {"mt", "mlt"}, {"my", "mya"}, {"nb", "nor"}, {"ne", "nep"}, {"nl", "nld"}, {"nn", "nor"},
    {"no", "nor"}, {"or", "ori"}, {"pa", "pan"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"ro", "ron"},
    {"ru", "rus"}, {"si", "sin"}, {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"}, {"sr", "srp"}, {"sv", "swe"},
    {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"}, {"tl", "tgl"}, {"tr", "tur"},
    {"ug", "uig"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"vi", "vie"}, {"yi", "yid"}, {"zh", "chi_sim"},
};

bool ascii_alpha(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// "de_DE.UTF-8@euro" -> "deu"; nothing for "C", "POSIX" and what is no locale name.
std::optional<std::string> tesseract_language(std::string_view locale) {
  std::string_view rest = locale;
  std::string_view modifier;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    modifier = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  if (auto dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  std::string_view territory;
  if (auto us = rest.find_first_of("_-"); us != std::string_view::npos) {
    territory = rest.substr(us + 1);
    rest = rest.substr(0, us);
  }
  std::string lang = ascii_lower(rest);
  if (!ascii_alpha(lang) || lang == "c" || lang == "posix") return std::nullopt;
  std::string terr = ascii_lower(territory);
  if (lang == "zh") return (terr == "tw" || terr == "hk" || terr == "mo") ? "chi_tra" : "chi_sim";
  if (lang == "sr" && ascii_lower(modifier) == "latin") return "srp_latn";
  if (lang.size() == 3) return lang;
  for (const auto& l : kLanguages)
    if (lang == l.iso) return std::string(l.tesseract);
  return std::nullopt;
}

bool has_data(const std::string& dir, const std::string& lang) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(dir) / (lang + ".traineddata"), ec);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> user_profile_languages(const EnvLookup& env) {
  std::vector<std::string> out;
  auto add = [&](std::string_view locale) {
    auto lang = tesseract_language(locale);
    if (lang && std::find(out.begin(), out.end(), *lang) == out.end()) out.push_back(*lang);
  };
  if (auto language = env("LANGUAGE")) {
    std::string_view list = *language;
    while (!list.empty()) {
      auto colon = list.find(':');
      add(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto v = env(name)) add(*v);
  add("en");
  return out;
}

std::string tessdata_dir(const EnvLookup& env) {
  if (auto prefix = env("TESSDATA_PREFIX"); prefix && !prefix->empty()) return *prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

struct OcrEngine::Impl {
  tesseract::TessBaseAPI api;
};

OcrEngine::OcrEngine(std::unique_ptr<Impl> impl, std::string language)
    : impl_(std::move(impl)), language_(std::move(language)) {}

OcrEngine::~OcrEngine() {
  if (impl_) impl_->api.End();
}

Result<std::unique_ptr<OcrEngine>, PlatformError> OcrEngine::try_create_from_locale_languages(const EnvLookup& env) {
  std::string dir = tessdata_dir(env);
  std::vector<std::string> wanted = user_profile_languages(env);
  for (const auto& lang : wanted) {
    if (!has_data(dir, lang)) continue;
    auto impl = std::make_unique<Impl>();
    // Tesseract's own progress and warnings would go to stderr.
    impl->api.SetVariable("debug_file", "/dev/null");
    if (impl->api.Init(dir.c_str(), lang.c_str(), tesseract::OEM_DEFAULT) != 0) continue;
    impl->api.SetVariable("debug_file", "/dev/null");
    return std::unique_ptr<OcrEngine>(new OcrEngine(std::move(impl), lang));
  }
  std::string names;
  for (const auto& l : wanted) names += (names.empty() ? "" : ", ") + l;
  return PlatformError{fmt::format("no text-recognition data installed for {} in {}", names, dir), 0,
                       PlatformError::Phase::Start};
}

Result<std::string, PlatformError> OcrEngine::recognize(const Bitmap& bitmap) {
  using Phase = PlatformError::Phase;
  if (bitmap.width == 0 || bitmap.height == 0 || bitmap.width > INT32_MAX / 4 || bitmap.height > INT32_MAX / 4 ||
      bitmap.pixels.size() < bitmap.stride * bitmap.height || bitmap.stride < std::size_t{bitmap.width} * 4)
    return PlatformError{"the bitmap is empty or malformed", 0, Phase::Start};

  // Recognition works on grey levels; handing it one byte per pixel saves
  // Tesseract the conversion of four.
  std::vector<unsigned char> grey(static_cast<std::size_t>(bitmap.width) * bitmap.height);
  for (std::uint32_t y = 0; y < bitmap.height; ++y) {
    const std::uint8_t* row = bitmap.pixels.data() + y * bitmap.stride;
    unsigned char* out = grey.data() + static_cast<std::size_t>(y) * bitmap.width;
    for (std::uint32_t x = 0; x < bitmap.width; ++x) {
      const std::uint8_t* px = row + x * 4;  // B, G, R, A
      out[x] = static_cast<unsigned char>((px[0] * 29u + px[1] * 150u + px[2] * 77u) >> 8);
    }
  }
  // Tesseract splits each step of its line recogniser over OpenMP threads
  // that spin while they wait for one another. On a machine with other work
  // (builds, the interface, another recognition) a descheduled thread keeps
  // the others spinning: one page used minutes of CPU where a single thread
  // needs a few seconds. One thread per recognition never spins and costs
  // little wall time on an idle machine. The setting is this thread's own.
  omp_set_max_active_levels(0);
  auto& api = impl_->api;
  api.SetImage(grey.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height), 1,
               static_cast<int>(bitmap.width));
  if (bitmap.dpi > 0) api.SetSourceResolution(static_cast<int>(std::lround(bitmap.dpi)));
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return PlatformError{"recognition did not run", 0, Phase::Start};
  }
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  api.Clear();
  if (!text) return PlatformError{"no text could be read from the recognition result", 0, Phase::Wait};
  return std::string(text.get());
}

}  // namespace tessaryn::platform
