/*
 * Tests the strict JSON layer. json::parse rejects malformed text, duplicate keys within one
 * object (unless told to keep the last), numbers beyond double range and nesting past
 * json::kMaxNesting, throwing a JsonError whose UTF-8 message names the path to the offending
 * value. json::serialize writes compact output with keys in sorted order. json::ObjectReader reads
 * typed fields and prefixes each failure with the field's path. errorOf turns a thrown JsonError
 * into its text so exact messages can be compared.
 */
#include "platform/foundation/StrictJson.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/UnicodeText.h"

namespace platform {
namespace {

// Returns the JsonError text, or "(no error)" when the action returns normally; any other
// exception escapes and fails the test.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const JsonError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(StrictJsonTests, ParseRejectsMalformedDocuments) {
  struct Case {
    std::string text;
    std::string message;  // part of the error, or "" for nlohmann's own syntax message
  };
  // Paths join object keys with dots and write array elements as [index], as in "items[1].b".
  const Case cases[] = {
      {"", ""},
      {"{\"a\": }", ""},
      {"{} x", ""},
      {"{}{}", ""},
      {"[1, 2,]", ""},
      {"{\"a\": \"\xC3\"}", ""},          // truncated UTF-8
      {"{\"a\": \"\xED\xA0\x80\"}", ""},  // an encoded surrogate
      {"{\"a\": 1, \"a\": 1}", "duplicate key \"a\""},
      {"{\"items\": [{}, {\"b\": {\"a\": 1, \"a\": 2}}]}", "items[1].b: duplicate key \"a\""},
      {"[[], [{\"x\": 0, \"x\": 0}]]", "[1][0]: duplicate key \"x\""},
      // Numbers beyond the range of a double, wherever they are.
      {"{\"language\": 1e400}", "number overflow parsing '1e400'"},
      {"[0, {\"a\": [-1e400]}]", "number overflow parsing '-1e400'"},
      {"1" + std::string(400, '0'), ""},
      // A NUL byte ends nothing: after a document it is trailing content, inside a string an
      // unescaped control character.
      {std::string("{\"a\":1}\0{\"b\":2}", 14),
       "parse error at line 1, column 8: syntax error while parsing value - unexpected NUL byte; "
       "expected end of input"},
      {std::string("{\"a\":1}\n \0", 10), "parse error at line 2, column 2: syntax error"},
      {std::string("{\"a\":\"x\0y\"}", 11), ""},
      {std::string("{\"a\":\0}", 7), ""},
  };
  for (const auto& c : cases) {
    auto message = errorOf([&] { json::parse(c.text); });
    EXPECT_NE(message, "(no error)") << c.text;
    EXPECT_THAT(message, ::testing::HasSubstr(c.message)) << c.text;
    // No message carries nlohmann's internal exception prefix.
    EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("json.exception")));
    // Even for inputs holding broken UTF-8, the message must remain valid UTF-8.
    EXPECT_TRUE(unicode::isValidUtf8(message)) << message;
  }
}

TEST(StrictJsonTests, NestingIsLimited) {
  // {"k": [[...]]} with `levels` containers in all.
  auto nested = [](int levels, std::string_view inner) {
    // For levels = 3 and inner "1" this yields {"k": [[1]]}: the object plus two arrays, three
    // containers.
    return "{\"k\": " + std::string(levels - 1, '[') + std::string(inner) +
           std::string(levels - 1, ']') + "}";
  };
  // Exactly kMaxNesting containers is accepted; the "[]" below adds one level too many.
  EXPECT_NO_THROW(json::parse(nested(json::kMaxNesting, "1")));
  std::string where = "k";
  // The path to the innermost array is "k" followed by one "[0]" per array level, kMaxNesting - 1
  // of them.
  for (int level = 1; level < json::kMaxNesting; ++level) where += "[0]";
  EXPECT_EQ(errorOf([&] { json::parse(nested(json::kMaxNesting, "[]")); }),
            where + ": nesting deeper than 256 levels");
  // Far past the limit the error is the same; only its ending is compared.
  EXPECT_THAT(errorOf([&] { json::parse(nested(80000, "1")); }),
              ::testing::EndsWith("nesting deeper than 256 levels"));
}

TEST(StrictJsonTests, RepeatedKeysCanKeepTheLastOccurrence) {
  auto value =
      json::parse(R"({"a": 1, "b": {"c": 2, "c": 3}, "a": [4]})", json::DuplicateKeys::keepLast);
  EXPECT_EQ(json::serialize(value), R"({"a":[4],"b":{"c":3}})");
}

