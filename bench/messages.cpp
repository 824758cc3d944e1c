// The benchmark's message set: each message as the module writes it for its
// debug channel, and the same text through each peer with an equivalent
// plain format (the engine's GUID, time and status directives become the
// fields they print).
#include "bench/messages.h"

#include <fmt/format.h>
#include <stb/stb_sprintf.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bench/arguments.h"
#include "print/format.h"

namespace bench {
namespace {

// The engine is called the way the debug channel calls it: a variadic
// front end that hands its argument list to FormatToBuffer.
uint32_t Engine(char *Buffer, const char *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  // The size passed includes the terminator, while the count that comes back leaves it out. It is
  // kept in a variable because va_end has to run before the function returns.
  uint32_t Count = FormatToBuffer(Buffer, BUFFER_BYTES, Format, Arguments);
  va_end(Arguments);
  return Count;
}

// fmt leaves the text unterminated and reports the untruncated size.
template <typename... T>
uint32_t Fmt(char *Buffer, fmt::format_string<T...> Format, T &&...Values) {
  // One byte is held back, so at most 255 characters are written and the terminator below still
  // lands inside the 256-byte buffer when the text is cut.
  auto Result = fmt::format_to_n(Buffer, BUFFER_BYTES - 1, Format, static_cast<T &&>(Values)...);
  *Result.out = '\0';
  // Result.out stands just past the last character written, so the difference is the length really
  // in Buffer. Result.size would also count characters that were cut off.
  return static_cast<uint32_t>(Result.out - Buffer);
}

// Length leaves out the terminator and the extra byte copies it. The caller must ensure that
// Length + 1 does not exceed BUFFER_BYTES.
uint32_t Copy(char *Buffer, const char *Text, size_t Length) {
  memcpy(Buffer, Text, Length + 1);
  return static_cast<uint32_t>(Length);
}

// Text must name a char array, not a pointer, because sizeof supplies the length at compile time:
// RESET_TEXT occupies 11 bytes, so 10 is passed. The lambda captures nothing, which lets it
// convert to a FormatFunction.
#define LIMIT(Text) [](char *B) { return Copy(B, Text, sizeof(Text) - 1); }

// A namespace-scope reference can be used in the table's lambdas without a capture; a capturing
// lambda would not convert to a plain function pointer.
const Arguments &A = Args;

// The expected texts end in CR LF although the engine's formats end in a bare \n: the engine has
// to expand it, while the peers' formats spell out both characters.
constexpr char ENTRY_TEXT[] = "PlatformPei.ENTRY([9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50])\r\n";
constexpr char STATUS_TEXT[] = "LocatePpi(MemoryDiscovered): Not Found\r\n";
// 100000 has six digits, so width 8 puts two spaces before it, in addition to the one in the
// format; 7 at width 3 with zero fill becomes 007.
constexpr char NUMBERS_TEXT[] = "Pad E0D50680 <- 84000200, hold   100000 us, try 007\r\n";
// The first value has leading zeros and needs the 16-digit width to keep them. The second already
// fills 16 digits, so its conversion has no width.
constexpr char HEX64_TEXT[] = "TSC 000001A2B3C4D5E6 target FFFFFFFF00000010\r\n";
// Precision 12 cuts MemoryInitPeimModule to MemoryInitPe, then width 20 adds eight spaces on the
// right.
constexpr char STRING_TEXT[] = "Module [MemoryInitPe        ] loaded\r\n";
constexpr char TIME_TEXT[] = "RTC 12/22/2026  15:33\r\n";
constexpr char RESET_TEXT[] = "PD Reset\r\n";
// This comes to 251 characters, 252 bytes with the terminator, out of the 256 in the buffer.
// Lengthening a value or the wording by more than a few characters would cut the text and make the
// check fail.
constexpr char LONG_TEXT[] =
    "PeiMemoryInit: channel 1 (DDR4-3200) trained, 2 ranks of 8192 MiB at 80000000, ECC "
    "enabled, refresh 7800 us, tCL 22 tRCD 22 tRP 22 tRAS 52; DXE IPL at FFF20000, stack 65536 "
    "bytes at FEF80000, 37 HOBs, boot path S3 resume, next stage DxeIpl, all done\r\n";

// Precision is applied before width: five characters remain in the drv field and are moved right
// to fill eight, and three remain in the id field and are padded to six.
constexpr char STRINGS_TEXT[] =
    "Port [Usb         ] drv [   XhciD] bus [   PciRoot] id [Bus   ] slot A\r\n";
constexpr char TIMES_TEXT[] = "Boot 12/22/2026  15:33, last 12/21/2026  07:05\r\n";
// Of the two spaces before 7, one is in the format and the other is what the space flag prints in
// place of a plus sign.
constexpr char GROUPED_TEXT[] =
    "Pages 1,048,576 free 262,144, delta +15  7 -3, sum -1,234,567 max 999\r\n";
constexpr char BLANK_TEXT[] = "\r\n";
constexpr char WARNING_TEXT[] = "Flush: Warning Buffer Too Small\r\n";
constexpr char UNKNOWN_TEXT[] = "Flush: 80000064\r\n";

// The last eight GUID bytes print as two, a dash, then six, which makes eleven conversions in all.
// GUID_FMT and GUID_ARGS must keep the same number and order.
#define GUID_C "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
#define GUID_FMT "{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}"
// The casts give every field the unsigned type that %X expects; without them the narrow members
// would be promoted to int when passed to a variadic function.
#define GUID_ARGS                                                                           \
  unsigned(A.ModuleGuid.Data1), unsigned(A.ModuleGuid.Data2), unsigned(A.ModuleGuid.Data3), \
      unsigned(A.ModuleGuid.Data4[0]), unsigned(A.ModuleGuid.Data4[1]),                     \
      unsigned(A.ModuleGuid.Data4[2]), unsigned(A.ModuleGuid.Data4[3]),                     \
      unsigned(A.ModuleGuid.Data4[4]), unsigned(A.ModuleGuid.Data4[5]),                     \
      unsigned(A.ModuleGuid.Data4[6]), unsigned(A.ModuleGuid.Data4[7])

#define TIME_C "%02u/%02u/%04u  %02u:%02u"
#define TIME_FMT "{:02}/{:02}/{:04}  {:02}:{:02}"
// The order follows the printed text, month, day, year, and not EFI_TIME, whose first member is
// the year.
#define TIME_ARGS                                                                             \
  unsigned(A.Time.Month), unsigned(A.Time.Day), unsigned(A.Time.Year), unsigned(A.Time.Hour), \
      unsigned(A.Time.Minute)

// In the engine's formats %a takes a 1-byte string and %08x must give capital digits, as in
// FFF20000. The C formats therefore need %s and %08X for the same text.
#define LONG_ENGINE                                                                         \
  "PeiMemoryInit: channel %d (%a) trained, %u ranks of %u MiB at %08x, ECC %a, refresh %u " \
  "us, tCL %u tRCD %u tRP %u tRAS %u; DXE IPL at %08x, stack %u bytes at %08x, %u HOBs, "   \
  "boot path %a, next stage %a, all done\n"
#define LONG_C                                                                              \
  "PeiMemoryInit: channel %d (%s) trained, %u ranks of %u MiB at %08X, ECC %s, refresh %u " \
  "us, tCL %u tRCD %u tRP %u tRAS %u; DXE IPL at %08X, stack %u bytes at %08X, %u HOBs, "   \
  "boot path %s, next stage %s, all done\r\n"
#define LONG_FMT                                                                           \
  "PeiMemoryInit: channel {} ({}) trained, {} ranks of {} MiB at {:08X}, ECC {}, refresh " \
  "{} us, tCL {} tRCD {} tRP {} tRAS {}; DXE IPL at {:08X}, stack {} bytes at {:08X}, {} " \
  "HOBs, boot path {}, next stage {}, all done\r\n"
// One list of 17 values serves the three LONG formats, so a conversion added, removed or moved in
// one of them must change in the others and here. The engine reads its values through a va_list
// and depends on that order.
#define LONG_ARGS                                                                                \
  A.Channel, A.DimmKind, A.Ranks, A.RankMiB, A.MemoryBase, A.EccState, A.RefreshMicroseconds,    \
      A.Tcl, A.Trcd, A.Trp, A.Tras, A.DxeIpl, A.StackBytes, A.StackBase, A.HobCount, A.BootPath, \
      A.NextStage

#define STRINGS_ENGINE "Port [%-12a] drv [%8.5a] bus [%10a] id [%-6.3a] slot %c\n"
#define STRINGS_C "Port [%-12s] drv [%8.5s] bus [%10s] id [%-6.3s] slot %c\r\n"
// fmt aligns strings to the left by default, so the right-aligned fields need an explicit > where
// the C format just leaves out the minus.
#define STRINGS_FMT "Port [{:<12}] drv [{:>8.5}] bus [{:>10}] id [{:<6.3}] slot {}\r\n"
// SlotLetter is left out because it is passed differently: unchanged to the engine, as int for the
// C %c, and as char for fmt, which would print an integer as a number.
#define STRINGS_ARGS A.PortName, A.DriverName, A.BusName, A.DeviceId
#define LAST_ARGS                                                                  \
  unsigned(A.LastBoot.Month), unsigned(A.LastBoot.Day), unsigned(A.LastBoot.Year), \
      unsigned(A.LastBoot.Hour), unsigned(A.LastBoot.Minute)
// The comma flag asks the engine to group the digits itself. stb_sprintf has the same feature
// under the apostrophe flag, so both receive whole numbers.
#define GROUPED_ENGINE "Pages %,u free %,u, delta %+d % d %+d, sum %,d max %,d\n"
#define GROUPED_STB "Pages %'u free %'u, delta %+d % d %+d, sum %'d max %'d\r\n"
// The groups after the first need %03u: 1,048,576 is passed as 1, 48 and 576, and without zero
// fill the middle one would lose its 0. The minus sign is literal text because SumGroups holds the
// magnitude, so this format suits only a negative sum of three groups.
#define GROUPED_C "Pages %u,%03u,%03u free %u,%03u, delta %+d % d %+d, sum -%u,%03u,%03u max %d\r\n"
#define GROUPED_FMT \
  "Pages {},{:03},{:03} free {},{:03}, delta {:+} {: } {:+}, sum -{},{:03},{:03} max {}\r\n"
// Twelve values stand here for the seven numbers of the message: three groups for Pages, two for
// PagesFree and three for the sum, with the other four passed whole.
#define GROUPED_ARGS                                                                  \
  A.PagesGroups[0], A.PagesGroups[1], A.PagesGroups[2], A.PagesFreeGroups[0],         \
      A.PagesFreeGroups[1], A.Delta, A.Drift, A.Skew, A.SumGroups[0], A.SumGroups[1], \
      A.SumGroups[2], A.Max

// Message order follows a module's life: entry, a failed lookup, hardware
// numbers, counter values, names, time, the reset line, a long summary; then
// the wider mix: strings with widths and precisions, two times, grouped and
// signed numbers, a blank line, a warning and a status without a name.
const Message MESSAGES[] = {
    {"entry_guid",
     ENTRY_TEXT,
     "PlatformPei.ENTRY([%g])\n",
     {
         [](char *B) { return Engine(B, "PlatformPei.ENTRY([%g])\n", &A.ModuleGuid); },
         [](char *B) {
           // snprintf returns an int with the length of the untruncated text. That equals the
           // characters written only while the message fits, as the expected texts do.
           return uint32_t(
               snprintf(B, BUFFER_BYTES, "PlatformPei.ENTRY([" GUID_C "])\r\n", GUID_ARGS));
         },
         [](char *B) {
           return uint32_t(
               stbsp_snprintf(B, BUFFER_BYTES, "PlatformPei.ENTRY([" GUID_C "])\r\n", GUID_ARGS));
         },
         [](char *B) { return Fmt(B, "PlatformPei.ENTRY([" GUID_FMT "])\r\n", GUID_ARGS); },
         LIMIT(ENTRY_TEXT),
     }},
    {"status_name",
     STATUS_TEXT,
     "LocatePpi(MemoryDiscovered): %r\n",
     {
         [](char *B) { return Engine(B, "LocatePpi(MemoryDiscovered): %r\n", A.Status); },
         [](char *B) {
           // The peers receive the name ready-made, so their time leaves out the step from status
           // code to name that the engine performs for %r.
           return uint32_t(
               snprintf(B, BUFFER_BYTES, "LocatePpi(MemoryDiscovered): %s\r\n", A.StatusName));
         },
         [](char *B) {
           return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, "LocatePpi(MemoryDiscovered): %s\r\n",
                                          A.StatusName));
         },
         [](char *B) { return Fmt(B, "LocatePpi(MemoryDiscovered): {}\r\n", A.StatusName); },
         LIMIT(STATUS_TEXT),
     }},
    {"width_zero_fill",
     NUMBERS_TEXT,
     "Pad %08x <- %08x, hold %8d us, try %03u\n",
     {
         [](char *B) {
           return Engine(B, "Pad %08x <- %08x, hold %8d us, try %03u\n", A.PadAddress, A.PadValue,
                         A.HoldMicroseconds, A.Attempt);
         },
         [](char *B) {
           return uint32_t(snprintf(B, BUFFER_BYTES, "Pad %08X <- %08X, hold %8d us, try %03u\r\n",
                                    A.PadAddress, A.PadValue, A.HoldMicroseconds, A.Attempt));
         },
         [](char *B) {
           return uint32_t(stbsp_snprintf(B, BUFFER_BYTES,
                                          "Pad %08X <- %08X, hold %8d us, try %03u\r\n",
                                          A.PadAddress, A.PadValue, A.HoldMicroseconds, A.Attempt));
         },
         [](char *B) {
           // fmt aligns numbers to the right by default, so {:8} matches %8d without an alignment
           // sign.
           return Fmt(B, "Pad {:08X} <- {:08X}, hold {:8} us, try {:03}\r\n", A.PadAddress,
                      A.PadValue, A.HoldMicroseconds, A.Attempt);
         },
         LIMIT(NUMBERS_TEXT),
     }},
    {"hex64",
     HEX64_TEXT,
     "TSC %016lx target %lx\n",
     {
         [](char *B) { return Engine(B, "TSC %016lx target %lx\n", A.TscStart, A.TscTarget); },
         [](char *B) {
           // uint64_t may be unsigned long or unsigned long long depending on the target; the cast
           // makes the argument match %llX on both. The engine's own %lx takes the 64-bit value
           // directly.
           return uint32_t(snprintf(B, BUFFER_BYTES, "TSC %016llX target %llX\r\n",
                                    (unsigned long long)A.TscStart,
                                    (unsigned long long)A.TscTarget));
         },
         [](char *B) {
           return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, "TSC %016llX target %llX\r\n",
                                          (unsigned long long)A.TscStart,
                                          (unsigned long long)A.TscTarget));
         },
         [](char *B) { return Fmt(B, "TSC {:016X} target {:X}\r\n", A.TscStart, A.TscTarget); },
         LIMIT(HEX64_TEXT),
     }},
    {"string_precision",
     STRING_TEXT,
     "Module [%-20.12a] loaded\n",
     {
         [](char *B) { return Engine(B, "Module [%-20.12a] loaded\n", A.ModuleName); },
         [](char *B) {
           return uint32_t(snprintf(B, BUFFER_BYTES, "Module [%-20.12s] loaded\r\n", A.ModuleName));
         },
         [](char *B) {
           return uint32_t(
               stbsp_snprintf(B, BUFFER_BYTES, "Module [%-20.12s] loaded\r\n", A.ModuleName));
         },
         [](char *B) { return Fmt(B, "Module [{:<20.12}] loaded\r\n", A.ModuleName); },
         LIMIT(STRING_TEXT),
     }},
    {"date_time",
     TIME_TEXT,
     "RTC %t\n",
     {
         [](char *B) { return Engine(B, "RTC %t\n", &A.Time); },
         [](char *B) {
           return uint32_t(snprintf(B, BUFFER_BYTES, "RTC " TIME_C "\r\n", TIME_ARGS));
         },
         [](char *B) {
           return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, "RTC " TIME_C "\r\n", TIME_ARGS));
         },
         [](char *B) { return Fmt(B, "RTC " TIME_FMT "\r\n", TIME_ARGS); },
         LIMIT(TIME_TEXT),
     }},
    {"pd_reset",
     RESET_TEXT,
     "PD Reset\n",
     {
         [](char *B) { return Engine(B, "PD Reset\n"); },
         [](char *B) { return uint32_t(snprintf(B, BUFFER_BYTES, "PD Reset\r\n")); },
         [](char *B) { return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, "PD Reset\r\n")); },
         [](char *B) { return Fmt(B, "PD Reset\r\n"); },
         LIMIT(RESET_TEXT),
     }},
    {"long_line",
     LONG_TEXT,
     LONG_ENGINE,
     {
         [](char *B) { return Engine(B, LONG_ENGINE, LONG_ARGS); },
         [](char *B) { return uint32_t(snprintf(B, BUFFER_BYTES, LONG_C, LONG_ARGS)); },
         [](char *B) { return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, LONG_C, LONG_ARGS)); },
         [](char *B) { return Fmt(B, LONG_FMT, LONG_ARGS); },
         LIMIT(LONG_TEXT),
     }},
    {"strings_mixed",
     STRINGS_TEXT,
     STRINGS_ENGINE,
     {
         [](char *B) { return Engine(B, STRINGS_ENGINE, STRINGS_ARGS, A.SlotLetter); },
         [](char *B) {
           return uint32_t(snprintf(B, BUFFER_BYTES, STRINGS_C, STRINGS_ARGS, int(A.SlotLetter)));
         },
         [](char *B) {
           return uint32_t(
               stbsp_snprintf(B, BUFFER_BYTES, STRINGS_C, STRINGS_ARGS, int(A.SlotLetter)));
         },
         [](char *B) { return Fmt(B, STRINGS_FMT, STRINGS_ARGS, char(A.SlotLetter)); },
         LIMIT(STRINGS_TEXT),
     }},
    {"two_times",
     TIMES_TEXT,
     "Boot %t, last %t\n",
     {
         [](char *B) { return Engine(B, "Boot %t, last %t\n", &A.Time, &A.LastBoot); },
         [](char *B) {
           // TIME_C appears twice, so the two argument groups must follow in the same order, five
           // values for the boot time and then five for the last one.
           return uint32_t(snprintf(B, BUFFER_BYTES, "Boot " TIME_C ", last " TIME_C "\r\n",
                                    TIME_ARGS, LAST_ARGS));
         },
         [](char *B) {
           return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, "Boot " TIME_C ", last " TIME_C "\r\n",
                                          TIME_ARGS, LAST_ARGS));
         },
         [](char *B) {
           return Fmt(B, "Boot " TIME_FMT ", last " TIME_FMT "\r\n", TIME_ARGS, LAST_ARGS);
         },
         LIMIT(TIMES_TEXT),
     }},
    {"grouped_numbers",
     GROUPED_TEXT,
     GROUPED_ENGINE,
     {
         [](char *B) {
           return Engine(B, GROUPED_ENGINE, A.Pages, A.PagesFree, A.Delta, A.Drift, A.Skew, A.Sum,
                         A.Max);
         },
         [](char *B) { return uint32_t(snprintf(B, BUFFER_BYTES, GROUPED_C, GROUPED_ARGS)); },
         [](char *B) {
           // stb_sprintf gets the same seven whole numbers as the engine and does the grouping
           // itself, unlike snprintf and fmt, which receive the groups already split.
           return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, GROUPED_STB, A.Pages, A.PagesFree,
                                          A.Delta, A.Drift, A.Skew, A.Sum, A.Max));
         },
         [](char *B) { return Fmt(B, GROUPED_FMT, GROUPED_ARGS); },
         LIMIT(GROUPED_TEXT),
     }},
    {"blank_line",
     BLANK_TEXT,
     "\n",
     {
         [](char *B) { return Engine(B, "\n"); },
         [](char *B) { return uint32_t(snprintf(B, BUFFER_BYTES, "\r\n")); },
         [](char *B) { return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, "\r\n")); },
         [](char *B) { return Fmt(B, "\r\n"); },
         LIMIT(BLANK_TEXT),
     }},
    {"status_warning",
     WARNING_TEXT,
     "Flush: %r\n",
     {
         [](char *B) { return Engine(B, "Flush: %r\n", A.Warning); },
         [](char *B) {
           return uint32_t(snprintf(B, BUFFER_BYTES, "Flush: %s\r\n", A.WarningName));
         },
         [](char *B) {
           return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, "Flush: %s\r\n", A.WarningName));
         },
         [](char *B) { return Fmt(B, "Flush: {}\r\n", A.WarningName); },
         LIMIT(WARNING_TEXT),
     }},
    {"status_unknown",
     UNKNOWN_TEXT,
     "Flush: %r\n",
     {
         [](char *B) { return Engine(B, "Flush: %r\n", A.UnknownStatus); },
         [](char *B) {
           // The peers always print eight hex digits, which equals the engine's %r only for a
           // status that has no name in its table.
           return uint32_t(snprintf(B, BUFFER_BYTES, "Flush: %08X\r\n", A.UnknownStatus));
         },
         [](char *B) {
           return uint32_t(stbsp_snprintf(B, BUFFER_BYTES, "Flush: %08X\r\n", A.UnknownStatus));
         },
         [](char *B) { return Fmt(B, "Flush: {:08X}\r\n", A.UnknownStatus); },
         LIMIT(UNKNOWN_TEXT),
     }},
};

}  // namespace

