// The option syntax of emulate's devices and times, read into the records
// the emulator takes: what is taken, and what is refused with which words.
#include <gtest/gtest.h>

#include "tools/common/error.h"
#include "tools/emulate/rtc_time.h"
#include "tools/pulsetrail/emulate_options.h"

namespace pulsetrail {
namespace {

using emu::MmioRole;
using emu::PortRole;
using emu::RtcIso;
using emu::RtcTime;

TEST(ParseRtcTime, TakesBothFormsAndRefusesWhatNoCalendarHas) {
  const struct {
    const char *Text;
    const char *Iso;     // accepted, as the JSON writes it
    const char *Reason;  // refused with this
  } Cases[] = {
      {"2027-03-04 05:06", "2027-03-04T05:06:00", nullptr},
      {"2027-02-28T10:00", "2027-02-28T10:00:00", nullptr},
      {"2028-02-29 23:59:59", "2028-02-29T23:59:59", nullptr},
      {"2027-02-29 10:00", nullptr, "2027-02 has days 1-28, not 29"},
      {"2027-04-31 10:00", nullptr, "2027-04 has days 1-30, not 31"},
      {"2027-13-01 10:00", nullptr, "month 13 does not exist (1-12)"},
      {"2027-03-00 10:00", nullptr, "has days 1-31, not 0"},
      {"2027-03-04 25:00", nullptr, "hour 25 does not exist (00-23)"},
      {"2027-03-04 10:60", nullptr, "minute 60 does not exist (00-59)"},
      {"2027-03-04 10:00:61", nullptr, "second 61 does not exist"},
      {"1999-12-31 23:59", nullptr, "year 1999 is outside 2000-2099"},
      {"noon", nullptr, "expected \"YYYY-MM-DD HH:MM[:SS]\" or \"YYYY-MM-DDTHH:MM[:SS]\""},
      {"2027-3-4 5:06", nullptr, "expected \"YYYY-MM-DD"},
      {"2027-03-04 05:06 ", nullptr, "expected \"YYYY-MM-DD"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    try {
      RtcTime T = ParseRtcTime(Case.Text);
      ASSERT_NE(Case.Iso, nullptr) << "accepted";
      EXPECT_EQ(RtcIso(T), Case.Iso);
      EXPECT_EQ(RtcIso(ParseRtcTime(RtcIso(T))), Case.Iso);  // the JSON's own form reads back
    } catch (const Error &E) {
      ASSERT_NE(Case.Reason, nullptr) << E.what();
      EXPECT_NE(std::string(E.what()).find(std::string("--rtc \"") + Case.Text + "\": "),
                std::string::npos)
          << E.what();
      EXPECT_NE(std::string(E.what()).find(Case.Reason), std::string::npos) << E.what();
    }
  }
}

TEST(ParseRtcList, OneTimePerBootInOrder) {
  std::vector<RtcTime> Times = ParseRtcList("2027-01-01 00:00,2027-01-02T03:04:05");
  ASSERT_EQ(Times.size(), 2u);
  EXPECT_EQ(RtcIso(Times[1]), "2027-01-02T03:04:05");
  EXPECT_THROW(ParseRtcList("2027-01-01 00:00,"), Error);
}

TEST(DeviceOptions, PortAndMmioSpecs) {
  EXPECT_EQ(ParsePortSpec("0x80=post").Role, PortRole::Post);
  EXPECT_EQ(ParsePortSpec("1016=uart").Port, 0x3F8);
  EXPECT_EQ(ParseMmioSpec("0xFED00000,0x1000=log").Role, MmioRole::Log);
  // Numbers are read as every option reads them: an octal-looking port or a
  // sign is refused, and a negative size must not wrap past the range check.
  for (const char *Bad : {"0x80", "0x80=", "0x10000=log", "x=post", "0x80=beep", "0xFFFC=uart",
                          "010=post", "-1=post", " 0x80=post"}) {
    EXPECT_THROW(ParsePortSpec(Bad), Error) << Bad;
  }
  for (const char *Bad :
       {"0x1000=ram", "0x1000,0=ram", "0xFFFFF000,0x2000=ram", "1,2=rom", "a,b=ram",
        "0xFEE00000,-4096=ram", "0x1000,010=ram", "0x100000000,1=ram"}) {
    EXPECT_THROW(ParseMmioSpec(Bad), Error) << Bad;
  }
}

TEST(DeviceOptions, PciSpecs) {
  emu::PciDeviceSpec S = ParsePciSpec("00:1f.3=lpc.bin");
  EXPECT_EQ(S.Bus, 0);
  EXPECT_EQ(S.Device, 0x1F);
  EXPECT_EQ(S.Function, 3);
  EXPECT_EQ(S.Source, "lpc.bin");
  EXPECT_FALSE(S.LogOnly);
  EXPECT_TRUE(ParsePciSpec("FF:00.7=log").LogOnly);
  const struct {
    const char *Text, *Reason;
  } Bad[] = {
      {"00:1F.0", "no '='"},       {"001F.0=log", "not BB:DD.F"},
      {"100:00.0=log", "the bus"}, {"00:20.0=log", "the device is not 00-1F"},
      {"00:1F.8=log", "function"}, {"00:1F.0=", "no FILE"},
      {"0g:00.0=log", "the bus"},
  };
  for (const auto &C : Bad) {
    try {
      ParsePciSpec(C.Text);
      ADD_FAILURE() << C.Text << " taken";
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(C.Reason), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(std::string("--pci ") + C.Text), std::string::npos)
          << E.what();
    }
  }
}

}  // namespace
}  // namespace pulsetrail
