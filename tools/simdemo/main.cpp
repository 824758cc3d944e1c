// pulsetrail-simdemo: runs the module's entry on the simulated platform, once
// for an S3 resume and once for a normal boot, and prints what the hardware
// saw. IA-32 host program: it links the module exactly as the tests do.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module/delay.h"
#include "module/entry.h"
#include "module/pulse.h"
#include "sim/simulated.h"
#include "print/format.h"
#include "trail/debug_channel.h"

namespace {

// Runs the module's entry point twice against a simulated platform and prints the recorded
// hardware accesses in order, followed by the length of the hold, the port count and the result.
// The command line can change only the CPUID leaf 0x15 values, and it is parsed in full before the
// first boot. Both boots start from the same configuration, but the simulator's state is global:
// each one resets it, runs the module and then reads the log, and that order must be kept.
const char USAGE[] =
    "usage: pulsetrail-simdemo [--cpuid15 EAX EBX ECX]\n"
    "\n"
    "Runs the module's entry point on the simulated platform for an S3 resume\n"
    "and for a normal boot, and prints the debug message as formatted, the\n"
    "pad-register writes with the counter ticks between them, and the result.\n"
    "\n"
    "  --cpuid15 EAX EBX ECX  what CPUID leaf 0x15 reports (default 3 250 0:\n"
    "                         a 2 GHz counter from the 24 MHz default crystal)\n"
    "  -h, --help             this text\n";

// The debug message as the channel formats it, escaped for the terminal.
std::string FormattedMessage(const CHAR8 *Format, UINT32 *Length, ...) {
  CHAR8 Buffer[TRAIL_MESSAGE_BUFFER];
  VA_LIST Args;
  // VA_START needs the last named parameter, which is why Length comes after Format in the
  // signature.
  VA_START(Args, Length);
  *Length = FormatToBuffer(Buffer, TRAIL_MESSAGE_SIZE, Format, Args);
  VA_END(Args);
  std::string Out;
  // Goes by the length, not by a terminator, so a zero byte would show up as \x00. The length
  // counts raw characters: a newline is one there but two in the escaped text.
  for (UINT32 I = 0; I < *Length; ++I) {
    // Without the cast, a byte such as 0xE9 would be negative where char is signed, and would
    // print as FFFFFFE9 instead of E9.
    unsigned char C = (unsigned char)Buffer[I];
    if (C == '\r') {
      Out += "\\r";
    } else if (C == '\n') {
      Out += "\\n";
    } else if (C < 0x20 || C >= 0x7F) {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    } else {
      Out += (char)C;
    }
  }
  return Out;
}

// Works from the access log once the module has returned, and measures times from the first pad
// write. The configuration is copied, so the boot mode set here does not leak into the next run.
void RunBoot(const char *Title, EFI_BOOT_MODE Mode, const sim::Config &Base) {
  sim::Config Cfg = Base;
  Cfg.BootMode = Mode;
  Cfg.RecordTscReads = false;  // the hold is tens of thousands of spins
  sim::Reset(Cfg);
  // A copy, not a reference, taken after the reset and before the module runs; a reference would
  // change along with the registers and the comparison at the end would always say untouched.
  const auto CmosBefore = sim::Current().ExtendedCmos;

  std::printf("== %s (boot mode 0x%02X)\n", Title, Mode);
  EFI_STATUS Result = _ModuleEntryPoint(nullptr, sim::Services());
  const sim::State &S = sim::Current();

  bool Pulsed = false;
  uint64_t FirstWriteTsc = 0;
  for (const sim::Access &A : S.Log) {
    switch (A.Kind) {
      case sim::AccessKind::GetBootMode:
        std::printf("  GetBootMode        -> mode 0x%02X, status 0x%08X\n", A.Value, A.Extra);
        break;
      case sim::AccessKind::Cpuid:
        std::printf("  cpuid 0x%02X         -> eax %u, ebx %u, ecx %u\n", A.Address, A.Value,
                    A.Extra, A.Extra2);
        break;
      case sim::AccessKind::PadWrite:
        // The first pad write fixes the zero point for the ticks printed with later writes and for
        // the hold.
        if (!Pulsed) {
          // The message went out just before the first write.
          UINT32 Length = 0;
          std::string Text = FormattedMessage("PD Reset\n", &Length);
          std::printf(
              "  debug message 0x40 -> \"%s\" (%u characters, formatted; printed nowhere)\n",
              Text.c_str(), Length);
          std::printf("  mmio 0x%08X    <- 0x%08X   at tick %" PRIu64 "\n", A.Address,
                      (unsigned)A.Value, A.Tick);
          FirstWriteTsc = A.Tick;
          Pulsed = true;
        } else {
          uint64_t Ticks = A.Tick - FirstWriteTsc;
          std::printf("  mmio 0x%08X    <- 0x%08X   at tick %" PRIu64 ", %" PRIu64
                      " ticks after the first write\n",
                      A.Address, (unsigned)A.Value, A.Tick, Ticks);
        }
        break;
      default: break;  // counter reads and port I/O are summarised below
    }
  }
  // The flag also guards back() below, which must not be called on an empty list; once it is set
  // there is at least one pad write.
  if (Pulsed) {
    // Asked for after the walk over the log has ended, so nothing the query does to the simulated
    // state can disturb that loop. Zero means the rate is not enumerated, and the fallback rate
    // then replaces it for the conversion.
    UINT64 Hz = QueryTscFrequency();
    if (Hz == 0) {
      std::printf("  counter rate not enumerated: the hold assumed %" PRIu64 " Hz\n",
                  (uint64_t)TSC_FALLBACK_HZ);
      Hz = TSC_FALLBACK_HZ;
    }
    uint64_t Ticks = sim::Filter(sim::AccessKind::PadWrite).back().Tick - FirstWriteTsc;
    // Ticks times 1000 over the rate gives milliseconds: 200,000,000 ticks at 2 GHz are 100.000
    // ms. The span runs from the first pad write to the last, so a single write would give 0.
    std::printf("  hold               %.3f ms at %" PRIu64 " Hz (hold asked: %u us)\n",
                (double)Ticks * 1000.0 / (double)Hz, (uint64_t)Hz, PD_RESET_HOLD_US);
  } else {
    std::printf("  no debug message, no pad-register write\n");
  }
  size_t Ports = sim::Filter(sim::AccessKind::PortRead).size() +
                 sim::Filter(sim::AccessKind::PortWrite).size();
  std::printf("  port accesses      %zu; extended CMOS %s\n", Ports,
              S.ExtendedCmos == CmosBefore ? "untouched" : "changed");
  std::printf("  result             0x%08X%s\n\n", Result,
              Result == EFI_SUCCESS ? " (EFI_SUCCESS)" : "");
}

// Decimal, or hexadecimal after "0x", as every pulsetrail command reads a
// number: no sign, no spaces, and no octal for a leading 0.
bool ParseU32(const char *Text, uint32_t *Value) {
  int Base = 10;
  const char *Digits = Text;
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Digits += 2;
  } else if (Text[0] == '0' && Text[1] != '\0') {
    // Rejects "010", which could be meant as octal, while a plain "0" gets through because nothing
    // follows it.
    return false;
  }
  // strtoull would skip leading spaces and accept a sign, so the first character is checked here;
  // this also stops an empty string and a bare "0x". A letter in a decimal number passes this test
  // but stops strtoull at once and is refused below.
  if (!std::isxdigit((unsigned char)Digits[0])) {
    return false;
  }
  char *End = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long long V = std::strtoull(Digits, &End, Base);
  // The whole text must have been used and the value must fit 32 bits: 4294967295 is accepted and
  // 4294967296 is not. On failure the caller's variable is left as it was.
  if (*End != '\0' || errno != 0 || V > 0xFFFFFFFFull) {
    return false;
  }
  *Value = (uint32_t)V;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  sim::Config Cfg;
  // These defaults are the ones the usage text promises: 24 MHz * 250 / 3 = 2 GHz, with the zero
  // in ECX leaving the crystal rate to its default.
  Cfg.Cpuid15Eax = 3;
  Cfg.Cpuid15Ebx = 250;
  Cfg.Cpuid15Ecx = 0;
  for (int I = 1; I < argc; ++I) {
    if (!std::strcmp(argv[I], "-h") || !std::strcmp(argv[I], "--help")) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    // With fewer than three values after it the option does not match here, and is reported below
    // as an unexpected argument.
    if (!std::strcmp(argv[I], "--cpuid15") && I + 3 < argc) {
      if (!ParseU32(argv[I + 1], &Cfg.Cpuid15Eax) || !ParseU32(argv[I + 2], &Cfg.Cpuid15Ebx) ||
          !ParseU32(argv[I + 3], &Cfg.Cpuid15Ecx)) {
        std::fprintf(stderr, "pulsetrail-simdemo: --cpuid15 expects three 32-bit numbers\n");
        return 2;
      }
      // Skips the three values; the loop's own step then moves past the option.
      I += 3;
      continue;
    }
    std::fprintf(stderr, "pulsetrail-simdemo: unexpected argument '%s' (see --help)\n", argv[I]);
    return 2;
  }
  RunBoot("S3 resume", BOOT_ON_S3_RESUME, Cfg);
  RunBoot("normal boot", BOOT_WITH_FULL_CONFIGURATION, Cfg);
  // The exit status covers the command line only; what the module returned is in the printed
  // result.
  return 0;
}
