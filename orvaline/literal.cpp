#include "orvaline/literal.hpp"

#include <array>
#include <cstdint>

namespace orvaline {
namespace {

// Indexed by code. Rows 7 to 14 are never read: those codes are escaped before this table.
constexpr std::array<std::string_view, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
};

// The one-letter escapes of the codes 7 to 13.
constexpr std::string_view kLetters = "abtnvfr";

bool isAsciiDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

void appendDecimal(std::string& out, char32_t c) {
    char digits[10];  // a char32_t has at most 10 decimal digits
    int count = 0;
    auto value = static_cast<std::uint_least32_t>(c);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        out += digits[--count];
}

}  // namespace

std::string renderLiteral(std::u32string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        const bool hasNext = i + 1 < text.size();
        // The order of the tests matters: a code above 127 is escaped before the printable
        // range is checked, and 127 before the backslash.
        if (c == U'"') {
            out += "\\\"";
        } else if (c > 127) {
            out += '\\';
            appendDecimal(out, c);
            if (hasNext && isAsciiDigit(text[i + 1])) out += "\\&";
        } else if (c == 127) {
            out += "\\DEL";
        } else if (c == U'\\') {
            out += "\\\\";
        } else if (c >= 32) {
            out += static_cast<char>(c);
        } else if (c >= 7 && c <= 13) {
            out += '\\';
            out += kLetters[c - 7];
        } else if (c == 14) {
            out += "\\SO";
            if (hasNext && text[i + 1] == U'H') out += "\\&";
        } else {
            out += '\\';
            out += kControlNames[c];
        }
    }
    out += '"';
    return out;
}

}  // namespace orvaline
