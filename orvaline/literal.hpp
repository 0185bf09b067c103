// Rendering a text as a double-quoted, escaped literal.
#pragma once

#include <string>
#include <string_view>

namespace orvaline {

// The literal of `text`: a double quote, one escaped form per code point, a double quote. The
// result holds printable ASCII (32 to 126) only. Pure: no state, no locale, no failure; a code
// point above 127 (whatever its value) becomes a decimal escape, and 0 is an ordinary character.
//
// "\&" is an empty separator that keeps a reader from taking too much: it follows a decimal
// escape whose next character is an ASCII digit (else the digit would join the number), and
// "\SO" whose next character is 'H' (else it would read as "\SOH"). Nothing else gets one.
std::string renderLiteral(std::u32string_view text);

}  // namespace orvaline