const char *ContenderName(int Which) {
  // The names are indexed by Contender, so their order must follow the enum. An enumerator added
  // without a name here would leave a null pointer at the end.
  static const char *const NAMES[CONTENDER_COUNT] = {"engine", "snprintf", "stb_sprintf", "fmt",
                                                     "limit"};
  return Which >= 0 && Which < CONTENDER_COUNT ? NAMES[Which] : "?";
}

const Message *Messages() { return MESSAGES; }
// Counted from the array itself, so a new table entry is picked up by every loop that uses this as
// its bound.
int MessageCount() { return int(sizeof(MESSAGES) / sizeof(MESSAGES[0])); }

// Which indexes M.Format directly and must lie in 0 to CONTENDER_COUNT - 1; the range check in
// ContenderName does not cover this call. Why is written only on failure.
bool CheckOutput(const Message &M, int Which, char *Why) {
  // Guard bytes after the text catch a contender that writes past its end.
  char Buffer[BUFFER_BYTES + 16];
  // The fill is not zero, so a contender that forgets its terminator leaves 0x5A there and fails
  // the comparison instead of passing by luck.
  memset(Buffer, 0x5A, sizeof(Buffer));
  uint32_t Count = M.Format[Which](Buffer);
  size_t Length = strlen(M.Expected);
  // The extra byte compares the terminator too: for the blank line, three bytes are checked, CR,
  // LF and zero.
  bool TextMatches = memcmp(Buffer, M.Expected, Length + 1) == 0;
  bool GuardIntact = true;
  for (size_t I = BUFFER_BYTES; I < sizeof(Buffer); ++I)
    GuardIntact = GuardIntact && Buffer[I] == 0x5A;
  // The count is checked separately because a contender can write the right text and still return
  // a wrong length.
  if (TextMatches && Count == Length && GuardIntact) return true;
  // A failed contender may have left no terminator, so one is forced before the text is printed.
  // This must come after the comparisons, which need the buffer untouched.
  Buffer[BUFFER_BYTES - 1] = '\0';
  // Each text is cut to 200 characters so that both, with the names and counts, fit in the 512
  // bytes the caller must provide.
  snprintf(Why, 512, "%s on %s: got %u characters \"%.200s\"%s, expected %zu \"%.200s\"",
           ContenderName(Which), M.Name, Count, Buffer,
           GuardIntact ? "" : " (wrote past the buffer)", Length, M.Expected);
  return false;
}

}  // namespace bench
