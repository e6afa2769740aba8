#pragma once
// Unwraps a kl::Result in a test: stops the test with the error text when it failed.
//   KL_ASSERT_OK(job, Job::create());   // job is then the value
#include <gtest/gtest.h>

#define KL_CONCAT_INNER(a, b) a##b
#define KL_CONCAT(a, b) KL_CONCAT_INNER(a, b)
#define KL_ASSERT_OK(var, expr)                                              \
    auto KL_CONCAT(var, _result) = (expr);                                   \
    ASSERT_TRUE(KL_CONCAT(var, _result)) << KL_CONCAT(var, _result).error(); \
    auto& var = *KL_CONCAT(var, _result)
