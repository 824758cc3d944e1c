// The shared format vectors, and argument layout on the target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/print/format_harness.h"

namespace print_test {
namespace {

TEST(FormatVectors, EveryVectorGivesItsTextAndCount) {
  for (size_t I = 0; I < format_vectors::VECTOR_COUNT; I++) {
    const format_vectors::Vector &V = format_vectors::VECTORS[I];
    SCOPED_TRACE(testing::Message() << "vector " << I);
    ASSERT_EQ(V.ExpectedCount, std::strlen(V.Expected));
    ASSERT_LT(V.ExpectedCount, format_vectors::VECTOR_BUFFER_CHARS);
    CheckRow({V.Expected, V.Format, Args(V.Args, V.Args + V.ArgCount)});
  }
}

// Real variadic calls: the compiler's own argument layout, on either target.
TEST(FormatVectors, CompilerPassedArgumentsMatchTheLayout) {
  char Out[128];
  EXPECT_EQ(FormatVariadic(Out, sizeof Out, 0, "%d|%ld|%a|%p|%c|%x", -1, (INT64)-5, "ab",
                           (VOID *)0x10, 'y', 0xABCu),
            17u);
  EXPECT_STREQ(Out, "-1|-5|ab|10|y|ABC");
  EXPECT_EQ(FormatVariadic(Out, sizeof Out, 0, "%lu %u %lx %*d", (UINT64)1 << 40, 7u,
                           (UINT64)0xFEDCBA9876543210ull, 3, 4),
            36u);
  EXPECT_STREQ(Out, "1099511627776 7 FEDCBA9876543210   4");
}

#if defined(__i386__)
// Hand-laid 4-byte slots, as a firmware caller pushes them: a 64-bit number
// takes two slots, low half first, with no other alignment, and every other
// argument one slot.
TEST(FormatVectors, SlotLayout_OnIA32) {
  struct Case {
    const char *Format;
    UINT32 Slots[6];
    const char *Expected;
  };
  const Case Cases[] = {
      {"%d|%ld|%d", {1, 0xFFFFFFFF, 0x7FFFFFFF, 3}, "1|9223372036854775807|3"},
      {"%lx|%x", {0x89ABCDEF, 0x01234567, 5}, "123456789ABCDEF|5"},
      {"%lp|%d", {0x1234, 7}, "1234|7"},
      {"%lc%ls|%d", {'z', 0, 9}, "z<null string>|9"},
      {"%lr|%d", {0x8000000E, 8}, "Not Found|8"},
      {"%l*d|%d", {3, 0xFFFFFFFE, 0xFFFFFFFF, 4}, " -2|4"},
      {"%lg|%d", {0, 6}, "<null guid>|6"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Format);
    char Out[64];
    std::memset(Out, 0xA5, sizeof Out);
    EXPECT_EQ(FormatCore(Out, sizeof Out, 0, C.Format, (VA_LIST)C.Slots), std::strlen(C.Expected));
    EXPECT_STREQ(Out, C.Expected);
  }
}
#endif

}  // namespace
}  // namespace print_test
