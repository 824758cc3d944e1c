// The fixed message sets as data for the image counts: the project's set
// (the messages and argument values of bench/messages.cpp and
// bench/arguments.cpp, with their peers' formats) and a second set of eight
// firmware messages of the same kinds, written apart from the engine's
// tuning.
#include "bench/corpus.h"

namespace bench {
namespace {

using Args = std::vector<CallArg>;

std::vector<uint8_t> Text8(const std::string &S) {
  std::vector<uint8_t> B(S.begin(), S.end());
  B.push_back(0);
  return B;
}

struct Guid {
  uint32_t Data1;
  uint16_t Data2, Data3;
  uint8_t Data4[8];
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> B = {uint8_t(Data1),       uint8_t(Data1 >> 8), uint8_t(Data1 >> 16),
                              uint8_t(Data1 >> 24), uint8_t(Data2),      uint8_t(Data2 >> 8),
                              uint8_t(Data3),       uint8_t(Data3 >> 8)};
    B.insert(B.end(), Data4, Data4 + 8);
    return B;
  }
  Args Fields() const {
    Args A = {CallArg::Word(Data1), CallArg::Word(Data2), CallArg::Word(Data3)};
    for (uint8_t Byte : Data4) A.push_back(CallArg::Word(Byte));
    return A;
  }
};

struct Time {
  uint16_t Year;
  uint8_t Month, Day, Hour, Minute;
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> B(16, 0);
    B[0] = uint8_t(Year);
    B[1] = uint8_t(Year >> 8);
    B[2] = Month;
    B[3] = Day;
    B[4] = Hour;
    B[5] = Minute;
    return B;
  }
  Args Fields() const {
    return {CallArg::Word(Month), CallArg::Word(Day), CallArg::Word(Year), CallArg::Word(Hour),
            CallArg::Word(Minute)};
  }
};

#define GUID_C "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
#define TIME_C "%02u/%02u/%04u  %02u:%02u"

