#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "support/locale.h"

using namespace tessaryn;

// The largest block asked for on this thread while a probe is armed.
namespace {
thread_local std::size_t* largest_block = nullptr;
}  // namespace

void* operator new(std::size_t n) {
  if (largest_block != nullptr && n > *largest_block) *largest_block = n;
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
std::string parse_error(std::string_view text) {
  auto r = json::parse(text);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

struct Pair {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
};

Result<Pair> read_pair(std::string_view text) {
  TRY_ASSIGN(v, json::parse(text));
  TRY_ASSIGN(obj, json::ObjectReader::open(v, "struct Pair"));
  Pair p;
  TRY_ASSIGN(name, obj.required<std::string>("name", json::read_string));
  TRY_ASSIGN(count, obj.required<std::uint32_t>("count", json::read_u32));
  TRY_ASSIGN(note, obj.optional<std::string>("note", json::read_string));
  p.name = name;
  p.count = count;
  p.note = note;
  return p;
}

std::string pair_error(std::string_view text) {
  auto r = read_pair(text);
  return r.ok() ? std::string("<ok>") : r.error().message();
}
}  // namespace

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n", "<ok>"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"a\":\"\xe2\x82\"}", "invalid unicode code point at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, KeepsDuplicatesAndValues) {
  auto v = json::parse(R"({"a":1,"b":[true,null,-2,2.5,"x\u00e9\ud83d\ude00"],"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->count("a"), 2u);
  const auto& b = v->find("b")->items();
  EXPECT_EQ(b[2].as_int(), -2);
  EXPECT_EQ(b[3].as_double(), 2.5);
  EXPECT_EQ(b[4].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->to_nlohmann()["a"], 2);
}

TEST(JsonReader, RecordErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"a","count":3})", "<ok>"},
      {R"({"name":"a","count":3,"extra":1,"extra":2})", "<ok>"},  // unknown keys skipped, repeated or not
      {R"({"count":3})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","count":3,"name":"b"})", "duplicate field `name` at line 1 column 33"},
      {R"({"name":"a","count":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 23"},
      {R"({"name":"a","count":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"([1,2])", "invalid type: sequence, expected struct Pair at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NullOptionalAndValuesWithoutPositions) {
  auto p = read_pair(R"({"name":"a","count":1,"note":null})");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->note.has_value());
  // Values built in memory (command arguments) carry no position suffix.
  auto v = json::Value::from_nlohmann(nlohmann::json{{"count", -5}});
  auto obj = json::ObjectReader::open(v, "struct Pair");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->required("name").error().message(), "missing field `name`");
  EXPECT_EQ(obj->required<std::uint64_t>("count", json::read_u64).error().message(),
            "invalid value: integer `-5`, expected u64");
}

TEST(JsonWrite, ShortestFloatsAndSafeDump) {
  nlohmann::ordered_json j;
  j["temperature"] = json::f32_to_json(0.7f);
  j["b"] = 1;
  j["a"] = "bad \xff";
  EXPECT_EQ(json::dump(j), "{\"temperature\":0.7,\"b\":1,\"a\":\"bad \xef\xbf\xbd\"}");
}

