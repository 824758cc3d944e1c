/* A board's own PEIM, built against the installed debug channel the way a
 * platform's build would: it announces its entry first thing, so that the
 * boot trail names it when the boot hangs after it. */
#include <pulsetrail_channel.h>

typedef struct {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} BOARD_GUID;

/* The module's FFS name: 3F1A2B07-1C2D-4E3F-8A4B-5C6D7E8F90A1. */
static const BOARD_GUID gBoardPeimGuid = {
    0x3F1A2B07, 0x1C2D, 0x4E3F, {0x8A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90, 0xA1}};

uint32_t PT_CHANNEL_CALL _ModuleEntryPoint(const void *FileHandle, const void **PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  TrailDebugPrint(0x40, "BoardPeim.ENTRY([%g])\n", &gBoardPeimGuid);
  return 0;
}
