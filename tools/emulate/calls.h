// Calls into the image's own functions, with arguments laid out as an IA-32
// caller lays them out: the entry point as the PEI dispatcher calls it, the
// debug channel and the format engine as any caller would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/emulate/machine.h"

namespace pulsetrail::emu {

// RVA of a symbol from the image's link map; throws Error naming the image
// when the map is missing or lacks it.
uint32_t SymbolAddress(const LoadedImage &Image, const std::string &Name);

// A machine for the image with the debug channel's messages watched (when
// the map names FormatToBuffer).
std::unique_ptr<Machine> MakeMachine(const LoadedImage &Image, const MachineConfig &Config);

// The calls below fail (Failure set) when the callee broke the calling
// convention: a callee-saved register clobbered, or a return that left the
// stack anywhere but just past the return address.
CallResult RequireCdecl(CallResult R, const Machine &M);

// _ModuleEntryPoint(FileHandle, PeiServices) with the machine's boot mode.
CallResult RunEntry(Machine &M);

// The 16 bytes of an EFI_GUID (fields little-endian) from its text form, as
// a call argument; throws Error when the text is not a GUID.
std::vector<uint8_t> GuidBytes(const std::string &Text);

// TrailDebugPrint(ErrorLevel, Format, Args...).
CallResult CallTrailDebugPrint(Machine &M, uint32_t ErrorLevel, const std::string &Format,
                               const std::vector<Arg> &Args);

struct FormatOutcome {
  CallResult Call;
  uint32_t Count = 0;         // what FormatVariadic returned
  std::vector<uint8_t> Text;  // the buffer up to its first zero character
  bool Terminated = false;    // a zero character was found in the buffer
  bool GuardsIntact = true;   // nothing was written past the buffer
};

// FormatVariadic(Buffer, BufferChars, ModeFlags, Format, Args...) with a
// buffer of BufferChars characters (CharBytes each) followed by guard bytes.
// Format is passed as given (a 1-byte or 2-byte text with its terminator).
FormatOutcome CallFormatVariadic(Machine &M, uint32_t BufferChars, uint32_t ModeFlags,
                                 const std::vector<uint8_t> &Format, const std::vector<Arg> &Args,
                                 uint32_t CharBytes = 1);

}  // namespace pulsetrail::emu
