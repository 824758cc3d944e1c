// 'g', 't' and 'r': an EFI_GUID, an EFI_TIME and an EFI_STATUS in their fixed
// text forms, built in the render buffer by a nested format call.
#include "print/engine.h"

namespace {

constexpr CHAR8 GUID_FORM[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 TIME_FORM[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 STATUS_FALLBACK_FORM[] = "%08X";
constexpr UINT8 NULL_GUID_TEXT[] = "<null guid>";
constexpr UINT8 NULL_TIME_TEXT[] = "<null time>";

constexpr UINT32 SUCCESS_TEXT_COUNT = 6;
constexpr UINT32 ERROR_TEXT_COUNT = 33;

// Success and warnings, indexed by the status itself.
constexpr UINT8 SUCCESS_STATUS_TEXT[SUCCESS_TEXT_COUNT][25] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Errors, indexed by the error code less 1.
constexpr UINT8 ERROR_STATUS_TEXT[ERROR_TEXT_COUNT][21] = {
    "Load Error",       "Invalid Parameter",    "Unsupported",
    "Bad Buffer Size",  "Buffer Too Small",     "Not Ready",
    "Device Error",     "Write Protected",      "Out of Resources",
    "Volume Corrupt",   "Volume Full",          "No Media",
    "Media changed",    "Not Found",            "Access Denied",
    "No Response",      "No mapping",           "Time out",
    "Not started",      "Already started",      "Aborted",
    "ICMP Error",       "TFTP Error",           "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",     "Reserved (29)",        "Reserved (30)",
    "End of File",      "Invalid Language",     "Compromised Data",
};

inline UINT32 ReadU16(const UINT8 *Bytes) { return Bytes[0] | ((UINT32)Bytes[1] << 8); }

inline UINT32 ReadU32(const UINT8 *Bytes) {
  return ReadU16(Bytes) | (ReadU16(Bytes + 2) << 16);
}

}  // namespace

VOID RenderGuid(FormatContext *Context, DirectiveState *State) {
  const UINT8 *Guid = (const UINT8 *)VA_ARG(Context->Arguments, VOID *);
  if (Guid == nullptr) {
    State->Text = NULL_GUID_TEXT;
    return;
  }
  // Read byte by byte: the record need not be aligned. The fields print as
  // numbers, so Data1 to Data3 appear most significant digit first.
  FormatVariadic(Context->RenderBuffer, RENDER_BUFFER_CHARS, 0, GUID_FORM, ReadU32(Guid),
                 ReadU16(Guid + 4), ReadU16(Guid + 6), (UINT32)Guid[8], (UINT32)Guid[9],
                 (UINT32)Guid[10], (UINT32)Guid[11], (UINT32)Guid[12], (UINT32)Guid[13],
                 (UINT32)Guid[14], (UINT32)Guid[15]);
  State->Text = Context->RenderBuffer;
}

VOID RenderTime(FormatContext *Context, DirectiveState *State) {
  const UINT8 *Time = (const UINT8 *)VA_ARG(Context->Arguments, VOID *);
  if (Time == nullptr) {
    State->Text = NULL_TIME_TEXT;
    return;
  }
  // Month, Day, Year, Hour, Minute.
  FormatVariadic(Context->RenderBuffer, RENDER_BUFFER_CHARS, 0, TIME_FORM, (UINT32)Time[2],
                 (UINT32)Time[3], ReadU16(Time), (UINT32)Time[4], (UINT32)Time[5]);
  State->Text = Context->RenderBuffer;
}

VOID RenderStatus(FormatContext *Context, DirectiveState *State) {
  EFI_STATUS Status = VA_ARG(Context->Arguments, UINT32);
  if (EfiError(Status)) {
    UINT32 Code = Status & ~EFI_ERROR_BIT;
    if (Code >= 1 && Code <= ERROR_TEXT_COUNT) {
      State->Text = ERROR_STATUS_TEXT[Code - 1];
      return;
    }
  } else if (Status < SUCCESS_TEXT_COUNT) {
    State->Text = SUCCESS_STATUS_TEXT[Status];
    return;
  }
  FormatVariadic(Context->RenderBuffer, RENDER_BUFFER_CHARS, 0, STATUS_FALLBACK_FORM, Status);
  State->Text = Context->RenderBuffer;
}
