// Refused memory ends the process at once with a report line; nothing is flushed. The
// allocation functions are replaced so that the size of the refused request is known.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "console/error.hpp"
#include "console/sys.hpp"

namespace {

// Room for the line with a program name of any usual length; only memory that needs no
// allocation is used once the system has refused it.
char reportLine[4096];

[[noreturn]] void refuseMemory(std::size_t size) noexcept {
    // "<program>: out of memory (requested N bytes)\n", in one write so that no other output
    // cuts into it.
    char digits[24];
    int at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size > 0);
    const std::string& name = console::programName();
    static constexpr char kHead[] = ": out of memory (requested ";
    static constexpr char kTail[] = " bytes)\n";
    std::size_t length = 0;
    auto append = [&](const char* text, std::size_t count) {
        std::size_t fits = count < sizeof reportLine - length ? count : sizeof reportLine - length;
        std::memcpy(reportLine + length, text, fits);
        length += fits;
    };
    append(name.data(), name.size());
    append(kHead, sizeof kHead - 1);
    append(digits + at, sizeof digits - at);
    append(kTail, sizeof kTail - 1);
    console::sys::writeAllBlocking(2, reportLine, length);
    ::_exit(1);
}

void* allocate(std::size_t size) noexcept {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) refuseMemory(size);
    return memory;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
    std::size_t align = static_cast<std::size_t>(alignment);
    std::size_t rounded = (size + align - 1) / align * align;
    void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded);
    if (memory == nullptr) refuseMemory(size);
    return memory;
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
