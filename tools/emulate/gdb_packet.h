// The framing side of the GDB remote protocol as the server reads it:
// "$payload#checksum" out of whatever bytes arrive, in pieces of any size,
// without ever holding more than one packet's worth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pulsetrail::emu {

// The largest payload the server takes, as it tells the client in its
// qSupported reply ("PacketSize=1000", hexadecimal). A longer one is refused
// as soon as it passes the bound, and the rest of it is skipped unread.
inline constexpr size_t GDB_PACKET_SIZE = 0x1000;

// What one byte completed.
struct GdbFrame {
  enum class Kind : uint8_t {
    Packet,       // a whole packet with the right checksum: Payload
    BadChecksum,  // a whole packet whose checksum does not match: ask again ('-')
    TooLong,      // the payload passed GDB_PACKET_SIZE: refuse it
  };
  Kind What;
  std::string Payload;
};

class GdbPacketReader {
 public:
  // Takes one byte of the stream; returns what it completed, if anything.
  // Between packets everything but '$' is skipped (acknowledgements, a
  // break character, noise); a '$' inside a payload starts a new packet, as
  // the client has then given up the old one.
  std::optional<GdbFrame> Take(uint8_t Byte);
  // Bytes of payload held now (never more than GDB_PACKET_SIZE).
  size_t Held() const { return Payload.size(); }

 private:
  enum class State : uint8_t { Between, Payload, Skipping, Check1, Check2 };
  State At = State::Between;
  bool Refused = false;  // the packet being skipped was too long
  int High = 0;          // the checksum's first digit, or -1 when it is not hex
  std::string Payload;
};

}  // namespace pulsetrail::emu
