/*
 * Checks that adding context to an error, or joining several, builds a fixed message text and
 * keeps the originals reachable by type and by identity.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "api/auth_errors.hpp"

namespace halvern {
namespace {

TEST(ErrorTest, WrappingKeepsKindAndText) {
  Error status = makeAPIStatusError(401, "invalid agent token");
  Error wrapped = wrapError("register tunnel", status);
  EXPECT_EQ(wrapped.message(), "register tunnel: invalid agent token");
  auto* found = errorAs<APIStatusError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->StatusCode, 401);
  EXPECT_EQ(errorAs<TerminalAuthError>(wrapped), nullptr);
}

TEST(ErrorTest, JoinedErrorsPrintOnePerLineAndStayInspectable) {
  Error sentinel = makeError("sentinel");
  // The empty error adds no line to the text, and a join of nothing but empty errors is itself
  // empty.
  Error joined = joinErrors({makeError("first"), Error{}, wrapError("ctx", sentinel)});
  EXPECT_EQ(joined.message(), "first\nctx: sentinel");
  EXPECT_TRUE(errorIs(joined, sentinel));
  // Equal text is not enough: this is a different error object.
  EXPECT_FALSE(errorIs(joined, makeError("sentinel")));
  EXPECT_FALSE(joinErrors({Error{}, Error{}}));
}

}  // namespace
}  // namespace halvern
