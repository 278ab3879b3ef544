// The pure text steps of PDF extraction: ligature repair, OCR clean-up,
// splitting and joining model answers, and the OCR language choice.
#include <gtest/gtest.h>

#include <map>

#include "ingestion/pdf/ligatures.h"
#include "ingestion/pdf/model_ocr.h"
#include "ingestion/pdf/ocr_cleanup.h"
#include "platform/ocr.h"

namespace tessaryn::ingestion {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(LigatureRepair, TableHasItsHundredPairsInOrder) {
  ASSERT_EQ(kLigatureRepairs.size(), 100u);
  EXPECT_STREQ(kLigatureRepairs[0].broken, "speci c");
  EXPECT_STREQ(kLigatureRepairs[33].broken, " rst");
  EXPECT_STREQ(kLigatureRepairs[57].broken, "in uence");
  EXPECT_STREQ(kLigatureRepairs[77].broken, "e ect");
  EXPECT_STREQ(kLigatureRepairs[99].broken, "stu ");
  EXPECT_STREQ(kLigatureRepairs[99].replacement, "stuff");
}

TEST(LigatureRepair, RepairsBrokenWords) {
  const Case cases[] = {
      {"A speci c de nition.", "A specific definition."},
      {"An e ective and di erent way.", "An effective and different way."},
      {"the  rst time", "the first time"},                       // word space plus the lost letters
      {"results,  nally done", "results, finally done"},
      {"see  gure 3 and  gures 4", "see figure 3 and figures 4"},
      {"the work ow and its work ows", "the workflow and its workflows"},  // lost in mid-word
      {"an over ow of the pro le", "an overflow of the profile"},
      {"in nite and in exible", "infinite and inflexible"},
      {"ine ective, una ordable, a countero er", "ineffective, unaffordable, a counteroffer"},
      {"the o er was o ered", "the offer was offered"},
      {"their e orts to a ect it", "their efforts to affect it"},
      {"our sta  is here", "our staff is here"},
      {"the stu , then", "the stuff, then"},
      {"signi cant in uence, con icts", "significant influence, conflicts"},
      {"con gure the con guration", "configure the configuration"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_ligature_gaps(c.in), c.out) << c.in;
}

TEST(LigatureRepair, LeavesWhatItCannotTellApart) {
  const Case cases[] = {
      {"Speci c", "Speci c"},            // case-sensitive
      {"the rst one", "the rst one"},    // a separate word after an article: joining would break it again
      {"Done.  at once", "Done.  at once"},  // two spaces after a sentence
      {"a   rst", "a   rst"},            // three spaces are no word space plus a gap
      {"sta is", "sta is"},              // the trailing gap needs its own space
  };
  for (const auto& c : cases) EXPECT_EQ(repair_ligature_gaps(c.in), c.out) << c.in;
}

TEST(LigatureRepair, PlainProseComesOutUnchanged) {
  const std::string prose =
      "Look at this: the file you saved yesterday holds two errors. We tried to erase the log, but the data "
      "ordering of the old system made it hard to read at all. Let the orthodox view stand for a moment.\n\n"
      "On the fly, a flat floor is a fit place to rest. If x is 3 and y is 4, then at time t the value of x "
      "times y is 12; a 2 x 3 matrix has six entries. Go ergonomic: two offers were made to ergonomists, and "
      "neither re-read the first draft.  At least the staff stayed.\n\n"
      "In Costa Rica the vista is wide, and a fine lens reflects it. Leave the letters alone; they let you "
      "learn. We ve seen it, we ll see it again, and you re welcome to the 2 nd copy. The effect was "
      "different, the effort sufficient, and the coffee hot. Define, confirm, notify and verify. An ex officio "
      "member at the ag school wrote re: the lease, then did it at last.\n";
  EXPECT_EQ(repair_ligature_gaps(prose), prose);
}

TEST(OcrCleanup, Table) {
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"\n", ""},
      {"\n\n", "\n"},
      {"\n\n\n\n\n", "\n\n"},
      {"  --- Page 4 ---  ", "--- Page 4 ---"},
      {"--- page 10 ---", "\u2014 page 10 \u2014"},  // 15 characters, 6 hyphens: exactly 40 %
      {"abcdef!!!!", "abcdef!!!!"},                // 10 characters, 4 symbols
      {"abcdef!!!!!", ""},                         // 11 characters, 5 symbols
      {"!@#$%", "!@#$%"},                          // never symbol-heavy at 5 characters
      {"Some Lorem \t IPSUM here", ""},
      {"lorem alone stays", "lorem alone stays"},
      {"dolor sit amet", ""},
      {"a", "a"},
      {"7", "7"},
      {"ab", "ab"},
      {"\u00e9", "\u00e9"},
      {"-", ""},
      {"a.", ""},
      {"\u00a9", ""},
      {"\u20ac", "\u20ac"},
      {"Chapter one..... 5", "Chapter one... 5"},
      {"Introduction.........5", ""},  // 22 characters, 9 dots
      {"----", "\u2014"},
      {"-----------", ""},
      {"***", ""},
      {"two   words", "two  words"},
      {"one *** two", "one  two"},
      {"*** lead", " lead"},
      {"top\n\n\n\nbottom", "top\n\nbottom"},
      {"one\r\ntwo\r\n", "one\ntwo"},
      {"a\rb c", "a\rb c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_ocr_text(c.in), c.out) << c.in;
}

TEST(PageAnswer, SplitsAtMarkers) {
  auto pages = split_page_answer("Here is the text:\n[PAGE 1]\nHello\n\n[PAGE 2]\n  World  \n");
  EXPECT_EQ(pages, (std::vector<PageText>{{1, "Hello"}, {2, "World"}}));

  // No space needed, any white space allowed; lower case or a space before the bracket is no marker.
  pages = split_page_answer("[PAGE7]\nseven\n[page 8]\n[PAGE 8 ]\n[PAGE \t 9]\nnine");
  EXPECT_EQ(pages, (std::vector<PageText>{{7, "seven\n[page 8]\n[PAGE 8 ]"}, {9, "nine"}}));

  // A marker line loses its other words; a blank page is left out; CR LF endings.
  pages = split_page_answer("[PAGE 1] Chapter One\r\nBody\r\n[PAGE 2]\r\n   \r\n[PAGE 3]\r\nEnd");
  EXPECT_EQ(pages, (std::vector<PageText>{{1, "Body"}, {3, "End"}}));

  EXPECT_TRUE(split_page_answer("no markers at all\njust text").empty());
  // A number beyond 32 bits names no page, so its text goes nowhere.
  pages = split_page_answer("[PAGE 4294967296]\nlost\n[PAGE 4294967295]\nkept");
  EXPECT_EQ(pages, (std::vector<PageText>{{4294967295u, "kept"}}));
}

TEST(PageAnswer, JoinsInPageOrder) {
  EXPECT_EQ(join_page_texts({{2, "two"}, {1, "one"}, {3, "three"}}),
            "one\n\n--- Page 2 ---\n\ntwo\n\n--- Page 3 ---\n\nthree");
  EXPECT_EQ(join_page_texts({{3, "three"}, {2, "two"}}), "two\n\n--- Page 3 ---\n\nthree");
  EXPECT_EQ(join_page_texts({{2, "b"}, {2, "a"}}), "b\n\n--- Page 2 ---\n\na");  // stable
  EXPECT_EQ(join_page_texts({}), "");
}

TEST(PageAnswer, BatchPrompt) {
  std::string p = batch_ocr_prompt(1);
  EXPECT_TRUE(p.starts_with("Extract ALL text from these 1 document page(s). For EACH page, output the text in "
                            "this exact format:\n\n[PAGE X]\n<text from page X>\n\nRules:\n"));
  EXPECT_TRUE(p.ends_with("- Output ONLY the extracted text with [PAGE X] markers, no commentary"));
}

TEST(OcrLanguages, FromTheLocale) {
  using Env = std::map<std::string, std::string>;
  auto langs = [](const Env& env) {
    return platform::user_profile_languages([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(langs({}), V{"eng"});
  EXPECT_EQ(langs({{"LANG", "C"}, {"LC_ALL", "POSIX"}, {"LANGUAGE", ""}}), V{"eng"});
  EXPECT_EQ(langs({{"LANG", "C.UTF-8"}}), V{"eng"});
  EXPECT_EQ(langs({{"LANG", "de_DE.UTF-8"}}), (V{"deu", "eng"}));
  EXPECT_EQ(langs({{"LANGUAGE", "fr:pt_BR"}, {"LC_MESSAGES", "de_AT@euro"}, {"LANG", "en_GB.UTF-8"}}),
            (V{"fra", "por", "deu", "eng"}));
  EXPECT_EQ(langs({{"LC_ALL", "zh_TW.UTF-8"}, {"LANG", "zh_CN"}}), (V{"chi_tra", "chi_sim", "eng"}));
  EXPECT_EQ(langs({{"LANG", "sr_RS@latin"}}), (V{"srp_latn", "eng"}));
}

}  // namespace
}  // namespace tessaryn::ingestion
