/* pulsetrail's debug channel for other firmware modules: the boot-trail debug
 * print and the format engine behind it, as a static library (COFF
 * pulsetrail_channel.lib, ELF libpulsetrail_channel.a, both IA-32).
 *
 * The library keeps no state in memory: a module that links it shares the one
 * boot trail in extended CMOS (ports 0x70-0x73) with every other module that
 * does. Every function is cdecl, as IA-32 firmware calls are. C or C++, with
 * only the compiler's own freestanding headers. */
#ifndef PULSETRAIL_CHANNEL_H
#define PULSETRAIL_CHANNEL_H

#include <stdarg.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#if defined(__i386__)
#define PT_CHANNEL_CALL __attribute__((cdecl))
#else
#define PT_CHANNEL_CALL
#endif
#elif defined(_MSC_VER)
#define PT_CHANNEL_CALL __cdecl
#else
#define PT_CHANNEL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Mode flags of FormatVariadic; every other bit is ignored. */
#define PT_FMT_OUT_2BYTE 0x0040u    /* the buffer holds 2-byte (UCS-2) characters */
#define PT_FMT_FORMAT_2BYTE 0x0100u /* the format is a 2-byte text */
#define PT_FMT_COUNT_ONLY 0x2000u   /* count the characters, write nothing */

/* A message holds at most this many characters; the rest is cut. */
#define PT_CHANNEL_MAX_CHARS 254u

/* Formats the message and, when it announces a module's entry
 * ("NAME.ENTRY([GUID])"), records that module in the boot trail; a
 * "PEICORE.ENTRY(" message starts a new boot. Prints nothing. ErrorLevel is
 * accepted and not looked at. */
void PT_CHANNEL_CALL TrailDebugPrint(uint32_t ErrorLevel, const char *Format, ...);

/* Formats a 1-byte Format into Buffer (BufferSize characters, terminator
 * included); returns the characters written, 0 when the arguments are
 * rejected. */
uint32_t PT_CHANNEL_CALL FormatToBuffer(char *Buffer, uint32_t BufferSize, const char *Format,
                                        va_list Arguments);

/* The same with mode flags: 1-byte or 2-byte format and buffer, or count
 * only. BufferSize is in characters. */
uint32_t PT_CHANNEL_CALL FormatVariadic(void *Buffer, uint32_t BufferSize, uint32_t ModeFlags,
                                        const void *Format, ...);

#ifdef __cplusplus
}
#endif

#endif /* PULSETRAIL_CHANNEL_H */
