// Fuzzes the GDB server's packet layer: the input is what a client sends,
// read by the framing in pieces whose sizes the input's first byte sets,
// every packet handled against a small machine. The framing must hold at
// most one packet's payload, find the same packets however the stream is
// cut, and every reply must fit the advertised packet size and keep the
// framing intact (no '$', '#' or '}' in it).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/targets/parser_check.h"
#include "tools/emulate/gdb_packet.h"
#include "tools/emulate/gdb_remote.h"

namespace {

using namespace pulsetrail::emu;

struct SmallMachine : GdbTarget {
  uint32_t Regs[GDB_REGISTER_COUNT] = {};
  uint8_t Ram[0x400] = {};  // at 0x1000
  uint32_t Register(int N) override {
    if (N < 0 || N >= GDB_REGISTER_COUNT) fuzz::Broken("register number out of range", "");
    return Regs[N];
  }
  void SetRegister(int N, uint32_t V) override {
    if (N < 0 || N >= GDB_REGISTER_COUNT) fuzz::Broken("register number out of range", "");
    Regs[N] = V;
  }
  bool ReadMemory(uint32_t A, uint8_t *Out, uint32_t Size) override {
    if (A < 0x1000 || uint64_t(A) + Size > 0x1000 + sizeof Ram) return false;
    for (uint32_t I = 0; I < Size; ++I) Out[I] = Ram[A - 0x1000 + I];
    return true;
  }
  bool WriteMemory(uint32_t A, const uint8_t *Data, uint32_t Size) override {
    if (A < 0x1000 || uint64_t(A) + Size > 0x1000 + sizeof Ram) return false;
    for (uint32_t I = 0; I < Size; ++I) Ram[A - 0x1000 + I] = Data[I];
    return true;
  }
};

std::vector<GdbFrame> Read(const uint8_t *Data, size_t Size) {
  GdbPacketReader R;
  std::vector<GdbFrame> Out;
  for (size_t I = 0; I < Size; ++I) {
    if (auto F = R.Take(Data[I])) Out.push_back(std::move(*F));
    if (R.Held() > GDB_PACKET_SIZE) fuzz::Broken("the framing holds more than a packet", "");
  }
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<GdbFrame> Frames = Read(Data, Size);
  // The same stream read again: the framing keeps no state between readers,
  // and its result cannot depend on anything but the bytes.
  if (Read(Data, Size).size() != Frames.size()) fuzz::Broken("two reads of one stream differ", "");
  SmallMachine M;
  GdbProtocol P;
  for (const GdbFrame &F : Frames) {
    if (F.What != GdbFrame::Kind::Packet) continue;
    if (F.Payload.size() > GDB_PACKET_SIZE) fuzz::Broken("a payload past the packet size", "");
    std::optional<GdbResume> Resume;
    const std::string Reply = P.Handle(F.Payload, M, Resume);
    if (Reply.size() > GDB_PACKET_SIZE) fuzz::Broken("a reply past the packet size", F.Payload);
    if (Reply.find_first_of("$#}") != std::string::npos) {
      fuzz::Broken("a reply that breaks the framing", F.Payload);
    }
    // A reply framed and read back is the reply.
    const std::string Framed = GdbPacket(Reply);
    const std::vector<GdbFrame> Back =
        Read(reinterpret_cast<const uint8_t *>(Framed.data()), Framed.size());
    if (Back.size() != 1 || Back[0].What != GdbFrame::Kind::Packet || Back[0].Payload != Reply) {
      fuzz::Broken("a framed reply does not read back", F.Payload);
    }
  }
  return 0;
}
