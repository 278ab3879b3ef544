// Repair of text-layer words whose "fi", "fl", "ff" or "ffi" ligature came
// out as one space ("speci c", "the  rst").
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tessaryn::ingestion {

struct LigatureRepair {
  const char* broken;       // the lost letters stand as one space
  const char* replacement;  // the word with its letters back
};

// Applied in this order, each pair on the result of the ones before.
extern const std::array<LigatureRepair, 100> kLigatureRepairs;

// Which occurrences of a pair are replaced:
// - A pair whose space is inside ("speci c") replaces every occurrence,
//   except one whose left part is as short as "o", "a", "e", "re" or "di"
//   ("o er", "a ord", "e ort"): inside a longer word it must be followed only
//   by an inflection ("s", "ed", "ing", "ive", ...: "ine ective"), and at the
//   start of a word it must be the whole word (the table lists the inflected
//   forms), so that "to erase", "a ordered" or "o erro" stay as they are.
// - A pair that begins with a space (" rst") must end a word and stand after
//   a word space: two spaces in a row after a word that does not end a
//   sentence ("the  rst"), the fragment being no word or symbol of ordinary
//   text ("at", "t", "x", "y", "re", "ve", "ll", "ex", "ag", "nd"). A fragment
//   that hangs on the word before ("work ow") is left alone.
// - A pair that ends with a space ("sta ") must be a whole word not followed
//   by another word with no space between.
std::string repair_ligature_gaps(std::string_view text);

}  // namespace tessaryn::ingestion
