// Messages measured on the image: a seeded generator of debug messages in the
// engine's dialect, and the two fixed sets, each message with its
// translation for the printf peers. A message is data (a format and typed
// arguments laid out as an IA-32 caller lays them out), so the same set
// drives the image under the emulator and the peers in an IA-32 process.
// Plain C++17 with no dependency: it builds into both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One argument of a cdecl call: a 4-byte slot, an 8-byte value (low half
// first), a pointer to bytes the caller holds (a string with its terminator,
// an EFI_GUID, an EFI_TIME), or a null pointer.
struct CallArg {
  enum class Kind : uint8_t { Word, Quad, Pointer, Null };
  Kind What = Kind::Word;
  uint64_t Value = 0;
  std::vector<uint8_t> Bytes;

  static CallArg Word(uint32_t V) { return {Kind::Word, V, {}}; }
  static CallArg Quad(uint64_t V) { return {Kind::Quad, V, {}}; }
  static CallArg Null() { return {Kind::Null, 0, {}}; }
  static CallArg Pointer(std::vector<uint8_t> B) { return {Kind::Pointer, 0, std::move(B)}; }
  static CallArg Text(const std::string &S);  // a 1-byte string and its terminator
};

// A printf call: the format and its arguments.
struct PeerCall {
  std::string Format;
  std::vector<CallArg> Args;
};

struct CorpusMessage {
  std::string Set;       // "generated", "project" or "unseen"
  std::string Name;      // the fixed sets' names; a number in the generated set
  std::string Category;  // one of CATEGORIES
  // The engine's format with its terminator, 1 byte a character, or 2
  // (low byte first) when ModeFlags holds the 2-byte format flag.
  std::vector<uint8_t> EngineFormat;
  uint32_t ModeFlags = 0;
  std::vector<CallArg> EngineArgs;
  // The same text through stb_sprintf and through glibc (which have no
  // thousands separator in common: stb has its own flag, glibc gets the
  // groups of three digits).
  PeerCall Stb;
  PeerCall C;
};

// The categories in the order the report lists them.
extern const char *const CATEGORIES[7];

// Count messages from Seed, the same on every build and host: their
// categories in turn, each drawn at random within its category.
std::vector<CorpusMessage> GenerateMessages(uint64_t Seed, uint32_t Count);

// The project's fixed set (bench/messages.cpp, as data) and a second set of
// eight messages written apart from the engine's tuning.
std::vector<CorpusMessage> FixedMessages();

// The engine's format as printable text ("\n" for a line end), for reports.
std::string PrintableFormat(const CorpusMessage &M);

// Largest output any message may have, so that no contender cuts its text
// in a 256-byte buffer.
constexpr uint32_t CORPUS_MAX_TEXT = 230;

}  // namespace bench
