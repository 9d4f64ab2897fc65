/*
 * Moves byte blocks, strings, lists and encryption settings to and from a TStream, turning a short
 * transfer or an impossible length into an exception that carries a code from the caller or a
 * table. Variable-sized data has an Int32 length or count in front, which the loaders check
 * against the bytes left before they allocate for it. Strings, lists and settings are read into
 * locals and handed over once reading has succeeded, so a failed read leaves the target as it was.
 * The remaining functions choose a temp directory, create temp files in it and test whether files
 * exist.
 */
#include "core/stream_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "platform/file.h"

namespace qvl {

// The position a failure names is the one before the call: a stream moves by what it moved,
// so it is read back only when the call fell short (values are written and read a few bytes
// at a time, and the look-up before each cost as much as the copy).
void SaveDataToStream(const void* Buffer, int32_t Count, TStream& Stream, int32_t Code) {
    const int32_t moved = Stream.Write(Buffer, Count);
    if (moved != Count) {
        // Steps back over the part that did move: 3 of 8 bytes written with the stream now at 103
        // names position 100. A negative result counts as nothing moved.
        const int64_t pos = Stream.GetPosition() - std::max(moved, 0);
        throw EQVLException(Code, msg::CannotWriteToStream, {pos, Stream.GetSize(), Count, moved});
    }
}

void LoadDataFromStream(void* Buffer, int32_t Count, TStream& Stream, int32_t Code) {
    const int32_t moved = Stream.Read(Buffer, Count);
    if (moved != Count) {
        const int64_t pos = Stream.GetPosition() - std::max(moved, 0);
        throw EQVLException(Code, msg::CannotReadFromStream, {pos, Stream.GetSize(), Count, moved});
    }
}

// A position at or past the end, or a negative one, counts as no bytes left, so callers never get
// a negative number.
int64_t StreamBytesLeft(TStream& Stream) {
    const int64_t pos = Stream.GetPosition();
    const int64_t size = Stream.GetSize();
    return pos >= 0 && pos < size ? size - pos : 0;
}

void CheckStreamBytesLeft(TStream& Stream, int64_t Needed, int32_t Code) {
    const int64_t left = StreamBytesLeft(Stream);
    if (Needed < 0 || Needed > left)
        throw EQVLException(Code, msg::NotEnoughStreamData, {Stream.GetPosition(), Needed, left});
}

namespace {

// The one check of every length read: not negative, a multiple of Unit, at most MaxLength and
// no more than the bytes left. Pos is where the length field began.
int32_t CheckLength(TStream& Stream, int64_t Pos, int32_t Length, int32_t Code, int32_t Unit,
                    int32_t MaxLength) {
    // Taken after the length field has been read, so it counts only what follows that field. With
    // 10 bytes left and Unit 2, a length of 8 passes, while 7 fails as odd and 12 as too long.
    const int64_t left = StreamBytesLeft(Stream);
    if (Length < 0 || Length > MaxLength || (Unit > 1 && Length % Unit != 0) || Length > left)
        throw EQVLException(Code, msg::InvalidStreamLength, {Pos, Length, left});
    return Length;
}

// An Int32 byte length, then the bytes (none when empty).
void SaveCountedBytes(const AnsiString& S, TStream& Stream, int32_t LengthCode, int32_t BytesCode) {
    // The size has to fit the Int32 in front of the bytes; it is checked before anything is
    // written, so a refused string leaves no partial record.
    if (S.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw EQVLException(LengthCode, msg::InvalidStreamLength,
                            {Stream.GetPosition(), static_cast<int64_t>(S.size()), int64_t(0)});
    const int32_t n = static_cast<int32_t>(S.size());
    SaveValueToStream<int32_t>(n, Stream, LengthCode);
    if (n > 0) SaveDataToStream(S.data(), n, Stream, BytesCode);
}

} // namespace

int32_t LoadLengthFromStream(TStream& Stream, int32_t Code, int32_t Unit, int32_t MaxLength) {
    // Remembered before the read, because the error has to name where the length field began and
    // the read moves the stream past it.
    const int64_t pos = Stream.GetPosition();
    const int32_t length = LoadValueFromStream<int32_t>(Stream, Code);
    return CheckLength(Stream, pos, length, Code, Unit, MaxLength);
}

int32_t LoadCountFromStream(TStream& Stream, int32_t Code, int64_t MinItemBytes, int32_t MaxCount) {
    const int64_t pos = Stream.GetPosition();
    const int32_t count = LoadValueFromStream<int32_t>(Stream, Code);
    const int64_t left = StreamBytesLeft(Stream);
    // Every item takes at least one byte, so no count can ask for more items than bytes left.
    const int64_t itemBytes = MinItemBytes > 1 ? MinItemBytes : 1;
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 20 bytes
    // left and items of at least 6 bytes, 20 / 6 allows 3 items and a count of 4 is refused.
    if (count < 0 || count > MaxCount || count > left / itemBytes)
        throw EQVLException(Code, msg::InvalidStreamCount, {pos, count, left});
    return count;
}

void SaveAnsiStringToStream(const AnsiString& S, TStream& Stream, int32_t Code) {
    SaveCountedBytes(S, Stream, Code, Code);
}

void LoadAnsiStringFromStream(AnsiString& S, TStream& Stream, int32_t Code) {
    const int32_t n = LoadLengthFromStream(Stream, Code);
    // Filled apart from S, so S keeps its old content when the read raises.
    AnsiString result(static_cast<size_t>(n), '\0');
    if (n > 0) LoadDataFromStream(result.data(), n, Stream, Code);
    S = std::move(result);
}

void SaveWideStringToStream(const WideString& S, TStream& Stream, int32_t Code) {
    // The stream holds a byte length, twice the number of UTF-16 units, so the limit is half the
    // Int32 range: 1073741823 units make 2147483646 bytes, which still fits.
    if (S.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2))
        throw EQVLException(Code, msg::InvalidStreamLength,
                            {Stream.GetPosition(), static_cast<int64_t>(S.size()) * 2, int64_t(0)});
    const int32_t n = static_cast<int32_t>(S.size() * 2);
    SaveValueToStream<int32_t>(n, Stream, Code);
    if (n == 0) return;
    std::string bytes(static_cast<size_t>(n), '\0');
    // Each unit is stored low byte first whatever the byte order of the machine, as the loader
    // expects; copying the string's memory as it is would tie the stream to the host.
    for (size_t i = 0; i < S.size(); ++i)
        StoreLE<uint16_t>(&bytes[i * 2], static_cast<uint16_t>(S[i]));
    SaveDataToStream(bytes.data(), n, Stream, Code);
}

void LoadWideStringFromStream(WideString& S, TStream& Stream, int32_t Code) {
    // Unit 2 refuses an odd byte length, which would cut a UTF-16 unit in half. A length of 6
    // gives 3 units below.
    const int32_t n = LoadLengthFromStream(Stream, Code, 2);
    std::string bytes(static_cast<size_t>(n), '\0');
    if (n > 0) LoadDataFromStream(bytes.data(), n, Stream, Code);
    WideString result(static_cast<size_t>(n / 2), u'\0');
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<char16_t>(LoadLE<uint16_t>(&bytes[i * 2]));
    S = std::move(result);
}

void SaveBooleanToStream(bool Value, TStream& Stream, int32_t Code) {
    SaveValueToStream<uint8_t>(Value ? 0xFF : 0x00, Stream, Code);
}

bool LoadBooleanFromStream(bool& Value, TStream& Stream, int32_t Code) {
    // True is written as 0xFF, but any nonzero byte reads as true.
    Value = LoadValueFromStream<uint8_t>(Stream, Code) != 0;
    return Value;
}

bool LoadBooleanFromStream(TStream& Stream, int32_t Code) {
    bool value;
    return LoadBooleanFromStream(value, Stream, Code);
}

void SaveWideStringsToStream(const std::vector<WideString>& List, TStream& Stream, int32_t Code) {
    if (List.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw EQVLException(Code, msg::InvalidStreamCount,
                            {Stream.GetPosition(), static_cast<int64_t>(List.size()), int64_t(0)});
    SaveValueToStream<int32_t>(static_cast<int32_t>(List.size()), Stream, Code);
    for (const WideString& s : List)
        SaveWideStringToStream(s, Stream, Code);
}

void LoadWideStringsFromStream(std::vector<WideString>& List, TStream& Stream, int32_t Code) {
    // Each item takes at least its 4-byte length. The list grows with the items actually read,
    // so a count that the bytes could only just hold costs nothing before its items are checked.
    const int32_t count = LoadCountFromStream(Stream, Code, 4);
    std::vector<WideString> result;
    for (int32_t i = 0; i < count; ++i) {
        WideString item;
        LoadWideStringFromStream(item, Stream, Code);
        result.push_back(std::move(item));
    }
    List = std::move(result);
}

// The stream holds wide strings, which are narrowed one by one after all have been read; List is
// cleared only then, so a read error leaves it untouched.
void LoadStringsFromStream(std::vector<AnsiString>& List, TStream& Stream, int32_t Code) {
    std::vector<WideString> items;
    LoadWideStringsFromStream(items, Stream, Code);
    List.clear();
    List.reserve(items.size());
    for (const WideString& item : items)
        List.push_back(WideToAnsi(item));
}

void SaveWideStringListToStream(const TQVLWideStringList* List, TStream& Stream, int32_t Code) {
    // A null list gives the same bytes as an empty one, so a reader cannot tell the two apart.
    if (List == nullptr) {
        SaveValueToStream<int32_t>(0, Stream, Code);
        return;
    }
    // Held from the count to the last string: a writer taking the same lock in between could
    // otherwise leave the stream with a count that does not match its strings.
    TQVLReadLock lock(List->ThreadSync());
    const int32_t count = List->Count();
    SaveValueToStream<int32_t>(count, Stream, Code);
    for (int32_t i = 0; i < count; ++i)
        SaveWideStringToStream(List->GetStrings(i), Stream, Code);
}

// All stream reading is done before the write lock is taken, so other users of the list do not
// wait for the stream and a read error leaves the list unchanged.
void LoadWideStringListFromStream(TQVLWideStringList& List, TStream& Stream, int32_t Code) {
    std::vector<WideString> items;
    LoadWideStringsFromStream(items, Stream, Code);
    const int32_t count = static_cast<int32_t>(items.size());
    TQVLWriteLock lock(List.ThreadSync());
    List.SetSize(count);
    for (int32_t i = 0; i < count; ++i)
        List.SetStrings(i, items[static_cast<size_t>(i)]);
}

// Skip leaves out the password and the key. Nothing in the stream records that choice, so
// LoadCryptoParamsFromStream must be called with the same Skip or it reads the fields from the
// wrong places. The order of the fields is the format and must match the loader's.
void SaveCryptoParamsToStream(const TQVLCryptoInfo& CryptoInfo, TStream& Stream, int32_t Code,
                              bool Skip) {
    try {
        if (!Skip) {
            // The length and the password bytes are two fields with codes of their own.
            SaveCountedBytes(CryptoInfo.Password, Stream, CryptoSaveCodes[0], CryptoSaveCodes[1]);
            // The key goes out as one block: the whole key array, whatever part of it is used,
            // then the key size as two bytes, low byte first.
            uint8_t key[sizeof(TQVLCryptoKey)];
            std::memcpy(key, CryptoInfo.KeyInfo.Key, sizeof CryptoInfo.KeyInfo.Key);
            StoreLE<uint16_t>(key + sizeof CryptoInfo.KeyInfo.Key, CryptoInfo.KeyInfo.KeySize);
            SaveDataToStream(key, sizeof key, Stream, CryptoSaveCodes[2]);
            std::memset(key, 0, sizeof key);
        }
        SaveDataToStream(CryptoInfo.InitVector, sizeof CryptoInfo.InitVector, Stream,
                         CryptoSaveCodes[3]);
        SaveValueToStream<uint8_t>(CryptoInfo.CryptoAlgorithm, Stream, CryptoSaveCodes[4]);
        SaveValueToStream<uint8_t>(CryptoInfo.CryptoMode, Stream, CryptoSaveCodes[5]);
        SaveBooleanToStream(CryptoInfo.UseInitVector, Stream, CryptoSaveCodes[6]);
    } catch (const std::exception& e) {
        // The caller sees Code; the code of the failing field no longer travels as such, only the
        // text of the inner exception does.
        throw EQVLException(Code, msg::ErrorSavingCryptoParams, {e.what()});
    }
}

namespace {

// Overwrites a password copy that is given up.
void WipePassword(std::string& s) {
    if (!s.empty()) std::memset(s.data(), 0xFF, s.size());
    s.clear();
}

} // namespace

void LoadCryptoParamsFromStream(TQVLCryptoInfo& CryptoInfo, TStream& Stream, int32_t Code,
                                bool Skip) {
    // Collects the whole record first, so CryptoInfo is not touched until every field has been
    // read.
    TQVLCryptoInfo loaded;
    try {
        if (!Skip) {
            const int64_t pos = Stream.GetPosition();
            // A length field that cannot be read raises CryptoLoadCodes[0], while a length that is
            // negative or beyond the bytes left raises CryptoLoadCodes[1], the code shared with
            // the password bytes.
            const int32_t n =
                CheckLength(Stream, pos, LoadValueFromStream<int32_t>(Stream, CryptoLoadCodes[0]),
                            CryptoLoadCodes[1], 1, std::numeric_limits<int32_t>::max());
            loaded.Password.assign(static_cast<size_t>(n), '\0');
            if (n > 0) LoadDataFromStream(loaded.Password.data(), n, Stream, CryptoLoadCodes[1]);
            uint8_t key[sizeof(TQVLCryptoKey)];
            LoadDataFromStream(key, sizeof key, Stream, CryptoLoadCodes[2]);
            const uint16_t keySize = LoadLE<uint16_t>(key + sizeof loaded.KeyInfo.Key);
            // The size comes from the stream, so it is checked before the key is taken over; a
            // size equal to MaxCryptoKeySize is still accepted.
            if (keySize > MaxCryptoKeySize) {
                std::memset(key, 0, sizeof key);
                throw EQVLException(CryptoLoadCodes[2], msg::InvalidCryptoKeySize, {keySize});
            }
            std::memcpy(loaded.KeyInfo.Key, key, sizeof loaded.KeyInfo.Key);
            loaded.KeyInfo.KeySize = keySize;
            std::memset(key, 0, sizeof key);
        }
        LoadDataFromStream(loaded.InitVector, sizeof loaded.InitVector, Stream, CryptoLoadCodes[3]);
        loaded.CryptoAlgorithm = LoadValueFromStream<uint8_t>(Stream, CryptoLoadCodes[4]);
        loaded.CryptoMode = LoadValueFromStream<uint8_t>(Stream, CryptoLoadCodes[5]);
        loaded.UseInitVector = LoadBooleanFromStream(Stream, CryptoLoadCodes[6]);
    } catch (const std::exception& e) {
        WipePassword(loaded.Password);
        std::memset(loaded.KeyInfo.Key, 0, sizeof loaded.KeyInfo.Key);
        throw EQVLException(Code, msg::ErrorLoadingCryptoParams, {e.what()});
    }
    // With Skip the caller's password and key stay as they are, and only the init vector,
    // algorithm, mode and flag below are replaced.
    if (!Skip) {
        WipePassword(CryptoInfo.Password);
        CryptoInfo.Password = std::move(loaded.Password);
        CryptoInfo.KeyInfo = loaded.KeyInfo;
        std::memset(loaded.KeyInfo.Key, 0, sizeof loaded.KeyInfo.Key);
    }
    std::memcpy(CryptoInfo.InitVector, loaded.InitVector, sizeof loaded.InitVector);
    CryptoInfo.CryptoAlgorithm = loaded.CryptoAlgorithm;
    CryptoInfo.CryptoMode = loaded.CryptoMode;
    CryptoInfo.UseInitVector = loaded.UseInitVector;
}

void SetStreamPosition(TStream& Stream, int32_t Code, int64_t Position) {
    const int64_t before = Stream.GetPosition();
    Stream.Seek(Position, soBeginning);
    // The result of Seek is not used; reading the position back shows whether the stream really
    // got there. The error gives the wanted position, the one before the seek and the size.
    if (Stream.GetPosition() != Position)
        throw EQVLException(Code, msg::CannotSetStreamPosition,
                            {Position, before, Stream.GetSize()});
}

// ---------------------------------------------------------------------------------------------

WideString QVLTempPath;

void GetTempPathString(WideString& Path) {
    const char* env = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp, so path is never empty and back() below
    // is valid. A value of /var/tmp becomes /var/tmp/.
    std::string path = env && *env ? env : "/tmp";
    if (path.back() != '/') path += '/';
    Path = Utf8ToWide(path);
}

void InitTempPath() {
    GetTempPathString(QVLTempPath);
}

void MakeTempFileName(WideString& FileName) {
    // QVLTempPath starts out empty, so InitTempPath, or some other assignment to it, has to come
    // before the first call.
    if (QVLTempPath.empty()) throw ERangeError();
    std::string name = WideToUtf8(QVLTempPath);
    if (name.back() != '/') name += '/';
    name += "QVLXXXXXX";
    int fd;
    do {
        // Creates the file and replaces the six X characters in name itself, so name then holds
        // the real path. The file is left behind empty and closed; the caller gets its name and
        // has to remove it.
        fd = ::mkstemp(name.data());
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Copied at once, since building the message makes further library calls that may change
        // errno.
        const int err = errno;
        throw EOSError(std::string("System Error.  Code: ") + std::to_string(err) + ".\n" +
                           std::strerror(err),
                       err);
    }
    ::close(fd);
    FileName = Utf8ToWide(name);
}

bool IsAnsiFileExists(const char* FileName) {
    return FileName != nullptr && FileExists(AnsiToOSFileName(FileName));
}

bool IsWideFileExists(const char16_t* FileName) {
    return FileName != nullptr && *FileName != 0 && FileExists(WideToUtf8(FileName));
}

// A wide name that is not null decides alone: if it is an empty string the answer is false, and
// AnsiName is not tried.
bool IsPCharFileExists(const char* AnsiName, const char16_t* WideName) {
    return WideName != nullptr ? IsWideFileExists(WideName) : IsAnsiFileExists(AnsiName);
}

// Unlike IsPCharFileExists, an empty wide name falls through to the Ansi one; with both empty the
// answer is false.
bool IsFileExists(const AnsiString& AnsiName, const WideString& WideName) {
    if (!WideName.empty()) return FileExists(WideToUtf8(WideName));
    if (AnsiName.empty()) return false;
    return FileExists(AnsiToOSFileName(AnsiName));
}

} // namespace qvl