Args Join(std::initializer_list<Args> Parts) {
  Args All;
  for (const Args &P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

CorpusMessage Make(const char *Set, const char *Name, const char *Category,
                   const std::string &Engine, Args EngineArgs, PeerCall Stb, PeerCall C) {
  CorpusMessage M;
  M.Set = Set;
  M.Name = Name;
  M.Category = Category;
  M.EngineFormat = Text8(Engine);
  M.EngineArgs = std::move(EngineArgs);
  M.Stb = std::move(Stb);
  M.C = std::move(C);
  return M;
}

// A message whose peers share one format.
CorpusMessage Same(const char *Set, const char *Name, const char *Category,
                   const std::string &Engine, Args EngineArgs, const std::string &Peer,
                   const Args &PeerArgs) {
  return Make(Set, Name, Category, Engine, std::move(EngineArgs), {Peer, PeerArgs},
              {Peer, PeerArgs});
}

CallArg S(const char *Text) { return CallArg::Text(Text); }
CallArg W(uint32_t V) { return CallArg::Word(V); }
CallArg Q(uint64_t V) { return CallArg::Quad(V); }
CallArg P(const std::vector<uint8_t> &B) { return CallArg::Pointer(B); }

void ProjectSet(std::vector<CorpusMessage> &Out) {
  const char *Set = "project";
  const Guid Module = {
      0x9B3ADA4F, 0xAE56, 0x4C24, {0x8D, 0xEA, 0xF0, 0x3B, 0x75, 0x58, 0xAE, 0x50}};
  const Time Now = {2026, 12, 22, 15, 33};
  const Time Last = {2026, 12, 21, 7, 5};
  Out.push_back(Same(Set, "entry_guid", "guid/time", "PlatformPei.ENTRY([%g])\n",
                     {P(Module.Bytes())}, "PlatformPei.ENTRY([" GUID_C "])\r\n", Module.Fields()));
  Out.push_back(Same(Set, "status_name", "status", "LocatePpi(MemoryDiscovered): %r\n",
                     {W(0x8000000E)}, "LocatePpi(MemoryDiscovered): %s\r\n", {S("Not Found")}));
  Args Numbers = {W(0xE0D50680), W(0x84000200), W(100000), W(7)};
  Out.push_back(Same(Set, "width_zero_fill", "numbers", "Pad %08x <- %08x, hold %8d us, try %03u\n",
                     Numbers, "Pad %08X <- %08X, hold %8d us, try %03u\r\n", Numbers));
  Args Hex64 = {Q(0x000001A2B3C4D5E6ull), Q(0xFFFFFFFF00000010ull)};
  Out.push_back(Same(Set, "hex64", "64-bit", "TSC %016lx target %lx\n", Hex64,
                     "TSC %016llX target %llX\r\n", Hex64));
  Out.push_back(Same(Set, "string_precision", "strings", "Module [%-20.12a] loaded\n",
                     {S("MemoryInitPeimModule")}, "Module [%-20.12s] loaded\r\n",
                     {S("MemoryInitPeimModule")}));
  Out.push_back(Same(Set, "date_time", "guid/time", "RTC %t\n", {P(Now.Bytes())},
                     "RTC " TIME_C "\r\n", Now.Fields()));
  Out.push_back(Same(Set, "pd_reset", "literal", "PD Reset\n", {}, "PD Reset\r\n", {}));
  Args Long = {W(1),     S("DDR4-3200"), W(2),  W(8192),        W(0x80000000), S("enabled"),
               W(7800),  W(22),          W(22), W(22),          W(52),         W(0xFFF20000),
               W(65536), W(0xFEF80000),  W(37), S("S3 resume"), S("DxeIpl")};
  Out.push_back(
      Same(Set, "long_line", "mixed",
           "PeiMemoryInit: channel %d (%a) trained, %u ranks of %u MiB at %08x, ECC %a, refresh %u "
           "us, tCL %u tRCD %u tRP %u tRAS %u; DXE IPL at %08x, stack %u bytes at %08x, %u HOBs, "
           "boot path %a, next stage %a, all done\n",
           Long,
           "PeiMemoryInit: channel %d (%s) trained, %u ranks of %u MiB at %08X, ECC %s, refresh %u "
           "us, tCL %u tRCD %u tRP %u tRAS %u; DXE IPL at %08X, stack %u bytes at %08X, %u HOBs, "
           "boot path %s, next stage %s, all done\r\n",
           Long));
  Args Strings = {S("Usb"), S("XhciDriverPei"), S("PciRoot"), S("Bus0Dev1"), W('A')};
  Out.push_back(Same(Set, "strings_mixed", "strings",
                     "Port [%-12a] drv [%8.5a] bus [%10a] id [%-6.3a] slot %c\n", Strings,
                     "Port [%-12s] drv [%8.5s] bus [%10s] id [%-6.3s] slot %c\r\n", Strings));
  Out.push_back(Same(Set, "two_times", "guid/time", "Boot %t, last %t\n",
                     {P(Now.Bytes()), P(Last.Bytes())}, "Boot " TIME_C ", last " TIME_C "\r\n",
                     Join({Now.Fields(), Last.Fields()})));
  Out.push_back(Make(
      Set, "grouped_numbers", "numbers", "Pages %,u free %,u, delta %+d % d %+d, sum %,d max %,d\n",
      {W(1048576), W(262144), W(15), W(7), W(uint32_t(-3)), W(uint32_t(-1234567)), W(999)},
      {"Pages %'u free %'u, delta %+d % d %+d, sum %'d max %'d\r\n",
       {W(1048576), W(262144), W(15), W(7), W(uint32_t(-3)), W(uint32_t(-1234567)), W(999)}},
      {"Pages %u,%03u,%03u free %u,%03u, delta %+d % d %+d, sum -%u,%03u,%03u max %d\r\n",
       {W(1), W(48), W(576), W(262), W(144), W(15), W(7), W(uint32_t(-3)), W(1), W(234), W(567),
        W(999)}}));
  Out.push_back(Same(Set, "blank_line", "literal", "\n", {}, "\r\n", {}));
  Out.push_back(Same(Set, "status_warning", "status", "Flush: %r\n", {W(4)}, "Flush: %s\r\n",
                     {S("Warning Buffer Too Small")}));
  Out.push_back(Same(Set, "status_unknown", "status", "Flush: %r\n", {W(0x80000064)},
                     "Flush: %08X\r\n", {W(0x80000064)}));
}

void UnseenSet(std::vector<CorpusMessage> &Out) {
  const char *Set = "unseen";
  Out.push_back(Same(Set, "module_status", "status", "%a: InstallPpi returned %r\n",
                     {S("SiliconInitPei"), W(0x80000009)}, "%s: InstallPpi returned %s\r\n",
                     {S("SiliconInitPei"), S("Out of Resources")}));
  Args Eleven = {W(0),    W(1),         W(22),           W(22), W(22),
                 W(52),   W(12),        W(uint32_t(-7)), W(5),  W(uint32_t(-3)),
                 W(3200), W(0x0A2B3C4D)};
  Out.push_back(Same(
      Set, "eleven_numbers", "numbers",
      "MRC: ch%u rk%u tCL=%02u tRCD=%02u tRP=%02u tRAS=%3u vref %+d/%+d off=%*d %4u MHz id %08X\n",
      Eleven,
      "MRC: ch%u rk%u tCL=%02u tRCD=%02u tRP=%02u tRAS=%3u vref %+d/%+d off=%*d %4u MHz id "
      "%08X\r\n",
      Eleven));
  Args Four64 = {Q(0x00000000FEC00000ull), Q(0x0000007FFFF00000ull), Q(0x100000000ull),
                 Q(uint64_t(-123456789012ll))};
  Out.push_back(Same(Set, "four_64bit", "64-bit",
                     "MTRR base %016lx mask %016lx, range %lx, skew %ld\n", Four64,
                     "MTRR base %016llX mask %016llX, range %llX, skew %lld\r\n", Four64));
  Args Four = {S("PchSerialIoUart"), S("Uart2Init"), S("Bar0Mmio32"), S("Sio"), W('B')};
  Out.push_back(Same(Set, "four_strings", "strings",
                     "Dev [%-16.10a] fn [%12a] bar [%.6a] drv [%-8a] rev %c\n", Four,
                     "Dev [%-16.10s] fn [%12s] bar [%.6s] drv [%-8s] rev %c\r\n", Four));
  Out.push_back(Same(Set, "bare_literal", "literal", "S3 resumed\n", {}, "S3 resumed\r\n", {}));
  const Guid Ppi = {0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
  Out.push_back(Same(Set, "ppi_guid", "guid/time", "InstallPpi [%g] done\n", {P(Ppi.Bytes())},
                     "InstallPpi [" GUID_C "] done\r\n", Ppi.Fields()));
  const Time Built = {2026, 11, 3, 9, 41};
  const Time Booted = {2027, 1, 2, 23, 58};
  Out.push_back(Same(
      Set, "two_times", "guid/time", "Built %t, booted %t\n", {P(Built.Bytes()), P(Booted.Bytes())},
      "Built " TIME_C ", booted " TIME_C "\r\n", Join({Built.Fields(), Booted.Fields()})));
  Args Mixed = {W(3),          W(8),           W(0x0009F000),    W(32),
                W(0x000000F0), S("Cometlake"), Q(1884000000ull), W(0x80000003),
                W(1250)};
  Out.push_back(Make(
      Set, "long_mixed", "mixed",
      "CpuMpPei: AP %u of %u started at %08x, stack %u KiB, microcode rev %x (%a), TSC %lu Hz, "
      "status %r, took %d us\n",
      Mixed,
      {"CpuMpPei: AP %u of %u started at %08X, stack %u KiB, microcode rev %X (%s), TSC %llu "
       "Hz, status %s, took %d us\r\n",
       {W(3), W(8), W(0x0009F000), W(32), W(0x000000F0), S("Cometlake"), Q(1884000000ull),
        S("Unsupported"), W(1250)}},
      {"CpuMpPei: AP %u of %u started at %08X, stack %u KiB, microcode rev %X (%s), TSC %llu "
       "Hz, status %s, took %d us\r\n",
       {W(3), W(8), W(0x0009F000), W(32), W(0x000000F0), S("Cometlake"), Q(1884000000ull),
        S("Unsupported"), W(1250)}}));
}

}  // namespace

std::vector<CorpusMessage> FixedMessages() {
  std::vector<CorpusMessage> Out;
  ProjectSet(Out);
  UnseenSet(Out);
  return Out;
}

}  // namespace bench
