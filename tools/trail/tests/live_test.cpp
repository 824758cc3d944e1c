// The live read: which ports it touches, /dev/port's offset = port rule,
// and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/error.h"
#include "tools/trail/live.h"
#include "tools/trail/tests/trail_bank.h"

namespace pulsetrail {
namespace {

// The extended bank behind ports 0x72/0x73, recording every access.
class FakeExtendedBank : public PortIo {
 public:
  // Keeps its own copy of the bank, so the changes made during reads do not reach the caller's
  // bank.
  explicit FakeExtendedBank(const testing::Bank256 &Bank) : Bank_(Bank) {}
  // A write to 0x72 sets the register that later reads of 0x73 return. Writes to other ports are
  // logged and change nothing.
  void Write8(uint16_t Port, uint8_t Value) override {
    Log.push_back({true, Port, Value});
    if (Port == 0x72) {
      Index_ = Value;
    }
  }
  uint8_t Read8(uint16_t Port) override {
    // The value is taken before the change below, so a pass returns the old contents throughout
    // and the new byte first shows in the next pass.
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
  // How many more passes end with a change; 0 leaves the bank steady.
  int ChangesLeft = 0;

 private:
  testing::Bank256 Bank_;
  uint8_t Index_ = 0;
};

TEST(ReadExtendedBank, SelectsEachRegisterThenReadsItAndNeverWritesData) {
  testing::Bank256 Bank = testing::HealthyTrail(3);
  // 0x80 is the first register to be read, so a start that is one too low would bring 0x33 into
  // the result.
  Bank.Set(0x80, 0x11).Set(0xC0, 0x22).Set(0x7F, 0x33);  // 0x7F lies below the upper half
  FakeExtendedBank Ports(Bank);
  TrailBank Read = ReadExtendedBank(Ports);

  // One select and one read for each of 128 registers, 256 accesses in all. The loop takes them in
  // pairs and relies on this count.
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
  // The upper half alone must decode to the same history as the full 256-byte dump.
  EXPECT_EQ(TrailJson(DecodeTrailBank(Read, TrailSource::Live), nullptr)["archived"],
            TrailJson(DecodeTrail(Bank.Bytes()), nullptr)["archived"]);
}

// With one change the first pass reads 0x12 in register 0xA0, the second 0x13 and the third 0x13
// again, so three passes are needed. With three changes the passes read 0x12, 0x13, 0x14 and 0x15;
// no neighbours agree and the read is refused after the fourth.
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
    // The returned bank starts at register 0x80, so register 0xA0 sits at index 0x20.
    EXPECT_EQ(Bank[0xA0 - 0x80], Case.Settled);
    // A pass logs 256 accesses, so three passes leave 768.
    EXPECT_EQ(Ports.Log.size(), Case.Passes * 2 * 128);
  }
}

// A plain file stands in for /dev/port: the index write lands at offset
// 0x72 and every data read comes from offset 0x73.
TEST(DevicePortIo, UsesThePortNumberAsTheFileOffset) {
  std::string Path =
      (std::filesystem::temp_directory_path() / ("trail-ports-" + std::to_string(::getpid())))
          .string();
  {
    // 0x80 bytes are enough to hold both offsets, 0x72 and 0x73.
    std::vector<char> Ports(0x80, 0);
    Ports[0x73] = 0x42;
    std::ofstream(Path, std::ios::binary).write(Ports.data(), Ports.size());
  }
  {
    // The block closes the device before the file is read back.
    DevicePortIo Ports(Path);
    Ports.Write8(0x72, 0x98);
    EXPECT_EQ(Ports.Read8(0x73), 0x42);
  }
  std::ifstream In(Path, std::ios::binary);
  // The extra parentheses round the first argument keep this from being parsed as a function
  // declaration.
  std::vector<char> After((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The write must replace a byte in place; truncating or appending would change the size.
  ASSERT_EQ(After.size(), 0x80u);
  // Where char is signed, 0x98 would otherwise compare as -104.
  EXPECT_EQ(static_cast<uint8_t>(After[0x72]), 0x98);
  EXPECT_EQ(static_cast<uint8_t>(After[0x73]), 0x42);
  std::filesystem::remove(Path);
}

// Stand-in driver files and port devices in a scratch folder.
class LiveRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests of one process share this name, which works because they run one after another and
    // TearDown removes the folder.
    Dir_ = std::filesystem::temp_directory_path() / ("trail-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Dir_);
  }
  void TearDown() override { std::filesystem::remove_all(Dir_); }

  // Builds a name and creates nothing, so it also serves for files that are meant to be absent.
  std::string Path(const std::string &Name) const { return (Dir_ / Name).string(); }
  // A driver file as rtc-cmos shows the CMOS: offset 0 is register 14.
  std::string DriverFile(const std::string &Name, const testing::Bank256 &Bank, size_t Size) {
    std::string File = Path(Name);
    // Size plus the first register must not pass 256, or the write reads beyond the array. The
    // temporary stream closes at the end of the statement, so the file is complete when its path
    // is returned.
    std::ofstream(File, std::ios::binary)
        .write(reinterpret_cast<const char *>(Bank.Registers.data() + CMOS_DRIVER_FIRST_REGISTER),
               Size);
    return File;
  }
  // /dev/port as a plain file: every data read answers with byte 0x73.
  std::string PortFile(uint8_t Data) {
    std::string File = Path("port");
    std::vector<char> Ports(0x80, 0);
    // Since the index has no effect on a plain file, the registers all read as Data. Two passes
    // then agree at once, and a bank filled with Data shows that the ports were the source.
    Ports[0x73] = static_cast<char>(Data);
    std::ofstream(File, std::ios::binary).write(Ports.data(), Ports.size());
    return File;
  }

  std::filesystem::path Dir_;
};

// Both layouts of the driver, the older one found when the newer is absent;
// what they give decodes like the dump of the same bank.
TEST_F(LiveRead, TheDriverGivesTheSameTrailAsTheDump) {
  testing::Bank256 Bank = testing::HealthyTrail(2);
  // Register 0x7F lies just below the upper half, so an offset wrong by one would put 0x99 at the
  // front of the bank.
  Bank.Set(0xCF, 0x44).Set(0x7F, 0x99);
  const struct {
    const char *Name;
    // In the order they are tried. The whole table is built before the loop, so both files exist
    // in both cases, and the first case shows that the earlier path wins.
    std::vector<std::string> Files;
  } Cases[] = {
      {"nvmem", {DriverFile("nvmem", Bank, CMOS_DRIVER_UPPER_SIZE), Path("nvram")}},
      {"older nvram", {Path("absent-nvmem"), DriverFile("nvram", Bank, CMOS_DRIVER_UPPER_SIZE)}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    LiveSources Sources;
    Sources.DriverFiles = Case.Files;
    Sources.PortDevice = Path("no-port");
    // Turns an attempt to open the ports into a test failure. ADD_FAILURE is used because a fatal
    // assertion cannot stand in a function that returns a value.
    Sources.OpenPorts = [](const std::string &) -> std::unique_ptr<PortIo> {
      ADD_FAILURE() << "the ports were opened although the driver serves";
      return nullptr;
    };
    LiveTrail Live =
        ReadLiveTrail(Sources, false);  // the driver needs no port access, so no root check
    EXPECT_TRUE(Live.Read.ThroughDriver);
    // The std::string makes this a comparison of text; two char pointers would compare addresses.
    EXPECT_EQ(Live.Read.Path, Case.Files[Case.Name == std::string("nvmem") ? 0 : 1]);
    EXPECT_EQ(std::vector<uint8_t>(Live.Bank.begin(), Live.Bank.end()), Bank.Upper128());
    nlohmann::json FromLive = TrailJson(DecodeLiveTrail(Live), nullptr);
    nlohmann::json FromDump = TrailJson(DecodeTrail(Bank.Bytes()), nullptr);
    // Compares the keys that do not depend on the source; the "live" object describes the source
    // and is checked on its own.
    for (const char *Key : {"current", "archived", "count", "initialised", "previous_boot"}) {
      EXPECT_EQ(FromLive[Key], FromDump[Key]) << Key;
    }
    EXPECT_EQ(FromLive["live"]["method"], "driver");
  }
}

TEST_F(LiveRead, FallsBackOrRefusesSayingWhy) {
  testing::Bank256 Bank = testing::HealthyTrail(1);
  // 0x80 - 14 = 114 bytes, the figure the "driver short" message must give, and they end at
  // register 0x7F.
  std::string Short =
      DriverFile("short", Bank, 0x80 - CMOS_DRIVER_FIRST_REGISTER);  // the lower bank only
  std::string Ports = PortFile(0x01);
  // Makes an opener that fails with the given errno, so lockdown and a missing device can be
  // tested on any machine. Code is captured by value because the opener runs after Refused has
  // returned.
  auto Refused = [](int Code) {
    return [Code](const std::string &Device) -> std::unique_ptr<PortIo> {
      throw PortOpenFailure(Device, Code);
    };
  };
  const struct {
    const char *Name;
    std::vector<std::string> DriverFiles;
    bool IsRoot;
    int PortErrno;        // 0: the stand-in port file opens
    bool Read;            // false: refused
    std::string Message;  // in the unused way's reason, or in the error
  } Cases[] = {
      {"driver missing",
       {Path("a"), Path("b")},
       true,
       0,
       true,
       "not present (" + Path("a") + ", " + Path("b") + "): the rtc-cmos driver is not loaded"},
      {"driver short",
       {Path("a"), Short},
       true,
       0,
       true,
       Short + ": 114 bytes, registers 0x0E-0x7F: this kernel's driver does not reach registers "
               "0x80\u20130xFF"},
      {"driver short, lockdown",
       {Short},
       true,
       EPERM,
       false,
       "does not reach registers 0x80\u20130xFF; the ports: " + Ports +
           ": the kernel refuses port access (EPERM): kernel lockdown"},
      {"driver missing, not root",
       {Path("a")},
       false,
       0,
       false,
       Ports + " needs root; run it with sudo"},
      {"driver missing, no port device", {Path("a")}, true, ENOENT, false, Ports + ": not present"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    LiveSources Sources;
    Sources.DriverFiles = Case.DriverFiles;
    Sources.PortDevice = Ports;
    // With 0 the default opener stays in place and opens PortDevice, here the plain file.
    if (Case.PortErrno != 0) {
      Sources.OpenPorts = Refused(Case.PortErrno);
    }
    try {
      LiveTrail Live = ReadLiveTrail(Sources, Case.IsRoot);
      // Reached when nothing was thrown, so a case that should be refused fails here and shows
      // which path was read.
      ASSERT_TRUE(Case.Read) << "read through " << Live.Read.Path;
      EXPECT_FALSE(Live.Read.ThroughDriver);
      EXPECT_EQ(Live.Read.Path, Ports);
      // The ports served, so the reason kept must say why the driver did not.
      EXPECT_NE(Live.Read.WhyUnused.find(Case.Message), std::string::npos) << Live.Read.WhyUnused;
      // The byte PortFile put at 0x73; this register was picked freely, as they all read the same.
      EXPECT_EQ(Live.Bank[0x98 - 0x80], 0x01);
    } catch (const Error &E) {
      // Also catches the opposite mistake, an error in a case that should have been read.
      EXPECT_FALSE(Case.Read) << E.what();
      EXPECT_NE(std::string(E.what()).find(Case.Message), std::string::npos) << E.what();
      // A refusal has to leave the user a way on, whatever its cause.
      EXPECT_NE(std::string(E.what()).find("Read a saved dump with --cmos FILE"),
                std::string::npos);
    }
  }
}

// Files that are not what they stand for: a FIFO is refused at once rather
// than waited on, and an empty file ends as an empty file.
TEST_F(LiveRead, OddFilesEndAtOnceSayingWhatTheyAre) {
  const std::string Fifo = Path("fifo"), Empty = Path("empty");
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  std::ofstream(Empty).close();
  const struct {
    const char *Name;
    std::string DriverFile, PortDevice;
    std::string Message;
  } Cases[] = {
      {"driver file a FIFO", Fifo, Path("no-port"),
       Fifo + ": is a FIFO (named pipe), not the driver's file"},
      {"driver file empty", Empty, Path("no-port"), Empty + ": 0 bytes, no register at all"},
      {"port device a FIFO", Path("a"), Fifo,
       "the ports: " + Fifo + ": is a FIFO (named pipe), not a port device"},
      {"port device empty", Path("a"), Empty,
       "the ports: " + Empty + ": 0 bytes, the end of the file comes before port 0x73"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    LiveSources Sources;
    Sources.DriverFiles = {Case.DriverFile};
    Sources.PortDevice = Case.PortDevice;
    try {
      ReadLiveTrail(Sources, true);
      ADD_FAILURE() << "read";
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(Case.Message), std::string::npos) << E.what();
      EXPECT_EQ(std::string(E.what()).find("No such file"), std::string::npos) << E.what();
    }
  }
}

// Under lockdown the driver still serves, and the ports are never tried.
TEST_F(LiveRead, LockdownLeavesTheDriverWorking) {
  testing::Bank256 Bank = testing::HealthyTrail(3);
  LiveSources Sources;
  Sources.DriverFiles = {DriverFile("nvmem", Bank, CMOS_DRIVER_UPPER_SIZE)};
  // Just a name for the report here: the opener below replaces the real one, so the machine's own
  // device is not touched.
  Sources.PortDevice = "/dev/port";
  Sources.OpenPorts = [](const std::string &Device) -> std::unique_ptr<PortIo> {
    throw PortOpenFailure(Device, EPERM);
  };
  // Root is granted, so missing rights cannot be the reason the ports were left alone.
  TrailReport Report = DecodeLiveTrail(ReadLiveTrail(Sources, true));
  std::string Text = FormatTrailText(Report, nullptr, Report.Live->Path);
  // Stops in the middle of the sentence on purpose of matching; the wording after "lockdown" is
  // left free.
  EXPECT_NE(Text.find("Boot trail from " + Sources.DriverFiles[0] +
                      " (live extended CMOS registers, through the kernel's CMOS driver)\n"
                      "Read through the kernel's CMOS driver; /dev/port not used: not needed: the "
                      "driver reached "
                      "the registers (it works under kernel lockdown"),
            std::string::npos)
      << Text;
}

}  // namespace
}  // namespace pulsetrail
