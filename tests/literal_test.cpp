/*
 * Checks renderLiteral against exact expected strings, and by reading its output back with a
 * separate decoder. The decoder records how each character was written and counts needless
 * separators, so a literal that decodes properly but is spelled differently still fails.
 * expectRoundTrip joins these steps and runs over chosen pairs, the whole code point range and
 * random texts. The decoder is tested before that, since a reader that accepted too much would
 * prove little.
 */
#include "orvaline/literal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvaline {
namespace {

// ---------------------------------------------------------------------------------------------
// Exact renderings.

struct RenderCase {
    std::u32string text;
    std::string expected;
};

std::vector<RenderCase> renderCases() {
    std::vector<RenderCase> cases = {
        {U"", R"("")"},
        {U"a\"b\\", R"("a\"b\\")"},
        {U"it's", R"("it's")"},
        {U"\u00C8x", R"("\200x")"},
        {U"\u00C8", R"("\200")"},
        {U"\u00C8\u00C9", R"("\200\201")"},
        {U"\u00C8\"", R"("\200\"")"},
        {U"\u00C8\u0661", R"("\200\1633")"},  // a digit of another script is no ASCII digit
        {U"\u000EH", R"("\SO\&H")"},
        {U"\u000Eh", R"("\SOh")"},
        {U"\u000EI", R"("\SOI")"},
        {U"\u000E", R"("\SO")"},
        {U"\u000E\u000E", R"("\SO\SO")"},
        {U"\u0001H", R"("\SOHH")"},
        {U"\u007F5", R"("\DEL5")"},
        {std::u32string{U'\0', U'1'}, R"("\NUL1")"},
        {std::u32string{U'a', U'\0', U'b'}, R"("a\NULb")"},
        {U"\\1", R"("\\1")"},
        {U"\n", R"("\n")"},
        {U" ", R"(" ")"},
        {U"\u0080", R"("\128")"},
        {U"\U0010FFFF", R"("\1114111")"},
        {U"\U0010FFFF7", R"("\1114111\&7")"},  // the longest escaped form: 10 characters
        {std::u32string{U'\u00C8', U'\u0080', U'1'}, R"("\200\128\&1")"},
        {U"main = putStrLn $ \"a = \" ++ show a ++ \"\\n\" ++ a",
         R"("main = putStrLn $ \"a = \" ++ show a ++ \"\\n\" ++ a")"},
    };
    for (char32_t digit = U'0'; digit <= U'9'; ++digit) {
        cases.push_back({std::u32string{U'\u00C8', digit},
                         std::string(R"("\200\&)") + static_cast<char>(digit) + '"'});
    }
    // Every control character alone.
    constexpr std::array<std::string_view, 32> controls = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
        "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
    };
    // The table is in code order, so the code is its own index; codes 7 to 13 take the letters a,
    // b, t, n, v, f, r instead of their names.
    for (char32_t code = 0; code < 32; ++code) {
        cases.push_back({std::u32string(1, code), "\"\\" + std::string(controls[code]) + '"'});
    }
    cases.push_back({U"\u007F", R"("\DEL")"});
    return cases;
}

TEST(RenderLiteral, RendersEachCaseExactly) {
    for (const auto& c : renderCases()) {
        std::string codes;
        for (char32_t ch : c.text)
            codes += std::to_string(static_cast<std::uint32_t>(ch)) + ' ';
        EXPECT_EQ(renderLiteral(c.text), c.expected) << "code points: " << codes;
    }
}

TEST(RenderLiteral, StoredTextGivesFiftyFourCharacters) {
    // The text has 47 characters; its four quotes and one backslash take one more each, and the
    // enclosing quotes add two: 47 + 5 + 2 = 54.
    EXPECT_EQ(renderLiteral(U"main = putStrLn $ \"a = \" ++ show a ++ \"\\n\" ++ a").size(), 54u);
}

// ---------------------------------------------------------------------------------------------
// Round trip through an independent reader of the literal syntax.

// The reader takes the longest escape that matches, as a reader of this syntax must: digits run
// on as long as there are digits, and "\SOH" wins over "\SO". A separator that the writer did
// not need is counted, so that the test sees needless ones too.
struct Decoded {
    std::u32string text;
    // Grows together with text, so forms[k] belongs to text[k]. The views are valid just as long
    // as the literal's characters live.
    std::vector<std::string_view> forms;  // each character's escaped form, viewing the literal
    int needlessSeparators = 0;
};

constexpr std::array<std::string_view, 34> kNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",  "VT",
    "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
    "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",  "SP",  "DEL",
};

// The first 32 names sit at their own codes, and SP at 32 does too, but DEL sits at index 33 and
// has to be mapped to 127.
char32_t nameCode(std::size_t index) {
    if (index == 32) return 32;
    if (index == 33) return 127;
    return static_cast<char32_t>(index);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<Decoded> decodeLiteral(std::string_view literal) {
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
    const std::string_view body = literal.substr(1, literal.size() - 2);
    Decoded out;
    bool separatorPending = false;  // a "\&" was read and its need is not yet judged
    std::size_t i = 0;
    // Finds the previous character through out.forms.back(), so it has to run before the current
    // one is appended. For \200\&1 the last form is \200 and next is 1, so the separator is
    // needed; for \SO\&h it is needless, as \SOh cannot be misread.
    auto judgeSeparator = [&](char32_t next) {
        if (!separatorPending) return;
        separatorPending = false;
        const bool afterNumber = !out.forms.empty() && out.forms.back().size() > 1 &&
                                 out.forms.back()[0] == '\\' && isDigit(out.forms.back()[1]);
        const bool afterSO = !out.forms.empty() && out.forms.back() == "\\SO";
        const bool needed =
            (afterNumber && next >= U'0' && next <= U'9') || (afterSO && next == U'H');
        if (!needed) ++out.needlessSeparators;
    };
    while (i < body.size()) {
        const char c = body[i];
        if (c < 32 || c > 126 || c == '"') return std::nullopt;
        const std::size_t start = i;
        char32_t value = 0;
        if (c != '\\') {
            value = static_cast<unsigned char>(c);
            ++i;
        } else {
            if (++i == body.size()) return std::nullopt;
            const char e = body[i];
            static constexpr std::string_view kLetters = "abtnvfr";
            if (e == '&') {
                // Two separators in a row: the first is needless whatever follows, and the second
                // waits for its own judgement.
                if (separatorPending) ++out.needlessSeparators;
                separatorPending = true;
                ++i;
                continue;
            } else if (e == '"' || e == '\\') {
                value = static_cast<unsigned char>(e);
                ++i;
            } else if (kLetters.find(e) != std::string_view::npos) {
                value = static_cast<char32_t>(7 + kLetters.find(e));
                ++i;
            } else if (isDigit(e)) {
                std::uint64_t number = 0;
                while (i < body.size() && isDigit(body[i])) {
                    number = number * 10 + static_cast<unsigned>(body[i] - '0');
                    // Tested after each digit, so number stays small enough that the next step
                    // cannot overflow, however long the run of digits. 1114111 is the last value
                    // accepted.
                    if (number > 0x10FFFF) return std::nullopt;
                    ++i;
                }
                value = static_cast<char32_t>(number);
            } else {
                // kNames.size() means no match yet. For \SOH both SOH and SO match, and the longer
                // one is kept whatever their order in the table. Near the end substr gives a
                // shorter piece, which cannot equal a longer name.
                std::size_t best = kNames.size();
                for (std::size_t n = 0; n < kNames.size(); ++n) {
                    if (body.substr(i, kNames[n].size()) == kNames[n] &&
                        (best == kNames.size() || kNames[n].size() > kNames[best].size())) {
                        best = n;
                    }
                }
                if (best == kNames.size()) return std::nullopt;
                value = nameCode(best);
                i += kNames[best].size();
            }
        }
        judgeSeparator(value);
        out.text += value;
        out.forms.emplace_back(body.substr(start, i - start));
    }
    if (separatorPending) ++out.needlessSeparators;  // a separator before the closing quote
    return out;
}

// The escaped form a character must have when the rules leave only one choice, else empty.
std::string fixedForm(char32_t c) {
    // Plain printable characters and codes above 127 have one expected spelling: A stays A and 200
    // is \200. Control characters, 127, the quote and the backslash give an empty string, so
    // expectRoundTrip does not compare their form.
    if (c >= 32 && c <= 126 && c != U'"' && c != U'\\') return std::string(1, static_cast<char>(c));
    if (c > 127) return std::string(1, '\\').append(std::to_string(std::uint32_t(c)));
    return {};
}

// Checks are gathered before asserting: texts here run to millions of characters.
void expectRoundTrip(const std::u32string& text) {
    const std::string literal = renderLiteral(text);
    ASSERT_GE(literal.size(), 2u);
    ASSERT_EQ(literal.front(), '"');
    ASSERT_EQ(literal.back(), '"');
    const auto unprintable =
        std::find_if(literal.begin(), literal.end(), [](char c) { return c < 32 || c > 126; });
    ASSERT_EQ(unprintable, literal.end()) << "byte " << int(*unprintable);

    const auto decoded = decodeLiteral(literal);
    ASSERT_TRUE(decoded.has_value()) << literal;
    ASSERT_EQ(decoded->text, text) << literal;
    EXPECT_EQ(decoded->needlessSeparators, 0) << literal;
    // The texts are equal by now, so forms has an entry for each k. This loop catches spellings
    // that decode properly but are not expected, such as \65 for A.
    for (std::size_t k = 0; k < text.size(); ++k) {
        const std::string expected = fixedForm(text[k]);
        if (!expected.empty() && decoded->forms[k] != expected) {
            FAIL() << "character " << k << " (" << std::uint32_t(text[k]) << ") written as "
                   << decoded->forms[k] << ", not " << expected;
        }
    }
}

TEST(RenderLiteral, ReaderRejectsWhatIsNotALiteral) {
    // In turn: too short twice, no quotes, a backslash with nothing after it, a bare inner quote,
    // an unknown escape, a number one past the maximum, and a raw line feed.
    for (std::string_view bad :
         {"", "\"", "abc", "\"\\\"", "\"a\"b\"", "\"\\q\"", "\"\\1114112\"", "\"\n\""}) {
        EXPECT_FALSE(decodeLiteral(bad).has_value()) << bad;
    }
    EXPECT_EQ(decodeLiteral(R"("\SOH")")->text, U"\u0001");
    EXPECT_EQ(decodeLiteral(R"("\SO\&H")")->text, U"\u000EH");
    EXPECT_EQ(decodeLiteral(R"("\&")")->needlessSeparators, 1);
}

TEST(RenderLiteral, RoundTripsAdversarialTexts) {
    // Every code point below 256 and a few far ones, each followed by every character that could
    // join its escaped form or be taken by it.
    std::vector<char32_t> firsts;
    for (char32_t c = 0; c < 256; ++c)
        firsts.push_back(c);
    for (char32_t c : {0x661u, 0xD7FFu, 0xD800u, 0xDFFFu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        firsts.push_back(c);
    }
    std::u32string followers = U"0123456789HhI\"\\& ";
    followers += {U'\0', U'\x01', U'\x0E', U'\x7F', U'\u0080', U'\U0010FFFF'};
    for (char32_t first : firsts) {
        expectRoundTrip(std::u32string(1, first));
        for (char32_t next : followers) {
            expectRoundTrip(std::u32string{first, next});
            // Here first also follows next, so a digit or H taken from firsts is tested behind the
            // followers' escapes, such as 5 behind \1114111.
            expectRoundTrip(std::u32string{next, first, next});
        }
    }
    // Every control character and 127 in one text, NUL first, inside and last.
    std::u32string controls;
    for (char32_t c = 0; c < 32; ++c)
        controls += c;
    controls += U'\x7F';
    controls += U'\0';
    expectRoundTrip(controls);
    // Every code point up to U+10FFFF, each followed by an ASCII digit.
    std::u32string all;
    // The digit is the code modulo 10, so code 200 is followed by 0 and has to be written \200\&0.
    // The text comes to 2 x 1114112 = 2228224 characters.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        all += c;
        all += static_cast<char32_t>(U'0' + c % 10);
    }
    expectRoundTrip(all);
}

TEST(RenderLiteral, RoundTripsRandomTexts) {
    std::mt19937 random(20240521);
    std::uniform_int_distribution<int> length(0, 64);
    std::uniform_int_distribution<int> band(0, 10);
    std::uniform_int_distribution<std::uint32_t> low(0, 160), bmp(128, 0xFFFF), any(0, 0x10FFFF),
        digit(U'0', U'9');
    for (int n = 0; n < 5000; ++n) {
        std::u32string text;
        for (int k = length(random); k > 0; --k) {
            // Of the eleven bands, four draw codes up to 160 and two draw digits. H and code 14
            // have a band each, so that the pair needing a separator turns up often.
            const int b = band(random);
            std::uint32_t c;
            if (b < 4) {
                c = low(random);
            } else if (b < 6) {
                c = digit(random);
            } else if (b == 6) {
                c = U'H';
            } else if (b == 7) {
                c = 14;
            } else if (b < 10) {
                c = bmp(random);
            } else {
                c = any(random);
            }
            text += static_cast<char32_t>(c);
        }
        expectRoundTrip(text);
        // A fatal assertion inside expectRoundTrip leaves just that function, so the loop has to
        // ask and stop by itself.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace orvaline
