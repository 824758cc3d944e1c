#include "tools/emulate/gdb_packet.h"

namespace pulsetrail::emu {

namespace {

int HexDigit(uint8_t C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

uint8_t Sum(const std::string &S) {
  uint8_t Total = 0;
  for (char C : S) Total = uint8_t(Total + uint8_t(C));
  return Total;
}

}  // namespace

std::optional<GdbFrame> GdbPacketReader::Take(uint8_t Byte) {
  auto Start = [&] {
    Payload.clear();
    Refused = false;
    At = State::Payload;
  };
  switch (At) {
    case State::Between:
      if (Byte == '$') Start();
      return std::nullopt;
    case State::Payload:
      if (Byte == '$') {
        Start();
      } else if (Byte == '#') {
        At = State::Check1;
      } else if (Payload.size() == GDB_PACKET_SIZE) {
        // Refused now, not at its end: an end may never come.
        Payload.clear();
        Payload.shrink_to_fit();
        Refused = true;
        At = State::Skipping;
        return GdbFrame{GdbFrame::Kind::TooLong, {}};
      } else {
        if (Payload.capacity() == 0) Payload.reserve(256);
        Payload += char(Byte);
      }
      return std::nullopt;
    case State::Skipping:
      if (Byte == '$') Start();
      if (Byte == '#') At = State::Check1;
      return std::nullopt;
    case State::Check1:
      High = HexDigit(Byte);
      At = State::Check2;
      return std::nullopt;
    case State::Check2: {
      At = State::Between;
      if (Refused) {
        Refused = false;
        return std::nullopt;  // answered when it passed the bound
      }
      int Low = HexDigit(Byte);
      std::string Got;
      Got.swap(Payload);
      if (High < 0 || Low < 0 || (High << 4 | Low) != Sum(Got)) {
        return GdbFrame{GdbFrame::Kind::BadChecksum, {}};
      }
      return GdbFrame{GdbFrame::Kind::Packet, std::move(Got)};
    }
  }
  return std::nullopt;
}

}  // namespace pulsetrail::emu
