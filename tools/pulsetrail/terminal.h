// What the program knows of the terminal it prints to: how wide it is and
// whether it shows UTF-8, so that help and tables fit and line drawing is
// ASCII where the locale cannot show more.
#pragma once

#include <cstddef>
#include <string>

namespace pulsetrail {

// Columns to fill: COLUMNS when it holds a number, else the width of the
// terminal on standard output, else 80; kept between 40 and 1000.
size_t TerminalWidth();

// True when the locale's character set is UTF-8 (LC_ALL, LC_CTYPE, LANG).
bool LocaleIsUtf8();

// Text in lines of at most Width columns, each after Indent spaces; a word
// longer than a line is put on a line of its own.
std::string WrapText(const std::string &Text, size_t Width, size_t Indent = 0);

}  // namespace pulsetrail
