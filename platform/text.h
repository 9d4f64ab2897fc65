// Text helpers: UTF-16 wide strings, UTF-8 for the operating system and messages, and the
// ISO-8859-1 ANSI code page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvl {

using AnsiString = std::string;    // bytes in the ANSI code page (ISO-8859-1)
using WideString = std::u16string; // UTF-16 code units

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::u16string_view s);
// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string Utf8ToWide(std::string_view s);

// ANSI (ISO-8859-1) widening: each byte maps to the code point of the same value.
std::u16string AnsiToWide(std::string_view s);
// Narrowing: U+0000..U+00FF map to the same byte, anything else to '?'.
std::string WideToAnsi(std::u16string_view s);

// Length in bytes of a zero-terminated ANSI text (the bytes before the first zero byte); 0 for a
// null pointer.
size_t AnsiStrLen(const char* S) noexcept;

} // namespace qvl
