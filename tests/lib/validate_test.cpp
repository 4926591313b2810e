/*
 * Checks that SetErrorStr returns a getter by index, with one message per failed field and an
 * empty string past the end.
 */
#include "lib/validate.hpp"

#include <gtest/gtest.h>

namespace qznn::lib {
namespace {

TEST(SetErrorStr, TranslatesFieldFailuresInOrderAndAnythingElseAsInternal) {
    const auto translate = [](std::string_view key) -> std::string {
        return key == "Token.required" ? "Token不能为空" : "内部错误";
    };
    CheckError fields;
    fields.Fields = {{"Token", "required"}, {"Once", "required"}};
    auto get = SetErrorStr(fields, translate);
    EXPECT_EQ(get(0), "Token不能为空");
    EXPECT_EQ(get(1), "内部错误");
    EXPECT_EQ(get(2), "");

    // Without fields, index 0 gives a text that translate never returns, and index 1 is already
    // past the end.
    CheckError other{{}, "json", "bad"};
    auto getOther = SetErrorStr(other, translate);
    EXPECT_EQ(getOther(0), "internel error");
    EXPECT_EQ(getOther(1), "");
}

}  // namespace
}  // namespace qznn::lib
