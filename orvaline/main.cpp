// orvaline: writes two lines that, read as source text, are a program printing them.
#include <string>
#include <string_view>

#include "console/program.hpp"
#include "console/stream.hpp"
#include "orvaline/literal.hpp"

namespace {

// The stored text: 47 characters of printable ASCII. "\\n" is a backslash and an n, not a line
// feed.
constexpr std::string_view a = "main = putStrLn $ \"a = \" ++ show a ++ \"\\n\" ++ a";

console::Task<void> printSelf() {
    // Every character of `a` is ASCII, so widening byte by byte gives its code points.
    std::string text = "a = " + orvaline::renderLiteral(std::u32string(a.begin(), a.end()));
    text += '\n';
    text += a;
    // One writeLine for both lines: standard output's buffering alone decides the writes.
    co_await console::writeLine(console::standardOutput(), std::move(text));
}

}  // namespace

int main(int, char** argv) {
    console::runProgram(argv[0], &printSelf);
}
