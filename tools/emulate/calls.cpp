#include "tools/emulate/calls.h"

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/guid.h"
#include "tools/image/map_file.h"

namespace pulsetrail::emu {

namespace {
constexpr uint8_t GUARD_BYTE = 0xE5;
constexpr uint32_t GUARD_BYTES = 32;
}  // namespace

// The map holds offsets from the image base, so the base is added here. An empty map and a map
// lacking just this name get different messages, because the remedy differs.
uint32_t SymbolAddress(const LoadedImage &Image, const std::string &Name) {
  auto It = Image.Symbols.find(Name);
  if (It == Image.Symbols.end()) {
    if (Image.Symbols.empty()) {
      throw Error(fmt::format(
          "{}: no link map beside it ({} is missing or names no symbol), so the emulator cannot "
          "find the image's {}; put the .map that pack wrote beside the image",
          Image.Path, MapPathFor(Image.Path), Name));
    }
    throw Error(fmt::format("{}: the link map {} does not name {}", Image.Path,
                            MapPathFor(Image.Path), Name));
  }
  return Image.ImageBase + It->second;
}

std::unique_ptr<Machine> MakeMachine(const LoadedImage &Image, const MachineConfig &Config) {
  auto M = std::make_unique<Machine>(Image, Config);
  if (Config.Attach) Config.Attach(*M);
  auto It = Image.Symbols.find("FormatToBuffer");
  // Without this symbol the machine is still returned, only with no watch on messages.
  if (It != Image.Symbols.end()) M->WatchMessages(Image.ImageBase + It->second);
  return M;
}

CallResult RequireCdecl(CallResult R, const Machine &M) {
  // An earlier fault is kept, since the state of the registers says nothing once the call has
  // failed to return.
  if (!R.Failure && !R.CalleeSavedKept) {
    R.Failure = Fault{"broken calling convention: the call came back with " + R.ConventionBroken +
                          " (cdecl keeps EBX, ESI, EDI, EBP and pops only the return address)",
                      R.LastEip, M.InstructionAt(R.LastEip)};
  }
  return R;
}

CallResult RunEntry(Machine &M) {
  // The file handle is opaque to the module; the address of its TE header
  // stands in for it.
  return RequireCdecl(M.Call(M.Image().EntryAddress(),
                             {Arg::Word(M.Image().LoadAddress), Arg::Word(M.PeiServices())}),
                      M);
}

std::vector<uint8_t> GuidBytes(const std::string &Text) {
  std::optional<Guid> G = ParseGuid(Text);
  if (!G) throw Error(fmt::format("\"{}\" is not a GUID (expected 8-4-4-4-12 hex digits)", Text));
  return {G->Bytes.begin(), G->Bytes.end()};
}

CallResult CallTrailDebugPrint(Machine &M, uint32_t ErrorLevel, const std::string &Format,
                               const std::vector<Arg> &Args) {
  std::vector<Arg> All = {Arg::Word(ErrorLevel), Arg::Text(Format)};
  All.insert(All.end(), Args.begin(), Args.end());
  return RequireCdecl(M.Call(SymbolAddress(M.Image(), "TrailDebugPrint"), All), M);
}

FormatOutcome CallFormatVariadic(Machine &M, uint32_t BufferChars, uint32_t ModeFlags,
                                 const std::vector<uint8_t> &Format, const std::vector<Arg> &Args,
                                 uint32_t CharBytes) {
  // A size in bytes: 10 characters of 2 bytes make 20, and with the guard the blob is 52 bytes
  // long.
  uint32_t Bytes = BufferChars * CharBytes;
  std::vector<Arg> All = {Arg::Blob(std::vector<uint8_t>(Bytes + GUARD_BYTES, GUARD_BYTE)),
                          Arg::Word(BufferChars), Arg::Word(ModeFlags), Arg::Blob(Format)};
  All.insert(All.end(), Args.begin(), Args.end());
  FormatOutcome O;
  O.Call = RequireCdecl(M.Call(SymbolAddress(M.Image(), "FormatVariadic"), All), M);
  O.Count = O.Call.Eax;
  // The buffer is the first blob in the argument list, hence index 0; the format string comes
  // after it.
  std::vector<uint8_t> Buffer = M.Read(O.Call.BlobAddresses[0], Bytes + GUARD_BYTES);
  for (uint32_t I = Bytes; I < Bytes + GUARD_BYTES; ++I) {
    if (Buffer[I] != GUARD_BYTE) O.GuardsIntact = false;
  }
  // Copies whole characters up to the first zero one. With 2-byte characters both bytes must be
  // zero, so 41 00 00 00 gives the text 41 00. If no zero is found within the buffer, Text holds
  // all of it and Terminated is not set.
  for (uint32_t I = 0; I + CharBytes <= Bytes; I += CharBytes) {
    bool Zero = Buffer[I] == 0 && (CharBytes == 1 || Buffer[I + 1] == 0);
    if (Zero) {
      O.Terminated = true;
      break;
    }
    O.Text.insert(O.Text.end(), Buffer.begin() + I, Buffer.begin() + I + CharBytes);
  }
  return O;
}

}  // namespace pulsetrail::emu
