#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/locale.h"

using namespace tessaryn;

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
