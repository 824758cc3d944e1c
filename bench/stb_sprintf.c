/* stb_sprintf compiled once, as a peer the engine is measured against. */
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
