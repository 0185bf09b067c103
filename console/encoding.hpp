// The locale converter: characters to the bytes of the locale's character set.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace console {

class Converter {
  public:
    // iconv from four-byte little-endian characters to nl_langinfo(CODESET); throws the
    // "mkTextEncoding" error.
    static std::unique_ptr<Converter> forLocale();
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    struct Step {
        std::size_t taken;     // characters converted
        std::size_t produced;  // bytes written
    };
    // One conversion step from `count` characters (one byte each, codes 0 to 255) into `out`.
    // Stops early when the next character does not fit; throws errnoError for a character the
    // character set cannot represent when it is the first of the step.
    Step convert(const unsigned char* chars, std::size_t count, char* out, std::size_t room);

  private:
    explicit Converter(iconv_t handle) : handle_(handle) {}
    // True when the character set keeps every ASCII character as its one byte, as every
    // character set of a C library locale does.
    bool convertsAsciiUnchanged();

    iconv_t handle_;
    bool asciiUnchanged_ = false;
    std::unique_ptr<std::uint32_t[]> wide_;  // the characters of one piece, four bytes each
};

}  // namespace console