// The compact dump is nlohmann's own text, byte for byte, for both kinds of tree.
TEST(JsonWrite, CompactDumpIsNlohmanns) {
  const char* texts[] = {
      "",         "plain",    "quote \" back \\ slash /", "\b\f\n\r\t \x01\x1f\x7f end", "é 🦉 mixed \n",
      "bad \xff", "cut \xc3", "\xed\xa0\x80 surrogate"};
  nlohmann::ordered_json strings = nlohmann::ordered_json::array();
  for (const char* t : texts) strings.push_back(t);
  nlohmann::ordered_json numbers = {0,
                                    -1,
                                    std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::uint64_t>::max(),
                                    0.1,
                                    1.0,
                                    -0.0,
                                    1e300,
                                    2.5e-8,
                                    std::nan(""),
                                    HUGE_VAL};
  nlohmann::ordered_json j = {{"z", nullptr},
                              {"b", true},
                              {"f", false},
                              {"empty", nlohmann::ordered_json::object()},
                              {"none", nlohmann::ordered_json::array()},
                              {"strings", strings},
                              {"numbers", numbers},
                              {"nested", {{{"k\n\"é", {{"deep", {1, {2, {3}}}}}}}}}};
  for (const char* t : texts) j[t] = t;
  const auto nl = [](const auto& v) {
    return v.dump(-1, ' ', false, std::decay_t<decltype(v)>::error_handler_t::replace);
  };
  EXPECT_EQ(json::dump(j), nl(j));
  const nlohmann::json sorted = nlohmann::json::parse(nl(j));
  EXPECT_EQ(json::dump(sorted), nl(sorted));
  for (const auto& v : j) EXPECT_EQ(json::dump(v), nl(v)) << nl(v);
  EXPECT_EQ(json::dump(j, 2), j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Within a limit the text is dump()'s own; one byte short of it, none.
TEST(JsonWrite, DumpWithinALimit) {
  nlohmann::ordered_json j = {{"zeros", std::string(40, '\0')},
                              {"text", "quote \" and é"},
                              {"list", {1, 2.5, nullptr, {{"k", "v"}}}},
                              {"bad", "\xff"}};
  const std::string full = json::dump(j);
  for (std::size_t limit = 0; limit <= full.size() + 1; ++limit) {
    auto text = json::dump_within(j, limit);
    if (limit >= full.size()) {
      ASSERT_TRUE(text.has_value()) << limit;
      EXPECT_EQ(*text, full);
    } else {
      EXPECT_FALSE(text.has_value()) << limit;
    }
  }
}

// Texts of every kind, short and long enough to be written in many pieces
// (invalid UTF-8 at every place a piece could end), as values and as keys:
// dump_within gives dump()'s text, which is nlohmann's, up to its limit and
// nothing one byte short of it.
TEST(JsonWrite, DumpWithinIsDumpForEveryKindOfText) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"ASCII", "plain words"},
      {"escapes",
       "quote \" back \\ nl \n tab \t cr \r bs \b ff \f nul " + std::string(1, '\0') + " \x01 \x1f del \x7f"},
      {"non-ASCII", "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 and \n"},
      {"lone byte", "a\xff b"},
      {"lone continuation", "\x80\x80 b"},
      {"cut sequence", "\xe2\x82 b"},
      {"cut at the end", "end \xf0\x9f\x98"},
      {"overlong", "\xc0\xaf \xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"continuations only", std::string(70000, '\x80')},
      {"escapes beyond ASCII", "\xc3\xa9" + std::string(30000, '\x01')},
  };
  std::string euros, cut, emoji = "a";
  for (int i = 0; i < 8000; ++i) {
    euros += "\xe2\x82\xac";
    cut += "\xe2\x82z";
    emoji += "\xf0\x9f\x98\x80";
  }
  cases.push_back({"euro signs", euros});
  cases.push_back({"cut sequences", cut});
  cases.push_back({"emoji after a letter", emoji});
  // Long runs from bytes that start, continue, cut and break sequences.
  const std::string alphabet[] = {
      "a",    "\"",   "\n",       std::string(1, '\0'), "\x80", "\xbf", "\xc2", "\xe0", "\xed", "\xf0",
      "\xf4", "\xff", "\xc3\xa9", "\xf0\x9f\x98\x80"};
  std::mt19937 rng(20240611);
  for (int n = 0; n < 12; ++n) {
    std::string text;
    const std::size_t size = 5000 + rng() % 40000;
    while (text.size() < size) text += alphabet[rng() % std::size(alphabet)];
    cases.push_back({"mixed", std::move(text)});
  }
  const auto nl = [](const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.text.size()) + " bytes");
    nlohmann::ordered_json j = {{"text", c.text}, {c.text, {c.text, 1}}};
    const std::string full = json::dump(j);
    ASSERT_EQ(full, nl(j));
    for (std::size_t limit : {std::size_t{0}, full.size() / 3, full.size() - 1, full.size(), full.size() + 1,
                              std::numeric_limits<std::size_t>::max()}) {
      SCOPED_TRACE(limit);
      auto text = json::dump_within(j, limit);
      if (limit >= full.size()) {
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, full);
      } else {
        EXPECT_FALSE(text.has_value());
      }
    }
  }
}

