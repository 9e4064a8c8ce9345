#include "base/error.h"

#include <gtest/gtest.h>

namespace zanu {
namespace {

TEST(HttpStatusFor, EachKind) {
  const std::pair<ErrorKind, int> cases[] = {
      {ErrorKind::Internal, 500},    {ErrorKind::BadRequest, 400}, {ErrorKind::NotFound, 404},
      {ErrorKind::Conflict, 409},    {ErrorKind::Unavailable, 503}, {ErrorKind::Timeout, 504},
  };
  for (const auto& [kind, status] : cases) {
    EXPECT_EQ(httpStatusFor(Error("x", kind)), status) << static_cast<int>(kind);
  }
  // The message never decides: an internal error that mentions a conflict is still 500.
  EXPECT_EQ(httpStatusFor(Error("pane not ready for send")), 500);
  EXPECT_EQ(httpStatusFor(fail("gone", ErrorKind::NotFound).error()), 404);
}

}  // namespace
}  // namespace zanu
