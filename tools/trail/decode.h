// Decoding of the boot trail that the module's debug channel keeps in the
// extended CMOS bank, from a dump of that bank or from the live registers.
// The decoder never rejects contents: it reports what the registers hold and
// flags every record that cannot be trusted.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/json_fields.h"

namespace pulsetrail {

struct NameTable;  // tools/trail/names.h

// Positions in a slot; the register map itself is trail/trail_map.h, shared
// with the module.
inline constexpr int TRAIL_SLOT_POSITIONS = 9;

// Where the registers came from.
enum class TrailSource {
  Bank256,   // 256-byte dump of the whole extended bank, register = offset
  Upper128,  // 128-byte dump of registers 0x80-0xFF
  Live,      // read from the running machine's ports
};

// Why a record cannot be taken at face value (bits of TrailRecord::Flags).
enum TrailRecordFlag : uint32_t {
  TRAIL_RECORD_UNINITIALISED = 1u << 0,  // the trail's flag register holds 0
  TRAIL_RECORD_COUNT_INVALID =
      1u << 1,  // an archived slot read while the count register holds more than 3
  TRAIL_RECORD_BAD_MONTH = 1u << 2,   // month 0 or above 12
  TRAIL_RECORD_BAD_DAY = 1u << 3,     // day 0, or past the end of the month
  TRAIL_RECORD_BAD_HOUR = 1u << 4,    // hour 24 or above
  TRAIL_RECORD_BAD_MINUTE = 1u << 5,  // minute 60 or above
};
inline constexpr uint32_t TRAIL_RECORD_BAD_TIME =
    TRAIL_RECORD_BAD_MONTH | TRAIL_RECORD_BAD_DAY | TRAIL_RECORD_BAD_HOUR | TRAIL_RECORD_BAD_MINUTE;

// One slot as the registers hold it, with its time unpacked as is (never
// clamped or corrected).
struct TrailRecord {
  int Slot = 0;                            // 0 = current boot, 1-3 = archived
  std::array<uint8_t, 5> Fingerprint{};    // fingerprint bytes 0-4
  uint8_t Extra = 0;                       // the slot's extra register
  std::array<uint8_t, 3> TimeRegisters{};  // positions 6, 7, 8 as stored
  unsigned Month = 0;
  unsigned Day = 0;
  unsigned Hour = 0;
  unsigned Minute = 0;
  uint32_t Flags = 0;  // TrailRecordFlag bits
};

// How a live read reached the registers, and why the other way was not
// taken.
struct TrailLiveRead {
  bool ThroughDriver = false;  // the kernel's CMOS driver; else /dev/port
  std::string Path;            // the file read
  std::string Unused;          // the way not taken (a driver file or the port device)
  std::string WhyUnused;
};

struct TrailReport {
  TrailSource Source = TrailSource::Bank256;
  std::optional<TrailLiveRead> Live;  // for TrailSource::Live
  uint8_t InitFlag = 0;               // value of TRAIL_INIT_FLAG (0x98)
  bool Initialised = false;
  uint8_t Count = 0;                  // value of TRAIL_COUNT (0x99)
  bool CountInvalid = false;          // Count above 3: three slots are shown
  TrailRecord Current;                // slot 0
  std::vector<TrailRecord> Archived;  // oldest first
  // The record the boot before this one left: the newest archived boot
  // (slot 1-3), where a boot that hung and was reset ended; 0 when the trail
  // holds none.
  int PreviousBootSlot = 0;
};

// The registers that hold a slot's extra byte, for the report to name.
uint8_t TrailExtraRegister(int Slot);

// The registers 0x80-0xFF of the extended bank; index = register - 0x80.
using TrailBank = std::array<uint8_t, 128>;

// Number of days a month can have in any year (February: 29); 0 for a month
// outside 1-12.
unsigned DaysInMonth(unsigned Month);

// Unpacks one slot's nine registers (position order) into a record and sets
// its date flags.
TrailRecord DecodeSlot(int Slot, std::span<const uint8_t, TRAIL_SLOT_POSITIONS> Positions);

// Decodes the trail held in registers 0x80-0xFF.
TrailReport DecodeTrailBank(const TrailBank &Bank, TrailSource Source);

// Decodes a dump: 256 bytes (register = offset) or 128 bytes (registers
// 0x80-0xFF). Any other size throws Error naming Origin, the offset where the
// dump stops making sense, and the sizes expected.
TrailReport DecodeTrail(std::span<const uint8_t> Dump, std::string_view Origin = "CMOS dump");

// Human-readable report; Names may be null (no names shown). Origin names
// the file or device the registers came from ("" to leave it out).
std::string FormatTrailText(const TrailReport &Report, const NameTable *Names,
                            std::string_view Origin = "");

// The same report for scripts.
Json TrailJson(const TrailReport &Report, const NameTable *Names, std::string_view Origin = "");

// Short words for the flags of a record, e.g. {"bad-month", "bad-day"}.
std::vector<std::string> TrailRecordFlagNames(uint32_t Flags);

}  // namespace pulsetrail
