/*
 * Turns untrusted bytes and printf-style messages into text in which control characters, line
 * separators, direction marks and malformed UTF-8 appear as visible escapes. Both public escapers
 * share one loop that decodes a UTF-8 sequence at a time and copies or escapes it; they differ
 * only in whether a backslash is doubled. FormatShown first scans the format for directives it
 * cannot split, handing such a format to vsnprintf whole and escaping the entire result. Otherwise
 * it formats each directive alone and escapes only character and string output, so line breaks
 * written in the format itself survive.
 */
#include "platform/homefiles/ShownPath.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace lumaris::platform::homefiles {
namespace {

// The length of the UTF-8 sequence at text[i] and its code point; 0 when it is not one.
size_t DecodeAt(std::string_view text, size_t i, uint32_t& code) {
    // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    uint32_t min;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, min = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF), 0xC0 and 0xC1 (which could only start overlong
        // forms), or a lead from 0xF5 up, whose code would lie above 0x10FFFF.
        return 0;
    }
    // A sequence cut off by the end of the text; checked before the loop reads its continuation
    // bytes.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 80 AE starts as 0x2, becomes 0x80, then 0x202E.
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, a slash, but three bytes must
    // give at least 0x800. Surrogates are no characters in UTF-8 either.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Control characters (C0, DEL, C1), the line and paragraph separators, the marks, embeddings,
// overrides and isolates that reorder displayed text, and the byte order mark.
bool IsEscaped(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E ||
           code == 0x200F || (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
           code == 0xFEFF;
}

std::string Escaped(std::string_view text, bool backslash) {
    std::string out;
    out.reserve(text.size());
    // The longest escape is six characters and a terminator: no code IsEscaped accepts is above
    // 0xFEFF, so four hex digits are enough.
    char buffer[12];
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t length = DecodeAt(text, i, code);
        // Only the one bad byte is consumed, so decoding resumes at the next: C3 followed by "("
        // gives "\xc3(".
        if (length == 0) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buffer;
            ++i;
            continue;
        }
        // Doubling keeps a real backslash in a name apart from the start of an escape written
        // here.
        if (code == '\\' && backslash) {
            out += "\\\\";
        } else if (!IsEscaped(code)) {
            out.append(text.substr(i, length));
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code < 0x80) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(code));
            out += buffer;
        } else {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code));
            out += buffer;
        }
        i += length;
    }
    return out;
}

}  // namespace

std::string ShownPath(std::string_view path) {
    return Escaped(path, true);
}

// Leaves backslashes alone, so text already escaped, such as a reason holding a ShownPath result,
// passes through unchanged.
std::string OneLine(std::string_view text) {
    return Escaped(text, false);
}

namespace {

// printf's text of one conversion (a directive: "%" flags width precision length conversion, each "*"
// already taken from args into stars).
template <typename T>
std::string Printed(const std::string& directive, const int* stars, int starCount, T value) {
    // T must be the very type the directive reads, since it goes through snprintf's variable
    // arguments. Stars go before the value, width first. A result of up to 255 characters fits
    // here; a longer one is formatted again at its exact size.
    char small[256];
    int n = starCount == 2   ? std::snprintf(small, sizeof small, directive.c_str(), stars[0], stars[1], value)
            : starCount == 1 ? std::snprintf(small, sizeof small, directive.c_str(), stars[0], value)
                             : std::snprintf(small, sizeof small, directive.c_str(), value);
    // For instance a wide character the locale cannot convert: the directive then contributes
    // nothing.
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    starCount == 2   ? std::snprintf(text.data(), text.size(), directive.c_str(), stars[0], stars[1], value)
    : starCount == 1 ? std::snprintf(text.data(), text.size(), directive.c_str(), stars[0], value)
                     : std::snprintf(text.data(), text.size(), directive.c_str(), value);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Formats once to measure and once to write, each on its own copy because vsnprintf uses up the
// list it reads. Line breaks in the format are escaped here as well.
std::string WholeAsOneLine(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return {};
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(n));
    return OneLine(text);
}

}  // namespace

