// Well-formed UTF-8 as the protocol's string fields need it, and the mended copy of text that is not.
#include "lib/utf8.hpp"

#include <gtest/gtest.h>

namespace qznn::lib {
namespace {

TEST(Utf8, WellFormedAndMended) {
    struct Case {
        std::string_view text;
        bool valid;
        std::string_view mended;  // what MendUtf8 gives
    };
    const Case cases[] = {
        {"", true, ""},
        {"room 1", true, "room 1"},
        {std::string_view("\0", 1), true, std::string_view("\0", 1)},
        {"\xC2\xA0\xE6\x88\xBF\xF0\x9F\x82\xA1", true,
         "\xC2\xA0\xE6\x88\xBF\xF0\x9F\x82\xA1"},                                // nbsp, 房, a card
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
        {"\xFF\xFE\xC0", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\x80z", false, "a\xEF\xBF\xBDz"},                              // a lone continuation byte
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong in three bytes
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, U+D800
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\xF8\x88\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a five-byte lead
        {"ab\xE6\x88", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(ValidUtf8(c.text), c.valid);
        EXPECT_EQ(DecodeUtf8(c.text).has_value(), c.valid);
        EXPECT_EQ(MendUtf8(c.text), c.mended);
        EXPECT_TRUE(ValidUtf8(MendUtf8(c.text)));
    }
    EXPECT_EQ(DecodeUtf8("a\xC2\xA0\xE6\x88\xBF\xF0\x9F\x82\xA1"),
              std::u32string(U"a\u00A0\u623F\U0001F0A1"));
}

}  // namespace
}  // namespace qznn::lib
