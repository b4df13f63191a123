// What the shell sets in its environment for the toolkit and the web engine, and what it keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "environment.hpp"

namespace shellkit::gtk {
namespace {

bool passed_on(const std::string& entry) {
    StrvPtr entries = environment_for_programs();
    return g_strv_contains(entries.get(), entry.c_str());
}

TEST(ShellEnvironment, WhatTheShellSetsStaysWithItAndWhatTheUserSetIsKept) {
    unsetenv("SHELLKIT_TEST_CHOICE");
    setenv("SHELLKIT_TEST_USERS", "mine", 1);

    set_for_shell("SHELLKIT_TEST_CHOICE", "1");
    set_for_shell("SHELLKIT_TEST_USERS", "1");

    EXPECT_STREQ(std::getenv("SHELLKIT_TEST_CHOICE"), "1");
    EXPECT_STREQ(std::getenv("SHELLKIT_TEST_USERS"), "mine");
    EXPECT_FALSE(passed_on("SHELLKIT_TEST_CHOICE=1"));
    EXPECT_TRUE(passed_on("SHELLKIT_TEST_USERS=mine"));
    EXPECT_TRUE(passed_on(std::string("PATH=") + std::getenv("PATH")));
}

TEST(ShellEnvironment, ATemporaryVariableLeavesNothingBehindAndNeverOverridesTheUser) {
    unsetenv("SHELLKIT_TEST_STEP");
    {
        TemporaryVariable step("SHELLKIT_TEST_STEP", "on");
        EXPECT_STREQ(std::getenv("SHELLKIT_TEST_STEP"), "on");
    }
    EXPECT_EQ(std::getenv("SHELLKIT_TEST_STEP"), nullptr);

    setenv("SHELLKIT_TEST_STEP", "users", 1);
    {
        TemporaryVariable step("SHELLKIT_TEST_STEP", "on");
        EXPECT_STREQ(std::getenv("SHELLKIT_TEST_STEP"), "users");
    }
    EXPECT_STREQ(std::getenv("SHELLKIT_TEST_STEP"), "users");
    unsetenv("SHELLKIT_TEST_STEP");
}

}  // namespace
}  // namespace shellkit::gtk
