// Common ground of the crypto library: its exception classes, the base object and the wipe and
// byte helpers that every cipher, hash and format uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
class EStringFormat : public EProtection {
public:
    using EProtection::EProtection;
};
class ERandom : public EProtection {
public:
    using EProtection::EProtection;
};

// Base of the library's objects. Freed instances are zero-filled before their memory goes back
// to the allocator, so no key material survives in freed objects.
class TDECObject {
public:
    TDECObject() = default;
    TDECObject(const TDECObject&) = delete;
    TDECObject& operator=(const TDECObject&) = delete;
    virtual ~TDECObject() = default;

    static void operator delete(void* p, std::size_t size) noexcept;
};

// Overwrites Size bytes four times, with 0x55, 0xAA, 0xFF and finally 0x00; the buffer ends all
// zero. The writes are not removed by the compiler.
void WipeBuffer(void* Buffer, std::size_t Size) noexcept;
// Wipes the bytes of a byte string with WipeBuffer and leaves it empty.
void WipeByteString(std::string& Value) noexcept;
// Dest[i] = A[i] xor B[i]; Dest may be A or B.
void XorBytes(void* Dest, const void* A, const void* B, std::size_t Size) noexcept;

inline uint32_t ByteSwap32(uint32_t Value) noexcept {
    return __builtin_bswap32(Value);
}
// Reverses the bytes of each of Count 32-bit words of an unaligned buffer.
void SwapLongBuffer(const void* Source, void* Dest, std::size_t Count) noexcept;

} // namespace qvl
