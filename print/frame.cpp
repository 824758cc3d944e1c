// Placeholder until the engine lands.
#include "print/format.h"
UINT32 FormatCore(VOID *, UINT32, UINT32, const VOID *, VA_LIST) { return 0; }
extern "C" UINT32 EFIAPI FormatToBuffer(CHAR8 *B, UINT32 S, const CHAR8 *F, VA_LIST A) { return FormatCore(B, S, 0, F, A); }
extern "C" UINT32 EFIAPI FormatVariadic(VOID *B, UINT32 S, UINT32 M, const VOID *F, ...) {
  VA_LIST A; VA_START(A, F); UINT32 N = FormatCore(B, S, M, F, A); VA_END(A); return N; }
