/*
 * Turns one-byte characters into the bytes of the current locale's character set through iconv.
 * forLocale opens the handle and probes it once; the answer decides whether convert may copy ASCII
 * itself and bypass iconv. The locale has to be set before forLocale, since nl_langinfo reads the
 * one in force. A caller repeats convert, moving on by taken and produced, because one step may
 * cover only part of the text.
 */
#include "console/encoding.hpp"

#include <langinfo.h>

#include <bit>
#include <cerrno>

#include "console/error.hpp"

namespace console {

namespace {
constexpr std::size_t kWideChunk = 2048;
}

std::unique_ptr<Converter> Converter::forLocale() {
    // UCS-4LE is UTF-32LE for every character a text here holds (0 to 255), and the C library
    // converts it without loading a module.
    iconv_t handle = ::iconv_open(::nl_langinfo(CODESET), "UCS-4LE");
    if (handle == reinterpret_cast<iconv_t>(-1)) throw errnoError("mkTextEncoding", errno);
    std::unique_ptr<Converter> converter(new Converter(handle));
    converter->asciiUnchanged_ = converter->convertsAsciiUnchanged();
    return converter;
}

bool Converter::convertsAsciiUnchanged() {
    std::uint32_t ascii[128];
    for (std::uint32_t c = 0; c < 128; ++c)
        ascii[c] = c;
    char bytes[128 * 8];
    char* in = reinterpret_cast<char*>(ascii);
    std::size_t inLeft = sizeof ascii;
    char* out = bytes;
    std::size_t outLeft = sizeof bytes;
    std::size_t result = ::iconv(handle_, &in, &inLeft, &out, &outLeft);
    ::iconv(handle_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    // A character set that spends two bytes on each character produces at least 256 bytes here and
    // fails the count.
    if (result == static_cast<std::size_t>(-1) || out - bytes != 128) return false;
    for (int c = 0; c < 128; ++c) {
        if (bytes[c] != static_cast<char>(c)) return false;
    }
    return true;
}

Converter::~Converter() {
    ::iconv_close(handle_);
}

Converter::Step Converter::convert(const unsigned char* chars, std::size_t count, char* out,
                                   std::size_t room) {
    if (asciiUnchanged_) {
        // Log lines are mostly ASCII: a run of it is copied as it stands.
        std::size_t limit = count < room ? count : room;
        std::size_t run = 0;
        while (run < limit && chars[run] < 0x80) {
            out[run] = static_cast<char>(chars[run]);
            ++run;
        }
        // Ends the step at the first other character: for "ab" followed by 0xE9 this returns {2,
        // 2}, and the next call, with a run of 0, hands 0xE9 to iconv.
        if (run > 0) return {run, run};
    }
    if (!wide_) wide_ = std::make_unique<std::uint32_t[]>(kWideChunk);
    std::size_t chunk = count < kWideChunk ? count : kWideChunk;
    static_assert(std::endian::native == std::endian::little, "UCS-4LE is filled in host order");
    for (std::size_t i = 0; i < chunk; ++i)
        wide_[i] = chars[i];

    char* in = reinterpret_cast<char*>(wide_.get());
    std::size_t inLeft = chunk * sizeof(std::uint32_t);
    char* outStart = out;
    std::size_t outLeft = room;
    std::size_t result = ::iconv(handle_, &in, &inLeft, &out, &outLeft);
    int error = result == static_cast<std::size_t>(-1) ? errno : 0;
    // iconv lowers inLeft by the input it consumed: with 10 characters and 12 bytes left, 3 remain
    // and 7 were taken.
    std::size_t taken = chunk - inLeft / sizeof(std::uint32_t);
    // After some progress the step returns normally instead; the next one starts at the
    // unrepresentable character, takes nothing and throws.
    if (error == EILSEQ && taken == 0) throw errnoError("iconv", EILSEQ);
    if (error != 0 && error != E2BIG && error != EINVAL && error != EILSEQ) {
        throw errnoError("iconv", error);
    }
    return {taken, static_cast<std::size_t>(out - outStart)};
}

}  // namespace console
