// The one JSON contract of the program's output. A value that is not a
// plain count carries its kind in its type and writes itself: an address as
// eight hex digits ("0xFFF00078"), a register or field value and an offset
// or RVA as hex ("0x5A", "0x02A5"), a count as a number. A renderer says
// what a number is where it puts it, so no key decides how a number prints,
// and a new command or key needs nothing added anywhere else.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace pulsetrail {

// Every document the program prints: members in the order they were added.
using Json = nlohmann::ordered_json;

// A place in the address space: "0xFFF00078" (eight digits, sixteen above
// 4 GiB).
struct Address {
  uint64_t Value = 0;
};

// The contents of a register or a header field. Bits, when given, is the
// register's width and fixes the digits ("0x00000000" for EAX, "0x0C" for a
// CMOS register); without it the value gets the digits it needs (two,
// four, eight or sixteen).
struct RegisterValue {
  uint64_t Value = 0;
  unsigned Bits = 0;
};

// A place within a file, a volume or an image, or an RVA: hex with the
// digits the value needs ("0x78", "0x02A5").
struct Offset {
  uint64_t Value = 0;
};

// A count or a size: a plain number.
struct Count {
  uint64_t Value = 0;
};

std::string AddressText(uint64_t Value);
std::string RegisterValueText(uint64_t Value, unsigned Bits = 0);
std::string OffsetText(uint64_t Value);

template <class BasicJson>
void to_json(BasicJson &J, const Address &A) {
  J = AddressText(A.Value);
}
template <class BasicJson>
void to_json(BasicJson &J, const RegisterValue &V) {
  J = RegisterValueText(V.Value, V.Bits);
}
template <class BasicJson>
void to_json(BasicJson &J, const Offset &O) {
  J = OffsetText(O.Value);
}
template <class BasicJson>
void to_json(BasicJson &J, const Count &C) {
  J = C.Value;
}

}  // namespace pulsetrail
