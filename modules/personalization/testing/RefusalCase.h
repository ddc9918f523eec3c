#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::testing {

// A list that a store's validated() refuses, with the case and description of its error.
template <class Store>
struct RefusalCase {
  std::string name;
  std::vector<typename Store::Item> items;
  typename Store::ValidationError::Case expected;
  std::string description;
};

// Checks that Store::validated() refuses every list with its case and description.
template <class Store>
void expectRefusals(const std::vector<RefusalCase<Store>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Store::validated(c.items);
      ADD_FAILURE() << "accepted";
    } catch (const typename Store::ValidationError& error) {
      EXPECT_EQ(error.kind(), c.expected);
      EXPECT_EQ(error.errorDescription(), c.description);
      EXPECT_STREQ(error.what(), c.description.c_str());
    }
  }
}

}  // namespace quorvane::testing
