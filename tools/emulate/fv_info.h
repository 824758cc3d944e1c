// The firmware-volume-info PPI, as the emulated PEI core installs it for a
// volume it found inside an FV-image file: the PPI descriptor, the PPI's
// GUID, EFI_PEI_FIRMWARE_VOLUME_INFO_PPI itself and the two parent names it
// points at, laid out for IA-32 in one record of guest memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/common/guid.h"
#include "tools/emulate/ppi_database.h"
#include "tools/image/bytes.h"

namespace pulsetrail::emu {

// EFI_PEI_FIRMWARE_VOLUME_INFO_PPI's GUID, and EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI's
// (the same members and then AuthenticationStatus).
inline const char *const FV_INFO_PPI_GUID_TEXT = "49EDB1C1-BF21-4761-BB12-EB0031AABB39";
inline const char *const FV_INFO2_PPI_GUID_TEXT = "EA7CA24B-DED5-4DAD-A389-BF827E8F9B38";

// EFI_PEI_FIRMWARE_VOLUME_INFO_PPI on IA-32: FvFormat (EFI_GUID), FvInfo
// (VOID *), FvInfoSize (UINT32), ParentFvName and ParentFileName
// (EFI_GUID *, NULL when there is none).
constexpr uint32_t FV_INFO_PPI_SIZE = 32;
constexpr uint32_t FV_INFO2_PPI_SIZE = 36;

// One record: the descriptor at 0, the PPI's GUID at 16, the PPI at 32, the
// parent volume's name at 64 and the parent file's at 80.
constexpr uint32_t FV_INFO_RECORD_SIZE = 128;
constexpr uint32_t FV_INFO_GUID_AT = 16, FV_INFO_PPI_AT = 32, FV_INFO_PARENT_FV_AT = 64,
                   FV_INFO_PARENT_FILE_AT = 80;

struct FvInfoRecord {
  Guid Format;  // the volume's file system
  uint32_t Base = 0;
  uint32_t Size = 0;
  std::optional<Guid> ParentVolume;  // the name of the volume the file is in, when it has one
  Guid ParentFile;                   // the FV-image file
};

inline void PutGuid(std::vector<uint8_t> &B, size_t At, const Guid &G) {
  std::copy(G.Bytes.begin(), G.Bytes.end(), B.begin() + At);
}

// Writes the record into B at offset At, the record lying at address
// Address; its descriptor (the one to install) is at Address.
inline void WriteFvInfoRecord(std::vector<uint8_t> &B, size_t At, uint32_t Address,
                              const FvInfoRecord &R) {
  Put32(B, At, PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST);
  Put32(B, At + 4, Address + FV_INFO_GUID_AT);
  Put32(B, At + 8, Address + FV_INFO_PPI_AT);
  PutGuid(B, At + FV_INFO_GUID_AT, GuidFromText(FV_INFO_PPI_GUID_TEXT));
  PutGuid(B, At + FV_INFO_PPI_AT, R.Format);
  Put32(B, At + FV_INFO_PPI_AT + 16, R.Base);
  Put32(B, At + FV_INFO_PPI_AT + 20, R.Size);
  Put32(B, At + FV_INFO_PPI_AT + 24, R.ParentVolume ? Address + FV_INFO_PARENT_FV_AT : 0);
  Put32(B, At + FV_INFO_PPI_AT + 28, Address + FV_INFO_PARENT_FILE_AT);
  if (R.ParentVolume) PutGuid(B, At + FV_INFO_PARENT_FV_AT, *R.ParentVolume);
  PutGuid(B, At + FV_INFO_PARENT_FILE_AT, R.ParentFile);
}

}  // namespace pulsetrail::emu
