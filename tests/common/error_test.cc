/*
 * Checks that wrapping an Error adds text in front while its identity and typed detail stay
 * reachable through the chain.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

const Error kNotFound = Error::New("not found");

struct CodeError : ErrorDetail {
  std::string code;
  std::string Message() const override { return "refused " + code; }
};

TEST(Error, IdentitySurvivesWrappingButNotSameText) {
  Error twice = Error::Wrap("failed find key", Error::Wrap("lookup", kNotFound));
  EXPECT_EQ(twice.Message(), "failed find key: lookup: not found");
  EXPECT_TRUE(twice.Is(kNotFound));
  // Is goes by identity, not text, and looks from the wrapper towards its cause, so the reverse
  // question on the next line is false too.
  EXPECT_FALSE(Error::New("not found").Is(kNotFound));
  EXPECT_FALSE(kNotFound.Is(twice));
}

TEST(Error, TypedDetailFoundThroughChain) {
  auto d = std::make_shared<CodeError>();
  d->code = "E7";
  Error e = Error::Wrap("ctx", Error::Of(d));
  EXPECT_EQ(e.Message(), "ctx: refused E7");
  ASSERT_NE(e.As<CodeError>(), nullptr);
  EXPECT_EQ(e.As<CodeError>()->code, "E7");
  EXPECT_EQ(kNotFound.As<CodeError>(), nullptr);
}

}  // namespace
}  // namespace ostrel
