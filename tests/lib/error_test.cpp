#include "lib/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qznn::lib {
namespace {

// A text is always the value: an error is made only by name, so a Result<std::string> never takes
// a message for its value or the other way round.
TEST(Result, TextIsTheValueAndAnErrorIsNamed) {
    Result<std::string> value = std::string("record not found");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "record not found");
    EXPECT_FALSE(value.error()) << "a value's error is none";

    Result<std::string> failed = Error::NotFound();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().IsNotFound());
    EXPECT_EQ(failed.error().Message(), "record not found");
    EXPECT_NE(value, failed) << "the same text as value and as error differ";
}

TEST(Result, ValueOfAnErrorThrowsItWhole) {
    const Result<int> failed = Error::Database(1062, "Error 1062 (23000): Duplicate entry");
    try {
        (void)failed.value();
        FAIL() << "value() of an error returned";
    } catch (const ErrorException& e) {
        EXPECT_STREQ(e.what(), "Error 1062 (23000): Duplicate entry");
        EXPECT_EQ(e.error().kind(), Error::Kind::kDatabase);
        EXPECT_EQ(e.error().Code(), 1062u);
    }
    EXPECT_EQ(Result<int>(7).value(), 7);

    const Result<void> done;
    EXPECT_NO_THROW(done.value());
    const Result<void> refused = Error::Invalid("bad frame");
    EXPECT_THROW(refused.value(), ErrorException);
}

// A bool is constructible from an Error (its explicit operator bool), so Result<bool> takes an
// error only through the tag; false stays a value.
TEST(Result, BoolKeepsFalseApartFromAnError) {
    const Result<bool> no = false;
    ASSERT_TRUE(no);
    EXPECT_FALSE(*no);

    const Result<bool> failed{kResultError, Error::Other("internel error")};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "internel error");
}

TEST(Error, PrefixedKeepsKindAndCode) {
    const Error e = Error::Invalid("incomplete group", 3).Prefixed("illegal base64 data: ");
    EXPECT_EQ(e.Message(), "illegal base64 data: incomplete group");
    EXPECT_EQ(e.kind(), Error::Kind::kInvalid);
    EXPECT_EQ(e.Code(), 3u);
    EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace qznn::lib
