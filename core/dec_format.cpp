/*
 * Turns bytes into copied, hexadecimal or Base64 text and back, and checks text against a format's
 * character table. The non-virtual Encode, Decode and IsValid hand pointer and length to the
 * virtual EncodeData, DecodeData and IsValidData; the first two return the string filled there.
 * The formats keep no state, so one shared instance of each is enough. FormatEncode and
 * FormatDecode are the entry points that also take a null format.
 */
#include "core/dec_format.h"

#include "core/messages.h"

namespace qvl {

namespace {
// The order matters: entries 0 to 15 are the digits by value, 16 and 17 the prefix marks X and $.
// Decoding looks no further than these 18.
constexpr std::string_view HexTable = "0123456789ABCDEFX$ abcdefhHx()[]{},;:-_/\\*+\"'\t\n\r";
// Entries 0 to 63 are the Base64 digits by value and entry 64 is the padding sign; decoding
// searches just these 65.
constexpr std::string_view Mime64Table =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= $()[]{},;:-_\\*\"'\t\n\r";
static_assert(HexTable.size() == 48);
static_assert(Mime64Table.size() == 85);

// Index of c among the first Count characters of Table, or -1.
int Find(std::string_view Table, std::size_t Count, unsigned char c) {
    std::size_t pos = Table.substr(0, Count).find(static_cast<char>(c));
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}
} // namespace

// A format that overrides none of these makes Encode and Decode return an empty string instead of
// failing.
void TDECFormat::EncodeData(const void*, std::size_t, std::string&) const {}
void TDECFormat::DecodeData(const void*, std::size_t, std::string&) const {}
bool TDECFormat::IsValidData(const void*, std::size_t) const {
    return false;
}

std::string TDECFormat::Encode(std::string_view Value) const {
    if (Value.empty()) throw ERangeError();
    return Encode(Value.data(), Value.size());
}

// Unlike the byte-string form, this one passes a Size of 0 on: TFormat_Copy refuses it, the hex
// and Base64 formats return an empty string.
std::string TDECFormat::Encode(const void* Data, std::size_t Size) const {
    std::string result;
    EncodeData(Data, Size, result);
    return result;
}

std::string TDECFormat::Decode(std::string_view Value) const {
    if (Value.empty()) throw ERangeError();
    return Decode(Value.data(), Value.size());
}

std::string TDECFormat::Decode(const void* Data, std::size_t Size) const {
    std::string result;
    DecodeData(Data, Size, result);
    return result;
}

bool TDECFormat::IsValid(std::string_view Value) const {
    if (Value.empty()) throw ERangeError();
    return IsValidData(Value.data(), Value.size());
}

bool TDECFormat::IsValid(const void* Data, std::size_t Size) const {
    return IsValidData(Data, Size);
}

const TFormat_Copy& TFormat_Copy::Instance() {
    static const TFormat_Copy instance;
    return instance;
}

void TFormat_Copy::EncodeData(const void* Source, std::size_t Size, std::string& Dest) const {
    if (Size == 0) throw ERangeError();
    Dest.assign(static_cast<const char*>(Source), Size);
}

void TFormat_Copy::DecodeData(const void* Source, std::size_t Size, std::string& Dest) const {
    EncodeData(Source, Size, Dest);
}

bool TFormat_Copy::IsValidData(const void*, std::size_t) const {
    return true;
}

const TFormat_HEX& TFormat_HEX::Instance() {
    static const TFormat_HEX instance;
    return instance;
}

std::string_view TFormat_HEX::CharTable() {
    return HexTable;
}

void TFormat_HEX::EncodeData(const void* Source, std::size_t Size, std::string& Dest) const {
    auto* s = static_cast<const unsigned char*>(Source);
    // Dest is resized before Source is read, so Source must not point into Dest.
    Dest.resize(Size * 2);
    for (std::size_t i = 0; i < Size; ++i) {
        Dest[2 * i] = HexTable[s[i] >> 4];
        Dest[2 * i + 1] = HexTable[s[i] & 15];
    }
}

void TFormat_HEX::DecodeData(const void* Source, std::size_t Size, std::string& Dest) const {
    auto* s = static_cast<const unsigned char*>(Source);
    Dest.clear();
    Dest.reserve(Size / 2);
    bool prefixSeen = false;
    bool high = true;
    unsigned char pending = 0;
    for (std::size_t i = 0; i < Size; ++i) {
        unsigned char c = s[i];
        int v = Find(HexTable, 18, c);
        if (v < 0) {
            // Folded letters are looked up among the 16 digits only, so "a" gives 10 but a
            // lower-case "x" is refused.
            if (c >= 'a' && c <= 'z') v = Find(HexTable, 16, static_cast<unsigned char>(c - 32));
            if (v < 0) throw EDECException(msg::DECInvalidFormat, {std::string_view("HEX")});
        }
        if (v >= 16) {
            // In "0X1F" the 0 is already pending as a high digit when X arrives. Setting high
            // again drops it, so 1 and F pair up as 0x1F.
            if (!prefixSeen) {
                prefixSeen = true;
                Dest.clear();
                high = true;
            }
            continue;
        }
        if (high) {
            pending = static_cast<unsigned char>(v << 4);
        } else {
            Dest.push_back(static_cast<char>(pending | v));
        }
        high = !high;
    }
}

// Searches the whole table, separators and quotes included, not just the entries that decoding
// uses. TFormat_MIME64 inherits this method and supplies its own characters through Table(). An
// empty buffer passes.
bool TFormat_HEX::IsValidData(const void* Data, std::size_t Size) const {
    auto* s = static_cast<const unsigned char*>(Data);
    std::string_view table = Table();
    for (std::size_t i = 0; i < Size; ++i)
        if (Find(table, table.size(), s[i]) < 0) return false;
    return true;
}

const TFormat_MIME64& TFormat_MIME64::Instance() {
    static const TFormat_MIME64 instance;
    return instance;
}

std::string_view TFormat_MIME64::CharTable() {
    return Mime64Table;
}

void TFormat_MIME64::EncodeData(const void* Source, std::size_t Size, std::string& Dest) const {
    auto* s = static_cast<const unsigned char*>(Source);
    Dest.clear();
    Dest.reserve((Size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= Size; i += 3) {
        uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
        Dest.push_back(Mime64Table[v >> 18]);
        Dest.push_back(Mime64Table[(v >> 12) & 63]);
        Dest.push_back(Mime64Table[(v >> 6) & 63]);
        Dest.push_back(Mime64Table[v & 63]);
    }
    std::size_t rest = Size - i;
    if (rest > 0) {
        // One or two bytes are left, placed at the top of the 24 bits as in a full group. The
        // single byte "M" (0x4D) gives the indexes 19 and 16, so "TQ==".
        uint32_t v = uint32_t(s[i]) << 16;
        if (rest == 2) v |= uint32_t(s[i + 1]) << 8;
        Dest.push_back(Mime64Table[v >> 18]);
        Dest.push_back(Mime64Table[(v >> 12) & 63]);
        Dest.push_back(rest == 2 ? Mime64Table[(v >> 6) & 63] : '=');
        Dest.push_back('=');
    }
}

void TFormat_MIME64::DecodeData(const void* Source, std::size_t Size, std::string& Dest) const {
    auto* s = static_cast<const unsigned char*>(Source);
    Dest.clear();
    Dest.reserve(Size / 4 * 3 + 2);
    uint32_t acc = 0;
    int count = 0;
    for (std::size_t i = 0; i < Size; ++i) {
        int v = Find(Mime64Table, 65, s[i]);
        if (v < 0) continue;
        if (v == 64) break;
        acc = (acc << 6) | uint32_t(v);
        if (++count == 4) {
            Dest.push_back(static_cast<char>(acc >> 16));
            Dest.push_back(static_cast<char>(acc >> 8));
            Dest.push_back(static_cast<char>(acc));
            acc = 0;
            count = 0;
        }
    }
    // Two leftover digits hold 12 bits, of which the low 4 are filler: "TQ" gives 0x4D0, and
    // shifting by 4 restores 0x4D. Three digits hold 18 bits with 2 of filler. A single digit has
    // too few bits for a byte and is dropped.
    if (count == 2) {
        Dest.push_back(static_cast<char>(acc >> 4));
    } else if (count == 3) {
        Dest.push_back(static_cast<char>(acc >> 10));
        Dest.push_back(static_cast<char>(acc >> 2));
    }
}

std::string FormatEncode(const TDECFormat* Format, const void* Data, std::size_t Size) {
    return (Format ? *Format : TFormat_Copy::Instance()).Encode(Data, Size);
}

std::string FormatDecode(const TDECFormat* Format, std::string_view Text) {
    return (Format ? *Format : TFormat_Copy::Instance()).Decode(Text.data(), Text.size());
}

} // namespace qvl
