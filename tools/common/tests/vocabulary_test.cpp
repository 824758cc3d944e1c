// The shared vocabulary of the host tools: numbers from the command line,
// status names from the engine's tables, boot-mode names.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tools/common/boot_mode.h"
#include "tools/common/error.h"
#include "tools/common/number.h"
#include "tools/common/status.h"

namespace pulsetrail {
namespace {

// Returns an empty string when Call throws nothing. A search for a reason in it then finds
// nothing, so input that was wrongly accepted fails the test. Exceptions other than Error pass
// through.
std::string ErrorOf(auto &&Call) {
  try {
    Call();
  } catch (const Error &E) {
    return E.what();
  }
  return "";
}

// The limit is inclusive, and zeros after 0x do not count against it. The two UINT64_MAX rows need
// the full 64 bits, so an overflow check that stops too early would refuse them.
TEST(ParseNumber, TakesDecimalAndHexUpToTheLimit) {
  const struct {
    const char *Text;
    uint64_t Max;
    uint64_t Value;
  } Cases[] = {
      {"0", 0xFF, 0},
      {"255", 0xFF, 255},
      {"0xff", 0xFF, 255},
      {"0XFF", 0xFF, 255},
      {"0x0000FF", 0xFF, 255},
      {"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, UINT64_MAX},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(ParseNumber(C.Text, "--n", C.Max), C.Value) << C.Text;
  }
}

// Some rows are numbers a looser parser would take. The negative one wraps modulo 2^64 to
// 4293918840, or 0xFFF00078, which fits in 32 bits; 037774000170 read as octal is that same
// address. The 23-digit row overflows even 64 bits and must get the same message as a value just
// above the limit.
TEST(ParseNumber, RefusesLooseTextNamingTheOption) {
  const struct {
    const char *Text;
    const char *Reason;
  } Cases[] = {
      {"", "--base: the value is empty"},
      {"-18446744069415632776",
       "--base -18446744069415632776: expected a 32-bit address such as "
       "0xFFF00058 (decimal or 0x-hex); no sign"},
      {"+5", "no sign"},
      {" 5", "no spaces"},
      {"5 ", "no spaces"},
      {"037774000170", "a leading 0 does not make octal"},
      {"0x", "no digits after 0x"},
      {"0x1FFFFFFFF", "it is above 0xFFFFFFFF"},
      {"4294967296", "it is above 0xFFFFFFFF"},
      {"99999999999999999999999", "it is above 0xFFFFFFFF"},
      {"12abc", "--base 12abc: expected a 32-bit address"},
      {"0x12g", "--base 0x12g: expected"},
      {"1e3", "--base 1e3: expected"},
  };
  for (const auto &C : Cases) {
    std::string Message = ErrorOf([&] {
      ParseNumber32(C.Text, "--base", "a 32-bit address such as 0xFFF00058 (decimal or 0x-hex)");
    });
    EXPECT_NE(Message.find(C.Reason), std::string::npos) << C.Text << ": " << Message;
  }
}

TEST(StatusNames, ComeFromTheEnginesTexts) {
  const struct {
    uint32_t Status;
    const char *Name;
  } Cases[] = {
      {0, "EFI_SUCCESS"},
      {4, "EFI_WARN_BUFFER_TOO_SMALL"},
      {0x80000002, "EFI_INVALID_PARAMETER"},
      {0x80000007, "EFI_DEVICE_ERROR"},
      {0x8000000E, "EFI_NOT_FOUND"},
      {0x80000012, "EFI_TIMEOUT"},
      {0x80000021, "EFI_COMPROMISED_DATA"},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(StatusName(C.Status), C.Name);
    EXPECT_EQ(StatusText(C.Status), C.Name);
    EXPECT_EQ(ParseStatus(C.Name, "--status"), C.Status) << C.Name;
  }
  // The values the emulated services return stand for these names.
  const std::pair<uint32_t, const char *> Returned[] = {
      {STATUS_SUCCESS, "EFI_SUCCESS"},         {STATUS_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {STATUS_UNSUPPORTED, "EFI_UNSUPPORTED"}, {STATUS_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {STATUS_NOT_FOUND, "EFI_NOT_FOUND"},
  };
  for (const auto &[Value, Name] : Returned) EXPECT_EQ(StatusNameOrValue(Value), Name);
  // Codes the engine has no words for keep their number.
  EXPECT_EQ(StatusName(0x8000001D), "");  // reserved
  EXPECT_EQ(StatusNameOrValue(0x0000600D), "0x0000600D");
  EXPECT_EQ(StatusText(0x80000042), "error 0x80000042");
  EXPECT_EQ(StatusText(0x00000042), "warning 0x00000042");
  EXPECT_EQ(ParseStatus("efi_device_error", "--status"), 0x80000007u);
  EXPECT_EQ(ParseStatus("0x80000003", "--status"), 0x80000003u);
  EXPECT_NE(ErrorOf([] {
              ParseStatus("EFI_BROKEN", "--status");
            }).find("--status EFI_BROKEN: expected a status name"),
            std::string::npos);
}

TEST(BootModes, NamesAndShortNames) {
  // The name is a C string, so STREQ compares the characters where EXPECT_EQ would compare
  // pointers. It also tells an empty string from a null pointer, so an unknown mode must give the
  // former.
  EXPECT_STREQ(BootModeName(0x11), "BOOT_ON_S3_RESUME");
  EXPECT_STREQ(BootModeName(0x42), "");
  EXPECT_EQ(BootModeText(0x05), "0x05 BOOT_ON_S4_RESUME");
  EXPECT_EQ(BootModeText(0x42), "0x42");
  // Short names, full names in lower case and plain numbers all lead to the same mode values.
  EXPECT_EQ(ParseBootMode("S3", "--mode"), 0x11u);
  EXPECT_EQ(ParseBootMode("normal", "--mode"), 0x00u);
  EXPECT_EQ(ParseBootMode("boot_on_s4_resume", "--mode"), 0x05u);
  EXPECT_EQ(ParseBootMode("0x20", "--mode"), 0x20u);
  EXPECT_NE(ErrorOf([] { ParseBootMode("s5", "--mode"); }).find("--mode s5: expected a number"),
            std::string::npos);
}

}  // namespace
}  // namespace pulsetrail
