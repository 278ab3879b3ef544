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

TEST(LigatureRepair, RepairsBrokenWords) {
  const Case cases[] = {
      {"A speci c de nition.", "A specific definition."},
      {"An e ective and di erent way.", "An effective and different way."},
      {"the  rst time", "the first time"},  // word space plus the lost letters
      {"results,  nally done", "results, finally done"},
      {"see  gure 3 and  gures 4", "see figure 3 and figures 4"},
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
      {"Speci c", "Speci c"},                // case-sensitive
      {"the rst one", "the rst one"},        // a separate word after an article: joining would break it again
      {"Done.  at once", "Done.  at once"},  // two spaces after a sentence
      {"a   rst", "a   rst"},                // three spaces are no word space plus a gap
      {"sta is", "sta is"},                  // the trailing gap needs its own space
      // A fragment hanging on the word before: a lost ligature and two
      // words ("sur les", "use lm") look the same, so neither is joined.
      {"the work ow and its work ows", "the work ow and its work ows"},
      {"an over ow of the pro le", "an over ow of the pro le"},
      {"in nite and in exible", "in nite and in exible"},
      {"Voir le chapitre sur les options.\nyou would use lm(y ~ x)\nthe source le\n",
       "Voir le chapitre sur les options.\nyou would use lm(y ~ x)\nthe source le\n"},
      // A short stem that starts a word takes only the table's own forms.
      {"a ordered list, o erro padrão, o eres tú", "a ordered list, o erro padrão, o eres tú"},
      // Inside a word it takes only a prefix of the table's words before it.
      {"Med andra ord kan\nde to er\nomdat control-info er veel",
       "Med andra ord kan\nde to er\nomdat control-info er veel"},
      // After a double space, a fragment that is a word of its own stays.
      {"Colin Watson, 2002,  y Colin", "Colin Watson, 2002,  y Colin"},
      {"mawk  -f  prog  v=1  A  t=hello  B", "mawk  -f  prog  v=1  A  t=hello  B"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_ligature_gaps(c.in), c.out) << c.in;
}

// Real prose that lost no ligature, from Debian's manual pages in several
// languages: every word common in them and equal to a fragment of the table
// ("le", "les", "uid", "at", "y", "o er..." once joined or stretched) stays.
TEST(LigatureRepair, RealProseInSeveralLanguagesComesOutByteIdentical) {
  const char* prose[] = {
      // French
      "accessdb - Afficher le contenu d'une base de données man-db dans un format lisible par l'homme.\n"
      "Toutes les options de la ligne de commande peuvent être définies dans le fichier de configuration, les "
      "descriptions indiquant l'option de configuration concernée. Pour les options booléennes, vous pouvez "
      "inverser les paramètres.\n",
      // Italian
      "add-shell copia /etc/shells in /etc/shells.tmp, aggiune le shell specificate in quel file, se non sono già "
      "presenti, e ricopia il file temporaneo in /etc/shells. Frammenti di file per le posizioni da cui "
      "scaricare i pacchetti.\n",
      // Portuguese (Brazil and Portugal)
      "O envio de SIGINFO ou SIGUSR1 para o processo do xz faz com que ele imprima informações de andamento para "
      "erro padrão. Isso tem uso limitado, pois quando o erro padrão é um terminal, usar --verbose exibirá um "
      "indicador de progresso de atualização automática.\n"
      "Note que o \"fr\" é descarregado, mas não é usado a menos que o APT seja usado num ambiente em Francês "
      "(onde a ordem deveria ser \"fr, de, en\".\n",
      // Spanish
      "add añade un disco nuevo a la lista de fuentes. Desmontará el dispositivo del disco y pedirá que se "
      "inserte un disco para iniciar el análisis y copiado de los ficheros de índice. Si el disco no contiene un "
      "directorio .disk apropiado, se le pedirá un título descriptivo.\n",
      // German
      "Für die Debian-Paketierung ist es immer in Ordnung, allen »unbekannten« Dateien uid=gid=0 zu geben. Der "
      "wahre Weg, das zu umgehen ist, open() und create() einzuhüllen.\n",
      // Dutch
      "Er zijn twee groepen operatoren, die van elkaar verschillen in de manier waarop zij omgaan met een lege "
      "ver1 of ver2. Voor de volgende operatoren komt een lege versie voor elke andere versie: lt le eq ne ge "
      "gt.\n",
      // English
      "The change of the group ownership of files inside of the user's home directory is also not done if the "
      "home dir owner uid is different from the current or new user id. This option is not available for setuid "
      "X servers (i.e., when the X server's real and effective uids are different). The ERR trap is not "
      "inherited unless the -o errtrace shell option has been enabled.\n",
  };
  for (const char* text : prose) EXPECT_EQ(repair_ligature_gaps(text), text);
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

// The text layer is repaired page by page: that must be the repair of the
// pages joined by line feeds, also where a gap stands at a page's edge.
TEST(LigatureRepair, RepairsPagesAsTheJoinedText) {
  for (const auto& pair : kLigatureRepairs) {
    EXPECT_EQ(std::string_view(pair.broken).find('\n'), std::string_view::npos) << pair.broken;
    EXPECT_EQ(std::string_view(pair.replacement).find('\n'), std::string_view::npos) << pair.replacement;
  }
  const std::pair<const char*, const char*> pages[] = {
      {"the speci c", " rst de nition"},
      {"read the ", " rst"},
      {"A sta ", " rst e ort"},
      {"ine ective", "ly o er"},
      {"work ow.", "di erent"},
      {"the  rst", "the  rst"},
      {"", " rst"},
      {"e", " ective"},
      {"con guration ", " le"},
  };
  for (const auto& [a, b] : pages) {
    EXPECT_EQ(repair_ligature_gaps(std::string(a) + "\n" + b), repair_ligature_gaps(a) + "\n" + repair_ligature_gaps(b))
        << a << " | " << b;
  }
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
      {"abcdef!!!!", "abcdef!!!!"},                  // 10 characters, 4 symbols
      {"abcdef!!!!!", ""},                           // 11 characters, 5 symbols
      {"!@#$%", "!@#$%"},                            // never symbol-heavy at 5 characters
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
  EXPECT_TRUE(
      p.starts_with("Extract ALL text from these 1 document page(s). For EACH page, output the text in "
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
