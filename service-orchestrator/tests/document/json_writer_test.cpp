// JSON writer: compact and pretty layout, escaping, and the shortest float forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "document/json_writer.h"
#include "document/reader.h"

namespace orvanta::doc {
namespace {

// Commas and layout are left to the writer: the calls give a key, then its value or a container.
// The sample includes empty containers and an object inside an array, where the two layouts differ
// most.
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.member("name", "web").member("port", std::uint16_t{8080}).member("ratio", 0.5f).member("on", true);
  w.key("args").begin_array().string("-v").number(-3).null().end_array();
  w.key("env").begin_object().end_object();
  w.key("empty").begin_array().end_array();
  w.key("nested").begin_object().member("a", 1).key("b").begin_array().begin_object().end_object().end_array().end_object();
  w.end_object();
}

TEST(JsonWriter, CompactAndPretty) {
  std::string compact;
  // The writer appends to the caller's string, which is complete once the outermost object is
  // closed; no finishing call is needed.
  JsonWriter c(compact);
  write_sample(c);
  EXPECT_EQ(compact,
            R"({"name":"web","port":8080,"ratio":0.5,"on":true,"args":["-v",-3,null],"env":{},"empty":[],)"
            R"("nested":{"a":1,"b":[{}]}})");

  std::string pretty;
  JsonWriter p(pretty, true);
  write_sample(p);
  // Pretty output indents by two spaces per level, keeps empty containers on one line, and ends
  // without a newline.
  EXPECT_EQ(pretty, R"({
  "name": "web",
  "port": 8080,
  "ratio": 0.5,
  "on": true,
  "args": [
    "-v",
    -3,
    null
  ],
  "env": {},
  "empty": [],
  "nested": {
    "a": 1,
    "b": [
      {}
    ]
  }
})");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  static constexpr char kText[] = "q\" b\\ / \b\f\n\r\t \x01\x1f\x7f caf\xc3\xa9 \xe2\x82\xac";
  // The size minus one leaves out the literal's terminating NUL, which would otherwise be escaped
  // as a control character.
  append_json_string(out, std::string_view(kText, sizeof kText - 1));
  EXPECT_EQ(out, "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f\x7f caf\xc3\xa9 \xe2\x82\xac\"");
  EXPECT_EQ(string_map_to_json(std::map<std::string, std::string>{{"A", "1"}, {"THEME", "dark"}}),
            R"({"A":"1","THEME":"dark"})");
}

TEST(JsonWriter, EscapesAreFoundAtEveryOffsetOfLongTexts) {
  // Long texts are scanned in blocks; a character needing an escape must be found wherever it
  // falls, and bytes beside the escaped set (space, DEL, high bytes) never escaped.
  struct Case {
    char c;
    std::string_view written;
  };
  // Bytes 0x80 and 0xff are negative where char is signed, so a signed comparison with the space
  // would wrongly escape them. They are not valid UTF-8 on their own, which shows that the
  // function copies such bytes without checking them.
  const Case cases[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
                        {' ', " "},       {'\x7f', "\x7f"},    {'\x80', "\x80"}, {'\xff', "\xff"},     {'!', "!"}};
  for (const auto& c : cases) {
    // Twenty bytes cover several blocks and a remainder; with blocks of eight, for example, two
    // full ones and four bytes left over.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = c.c;
      std::string out;
      append_json_string(out, text);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + std::string(c.written) + std::string(19 - at, 'a') + "\"")
          << static_cast<int>(static_cast<unsigned char>(c.c)) << " at " << at;
    }
  }
}

TEST(JsonWriter, FloatsInShortestForm) {
  // The text is the shortest that reads back as the same float, so 1.1f is not written with its
  // full double expansion. Exponents begin at 1e13 upwards and 1e-7 downwards, and whole numbers
  // keep ".0".
  const std::pair<float, const char*> floats[] = {
      {1.1f, "1.1"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {100000.0f, "100000.0"}, {0.001f, "0.001"},
      {1e20f, "1e20"}, {1.5e-7f, "1.5e-7"}, {0.3f, "0.3"}, {16777216.0f, "16777216.0"}, {1e13f, "1e13"},
      {1.234e12f, "1234000000000.0"}, {123.456f, "123.456"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"}, {-2.5f, "-2.5"}, {0.1f, "0.1"},
  };
  for (const auto& [f, text] : floats) EXPECT_EQ(format_f32(f), text) << text;
  // Doubles switch to exponents at other points than floats: 1e15 is still plain and 1e16 is not,
  // 1e-5 is plain and 1e-6 is not.
  const std::pair<double, const char*> doubles[] = {
      {0.1, "0.1"}, {1.0, "1.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e-5, "0.000015"},
      {1e-5, "0.00001"}, {1e-6, "1e-6"}, {0.30000000000000004, "0.30000000000000004"}, {-1e100, "-1e100"},
      {5e-324, "5e-324"}, {123456789.125, "123456789.125"},
  };
  for (const auto& [d, text] : doubles) EXPECT_EQ(format_f64(d), text) << text;
  // JSON has no way to write NaN or infinity, so null stands in.
  EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "null");

  // What the writer writes reads back as the same value.
  for (const auto& [f, text] : floats) {
    std::string doc = std::string("{\"r\":") + format_f32(f) + "}";
    float back = 0;
    ASSERT_TRUE(run_json(doc, JsonMode::document, [&](Reader& r) {
                  r.begin_map("a map");
                  std::string k;
                  while (r.next_key(k)) back = read_f32(r);
                }).ok());
    EXPECT_EQ(back, f) << doc;
  }
}

TEST(JsonWriter, CapturedValuesKeepMemberOrder) {
  BufferedValue v = BufferedValue::object({{"z", 1}, {"a", BufferedValue::array({true, nullptr, 2.5, "x"})},
                                           {"m", BufferedValue::object()}, {"n", -4}});
  std::string out;
  JsonWriter(out).value(v);
  EXPECT_EQ(out, R"({"z":1,"a":[true,null,2.5,"x"],"m":{},"n":-4})");
  // Keys that are not text (from YAML) become their text.
  const BufferedMap keyed{{BufferedValue(std::uint64_t{8080}), BufferedValue("x")}, {BufferedValue(true), BufferedValue("y")}};
  // The writer appends, so the earlier output must be removed first.
  out.clear();
  JsonWriter(out).value(BufferedValue(keyed));
  EXPECT_EQ(out, R"({"8080":"x","true":"y"})");
}

}  // namespace
}  // namespace orvanta::doc
