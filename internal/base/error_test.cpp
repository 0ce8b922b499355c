#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace quillport {
namespace {

const Error kFixed = Error::New("fixed failure");

TEST(Error, EmptyIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
}

TEST(Error, WrapPrintsContextColonCause) {
  Error inner = Error::New("connection refused");
  Error outer = Error::Wrap("no cert available", Error::Wrap("fetch", inner));
  EXPECT_EQ(outer.Message(), "no cert available: fetch: connection refused");
}

TEST(Error, FixedErrorsCompareByIdentityThroughWraps) {
  EXPECT_TRUE(kFixed.Is(kFixed));
  EXPECT_TRUE(Error::Wrap("context", kFixed).Is(kFixed));
  // Same text, different value.
  EXPECT_FALSE(Error::New("fixed failure").Is(kFixed));
  EXPECT_FALSE(Error().Is(kFixed));
}

}  // namespace
}  // namespace quillport
