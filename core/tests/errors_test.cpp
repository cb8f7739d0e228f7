/*
 * Checks that throw_error raises a vexor::Error carrying the given kind and exact message, and
 * that the message also survives a catch through std::exception.
 */
#include "vexor/errors.hpp"

#include <gtest/gtest.h>

TEST(Errors, CarryKindAndMessage) {
  try {
    vexor::throw_error(vexor::ErrorKind::type, "x must be str, not int");
    FAIL();
  } catch (const vexor::Error& e) {
    EXPECT_EQ(e.kind(), vexor::ErrorKind::type);
    EXPECT_STREQ(e.what(), "x must be str, not int");
  }
  // Callers that only know std::exception still get the message.
  try {
    vexor::throw_error(vexor::ErrorKind::timeout, "Timed out claiming the resource");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Timed out claiming the resource");
  }
}
