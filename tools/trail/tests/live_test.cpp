// The live read: which ports it touches, /dev/port's offset = port rule,
// and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/common/error.h"
#include "tools/trail/live.h"
#include "tools/trail/tests/trail_bank.h"

namespace pulsetrail {
namespace {

// The extended bank behind ports 0x72/0x73, recording every access.
class FakeExtendedBank : public PortIo {
 public:
  explicit FakeExtendedBank(const testing::Bank256 &Bank) : Bank_(Bank) {}
  void Write8(uint16_t Port, uint8_t Value) override {
    Log.push_back({true, Port, Value});
    if (Port == 0x72) {
      Index_ = Value;
    }
  }
  uint8_t Read8(uint16_t Port) override {
    uint8_t Value = Port == 0x73 ? Bank_.Registers[Index_] : 0xFF;
    Log.push_back({false, Port, Value});
    // Someone else writes the first fingerprint byte after a whole pass.
    if (Port == 0x73 && Index_ == 0xFF && ChangesLeft > 0) {
      --ChangesLeft;
      ++Bank_.Registers[0xA0];
    }
    return Value;
  }
  struct Access {
    bool Write;
    uint16_t Port;
    uint8_t Value;
  };
  std::vector<Access> Log;
  int ChangesLeft = 0;

 private:
  testing::Bank256 Bank_;
  uint8_t Index_ = 0;
};

TEST(ReadExtendedBank, SelectsEachRegisterThenReadsItAndNeverWritesData) {
  testing::Bank256 Bank = testing::HealthyTrail(3);
  Bank.Set(0x80, 0x11).Set(0xC0, 0x22).Set(0x7F, 0x33);  // 0x7F lies below the upper half
  FakeExtendedBank Ports(Bank);
  TrailBank Read = ReadExtendedBank(Ports);

  ASSERT_EQ(Ports.Log.size(), 2u * 128);
  for (size_t I = 0; I < Ports.Log.size(); I += 2) {
    const auto &Select = Ports.Log[I];
    const auto &Data = Ports.Log[I + 1];
    EXPECT_TRUE(Select.Write);
    EXPECT_EQ(Select.Port, 0x72);
    EXPECT_EQ(Select.Value, 0x80 + I / 2);
    EXPECT_FALSE(Data.Write);
    EXPECT_EQ(Data.Port, 0x73);
  }
  std::vector<uint8_t> Expected = Bank.Upper128();
  EXPECT_EQ(std::vector<uint8_t>(Read.begin(), Read.end()), Expected);
  EXPECT_EQ(TrailJson(DecodeTrailBank(Read, TrailSource::Live), nullptr)["archived"],
            TrailJson(DecodeTrail(Bank.Bytes()), nullptr)["archived"]);
}

TEST(ReadSteadyBank, WaitsForTwoPassesThatAgree) {
  const struct {
    int Changes;
    size_t Passes;    // 0: refused
    uint8_t Settled;  // register 0xA0 as returned
  } Cases[] = {{0, 2, 0x12}, {1, 3, 0x13}, {2, 4, 0x14}, {3, 0, 0}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Changes);
    FakeExtendedBank Ports(testing::HealthyTrail(0));
    Ports.ChangesLeft = Case.Changes;
    if (Case.Passes == 0) {
      EXPECT_THROW(ReadSteadyBank(Ports), Error);
      continue;
    }
    TrailBank Bank = ReadSteadyBank(Ports);
    EXPECT_EQ(Bank[0xA0 - 0x80], Case.Settled);
    EXPECT_EQ(Ports.Log.size(), Case.Passes * 2 * 128);
  }
}

// A plain file stands in for /dev/port: the index write lands at offset
// 0x72 and every data read comes from offset 0x73.
TEST(DevicePortIo, UsesThePortNumberAsTheFileOffset) {
  std::string Path = (std::filesystem::temp_directory_path() / ("trail-ports-" + std::to_string(::getpid()))).string();
  {
    std::vector<char> Ports(0x80, 0);
    Ports[0x73] = 0x42;
    std::ofstream(Path, std::ios::binary).write(Ports.data(), Ports.size());
  }
  {
    DevicePortIo Ports(Path);
    Ports.Write8(0x72, 0x98);
    EXPECT_EQ(Ports.Read8(0x73), 0x42);
  }
  std::ifstream In(Path, std::ios::binary);
  std::vector<char> After((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  ASSERT_EQ(After.size(), 0x80u);
  EXPECT_EQ(static_cast<uint8_t>(After[0x72]), 0x98);
  EXPECT_EQ(static_cast<uint8_t>(After[0x73]), 0x42);
  std::filesystem::remove(Path);
}

TEST(ReadLiveTrail, RefusesClearlyWithoutRootOrWithoutTheDevice) {
  const struct {
    const char *Device;
    bool IsRoot;
    const char *Message;
  } Cases[] = {
      {"/dev/port", false, "needs root"},
      {"/nonexistent/port", true, "/nonexistent/port: not present"},
  };
  for (const auto &Case : Cases) {
    try {
      ReadLiveTrail(Case.Device, Case.IsRoot);
      ADD_FAILURE() << Case.Message;
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(Case.Message), std::string::npos) << E.what();
    }
  }
}

}  // namespace
}  // namespace pulsetrail
