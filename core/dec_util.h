// Common ground of the crypto library: its exception classes, the base object and the wipe and
// byte helpers that every cipher, hash and format uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "platform/exception.h"
#include "platform/format.h"

namespace qvl {

// Errors of the crypto library: a message from the message table and no native code.
class EDECException : public Exception {
public:
    explicit EDECException(std::string_view Msg) : Exception(std::string(Msg)) {}
    // Formats Msg with Args; when they do not match, the text is the message followed by
    // " Arguments are invalid!".
    EDECException(std::string_view Msg, std::initializer_list<FormatArg> Args);
};

// Errors of the older library generation (protection chain, string formats, random generator).
class EProtection : public Exception {
public:
    using Exception::Exception;
};
class EStringFormat : public Exception {
public:
    using Exception::Exception;
};
class ERandom : public Exception {
public:
    using Exception::Exception;
};

// Overwrites Size bytes four times, with 0x55, 0xAA, 0xFF and finally 0x00; the buffer ends all
// zero. The writes are not removed by the compiler.
void WipeBuffer(void* Buffer, std::size_t Size) noexcept;

// Base of the library's objects. Freed instances are wiped (they end zero-filled) before their
// memory goes back to the allocator, so no key material survives in freed objects. The class
// allocation functions are a matched pair over the global sized ones, both visible here, so
// the compiler pairs every allocation with its release whatever it inlines.
class TDECObject {
public:
    TDECObject() = default;
    TDECObject(const TDECObject&) = delete;
    TDECObject& operator=(const TDECObject&) = delete;
    virtual ~TDECObject() = default;

    static void* operator new(std::size_t size) { return ::operator new(size); }
    // Sized: the virtual destructor passes the size of the most derived object.
    static void operator delete(void* p, std::size_t size) noexcept {
        if (!p) return;
        WipeBuffer(p, size);
        ::operator delete(p);
    }
};

// Wipes the bytes of a byte string with WipeBuffer and leaves it empty.
void WipeByteString(std::string& Value) noexcept;
// Dest[i] = A[i] xor B[i]; Dest may be A or B.
inline void XorBytes(void* Dest, const void* A, const void* B, std::size_t Size) noexcept {
    auto* d = static_cast<unsigned char*>(Dest);
    auto* a = static_cast<const unsigned char*>(A);
    auto* b = static_cast<const unsigned char*>(B);
    std::size_t i = 0;
    for (; i + 8 <= Size; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(d + i, &x, 8);
    }
    for (; i < Size; ++i)
        d[i] = a[i] ^ b[i];
}

inline uint32_t ByteSwap32(uint32_t Value) noexcept {
    return __builtin_bswap32(Value);
}
// Reverses the bytes of each of Count 32-bit words of an unaligned buffer.
void SwapLongBuffer(const void* Source, void* Dest, std::size_t Count) noexcept;

} // namespace qvl