// An oversized text is refused before it is built: no block near its size
// is ever asked for, whatever the text holds.
TEST(JsonWrite, DumpWithinStopsAtItsLimit) {
  constexpr std::size_t kText = 8u << 20;
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
  };
  const Case cases[] = {
      {"ASCII", std::string(kText, 'a'), 1024},
      {"one letter beyond ASCII", "\xc3\xa9" + std::string(kText, 'a'), 1024},
      {"invalid UTF-8", std::string(kText, 'a') + "\xff", 1024},
      {"escapes beyond ASCII", "\xe2\x82\xac" + std::string(kText, '\x01'), 1024},
      {"escapes beyond ASCII within a larger limit", "\xe2\x82\xac" + std::string(kText / 2, '\x01'), 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::ordered_json j = {{"text", c.text}};
    std::size_t largest = 0;
    largest_block = &largest;
    const std::optional<std::string> text = json::dump_within(j, c.limit);
    largest_block = nullptr;
    EXPECT_FALSE(text.has_value());
    EXPECT_LT(largest, 3 * c.limit + (64u << 10)) << largest << " bytes in one block";
  }
}

// GTK switches the process to the user's locale; a German desktop has a
// decimal comma, under which strtod reads "0.2" as 0.
TEST(JsonNumbers, SameUnderADecimalCommaLocale) {
  tessaryn::testing::GermanLocale de;
  ASSERT_TRUE(de.ok()) << de.error();
  tessaryn::testing::ScopedLocale on(de.name());
  ASSERT_TRUE(on.ok());
  ASSERT_EQ(tessaryn::testing::ScopedLocale::decimal_point(), ",");

  struct Case {
    std::string text;
    double value;
  };
  for (const Case& c : std::vector<Case>{{"0.2", 0.2},
                                         {"0.0123", 0.0123},
                                         {"-2.5e3", -2500.0},
                                         {"1E-7", 1e-7},
                                         {"12.5", 12.5},
                                         {"1e-400", 0.0},
                                         {"4.9e-324", 4.9e-324},
                                         {"1.7976931348623157e308", 1.7976931348623157e308}}) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->type(), json::Value::Type::Float);
    EXPECT_EQ(v->as_double(), c.value);
    EXPECT_EQ(json::read_f32(*v).value(), static_cast<float>(c.value));
  }
  auto neg_tiny = json::parse("-1e-400");
  ASSERT_TRUE(neg_tiny.ok());
  EXPECT_TRUE(std::signbit(neg_tiny->as_double()));
  for (const char* too_big : {"1e400", "-1e400", "1.8e308", "10000e305"}) {
    EXPECT_EQ(parse_error(too_big), "number out of range at line 1 column " + std::to_string(std::strlen(too_big)))
        << too_big;
  }
  EXPECT_EQ(json::parse("[0.2]")->items()[0].describe(), "floating point `0.2`");
  EXPECT_EQ(json::f32_to_json(0.7f), 0.7);
  EXPECT_EQ(json::f32_to_json(0.0123f), 0.0123);

  // nlohmann's reader and writer are used beside ours (IPC, records).
  EXPECT_EQ(nlohmann::json::parse("0.0123").get<double>(), 0.0123);
  nlohmann::ordered_json j = {{"temperature", json::f32_to_json(0.7f)}, {"t", 12.5}};
  EXPECT_EQ(json::dump(j), "{\"temperature\":0.7,\"t\":12.5}");
}
