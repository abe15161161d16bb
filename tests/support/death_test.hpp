#pragma once

#include <gtest/gtest.h>

namespace vireo::test {

// Death tests re-execute the test binary so the child starts without the
// parent's threads. Under a user-mode emulator without binfmt support that
// exec fails, so there the child is forked instead (each test runs in its
// own process under CTest, so no other threads exist yet).
inline void use_threadsafe_death_tests() {
#ifdef VIREO_TESTS_EMULATED
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
}

}  // namespace vireo::test
