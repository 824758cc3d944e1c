// The machine's hooks for a PEI phase on hand-assembled code: services
// served by the host (a notify callback run before InstallPpi returns, an
// unmodelled service named or, strictly, a fault, ResetSystem ending the
// run), ports a named device answers, and logged RAM.
#include <gtest/gtest.h>

#include "tools/common/error.h"
#include "tools/emulate/machine.h"
#include "tools/emulate/tests/tiny_image.h"
#include "tools/emulate/user_devices.h"

namespace pulsetrail::emu {
namespace {

using testing::Cat;
using testing::Le32;
using testing::TINY_CODE;
using testing::TINY_DATA;

// mov eax,[esp+4]; push eax; mov eax,[eax]; call [eax+Offset] (a 32-bit
// displacement, so that entries past byte 127 are reached); add esp,4; ret
std::vector<uint8_t> CallService1(uint32_t Offset) {
  return Cat({{0x8B, 0x44, 0x24, 0x04, 0x50, 0x8B, 0x00, 0xFF, 0x90},
              Le32(Offset),
              {0x83, 0xC4, 0x04, 0xC3}});
}

struct Bench {
  Machine M;
  PeiPhase Phase;
  bool Strict = false;
  // A table entry the handler serves as one it does not model, as the
  // services do for an entry that is no function (CpuIo, PciCfg).
  std::optional<uint32_t> Unmodelled;
  explicit Bench(const LoadedImage &Image, MachineConfig Cfg = {}) : M(Image, Cfg) {
    Phase.ServicesPointer = M.PeiServices();
    Phase.Module = "tiny";
    M.SetServiceHandler(
        [this](uint32_t Index, const std::function<std::optional<uint32_t>(uint32_t)> &Arg) {
          ServiceOutcome O;
          if (Index == Unmodelled) {
            O.Status = STATUS_UNSUPPORTED;
            O.Unsupported = true;
          } else {
            O = CallService(Phase, M.Memory(), Index, Arg);
          }
          if (O.Unsupported && Strict)
            O.Fault = std::string(ServiceInfo(Index).Name) + " is not modelled";
          return O;
        });
  }
  CallResult Run() { return M.Call(TINY_CODE, {Arg::Word(M.PeiServices())}); }
};

TEST(MachineHooks, UnmodelledServicesAreNamedOrStrictlyAFault) {
  const LoadedImage Image = testing::TinyImage(CallService1(24 + 4 * 27));  // FreePages
  Bench B(Image);
  B.Unmodelled = 27;
  CallResult R = B.Run();
  ASSERT_FALSE(R.Failure) << R.Failure->What;
  EXPECT_EQ(R.Eax, STATUS_UNSUPPORTED);
  B.Strict = true;
  R = B.Run();
  ASSERT_TRUE(R.Failure);
  EXPECT_EQ(R.Failure->What, "FreePages is not modelled");
  EXPECT_NE(R.Failure->Instruction.find("call"), std::string::npos) << R.Failure->Instruction;

  Bench Reset(testing::TinyImage(CallService1(24 + 4 * 17)));  // ResetSystem
  R = Reset.Run();
  EXPECT_FALSE(R.Failure);
  ASSERT_TRUE(R.Stopped);
  EXPECT_EQ(Reset.Phase.ResetBy, "tiny");
}

TEST(MachineHooks, ANotifyCallbackRunsBeforeInstallPpiReturns) {
  // .data: a PPI descriptor, its GUID, a notify descriptor on that GUID, and
  // the word the callback writes the PPI pointer to.
  constexpr uint32_t PPI = TINY_DATA, GUID = TINY_DATA + 0x20, NOTIFY = TINY_DATA + 0x40,
                     MARK = TINY_DATA + 0x60, CALLBACK = TINY_CODE + 0x80;
  std::vector<uint8_t> Code = Cat({{0x8B, 0x44, 0x24, 0x04, 0x68},
                                   Le32(NOTIFY),
                                   {0x50, 0x8B, 0x00, 0xFF, 0x50, 0x24, 0x83, 0xC4, 0x08},
                                   {0x8B, 0x44, 0x24, 0x04, 0x68},
                                   Le32(PPI),
                                   {0x50, 0x8B, 0x00, 0xFF, 0x50, 0x18, 0x83, 0xC4, 0x08},
                                   {0xA1},
                                   Le32(MARK),
                                   {0xC3}});
  Code.resize(0x80, 0xCC);
  // callback(PeiServices, Descriptor, Ppi): [MARK] = Ppi; return 0
  Code = Cat({Code, {0x8B, 0x44, 0x24, 0x0C, 0xA3}, Le32(MARK), {0x31, 0xC0, 0xC3}});
  LoadedImage Image = testing::TinyImage(Code);
  auto Put = [&](uint32_t At, std::vector<uint8_t> B) {
    std::copy(B.begin(), B.end(), Image.Bytes.begin() + (At - testing::TINY_BASE));
  };
  Put(PPI, Cat({Le32(0x80000010), Le32(GUID), Le32(0x1234)}));
  Put(GUID, std::vector<uint8_t>(16, 0xA7));
  Put(NOTIFY, Cat({Le32(0x80000020), Le32(GUID), Le32(CALLBACK)}));
  Bench B(Image);
  CallResult R = B.Run();
  ASSERT_FALSE(R.Failure) << R.Failure->What << " at " << R.Failure->Instruction;
  EXPECT_EQ(R.Eax, 0x1234u);
  EXPECT_TRUE(R.CalleeSavedKept);
  ASSERT_EQ(B.Phase.Calls.size(), 2u);
  EXPECT_EQ(B.Phase.Calls[1].Status, STATUS_SUCCESS);
}

TEST(MachineHooks, NamedPortsAndLoggedRam) {
  // mov al,0x42; out 0x80,al; mov dx,0x3FD; in al,dx; mov [0x00100000],eax;
  // mov eax,[0x00100000]; ret
  std::vector<uint8_t> Code = Cat({{0xB0, 0x42, 0xE6, 0x80, 0x66, 0xBA, 0xFD, 0x03, 0xEC, 0xA3},
                                   Le32(0x00100000),
                                   {0xA1},
                                   Le32(0x00100000),
                                   {0xC3}});
  MachineConfig Cfg;
  Cfg.Ram.push_back({0x00100000, 0x1000, "--mmio 0x100000,0x1000", true});
  Machine M(testing::TinyImage(Code), Cfg);
  PortDevices Ports({PortSpec{0x80, PortRole::Post}, PortSpec{0x3F8, PortRole::Uart}});
  M.SetPortHandler([&](bool Write, uint16_t Port, int Size,
                       uint32_t Value) -> std::optional<uint32_t> {
    if (Write)
      return Ports.Out(Port, Size, Value, 0, "tiny") ? std::optional<uint32_t>(0) : std::nullopt;
    return Ports.In(Port, Size, 0, "tiny");
  });
  std::vector<std::pair<bool, uint32_t>> Seen;
  M.SetMmioObserver([&](bool Write, uint32_t, int, uint32_t Value) {
    Seen.push_back({Write, Value});
  });
  CallResult R = M.Call(TINY_CODE, {});
  ASSERT_FALSE(R.Failure) << R.Failure->What;
  EXPECT_EQ(Ports.PostCodes(), std::vector<uint8_t>{0x42});
  EXPECT_EQ(R.Eax & 0xFF, 0x60u);  // the UART's line status: ready to send
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_TRUE(Seen[0].first);
  EXPECT_FALSE(Seen[1].first);
  EXPECT_EQ(Seen[1].second & 0xFF, 0x60u);

  // RAM that overlaps the image is refused when the machine is made.
  MachineConfig Bad;
  Bad.Ram.push_back({testing::TINY_BASE, 0x1000, "--mmio over the image", false});
  EXPECT_THROW(Machine Refused(testing::TinyImage(Code), Bad), Error);
}

}  // namespace
}  // namespace pulsetrail::emu