TEST(StrictJsonTests, ParseAcceptsTheSameKeyInDifferentObjects) {
  // Duplicates are only checked within a single object, so "k" may recur across objects.
  auto value = json::parse(R"({"a": {"k": 1}, "b": [{"k": 2}, {"k": 3}], "k": "\u00e9"})");
  EXPECT_EQ(value["b"][1]["k"], 3);
  EXPECT_EQ(value["k"], "\xC3\xA9");
  // Serializing drops whitespace and writes keys sorted, so "a" comes before "b".
  EXPECT_EQ(json::serialize(json::parse(R"( {"b" : [1, true], "a":null} )")),
            R"({"a":null,"b":[1,true]})");
}

// A document of many objects in one list reads as nlohmann's plain parse reads it. How its time
// grows with the number of objects is measured by bench_strict_json, beside the plain parse.
TEST(StrictJsonTests, ManyObjectsInOneListReadAsAPlainParseReadsThem) {
  std::string text = R"({"tensors": [)";
  for (int i = 0; i < 4000; ++i) {
    // The doubled braces are literal braces for fmt; i goes into the first shape element so every
    // object differs.
    text += fmt::format(R"({}{{"dtype": "F16", "shape": [{}, 2]}})", i > 0 ? ", " : "", i);
  }
  text += "]}";
  EXPECT_EQ(json::parse(text), nlohmann::json::parse(text));
}

TEST(StrictJsonTests, ObjectReaderKeepsKindsApart) {
  auto document = json::parse(R"({
    "text": "hi", "int": 42, "negative": -7, "float": 1.5, "exponent": 1e3, "flag": true,
    "null": null, "list": [1], "object": {"name": 3}, "huge": 9223372036854775808
  })");
  // With no path argument, messages start with the key itself.
  json::ObjectReader reader(document);
  EXPECT_EQ(reader.requireString("text"), "hi");
  EXPECT_EQ(reader.requireInteger("int"), 42);
  EXPECT_EQ(reader.requireInteger("negative"), -7);
  // requireNumber accepts an integer as a double, while requireInteger rejects "float" and even
  // "exponent", although 1e3 is whole.
  EXPECT_EQ(reader.requireNumber("int"), 42.0);
  EXPECT_EQ(reader.requireNumber("exponent"), 1000.0);
  EXPECT_TRUE(reader.requireBool("flag"));
  // The optional readers return nullopt for both null and an absent key, but has() counts a null
  // value as present.
  EXPECT_EQ(reader.optionalString("null"), std::nullopt);
  EXPECT_EQ(reader.optionalInteger("absent"), std::nullopt);
  EXPECT_EQ(reader.optionalNumber("float"), 1.5);
  EXPECT_EQ(reader.requireArray("list").size(), 1u);
  EXPECT_TRUE(reader.has("null"));
  EXPECT_FALSE(reader.has("absent"));

  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { reader.requireInteger("float"); }, "float: expected an integer"},
      {[&] { reader.requireInteger("exponent"); }, "exponent: expected an integer"},
      {[&] { reader.requireInteger("flag"); }, "flag: expected an integer"},
      {[&] { reader.requireInteger("text"); }, "text: expected an integer"},
      {[&] { reader.requireInteger("huge"); }, "huge: integer out of range"},
      {[&] { reader.requireNumber("flag"); }, "flag: expected a number"},
      {[&] { reader.requireString("int"); }, "int: expected a string"},
      {[&] { reader.requireBool("int"); }, "int: expected a boolean"},
      {[&] { reader.optionalBool("text"); }, "text: expected a boolean"},
      {[&] { reader.requireString("version"); }, "version: missing"},
      {[&] { reader.requireString("null"); }, "null: expected a string"},
      {[&] { reader.requireArray("object"); }, "object: expected an array"},
      {[&] { reader.requireObject("list"); }, "list: expected an object"},
      {[&] { reader.requireObject("object").requireString("name"); },
       "object.name: expected a string"},
      {[&] { json::ObjectReader(document["list"], "items[2]"); }, "items[2]: expected an object"},
      {[&] { json::ObjectReader(document["object"], "items[2]").requireString("alias"); },
       "items[2].alias: missing"},
      {[&] { json::ObjectReader(document["object"]).rejectUnknownKeys({"other"}); },
       "unknown key \"name\""},
      {[&] { reader.requireObject("object").rejectUnknownKeys({}); },
       "object: unknown key \"name\""},
  };
  for (const auto& [action, message] : failures) EXPECT_EQ(errorOf(action), message);
  EXPECT_NO_THROW(reader.requireObject("object").rejectUnknownKeys({"name"}));
}

}  // namespace
}  // namespace platform
