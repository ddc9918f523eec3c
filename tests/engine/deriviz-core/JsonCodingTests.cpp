/*
 * Checks the JSON Coding layer. Floats are written in their shortest form, and non-finite values
 * or out-of-range numbers are refused. Integers accept only whole numbers that fit. KeyedDecoder
 * reports missing, null and wrong-kind keys as distinct error kinds. Integer-keyed maps travel as
 * decimal-string keys. The file also covers the description helpers and how DerivizCoreError
 * describes itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "engine/deriviz-core/DerivizCoreError.h"
#include "engine/deriviz-core/JsonCoding.h"
#include "engine/deriviz-core/TextDescription.h"

namespace deriviz {
namespace {

TEST(JsonCodingTest, FloatsAreWrittenInTheirShortestForm) {
  // 0.2f is dumped as "0.2", not as the longer decimal of its double widening.
  EXPECT_EQ(Coding<float>::encode(0.2f).dump(), "0.2");
  EXPECT_EQ(Coding<float>::encode(-1.5f).dump(), "-1.5");
  EXPECT_EQ(Coding<float>::decode(Json::parse("0.2"), "x"), 0.2f);
  EXPECT_THROW(Coding<float>::encode(std::nanf("")), EncodingError);
  EXPECT_THROW(Coding<double>::encode(std::numeric_limits<double>::infinity()), EncodingError);
  // 1e300 is a valid JSON number but lies outside float range, so decoding fails instead of giving
  // infinity.
  EXPECT_THROW(Coding<float>::decode(Json::parse("1e300"), "x"), DecodingError);
}

TEST(JsonCodingTest, IntegersRefuseFractionsAndTexts) {
  EXPECT_EQ(Coding<std::int64_t>::decode(Json::parse("3"), "x"), 3);
  // 3.0 is accepted because its value is whole. 3.5, the string "3", and 1e30 (beyond int64) are
  // all refused.
  EXPECT_EQ(Coding<std::int64_t>::decode(Json::parse("3.0"), "x"), 3);
  EXPECT_THROW(Coding<std::int64_t>::decode(Json::parse("3.5"), "x"), DecodingError);
  EXPECT_THROW(Coding<std::int64_t>::decode(Json::parse("\"3\""), "x"), DecodingError);
  EXPECT_THROW(Coding<std::int64_t>::decode(Json::parse("1e30"), "x"), DecodingError);
}

TEST(JsonCodingTest, KeyedDecoderTellsMissingNullAndWrongKindApart) {
  auto document = Json::parse(R"({"a": 1, "b": null, "c": "x"})");
  KeyedDecoder in(document, "root");
  // Runs the read and returns the kind of the DecodingError it throws. A read that does not throw
  // is recorded as a test failure.
  auto kindOf = [&](auto read) {
    try {
      read();
    } catch (const DecodingError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no error";
    return DecodingError::Kind::dataCorrupted;
  };
  EXPECT_EQ(kindOf([&] { in.decode<std::int64_t>("missing"); }), DecodingError::Kind::keyNotFound);
  EXPECT_EQ(kindOf([&] { in.decode<std::int64_t>("b"); }), DecodingError::Kind::valueNotFound);
  EXPECT_EQ(kindOf([&] { in.decode<std::int64_t>("c"); }), DecodingError::Kind::typeMismatch);
  // decodeIfPresent treats an absent key and an explicit null alike. decodeNullable accepts null
  // but still requires the key to exist.
  EXPECT_EQ(in.decodeIfPresent<std::int64_t>("missing"), std::nullopt);
  EXPECT_EQ(in.decodeIfPresent<std::int64_t>("b"), std::nullopt);
  EXPECT_EQ(in.decodeIfPresent<std::int64_t>("a"), 1);
  EXPECT_THROW(in.decodeNullable<std::int64_t>("missing"), DecodingError);
  EXPECT_EQ(in.decodeNullable<std::int64_t>("b"), std::nullopt);
}

TEST(JsonCodingTest, IntegerKeyedMapsUseDecimalKeys) {
  using Map = std::map<std::int64_t, float>;
  // Map keys become decimal strings, with negatives keeping their sign, and std::map order puts -2
  // first.
  EXPECT_EQ(Coding<Map>::encode(Map{{-2, 0.5f}, {50257, -1.25f}}).dump(),
            R"({"-2":0.5,"50257":-1.25})");
  EXPECT_EQ(Coding<Map>::decode(Json::parse(R"({"7": 1})"), "m"), (Map{{7, 1.0f}}));
  // Keys must be exact decimal integers. Letters, fractions, the empty string and a leading space
  // are all refused.
  for (const char* bad : {R"({"x": 1})", R"({"1.5": 1})", R"({"": 1})", R"({" 1": 1})"}) {
    EXPECT_THROW(Coding<Map>::decode(Json::parse(bad), "m"), DecodingError) << bad;
  }
}

TEST(TextDescriptionTest, DoublesAndQuotedTexts) {
  // A whole double still shows ".0", and large magnitudes switch to exponent form such as "1e+20".
  EXPECT_EQ(description::ofDouble(2), "2.0");
  EXPECT_EQ(description::ofDouble(0.25), "0.25");
  EXPECT_EQ(description::ofDouble(1e20), "1e+20");
  EXPECT_EQ(description::ofFloat(0.1f), "0.1");
  // quoted wraps the text in double quotes and escapes inner quotes, newlines and backslashes.
  EXPECT_EQ(description::quoted("a \"b\"\n\\"), R"("a \"b\"\n\\")");
}

TEST(DerivizCoreErrorTest, DescribesItselfByItsMessage) {
  auto error = DerivizCoreError::invalidConfiguration("Model path is missing");
  EXPECT_EQ(error.errorDescription(), "Model path is missing");
  EXPECT_STREQ(error.what(), "Model path is missing");
  // debugDescription names the error case and quotes its message.
  EXPECT_EQ(error.debugDescription(), R"(invalidConfiguration("Model path is missing"))");
}

}  // namespace
}  // namespace deriviz
