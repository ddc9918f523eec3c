/*
 * Checks that JSON float coding and number-to-text formatting use a full stop and round-trip
 * exactly. Each check runs under both the C locale and a comma-decimal locale, and a case is
 * skipped when its locale is not installed.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <string>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/deriviz-core/JsonCoding.h"
#include "engine/deriviz-core/TextDescription.h"

using namespace deriviz;

namespace {

// Every case runs under the plain C locale and under a comma-decimal one, as the application
// sets it from LANG.
class NumberTexts : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The locale name is copied into a string because the pointer setlocale returns may be
    // overwritten by the next call.
    saved_ = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, GetParam()) == nullptr) {
      // Skipping in SetUp skips the test body, while TearDown still restores the saved locale.
      GTEST_SKIP() << "locale " << GetParam() << " is not installed (scripts/install-deps)";
    }
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

// The value goes through JSON text, so a locale-dependent decimal separator would break the round
// trip.
float roundTrip(float value) {
  const Json written = Coding<float>::encode(value);
  return Coding<float>::decode(Json::parse(written.dump()), "value");
}

}  // namespace

TEST_P(NumberTexts, JsonFloatsKeepTheirDecimals) {
  EXPECT_EQ(Coding<float>::encode(0.2f).dump(), "0.2");
  EXPECT_EQ(roundTrip(1.5f), 1.5f);
  EXPECT_EQ(roundTrip(0.2f), 0.2f);
  const float largest = std::numeric_limits<float>::max();
  EXPECT_EQ(roundTrip(largest), largest);
  EXPECT_EQ(roundTrip(-largest), -largest);
  // Beyond the largest float's rounding range is still refused.
  EXPECT_THROW(Coding<float>::decode(Json::parse("3.5e38"), "value"), DecodingError);
}

TEST_P(NumberTexts, FormattedNumbersUseAFullStop) {
  EXPECT_EQ(dazivizi::Logging::formatTimestamp(2.5f), "2.50");
  EXPECT_EQ(description::cFormat("%8.2f|%6.0f|%5.2f%%", 1234.5, 3.0, 12.345),
            " 1234.50|     3|12.35%");
  // Infinity prints as "inf", right-aligned to width 8.
  EXPECT_EQ(description::cFormat("%8.2f", std::numeric_limits<double>::infinity()), "     inf");
}

TEST_P(NumberTexts, DescriptionsOfWholeNumbersKeepOneDecimalZero) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers up to 1e15 keep a ".0", while 1e20 and 0.00001 switch to exponent form with no
  // ".0" added.
  const Case doubles[] = {{100000, "100000.0"}, {1e15, "1000000000000000.0"},
                          {2, "2.0"},           {-300, "-300.0"},
                          {0.25, "0.25"},       {1e20, "1e+20"},
                          {1.5, "1.5"},         {0.00001, "1e-05"}};
  for (const auto& [value, text] : doubles) EXPECT_EQ(description::ofDouble(value), text);
  EXPECT_EQ(description::ofFloat(1e5f), "100000.0");
  EXPECT_EQ(description::ofFloat(0.1f), "0.1");
  EXPECT_EQ(description::ofFloat(1e10f), "1e+10");
}

INSTANTIATE_TEST_SUITE_P(Locales, NumberTexts, testing::Values("C", "de_DE.UTF-8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Test names get fixed labels because Google Test allows only letters,
                           // digits and underscores in parameter names, and "de_DE.UTF-8" has
                           // other characters.
                           return std::string(info.param) == "C" ? "CLocale" : "CommaDecimal";
                         });
