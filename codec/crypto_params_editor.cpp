/*
 * Keeps an editable copy of crypto parameters and moves them to and from TQVLCryptoInfo. A raw key
 * and a password are alternatives, and the cipher setup prefers a non-empty password, so the
 * methods that edit the key also wipe the password. Setting vector bytes switches the vector on
 * and leaves the password alone, since a vector goes with either kind of key. Methods that take a
 * size or an index check it before changing anything, each with its own error number.
 */
#include "codec/crypto_params_editor.h"

#include <cstring>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"

namespace qvl {

namespace {
constexpr const char* DefaultPassword = "KTVlanterns";
}

TQVLCryptoParamsEditor::TQVLCryptoParamsEditor() : FPassword(DefaultPassword) {
    // Starts at the full field size, so that GetKeyAt and SetKeyAt accept the indexes 0 to 55
    // before a key size is chosen.
    FKeyInfo.KeySize = MaxCryptoKeySize;
}

TQVLCryptoParamsEditor::~TQVLCryptoParamsEditor() {
    // Wiping happens in the body, while the members still exist; their own destruction would
    // release the password's memory without clearing it.
    SecureFill(&FKeyInfo, sizeof(FKeyInfo), 0);
    SecureFill(FInitVector, sizeof(FInitVector), 0);
    WipeAnsiString(FPassword, false);
}

// A password left in place after a key edit would still be used by KeyCipher, and the new key
// would have no effect.
void TQVLCryptoParamsEditor::WipeAndClearPassword() noexcept {
    WipeAnsiString(FPassword, false);
}

void TQVLCryptoParamsEditor::SetPassword(std::string Value) {
    // Value is the caller's copy, so passing the editor's own password is safe.
    WipeAnsiString(FPassword, false);
    // The old text is wiped before this move, which may free its buffer or pass it to Value with
    // the characters still in it.
    FPassword = std::move(Value);
}

void TQVLCryptoParamsEditor::SetCryptoParams(const TQVLCryptoInfo& CryptoInfo) {
    // Refused before the first assignment, so a key size that is too large leaves the editor as it
    // was.
    if (CryptoInfo.KeyInfo.KeySize > MaxCryptoKeySize)
        throw EQVLException(10726, msg::CryptoInvalidKeySize,
                            {int32_t(CryptoInfo.KeyInfo.KeySize), MaxCryptoKeySize});
    std::string password = CryptoInfo.Password; // copied before anything changes
    FUseInitVector = CryptoInfo.UseInitVector;
    FKeyInfo = CryptoInfo.KeyInfo;
    std::memcpy(FInitVector, CryptoInfo.InitVector, sizeof(FInitVector));
    SetPassword(std::move(password));
    // Values outside the enums are skipped without an error and the editor keeps its own:
    // algorithm 13 or mode 9 changes nothing, since the highest are 12 and 8.
    if (CryptoInfo.CryptoAlgorithm <= MaxCryptoAlgorithm)
        FCryptoAlgorithm = static_cast<TQVLCryptoAlgorithm>(CryptoInfo.CryptoAlgorithm);
    if (CryptoInfo.CryptoMode <= MaxCryptoMode)
        FCryptoMode = static_cast<TQVLCryptoMode>(CryptoInfo.CryptoMode);
}

void TQVLCryptoParamsEditor::GetCryptoParams(TQVLCryptoInfo& CryptoInfo) const {
    CryptoInfo.UseInitVector = FUseInitVector;
    CryptoInfo.KeyInfo = FKeyInfo;
    std::memcpy(CryptoInfo.InitVector, FInitVector, sizeof(FInitVector));
    // An equal password is left alone. A different one is wiped first, because the assignment may
    // move to a new buffer and free the old characters uncleared.
    if (CryptoInfo.Password != FPassword) {
        WipeAnsiString(CryptoInfo.Password, false);
        CryptoInfo.Password = FPassword;
    }
    if (FCryptoAlgorithm <= MaxCryptoAlgorithm) CryptoInfo.CryptoAlgorithm = FCryptoAlgorithm;
    if (FCryptoMode <= MaxCryptoMode) CryptoInfo.CryptoMode = FCryptoMode;
}

void TQVLCryptoParamsEditor::SetKey(const void* Key, int32_t Size) {
    if (Size < 0 || Size > MaxCryptoKeySize)
        throw EQVLException(10719, msg::CryptoInvalidKeySize, {Size, MaxCryptoKeySize});
    // memmove allows Key to point into the editor's own key field. Size 0 skips the copy, so Key
    // may then be null.
    if (Size > 0) std::memmove(FKeyInfo.Key, Key, static_cast<std::size_t>(Size));
    FKeyInfo.KeySize = static_cast<uint16_t>(Size);
    WipeAndClearPassword();
}

// Changes the length but not the bytes: going from 16 to 32 takes in whatever bytes 16 to 31
// already hold.
void TQVLCryptoParamsEditor::SetKeySize(int32_t Value) {
    if (Value < 0 || Value > MaxCryptoKeySize)
        throw EQVLException(10720, msg::CryptoInvalidKeySize, {Value, MaxCryptoKeySize});
    FKeyInfo.KeySize = static_cast<uint16_t>(Value);
    WipeAndClearPassword();
}

uint8_t TQVLCryptoParamsEditor::GetKeyAt(int32_t Index) const {
    // The limit is the current key size, not the field: with a 16-byte key, index 16 raises.
    if (Index < 0 || Index >= FKeyInfo.KeySize)
        throw EQVLException(10721, msg::CryptoInvalidKeyIndex, {Index, int32_t(FKeyInfo.KeySize)});
    return FKeyInfo.Key[Index];
}

// Replaces a byte within the current key and cannot lengthen it; SetKeySize must come first for a
// higher index.
void TQVLCryptoParamsEditor::SetKeyAt(int32_t Index, uint8_t Value) {
    if (Index < 0 || Index >= FKeyInfo.KeySize)
        throw EQVLException(10722, msg::CryptoInvalidKeyIndex, {Index, int32_t(FKeyInfo.KeySize)});
    FKeyInfo.Key[Index] = Value;
    WipeAndClearPassword();
}

void TQVLCryptoParamsEditor::MakeRandomKey(int32_t Size) {
    if (Size < 0 || Size > MaxCryptoKeySize)
        throw EQVLException(10723, msg::CryptoInvalidKeySize, {Size, MaxCryptoKeySize});
    uint8_t key[MaxCryptoKeySize];
    // Filled in a local array first, so that if the system's random source fails and this raises,
    // the old key, its size and the password are still intact.
    FillRandomBuffer(key, Size);
    FKeyInfo.KeySize = static_cast<uint16_t>(Size);
    std::memcpy(FKeyInfo.Key, key, static_cast<std::size_t>(Size));
    // Clears the local copy of the key before its stack space is reused.
    SecureFill(key, sizeof(key), 0);
    WipeAndClearPassword();
}

uint8_t TQVLCryptoParamsEditor::GetInitVectorAt(int32_t Index) const {
    // Checked against the whole field, not FInitVectorSize, so bytes beyond the current vector
    // size can be read too.
    if (Index < 0 || Index >= MaxCryptoInitVectorSize)
        throw EQVLException(10717, msg::CryptoInvalidInitVectorIndex,
                            {Index, MaxCryptoInitVectorSize});
    return FInitVector[Index];
}

void TQVLCryptoParamsEditor::SetInitVectorAt(int32_t Index, uint8_t Value) {
    if (Index < 0 || Index >= MaxCryptoInitVectorSize)
        throw EQVLException(10718, msg::CryptoInvalidInitVectorIndex,
                            {Index, MaxCryptoInitVectorSize});
    FInitVector[Index] = Value;
    // Writing past the end lengthens the vector, and writing inside it does not shorten it: with
    // size 4, index 9 makes it 10, and bytes 4 to 8 count with the values they already had.
    if (FInitVectorSize < Index + 1) FInitVectorSize = static_cast<uint16_t>(Index + 1);
    FUseInitVector = true;
}

void TQVLCryptoParamsEditor::SetInitVector(const void* Vector, uint16_t Size) {
    if (Size > MaxCryptoInitVectorSize)
        throw EQVLException(11985, msg::CryptoInvalidInitVectorIndex,
                            {int32_t(Size), MaxCryptoInitVectorSize});
    // Size 0 copies nothing, so Vector may be null, but the use flag below is still switched on.
    if (Size > 0) std::memmove(FInitVector, Vector, Size);
    FInitVectorSize = Size;
    FUseInitVector = true;
}

void TQVLCryptoParamsEditor::MakeRandomInitVector() {
    MakeRandomInitVector(MaxCryptoInitVectorSize);
}

void TQVLCryptoParamsEditor::MakeRandomInitVector(uint16_t Size) {
    if (Size > MaxCryptoInitVectorSize)
        throw EQVLException(11984, msg::CryptoInvalidInitVectorIndex,
                            {int32_t(Size), MaxCryptoInitVectorSize});
    // Fills the field directly; size and use flag follow only once the fill has succeeded.
    FillRandomBuffer(FInitVector, Size);
    FInitVectorSize = Size;
    FUseInitVector = true;
}

// Sets the length alone: unlike the methods that write vector bytes, it does not switch the vector
// on.
void TQVLCryptoParamsEditor::SetInitVectorSize(uint16_t Value) {
    if (Value > MaxCryptoInitVectorSize)
        throw EQVLException(10727, msg::CryptoInvalidInitVectorIndex,
                            {int32_t(Value), MaxCryptoInitVectorSize});
    FInitVectorSize = Value;
}

void TQVLCryptoParamsEditor::Assign(const TQVLCryptoParamsEditor* Source) {
    // A null source leaves this editor unchanged, and assigning an editor to itself has nothing to
    // do.
    if (!Source || Source == this) return;
    FKeyInfo = Source->FKeyInfo;
    std::memcpy(FInitVector, Source->FInitVector, sizeof(FInitVector));
    // The password is passed by value, so the source keeps its own while this editor's old one is
    // wiped.
    SetPassword(Source->FPassword);
    FCryptoAlgorithm = Source->FCryptoAlgorithm;
    FCryptoMode = Source->FCryptoMode;
    FUseInitVector = Source->FUseInitVector;
}

} // namespace qvl
