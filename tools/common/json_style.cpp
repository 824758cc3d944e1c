/*
 * Chooses how a JSON number is written from the key it stands under, and formats it. JsonFormOfKey
 * looks for an exact, case-sensitive match in two fixed lists; ApplyJsonStyle passes the answer on
 * to JsonHexText unless it is Number. A new key therefore prints as a plain number until it is
 * added to a list.
 */
#include "tools/common/json_style.h"

#include <algorithm>
#include <iterator>

namespace pulsetrail {

namespace {

// Places in the address space and 32-bit words (statuses, register
// contents), written with eight digits.
constexpr std::string_view ADDRESS_KEYS[] = {
    "address",
    "entry_address",
    "image_base",
    "te_header_address",
    "linked_image_base",
    "packed_te_header_address",
    "eip",
    "status",
    "boot_mode_status",
    "result",
    "eax",
    "ebx",
    "ecx",
    "edx",
    "esi",
    "edi",
    "ebp",
    "esp",
    "eflags",
    "sits_at",
    "volume_address",
    "file_address",
};

// Fields, offsets, RVAs and register values, written with the digits their
// value needs (two, four, eight).
constexpr std::string_view VALUE_KEYS[] = {
    "rva",
    "entry_rva",
    "base_of_code",
    "characteristics",
    "section_table_offset",
    "file_offset",
    "offset",
    "te_offset",
    "ffs_offset",
    "ext_header_offset",
    "free_space_offset",
    "attributes",
    "state",
    "header_checksum",
    "file_checksum",
    "checksum",
    "machine",
    "boot_mode",
    "registers_written",
    "cpuid15",
    "port",
    "value",
    "leaf",
    "volume_offset",
    "data_offset",
    "guid_attributes",
};

}  // namespace

JsonNumberForm JsonFormOfKey(std::string_view Key) {
  // Searched first, so a key placed in both lists would be written as an address.
  if (std::find(std::begin(ADDRESS_KEYS), std::end(ADDRESS_KEYS), Key) != std::end(ADDRESS_KEYS)) {
    return JsonNumberForm::Address;
  }
  if (std::find(std::begin(VALUE_KEYS), std::end(VALUE_KEYS), Key) != std::end(VALUE_KEYS)) {
    return JsonNumberForm::Value;
  }
  return JsonNumberForm::Number;
}

std::string JsonHexText(uint64_t Value, JsonNumberForm Form) {
  if (Form == JsonNumberForm::Address) {
    return Value > 0xFFFFFFFFull ? fmt::format("0x{:016X}", Value) : fmt::format("0x{:08X}", Value);
  }
  // Rounds up to a whole field width: 0x5A gives "0x5A", 0x100 gives "0x0100", 0x10000 gives
  // "0x00010000".
  int Digits = Value <= 0xFF ? 2 : Value <= 0xFFFF ? 4 : Value <= 0xFFFFFFFFull ? 8 : 16;
  return fmt::format("0x{:0{}X}", Value, Digits);
}

}  // namespace pulsetrail