// The scan for directives runs before any argument is taken, because the fallback needs the list
// from its start. Work is done on copies, so ending args remains the caller's task.
std::string FormatShown(const char* format, va_list args) {
    if (format == nullptr) return {};
    for (const char* p = format; (p = std::strchr(p, '%')) != nullptr;) {
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        // A positional argument or %n is not taken apart.
        const char* q = p + 1;
        // In "%2$s" the digits end at the "$". Such arguments come out of order, which taking them
        // one by one with va_arg cannot follow.
        while (*q >= '0' && *q <= '9')
            ++q;
        if (*q == '$') return WholeAsOneLine(format, args);
        // Skips flags, width, precision and length to reach the conversion letter. %n stores the
        // count written so far, which a directive formatted alone would not know.
        q = p + 1 + std::strspn(p + 1, "-+ #0'123456789.*hlLqjzt");
        if (*q == 'n') return WholeAsOneLine(format, args);
        if (*q == '\0') break;
        p = q + 1;
    }
    va_list ap;
    va_copy(ap, args);
    std::string out;
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            const size_t length = next == nullptr ? std::strlen(p) : static_cast<size_t>(next - p);
            out.append(p, length);
            p += length;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        const char* q = p + 1;
        // At most one star for the width and one for the precision, taken in that order ahead of
        // the value, as printf does: "%-*.*f" with 8, 2 and a double gives stars {8, 2}.
        int stars[2] = {0, 0};
        int starCount = 0;
        q += std::strspn(q, "-+ #0'");
        if (*q == '*') stars[starCount++] = va_arg(ap, int), ++q;
        while (*q >= '0' && *q <= '9')
            ++q;
        if (*q == '.') {
            ++q;
            if (*q == '*') stars[starCount++] = va_arg(ap, int), ++q;
            while (*q >= '0' && *q <= '9')
                ++q;
        }
        const char* length = q;
        q += std::strspn(q, "hlLqjzt");
        const std::string lengthText(length, static_cast<size_t>(q - length));
        const char conversion = *q;
        if (conversion == '\0') break;  // a format cut short: nothing more is written
        // The directive as printf takes it; a star's value is handed over with it.
        const std::string directive(p, static_cast<size_t>(q + 1 - p));
        p = q + 1;
        const bool wide = lengthText == "l";
        // Each va_arg type must match what the caller passed, or this and later arguments are
        // misread.
        switch (conversion) {
            case 'd':
            case 'i':
                if (lengthText == "ll" || lengthText == "q")
                    out += Printed(directive, stars, starCount, va_arg(ap, long long));
                else if (lengthText == "l")
                    out += Printed(directive, stars, starCount, va_arg(ap, long));
                else if (lengthText == "j")
                    out += Printed(directive, stars, starCount, va_arg(ap, intmax_t));
                else if (lengthText == "z")
                    out += Printed(directive, stars, starCount, va_arg(ap, ssize_t));
                else if (lengthText == "t")
                    out += Printed(directive, stars, starCount, va_arg(ap, ptrdiff_t));
                else
                    out += Printed(directive, stars, starCount, va_arg(ap, int));
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                // The h and hh lengths fall to the last branch, as such arguments are promoted to
                // int; the directive keeps its length, so printf still narrows: "%hhx" of 0x1ff
                // prints "ff".
                if (lengthText == "ll" || lengthText == "q")
                    out += Printed(directive, stars, starCount, va_arg(ap, unsigned long long));
                else if (lengthText == "l")
                    out += Printed(directive, stars, starCount, va_arg(ap, unsigned long));
                else if (lengthText == "j")
                    out += Printed(directive, stars, starCount, va_arg(ap, uintmax_t));
                else if (lengthText == "z")
                    out += Printed(directive, stars, starCount, va_arg(ap, size_t));
                else if (lengthText == "t")
                    out += Printed(directive, stars, starCount, va_arg(ap, ptrdiff_t));
                else
                    out += Printed(directive, stars, starCount, va_arg(ap, unsigned int));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // A float arrives promoted to double, so only L needs another type.
                if (lengthText == "L")
                    out += Printed(directive, stars, starCount, va_arg(ap, long double));
                else
                    out += Printed(directive, stars, starCount, va_arg(ap, double));
                break;
            case 'c':
                // A zero character is kept by length and shows as "\x00" instead of ending the
                // text.
                out += OneLine(wide ? Printed(directive, stars, starCount, va_arg(ap, wint_t))
                                    : Printed(directive, stars, starCount, va_arg(ap, int)));
                break;
            case 's':
                // Width and precision apply before escaping, so the shown text can exceed its
                // field, and a precision that splits a UTF-8 sequence leaves bytes shown as "\x"
                // escapes.
                out += OneLine(wide ? Printed(directive, stars, starCount, va_arg(ap, const wchar_t*))
                                    : Printed(directive, stars, starCount, va_arg(ap, const char*)));
                break;
            case 'p':
                out += Printed(directive, stars, starCount, va_arg(ap, void*));
                break;
            default:
                // Not a conversion printf knows: written as it stands, nothing taken.
                out += directive;
                break;
        }
    }
    va_end(ap);
    return out;
}

}  // namespace lumaris::platform::homefiles
