/*
 * Table-driven check that each separator ends a field, even an empty one, while text after the
 * last separator adds a field only if not empty.
 */
#include "Split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string text;
  std::vector<std::string> fields;
};

class SplitTest : public testing::TestWithParam<Case> {};

TEST_P(SplitTest, FieldsAtEverySeparatorButNoEmptyLastField) {
  EXPECT_EQ(GetParam().fields, kvlib::algorithm::Split(GetParam().text, '\t'));
}

// Two tabs give two empty fields, not three.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitTest,
    testing::Values(Case{"a\t\tb", {"a", "", "b"}}, Case{"a\t", {"a"}}, Case{"\t", {""}},
                    Case{"\ta", {"", "a"}}, Case{"", {}},
                    Case{"ACC\tu\tws01\n", {"ACC", "u", "ws01\n"}},
                    Case{"no separator", {"no separator"}}, Case{"\t\t", {"", ""}}));

}  // namespace
