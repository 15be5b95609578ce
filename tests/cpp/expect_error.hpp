// Checks that a call throws an exception of a given type with a given text.
#ifndef VELUNITH_TESTS_EXPECT_ERROR_HPP
#define VELUNITH_TESTS_EXPECT_ERROR_HPP

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace test_support {

// Expects f() to throw an E whose what() is msg.
template <typename E, typename F>
void expect_error(F f, const std::string& msg) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << msg;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
}

template <typename F>
void expect_runtime_error(F f, const std::string& msg) {
  expect_error<std::runtime_error>(f, msg);
}

template <typename F>
void expect_invalid_argument(F f, const std::string& msg) {
  expect_error<std::invalid_argument>(f, msg);
}

}  // namespace test_support

#endif  // VELUNITH_TESTS_EXPECT_ERROR_HPP
