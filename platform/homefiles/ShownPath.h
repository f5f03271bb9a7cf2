#pragma once
// How a message shows a path, and how a line of a message is written out: a name may hold any byte but
// "/" and NUL, so a newline or a right-to-left mark in it would split the line or turn it round.
#include <cstdarg>
#include <string>
#include <string_view>

namespace lumaris::platform::homefiles {

// The path as a message shows it: a backslash doubled, and every control character (C0, DEL, C1),
// bidirectional control (U+061C, U+200E/F, U+202A-E, U+2066-9), line or paragraph separator
// (U+2028/9), zero-width no-break space (U+FEFF) and byte that is not UTF-8 written as an escape ("\n", "\t",
// "\r", "\x01",
// "\u202e", "\xff"). Every other character, é and 日本 among them, is kept as it is.
std::string ShownPath(std::string_view path);

// A line of a message as a log or standard error gets it: the same escapes as ShownPath, but a
// backslash kept, so a path the message already shows stays as shown. Whatever the line holds, it is
// written as one line that reads in its order.
std::string OneLine(std::string_view text);

// A printf-style message as a log writes it: the format is the program's own text and is kept as
// written, its line feeds too (a banner's empty lines, a document's last line feed); what each %s
// and %c brings in (a path, a name, a server's text) is written as OneLine shows it, and every other
// conversion as printf writes it. A format with positional arguments ("%1$s") or %n is written whole
// as OneLine shows it.
std::string FormatShown(const char* format, va_list args);

}  // namespace lumaris::platform::homefiles
