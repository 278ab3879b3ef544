#include "ingestion/pdf/ligatures.h"

#include <algorithm>
#include <cstring>

#include "ingestion/pdf/pdf_unicode.h"
#include "util/text.h"

namespace tessaryn::ingestion {

const std::array<LigatureRepair, 100> kLigatureRepairs = {{
    // "fi"
    {"speci c", "specific"},              // 1
    {"signi cant", "significant"},        // 2
    {"identi ed", "identified"},          // 3
    {"identi cation", "identification"},  // 4
    {"certi cate", "certificate"},        // 5
    {"bene t", "benefit"},                // 6
    {"bene ts", "benefits"},              // 7
    {"ef cient", "efficient"},            // 8
    {"ef ciency", "efficiency"},          // 9
    {"suf cient", "sufficient"},          // 10
    {"de ned", "defined"},                // 11
    {"de nition", "definition"},          // 12
    {"de nitely", "definitely"},          // 13
    {"con rm", "confirm"},                // 14
    {"con rmed", "confirmed"},            // 15
    {"con gur", "configur"},              // 16
    {"modi ed", "modified"},              // 17
    {"modi cation", "modification"},      // 18
    {"veri ed", "verified"},              // 19
    {"veri cation", "verification"},      // 20
    {"classi ed", "classified"},          // 21
    {"classi cation", "classification"},  // 22
    {"quali ed", "qualified"},            // 23
    {"quanti ed", "quantified"},          // 24
    {"simpli ed", "simplified"},          // 25
    {"ampli ed", "amplified"},            // 26
    {"noti ed", "notified"},              // 27
    {"noti cation", "notification"},      // 28
    {"justi ed", "justified"},            // 29
    {"certi ed", "certified"},            // 30
    {"puri ed", "purified"},              // 31
    {"speci ed", "specified"},            // 32
    {"digni ed", "dignified"},            // 33
    {" rst", "first"},                    // 34
    {" nal", "final"},                    // 35
    {" nally", "finally"},                // 36
    {" nd", "find"},                      // 37
    {" nding", "finding"},                // 38
    {" ndings", "findings"},              // 39
    {" le", "file"},                      // 40
    {" les", "files"},                    // 41
    {" lter", "filter"},                  // 42
    {" eld", "field"},                    // 43
    {" elds", "fields"},                  // 44
    {" gure", "figure"},                  // 45
    {" gures", "figures"},                // 46
    {" nite", "finite"},                  // 47
    {" nish", "finish"},                  // 48
    {" x", "fix"},                        // 49
    {" xed", "fixed"},                    // 50
    {" lm", "film"},                      // 51
    {" ll", "fill"},                      // 52
    {" lled", "filled"},                  // 53
    {" re", "fire"},                      // 54
    {" t", "fit"},                        // 55
    {" tness", "fitness"},                // 56
    {" ve", "five"},                      // 57
    // "fl"
    {"in uence", "influence"},      // 58
    {"in uenced", "influenced"},    // 59
    {"con ict", "conflict"},        // 60
    {"con icts", "conflicts"},      // 61
    {"re ect", "reflect"},          // 62
    {"re ected", "reflected"},      // 63
    {"re ection", "reflection"},    // 64
    {" ow", "flow"},                // 65
    {" ows", "flows"},              // 66
    {" uid", "fluid"},              // 67
    {" uids", "fluids"},            // 68
    {" ag", "flag"},                // 69
    {" ags", "flags"},              // 70
    {" at", "flat"},                // 71
    {" oor", "floor"},              // 72
    {" y", "fly"},                  // 73
    {" ight", "flight"},            // 74
    {" ex", "flex"},                // 75
    {" exible", "flexible"},        // 76
    {" exibility", "flexibility"},  // 77
    // "ff", "ffi"
    {"e ect", "effect"},            // 78
    {"e ects", "effects"},          // 79
    {"e ective", "effective"},      // 80
    {"e ectively", "effectively"},  // 81
    {"e ort", "effort"},            // 82
    {"e orts", "efforts"},          // 83
    {"di erent", "different"},      // 84
    {"di erence", "difference"},    // 85
    {"di erences", "differences"},  // 86
    {"di cult", "difficult"},       // 87
    {"di culty", "difficulty"},     // 88
    {"o er", "offer"},              // 89
    {"o ers", "offers"},            // 90
    {"o ered", "offered"},          // 91
    {"a ect", "affect"},            // 92
    {"a ects", "affects"},          // 93
    {"a ected", "affected"},        // 94
    {"a ord", "afford"},            // 95
    {"su er", "suffer"},            // 96
    {"su ering", "suffering"},      // 97
    {"co ee", "coffee"},            // 98
    {"sta ", "staff"},              // 99
    {"stu ", "stuff"},              // 100
}};

namespace {

// Fragments that are words, symbols or contraction tails of ordinary text
// ("look  at", "x  y", "we  ll"): after a double space they are no lost letters.
bool is_ordinary_word(std::string_view fragment) {
  constexpr std::string_view kWords[] = {"at", "t", "x", "y", "re", "ve", "ll", "ex", "ag", "nd"};
  return std::find(std::begin(kWords), std::end(kWords), fragment) != std::end(kWords);
}

// Endings that may follow a short-stemmed in-word pair inside one word
// ("ine ective", "una ordable", "countero er").
constexpr std::string_view kInflections[] = {
    "",    "s",    "es",  "ed",    "ing",  "ings",   "ly",     "ive",  "ively",   "iveness",
    "ion", "ions", "ual", "ually", "less", "lessly", "able",   "ably", "ability", "ness",
    "y",   "ies",  "ial", "ially", "iate", "iated",  "iation", "ate",  "ately",
};

// What may stand before a short-stemmed pair inside one word: the prefixes
// of the table's words ("ine ective", "una ordable"). Any other letters are
// the end of a word that lost no ligature ("andra ord", "to er").
constexpr std::string_view kPrefixes[] = {
    "in", "un", "non", "counter", "re", "dis", "pre", "over", "under", "co", "mis", "out", "self", "inter", "sub",
};

bool alnum_before(std::string_view s, std::size_t i) { return i > 0 && is_alphanumeric(utf8::code_point_before(s, i)); }

bool alnum_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  return is_alphanumeric(utf8::next_code_point(s, i));
}

bool white_before(std::string_view s, std::size_t i) {
  return i > 0 && utf8::is_white_space(utf8::code_point_before(s, i));
}

// The letters of the word that ends at i.
std::string_view start_of_word(std::string_view s, std::size_t i) {
  std::size_t begin = i;
  while (alnum_before(s, begin)) utf8::prev_code_point(s, begin);
  return s.substr(begin, i - begin);
}

// The letters from i up to the end of the word.
std::string_view rest_of_word(std::string_view s, std::size_t i) {
  std::size_t end = i;
  while (end < s.size()) {
    std::size_t next = end;
    if (!is_alphanumeric(utf8::next_code_point(s, next))) break;
    end = next;
  }
  return s.substr(i, end - i);
}

enum class Shape { InWord, ShortInWord, Leading, Trailing };

Shape shape_of(std::string_view broken) {
  if (broken.front() == ' ') return Shape::Leading;
  if (broken.back() == ' ') return Shape::Trailing;
  return broken.find(' ') <= 2 ? Shape::ShortInWord : Shape::InWord;
}

bool accept(std::string_view s, std::size_t at, std::string_view broken, Shape shape) {
  std::size_t end = at + broken.size();
  switch (shape) {
    case Shape::InWord:
      return true;
    case Shape::ShortInWord: {
      std::string_view rest = rest_of_word(s, end);
      // A stem that starts the word ("a", "o", "e", "di", "su", "de" are words
      // of their own in many languages: "a ordered", "o erro", "o eres")
      // takes only the table's own forms, which list their inflections.
      if (!alnum_before(s, at)) return rest.empty();
      const std::string prefix = ascii_lower(start_of_word(s, at));
      if (std::find(std::begin(kPrefixes), std::end(kPrefixes), prefix) == std::end(kPrefixes)) return false;
      return std::find(std::begin(kInflections), std::end(kInflections), rest) != std::end(kInflections);
    }
    case Shape::Leading: {
      if (alnum_at(s, end)) return false;  // the fragment must end its word
      if (is_ordinary_word(broken.substr(1))) return false;
      // Only a word space plus the space of the lost letters. A fragment
      // hanging on the word before ("work ow") is left alone: joined, the
      // many words that look the same ("sur les", "use lm") would break.
      if (at < 2 || s[at - 1] != ' ') return false;
      std::size_t prev_end = at - 1;
      if (white_before(s, prev_end)) return false;
      // Two spaces after a full stop are only a typing habit.
      char p = s[prev_end - 1];
      return p != '.' && p != '!' && p != '?';
    }
    case Shape::Trailing:
      return !alnum_before(s, at) && !alnum_at(s, end);
  }
  return false;
}

// One pass of one pair: occurrences taken left to right without overlap.
bool apply(std::string& text, std::string_view broken, std::string_view replacement, std::string& scratch) {
  std::string_view s = text;
  Shape shape = shape_of(broken);
  std::size_t pos = 0;
  std::size_t copied = 0;
  bool changed = false;
  while ((pos = s.find(broken, pos)) != std::string_view::npos) {
    if (!accept(s, pos, broken, shape)) {
      ++pos;
      continue;
    }
    if (!changed) {
      scratch.clear();
      scratch.reserve(text.size() + 16);
      changed = true;
    }
    scratch.append(s.substr(copied, pos - copied));
    scratch.append(replacement);
    pos += broken.size();
    copied = pos;
  }
  if (!changed) return false;
  scratch.append(s.substr(copied));
  text.swap(scratch);
  return true;
}

}  // namespace

std::string repair_ligature_gaps(std::string_view input) {
  std::string text(input);
  std::string scratch;
  for (const auto& pair : kLigatureRepairs) apply(text, pair.broken, pair.replacement, scratch);
  return text;
}

}  // namespace tessaryn::ingestion
