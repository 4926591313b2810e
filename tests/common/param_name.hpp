// Names for parameterised cases, so that ctest and a failure name a case by what it is rather than
// by its index.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace qznn::testname {

// A GoogleTest name (letters, digits and '_') from a description: every other run of characters
// becomes one '_'.
inline std::string FromText(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0 && static_cast<unsigned char>(ch) < 128) {
            out += ch;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "case" : out;
}

// The name generator of INSTANTIATE_TEST_SUITE_P: the case's PrintTo text made a name.
struct FromPrintTo {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return FromText(::testing::PrintToString(info.param));
    }
};

}  // namespace qznn::testname
