#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>

namespace quillport::json {
namespace {

struct Inner {
  std::string Call;
  double SNR = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field{"call", &Inner::Call}, Field{"snr", &Inner::SNR});
  }
};

struct Sample {
  bool Enabled = true;
  std::int64_t Port = 40001;
  std::uint32_t Count = 7;
  std::uint8_t Small = 1;
  std::string Host = "127.0.0.1";
  double Delta = 0.5;
  Inner Nested;
  std::vector<std::string> Names;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field{"enabled", &Sample::Enabled}, Field{"port", &Sample::Port},
                           Field{"count", &Sample::Count}, Field{"small", &Sample::Small},
                           Field{"host", &Sample::Host}, Field{"delta", &Sample::Delta},
                           Field{"nested", &Sample::Nested}, Field{"names", &Sample::Names});
  }
};

// The sample's default form, to compare a decoded record against.
const std::string kDefaults =
    R"({"enabled":true,"port":40001,"count":7,"small":1,"host":"127.0.0.1","delta":0.5,)"
    R"("nested":{"call":"","snr":0},"names":[]})";

std::string replaceIn(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(JsonDecode, TableOfInputs) {
  const struct {
    const char* name;
    std::string input;
    bool fails;
    std::string want;  // the record written back after decoding
  } cases[] = {
      {"keys match without case", R"({"PORT":2001,"Enabled":false})", false,
       replaceIn(replaceIn(kDefaults, "40001", "2001"), "true", "false")},
      {"exact key wins over folded", R"({"Port":1,"port":2})", false,
       replaceIn(kDefaults, "40001", "2")},
      {"unknown keys ignored", R"({"domain":"x","port":3})", false,
       replaceIn(kDefaults, "40001", "3")},
      {"absent keys keep value", R"({})", false, kDefaults},
      {"null keeps value", R"({"port":null,"host":null})", false, kDefaults},
      {"top-level null changes nothing", "null", false, kDefaults},
      {"text for a number", R"({"port":"x","count":9})", true,
       replaceIn(kDefaults, "\"count\":7", "\"count\":9")},
      {"fraction for an integer", R"({"port":1.5})", true, kDefaults},
      {"whole-valued fraction", R"({"port":2.0})", true, kDefaults},
      {"out of range", R"({"small":256,"port":9223372036854775808})", true, kDefaults},
      {"negative for unsigned", R"({"count":-1})", true, kDefaults},
      {"number for bool", R"({"enabled":1})", true, kDefaults},
      {"integer for double", R"({"delta":-3})", false, replaceIn(kDefaults, "0.5", "-3")},
      {"nested record", R"({"nested":{"CALL":"K1ABC","snr":-12}})", false,
       replaceIn(kDefaults, R"("call":"","snr":0)", R"("call":"K1ABC","snr":-12)")},
      {"nested wrong type", R"({"nested":[1]})", true, kDefaults},
      {"array of text", R"({"names":["a","b"]})", false,
       replaceIn(kDefaults, R"("names":[])", R"("names":["a","b"])")},
      {"invalid JSON", R"({"port":3)", true, kDefaults},
      {"trailing garbage", R"({"port":3} x)", true, kDefaults},
      {"array top level", R"([{"port":3}])", true, kDefaults},
      {"string top level", R"("port")", true, kDefaults},
      {"empty text", "", true, kDefaults},
  };
  for (const auto& c : cases) {
    Sample s;
    Error err = Decode(c.input, s);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name << ": " << err.Message();
    auto written = Encode(s);
    ASSERT_TRUE(written.ok()) << c.name;
    EXPECT_EQ(written.value(), c.want) << c.name;
  }
}

TEST(JsonFindMember, AnExactKeyWinsWhereverItStandsElseTheFirstFoldedOne) {
  const struct {
    const char* object;
    const char* want;  // the member's value, "" for none
  } cases[] = {
      {R"({"settings":1})", "1"},
      {R"({"Settings":1,"settings":2})", "2"},
      {R"({"settings":1,"Settings":2})", "1"},
      {R"({"SETTINGS":1,"Settings":2})", "1"},
      {R"({"setting":1,"settingsx":2})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.object);
    ASSERT_TRUE(parsed.ok()) << c.object;
    const boost::json::value* found = FindMember(parsed.value().get_object(), "settings");
    EXPECT_EQ(found ? boost::json::serialize(*found) : "", c.want) << c.object;
  }
}

TEST(JsonDecode, FirstWrongTypeIsReported) {
  Sample s;
  Error err = Decode(R"({"port":"x","enabled":3})", s);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into field port of type int64");
}

TEST(JsonEncode, EscapesHtmlCharactersAndControls) {
  Sample s;
  s.Host = "<a&b>\"\\\n\x01\xe2\x80\xa8\xff";
  auto out = Encode(s);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out.value().find(R"("host":"\u003ca\u0026b\u003e\"\\\n\u0001\u2028\ufffd")"),
            std::string::npos)
      << out.value();
}

TEST(JsonEncode, DoublesInShortestForm) {
  const struct {
    double value;
    const char* want;
  } cases[] = {{5.0, "5"},
               {0.1, "0.1"},
               {-0.3, "-0.3"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {0.000001, "0.000001"},
               {1.5e-10, "1.5e-10"},
               {0.0, "0"},
               {14074000.5, "14074000.5"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.value));
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(JsonEncode, NonFiniteDoubleIsAnError) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Sample s;
    s.Nested.SNR = bad;
    auto out = Encode(s);
    EXPECT_FALSE(out.ok()) << bad;
    EXPECT_NE(out.error().Message().find("unsupported value"), std::string::npos);
  }
}

TEST(JsonEncode, IndentedForm) {
  Inner in{"K1ABC", 2};
  auto out = EncodeIndented(in);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), "{\n  \"call\": \"K1ABC\",\n  \"snr\": 2\n}");
}

TEST(JsonEncode, GenericValueKeepsMemberOrder) {
  auto parsed = Parse(R"({"z":1,"a":[true,null,"<"],"m":{"x":2.5}})");
  ASSERT_TRUE(parsed.ok());
  auto out = Encode(parsed.value());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), R"({"z":1,"a":[true,null,"\u003c"],"m":{"x":2.5}})");
}

}  // namespace
}  // namespace quillport::json
