#include "tools/emulate/device_adapter.h"

#include <algorithm>
#include <string_view>

#include <fmt/core.h>

#include "tools/emulate/processor_tables.h"
#include "tools/emulate/special_instructions.h"

namespace pulsetrail::emu {

DeviceAdapter::DeviceAdapter(MachineCore &C, const MachineConfig &Config, const MemoryMap &M)
    : Core(C), Cfg(Config), Map(M) {
  Dev.Tsc = Cfg.TscStart;
  Dev.FoldCounterReads = true;
  Dev.LogPauses = false;  // a PAUSE only costs time
  Dev.FoldRepeats = true;
  ApplyConfig();
}

void DeviceAdapter::ApplyConfig() {
  Dev.Leaf = sim::Leaf15{Cfg.Cpuid15Eax, Cfg.Cpuid15Ebx, Cfg.Cpuid15Ecx};
  Dev.SetRtc(Cfg.Rtc);
}

uint32_t DeviceAdapter::In(uint32_t Port, int Size) {
  if (Ports && Port <= 0xFFFF) {
    if (auto V = Ports(false, static_cast<uint16_t>(Port), Size, 0)) return *V;
  }
  if (Size != 1) {
    Core.Raise(fmt::format("{}-byte IN from port 0x{:X}; the platform's ports are one byte wide",
                           Size, Port));
    return 0xFFFFFFFF;
  }
  Stamp();
  std::optional<uint8_t> V = Dev.PortIn(static_cast<uint16_t>(Port));
  if (Port > 0xFFFF || !V) {
    Core.Raise(fmt::format("IN from port 0x{:X}, which this platform does not have", Port));
    return 0xFF;
  }
  return *V;
}

void DeviceAdapter::Out(uint32_t Port, int Size, uint32_t Value) {
  if (Ports && Port <= 0xFFFF && Ports(true, static_cast<uint16_t>(Port), Size, Value)) return;
  if (Size != 1) {
    Core.Raise(fmt::format("{}-byte OUT to port 0x{:X}; the platform's ports are one byte wide",
                           Size, Port));
    return;
  }
  uint8_t V = static_cast<uint8_t>(Value);
  Stamp();
  if (Port > 0xFFFF || !Dev.PortOut(static_cast<uint16_t>(Port), V)) {
    Core.Raise(
        fmt::format("OUT of 0x{:02X} to port 0x{:X}, which this platform does not have", V, Port));
  }
}

void DeviceAdapter::Cpuid() {
  Stamp();
  const sim::CpuidResult R = Dev.Cpuid(Core.Reg(UC_X86_REG_EAX));
  Core.SetReg(UC_X86_REG_EAX, R.Eax);
  Core.SetReg(UC_X86_REG_EBX, R.Ebx);
  Core.SetReg(UC_X86_REG_ECX, R.Ecx);
  Core.SetReg(UC_X86_REG_EDX, R.Edx);
}

void DeviceAdapter::PadWrite(uint32_t Address, int Size, uint32_t Value) {
  Stamp();
  if (!Dev.PadWrite(Address, Value, static_cast<uint8_t>(Size))) {
    Core.Raise(
        fmt::format("{}-byte store of 0x{:X} to 0x{:08X} in the pad register page; the PD "
                    "reset pad takes 4-byte stores at 0x{:08X}",
                    Size, Value, Address, PAD_CFG_ADDRESS));
  }
}

void DeviceAdapter::PadRead(uint32_t Address, int Size) {
  Core.Raise(
      fmt::format("{}-byte read of 0x{:08X} in the pad register page; the pad register "
                  "is written, never read",
                  Size, Address));
}

void DeviceAdapter::LoggedRamAccess(bool Write, uint32_t Address, int Size, uint32_t Value) {
  const RamRegion *R = Map.RamAt(Address, 1);
  if (!R || !R->Logged || !MmioSeen) return;
  if (!Write) uc_mem_read(Core.Uc, Address, &Value, std::min(Size, 4));
  MmioSeen(Write, Address, Size, Value);
}

void DeviceAdapter::Special(uint32_t Address, uint32_t Size) {
  // Unicorn reports an undecodable instruction with a bogus size; only
  // instructions that lie wholly in the image (or a copy of a module in
  // RAM) are looked at.
  if (Size == 0 || Size > 15) return;
  const bool InImage = Map.InImage(Address) && uint64_t(Address) + Size <= Map.ImageHi();
  if (!InImage && !Map.CopyAt(Address)) return;
  uint8_t Bytes[15];
  const uint8_t *P = InImage ? Map.ImageCopyAt(Address) : nullptr;
  if (!InImage || Map.WritableSection(Address)) {
    // Code the image may have written: the bytes as they are now.
    if (uc_mem_read(Core.Uc, Address, Bytes, Size) != UC_ERR_OK) return;
    P = Bytes;
  }
  const SpecialInstruction I = ClassifyInstruction(P, Size);
  switch (I.Kind) {
    case SpecialKind::None: return;
    case SpecialKind::Pause: Dev.Pause(Cfg.PauseTicks); return;
    case SpecialKind::Rdtsc:
    case SpecialKind::Rdtscp: {
      // Unicorn would read the host's counter, so the hook answers from
      // the virtual one and steps over the instruction. A wait reads the
      // counter hundreds of thousands of times in a row; such a run is
      // kept as one event.
      Stamp();
      const uint64_t Tick = Dev.ReadCounter();
      Core.SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(Tick));
      Core.SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(Tick >> 32));
      if (I.Kind == SpecialKind::Rdtscp) Core.SetReg(UC_X86_REG_ECX, 0);  // TSC_AUX
      Core.SetReg(UC_X86_REG_EIP, Address + Size);
      return;
    }
    case SpecialKind::ReadControl: {
      // Unicorn would read its own state; the module is given the
      // platform's, and the instruction is stepped over.
      static constexpr int GENERAL[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                         UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                         UC_X86_REG_ESI, UC_X86_REG_EDI};
      const uint32_t Value = I.Control == 0   ? EMULATED_CR0
                             : I.Control == 3 ? EMULATED_CR3
                                              : EMULATED_CR4;
      Core.SetReg(GENERAL[I.Destination & 7], Value);
      Core.SetReg(UC_X86_REG_EIP, Address + Size);
      return;
    }
    case SpecialKind::Interrupt:
      // A software interrupt pushes no error code.
      Core.RaiseException(
          I.Vector, std::nullopt,
          fmt::format("{}: software interrupt through the IDT gate of {}",
                      std::string_view(I.Name) == "INT n" ? fmt::format("INT 0x{:02X}", I.Vector)
                                                          : std::string(I.Name),
                      ExceptionText(I.Vector, std::nullopt)));
      return;
    case SpecialKind::Forbidden:
      if (SelectorFault(Core, I)) return;
      Core.Raise(
          fmt::format("{}: a privileged or system instruction, which a PEI module on this "
                      "platform must not execute",
                      I.Name));
      return;
  }
}

std::string DeviceAdapter::HungText() const {
  std::string Text = fmt::format("hung: no return after {} instructions", Cfg.InstructionLimit);
  if (!Dev.Log.empty() && Dev.Log.back().Kind == EventKind::Rdtsc) {
    const Event &Run = Dev.Log.back();
    Text += fmt::format(
        ", still reading the counter ({} reads, the last at tick {}, {} "
        "ticks into the call)",
        Run.Count, Run.LastValue64, Dev.Tsc - CallTickStart);
  }
  return Text;
}

}  // namespace pulsetrail::emu
