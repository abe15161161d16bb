#pragma once

#include <gtest/gtest.h>

// gtest's assertions expand to conditions whose branch returns; inside a
// coroutine the awaited value must be bound first (README: Coroutines).
// CO_ASSERT_TRUE ends the coroutine, as ASSERT_* would end a function.
#define CO_ASSERT_TRUE(cond)                            \
  do {                                                  \
    const bool co_assert_ok_ = static_cast<bool>(cond); \
    if (!co_assert_ok_) {                               \
      ADD_FAILURE() << "failed: " #cond;                \
      co_return;                                        \
    }                                                   \
  } while (0)

#define CO_EXPECT_TRUE(cond)                            \
  do {                                                  \
    const bool co_expect_ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(co_expect_ok_) << #cond;                \
  } while (0)
