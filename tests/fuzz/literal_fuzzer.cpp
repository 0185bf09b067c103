// renderLiteral over any sequence of code points: the literal is printable ASCII between double
// quotes, and a reader that takes each escape as long as it can gets the text back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "orvaline/literal.hpp"

namespace {

// The code points the fuzzer's bytes stand for: a byte below 128 is that character; one below
// 192 starts a two-byte form up to 16383; any other a three-byte form over the whole range.
std::u32string codePoints(const std::uint8_t* data, std::size_t size) {
    std::u32string text;
    std::size_t at = 0;
    while (at < size) {
        const std::uint32_t lead = data[at++];
        if (lead < 128) {
            text.push_back(lead);
        } else if (lead < 192) {
            const std::uint32_t low = at < size ? data[at++] : 0;
            text.push_back((lead - 128) << 8 | low);
        } else {
            std::uint32_t value = lead - 192;
            for (int i = 0; i < 2; ++i)
                value = value << 8 | (at < size ? data[at++] : 0);
            text.push_back(value % 0x110000);
        }
    }
    return text;
}

[[noreturn]] void fail(const char* what, std::string_view literal) {
    std::fprintf(stderr, "renderLiteral: %s in %.*s\n", what, static_cast<int>(literal.size()),
                 literal.data());
    std::abort();
}

// The names a reader knows after a backslash, codes 0 to 32 and 127.
constexpr const char* kNames[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",
                                  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1",
                                  "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",  "SUB",
                                  "ESC", "FS",  "GS",  "RS",  "US",  "SP"};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the literal back, each escape as long as it goes; a separator must stand where a reader
// needs one and nowhere else.
std::u32string readBack(std::string_view literal) {
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"')
        fail("no enclosing double quotes", literal);
    const std::string_view body = literal.substr(1, literal.size() - 2);
    std::u32string text;
    enum class Last { Other, Number, ShiftOut } last = Last::Other;
    for (std::size_t at = 0; at < body.size();) {
        const char c = body[at];
        if (c < 32 || c > 126) fail("a character outside printable ASCII", literal);
        if (c == '"') fail("a bare double quote", literal);
        if (c != '\\') {
            text.push_back(static_cast<unsigned char>(c));
            last = Last::Other;
            ++at;
            continue;
        }
        if (++at == body.size()) fail("a backslash at the end", literal);
        const char e = body[at];
        if (isDigit(e)) {
            std::uint64_t value = 0;
            std::size_t digits = 0;
            for (; at < body.size() && isDigit(body[at]); ++at, ++digits) {
                value = value * 10 + static_cast<std::uint64_t>(body[at] - '0');
                if (value > 0x10FFFF) fail("a number escape beyond U+10FFFF", literal);
            }
            if (digits > 1 && e == '0') fail("a leading zero", literal);
            text.push_back(static_cast<char32_t>(value));
            last = Last::Number;
            continue;
        }
        if (e == '&') {
            const char next = at + 1 < body.size() ? body[at + 1] : '"';
            const bool needed =
                (last == Last::Number && isDigit(next)) || (last == Last::ShiftOut && next == 'H');
            if (!needed) fail("a separator that no reader needs", literal);
            last = Last::Other;
            ++at;
            continue;
        }
        last = Last::Other;
        if (const char* letter = std::strchr("abtnvfr", e); letter != nullptr && e != '\0') {
            text.push_back(static_cast<char32_t>(7 + (letter - "abtnvfr")));
            ++at;
            continue;
        }
        if (e == '"' || e == '\\') {
            text.push_back(static_cast<unsigned char>(e));
            ++at;
            continue;
        }
        if (body.substr(at).starts_with("DEL")) {
            text.push_back(127);
            at += 3;
            continue;
        }
        std::size_t best = 0;
        char32_t code = 0;
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            const std::string_view name = kNames[i];
            if (name.size() > best && body.substr(at).starts_with(name)) {
                best = name.size();
                code = static_cast<char32_t>(i);
            }
        }
        if (best == 0) fail("an unknown escape", literal);
        text.push_back(code);
        last = code == 14 ? Last::ShiftOut : Last::Other;
        at += best;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u32string text = codePoints(data, size);
    const std::string literal = orvaline::renderLiteral(text);
    if (readBack(literal) != text) fail("a text that reads back otherwise", literal);
    return 0;
}
