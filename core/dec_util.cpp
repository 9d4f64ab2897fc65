/*
 * Implements the message-formatting exception constructor, the wiping of buffers and strings, and
 * the byte reversal of 32-bit words.
 */
#include "core/dec_util.h"

#include <cstring>
#include <new>

#include "platform/endian.h"

namespace qvl {

EDECException::EDECException(std::string_view Msg, std::initializer_list<FormatArg> Args)
    : Exception(std::string()) {
    // The base starts with an empty text so that a throwing Format can be caught here.
    try {
        FMessage = Format(Msg, Args);
    } catch (...) {
        FMessage = std::string(Msg) + " Arguments are invalid!";
    }
}

void WipeBuffer(void* Buffer, std::size_t Size) noexcept {
    if (!Buffer || Size == 0) return;
    for (unsigned char pattern : {0x55, 0xAA, 0xFF, 0x00}) {
        std::memset(Buffer, pattern, Size);
        // The compiler must assume the memory is read here, so no pass is dropped as a dead store.
        asm volatile("" : : "r"(Buffer) : "memory");
    }
}

void WipeByteString(std::string& Value) noexcept {
    // Wiping comes first, because clear() alone would leave the characters in memory.
    if (!Value.empty()) WipeBuffer(Value.data(), Value.size());
    Value.clear();
    Value.shrink_to_fit();
}

void SwapLongBuffer(const void* Source, void* Dest, std::size_t Count) noexcept {
    auto* s = static_cast<const unsigned char*>(Source);
    auto* d = static_cast<unsigned char*>(Dest);
    // Each word is loaded before it is stored, so Dest may equal Source; 0x11223344 becomes
    // 0x44332211.
    for (std::size_t i = 0; i < Count; ++i)
        StoreLE<uint32_t>(d + 4 * i, ByteSwap32(LoadLE<uint32_t>(s + 4 * i)));
}

} // namespace qvl
