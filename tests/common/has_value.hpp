// ASSERT_TRUE(opt) for a std::optional the test goes on to read. clang-tidy's optional check cannot
// see through gtest's AssertionResult (before clang-tidy 23), so after ASSERT_TRUE(opt) every read
// of opt counts as unchecked; this form is a plain branch it follows. Stops the test when opt is
// empty; a message can be streamed as after ASSERT_TRUE.
#pragma once

#include <gtest/gtest.h>

#define ASSERT_HAS_VALUE(opt) \
    if ((opt).has_value()) {  \
    } else                    \
        FAIL() << #opt " holds no value "
