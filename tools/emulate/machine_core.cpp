#include "tools/emulate/machine_core.h"

#include <vector>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/disasm.h"

namespace pulsetrail::emu {

void CheckEngine(uc_err Err, const char *What) {
  if (Err != UC_ERR_OK) {
    throw Error(fmt::format("emulator: {}: {}", What, uc_strerror(Err)));
  }
}

void MachineCore::Raise(const std::string &What) {
  if (!Failure) {
    Failure = Fault{What, LastEip, InstructionAt(LastEip)};
  }
  uc_emu_stop(Uc);
}

void MachineCore::RaiseException(uint32_t Vector, std::optional<uint32_t> ErrorCode,
                                 const std::string &What) {
  const bool First = !Failure;
  Raise(What);
  if (First && Failure) {
    Failure->Vector = Vector;
    Failure->ErrorCode = ErrorCode;
  }
}

void MachineCore::Abort(const char *What) noexcept {
  InternalError = true;
  try {
    if (!Failure) {
      Failure = Fault{fmt::format("emulator error while serving the instruction: {}", What),
                      LastEip, InstructionAt(LastEip)};
    }
  } catch (...) {
    // Machine::Call reports it from InternalError.
  }
  uc_emu_stop(Uc);
}

std::string MachineCore::InstructionAt(uint32_t Eip) {
  std::vector<uint8_t> Code(15);
  for (size_t N = Code.size(); N > 0; --N) {
    if (uc_mem_read(Uc, Eip, Code.data(), N) == UC_ERR_OK) {
      Code.resize(N);
      return DisassembleOne(Code, Eip);
    }
  }
  return "(not readable)";
}

}  // namespace pulsetrail::emu
