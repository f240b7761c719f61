// The process environment of COBOL calls, in this test's own process: what a program sets (SET
// ENVIRONMENT is setenv) is gone at the next call, the array glibc makes for it stays glibc's,
// and what runs after the object (exit handlers) still reads the baseline.

#include "cobol_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace korvel::cobol {
namespace {

TEST(CallEnvironment, VariablesSetByProgramsAndTheEndOfTheObject) {
    ::setenv("KWS_ENV_BASE", "base", 1);
    {
        CallEnvironment env;
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE(call);
            EXPECT_TRUE(env.enter({{"TENANT_VAR", "v" + std::to_string(call)}}).empty());
            ASSERT_NE(std::getenv("TENANT_VAR"), nullptr);
            EXPECT_EQ(std::string(std::getenv("TENANT_VAR")), "v" + std::to_string(call));
            EXPECT_EQ(std::getenv("SET_BY_PROGRAM"), nullptr);
            // The first makes glibc copy the array into one of its own, the second grows that one.
            ::setenv("SET_BY_PROGRAM", "leaked", 1);
            ::setenv("ANOTHER", "x", 1);
            env.leave();
            EXPECT_EQ(std::getenv("TENANT_VAR"), nullptr);
            EXPECT_EQ(std::getenv("SET_BY_PROGRAM"), nullptr);
            ASSERT_NE(std::getenv("KWS_ENV_BASE"), nullptr);
        }
    }
    ASSERT_NE(std::getenv("KWS_ENV_BASE"), nullptr);
    EXPECT_EQ(std::string(std::getenv("KWS_ENV_BASE")), "base");
    ::setenv("AFTER", "1", 1);
    ASSERT_NE(std::getenv("AFTER"), nullptr);
    EXPECT_EQ(std::string(std::getenv("AFTER")), "1");
}

}  // namespace
}  // namespace korvel::cobol
