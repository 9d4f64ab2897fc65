// Serialisation primitives shared by every file and wire format: exact transfers, strings,
// Booleans, string lists and crypto parameters, each raising the caller's native code when the
// stream falls short, so that a failure names the field that broke.
//
// Reading is checked: every length or count read is tested against the bytes left in the stream
// and against the limits of its type before anything is allocated or copied, so a corrupt or
// hostile stream gets an EQVLException with the field's code, never a huge allocation or a crash.
// Later formats build on the same checks (LoadValueFromStream, LoadLengthFromStream,
// LoadCountFromStream, CheckStreamBytesLeft).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/shared_types.h"
#include "platform/endian.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace qvl {

class TQVLWideStringList;

// Native codes of the single fields of the crypto-parameter form.
inline constexpr int32_t CryptoSaveCodes[7] = {11151, 11152, 11153, 11154, 11155, 11156, 11157};
inline constexpr int32_t CryptoLoadCodes[7] = {11158, 11159, 11160, 11161, 11162, 11163, 11164};

// Exact transfers: exactly Count bytes, or Code with the position, size, count and moved count.
void SaveDataToStream(const void* Buffer, int32_t Count, TStream& Stream, int32_t Code);
void LoadDataFromStream(void* Buffer, int32_t Count, TStream& Stream, int32_t Code);

// Bytes between the position and the end (0 when the position is past the end or negative).
int64_t StreamBytesLeft(TStream& Stream);
// Raises Code unless at least Needed bytes are left.
void CheckStreamBytesLeft(TStream& Stream, int64_t Needed, int32_t Code);

// A little-endian number (or any trivially copyable value) in its exact size.
template <typename T> void SaveValueToStream(T Value, TStream& Stream, int32_t Code) {
    static_assert(std::is_trivially_copyable_v<T>);
    uint8_t bytes[sizeof(T)];
    StoreLE<T>(bytes, Value);
    SaveDataToStream(bytes, static_cast<int32_t>(sizeof(T)), Stream, Code);
}
template <typename T> T LoadValueFromStream(TStream& Stream, int32_t Code) {
    static_assert(std::is_trivially_copyable_v<T>);
    uint8_t bytes[sizeof(T)];
    LoadDataFromStream(bytes, static_cast<int32_t>(sizeof(T)), Stream, Code);
    return LoadLE<T>(bytes);
}

// Reads an Int32 byte length and checks it: not negative, a multiple of Unit, at most MaxLength
// and no more than the bytes left. Raises Code otherwise.
int32_t LoadLengthFromStream(TStream& Stream, int32_t Code, int32_t Unit = 1,
                             int32_t MaxLength = std::numeric_limits<int32_t>::max());
// Reads an Int32 item count and checks it: not negative, at most MaxCount, and Count x
// MinItemBytes (at least 1) no more than the bytes left. Raises Code otherwise.
int32_t LoadCountFromStream(TStream& Stream, int32_t Code, int64_t MinItemBytes,
                            int32_t MaxCount = std::numeric_limits<int32_t>::max());

// Int32 byte length, then the bytes.
void SaveAnsiStringToStream(const AnsiString& S, TStream& Stream, int32_t Code);
void LoadAnsiStringFromStream(AnsiString& S, TStream& Stream, int32_t Code);
// Int32 byte length (2 x characters), then the UTF-16LE code units.
void SaveWideStringToStream(const WideString& S, TStream& Stream, int32_t Code);
void LoadWideStringFromStream(WideString& S, TStream& Stream, int32_t Code);
// One byte: 0xFF / 0x00; any non-zero byte reads as True.
void SaveBooleanToStream(bool Value, TStream& Stream, int32_t Code);
bool LoadBooleanFromStream(bool& Value, TStream& Stream, int32_t Code);
bool LoadBooleanFromStream(TStream& Stream, int32_t Code);

// Int32 count, then the wide strings.
void SaveWideStringsToStream(const std::vector<WideString>& List, TStream& Stream, int32_t Code);
void LoadWideStringsFromStream(std::vector<WideString>& List, TStream& Stream, int32_t Code);
// The string-list form read into a list of ANSI texts (each narrowed).
void LoadStringsFromStream(std::vector<AnsiString>& List, TStream& Stream, int32_t Code);
// The string-list form of a wide string list: the item count (0 for no list), then every item
// in index order.
void SaveWideStringListToStream(const TQVLWideStringList* List, TStream& Stream, int32_t Code);
// Reads the count, sizes the list to it and stores each item at its index. The items are read
// completely before the list changes, so a malformed stream leaves the list as it was.
void LoadWideStringListFromStream(TQVLWideStringList& List, TStream& Stream, int32_t Code);

// The crypto-parameter form. Failures raise Code with "Error saving crypto params: %s" /
// "Error loading crypto params: %s". Loading leaves the record unchanged on failure and keeps
// its InitVectorSize.
void SaveCryptoParamsToStream(const TQVLCryptoInfo& CryptoInfo, TStream& Stream, int32_t Code,
                              bool Skip = false);
void LoadCryptoParamsFromStream(TQVLCryptoInfo& CryptoInfo, TStream& Stream, int32_t Code,
                                bool Skip = false);

// Seeks and checks that the position reached is the one asked.
void SetStreamPosition(TStream& Stream, int32_t Code, int64_t Position);

// The operating system's temporary folder ($TMPDIR or /tmp), with a trailing separator.
void GetTempPathString(WideString& Path);
// The temporary folder, set once at start-up by InitTempPath.
extern WideString QVLTempPath;
void InitTempPath();
// Creates a new empty file in the temporary folder whose name begins "QVL" and returns its full
// name. ERangeError when the temporary path was never set; EOSError when no file can be made.
void MakeTempFileName(WideString& FileName);

// True when the name names an existing file. ANSI names are ISO-8859-1 text, wide names UTF-16;
// a non-empty wide name wins over the ANSI one.
bool IsAnsiFileExists(const char* FileName);
bool IsWideFileExists(const char16_t* FileName);
bool IsPCharFileExists(const char* AnsiName, const char16_t* WideName);
bool IsFileExists(const AnsiString& AnsiName, const WideString& WideName);

} // namespace qvl
