// Binary-to-text formats of the crypto library: copy, hexadecimal and Base64.
// Each format is a class with one shared instance; the static helpers take byte strings or
// buffers. Wherever the library takes a format, none (nullptr) means TFormat_Copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/dec_util.h"

namespace qvl {

class TDECFormat : public TDECObject {
public:
    // Slot operations; the base versions do nothing and answer false.
    virtual void EncodeData(const void* Source, std::size_t Size, std::string& Dest) const;
    virtual void DecodeData(const void* Source, std::size_t Size, std::string& Dest) const;
    virtual bool IsValidData(const void* Data, std::size_t Size) const;

    // The byte-string forms refuse an empty string with ERangeError.
    std::string Encode(std::string_view Value) const;
    std::string Encode(const void* Data, std::size_t Size) const;
    std::string Decode(std::string_view Value) const;
    std::string Decode(const void* Data, std::size_t Size) const;
    bool IsValid(std::string_view Value) const;
    bool IsValid(const void* Data, std::size_t Size) const;
};

// The bytes unchanged; a size of 0 is refused with ERangeError.
class TFormat_Copy : public TDECFormat {
public:
    static const TFormat_Copy& Instance();
    void EncodeData(const void* Source, std::size_t Size, std::string& Dest) const override;
    void DecodeData(const void* Source, std::size_t Size, std::string& Dest) const override;
    bool IsValidData(const void* Data, std::size_t Size) const override;
};

// Two upper-case hexadecimal digits per byte. Decoding accepts lower-case digits, skips a
// leading "0X" or "$" (the first X or $ discards what was decoded before it, later ones are
// ignored), drops a final single digit and refuses any other character with EDECException.
class TFormat_HEX : public TDECFormat {
public:
    static const TFormat_HEX& Instance();
    static std::string_view CharTable();
    void EncodeData(const void* Source, std::size_t Size, std::string& Dest) const override;
    void DecodeData(const void* Source, std::size_t Size, std::string& Dest) const override;
    bool IsValidData(const void* Data, std::size_t Size) const override;

protected:
    virtual std::string_view Table() const { return CharTable(); }
};

// Base64 with "=" padding and no line breaks. Decoding skips characters outside the Base64
// alphabet, stops at the first "=" and never fails.
class TFormat_MIME64 : public TFormat_HEX {
public:
    static const TFormat_MIME64& Instance();
    static std::string_view CharTable();
    void EncodeData(const void* Source, std::size_t Size, std::string& Dest) const override;
    void DecodeData(const void* Source, std::size_t Size, std::string& Dest) const override;

protected:
    std::string_view Table() const override { return CharTable(); }
};

// Text of Data in Format (none = TFormat_Copy).
std::string FormatEncode(const TDECFormat* Format, const void* Data, std::size_t Size);
// Bytes of a text in Format (none = TFormat_Copy).
std::string FormatDecode(const TDECFormat* Format, std::string_view Text);

} // namespace qvl
