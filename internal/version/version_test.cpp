/*
 * Pins the exact version, so a changed resource needs this literal changed too.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace quillport::version {
namespace {

TEST(Version, IsTheTrimmedResourceText) { EXPECT_EQ(Value, "0.7.0"); }

}  // namespace
}  // namespace quillport::version
