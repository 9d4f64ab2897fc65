#include "storage/btree/btree_keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant_compare.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "platform/unicode.h"
#include "storage/btree/btree_page.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/record_buffer.h"

namespace qvl {

namespace {

template <typename T> int32_t Order(T A, T B) noexcept {
    return A < B ? -1 : B < A ? 1 : 0;
}

inline bool AsciiUpperByte(uint8_t C) noexcept {
    return C >= 'A' && C <= 'Z';
}

// The order CompareAnsi gives two one-byte texts of a key part (Size bytes each, each ending at
// its first zero byte or at the end), read from their first differing byte where that byte
// settles it: before it the texts are equal, so no accent or case difference is pending, and a
// text that ends there sorts first, as does the lower of two ASCII bytes that are not upper-case
// letters (their first-level weights are the bytes themselves). Any other difference (a letter
// against another's case, a byte past ASCII) goes to the collation.
int32_t CompareKeyTexts(const uint8_t* A, const uint8_t* B, int32_t Size, bool IgnoreCase) {
    int32_t i = 0;
    // Eight bytes at a time while they are equal and hold no terminator; in the eight where
    // they differ, straight to the first differing byte (the bytes before it are equal, and a
    // terminator among them ends both texts equal).
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; i + 8 <= Size; i += 8) {
        const uint64_t a = LoadLE<uint64_t>(A + i);
        const uint64_t b = LoadLE<uint64_t>(B + i);
        // The lowest bit set marks A's first zero byte (higher ones may be false).
        const uint64_t zeros = (a - ones) & ~a & highs;
        if (a != b) {
            const int32_t first = std::countr_zero(a ^ b) / 8;
            if (zeros != 0 && std::countr_zero(zeros) / 8 < first) return 0;
            i += first;
            break;
        }
        if (zeros != 0) return 0; // both end here, equal
    }
    for (; i < Size; ++i) {
        const uint8_t ca = A[i], cb = B[i];
        if (ca == cb) {
            if (ca == 0) return 0;
            continue;
        }
        if (ca == 0) return -1;
        if (cb == 0) return 1;
        if (ca < 0x80 && cb < 0x80 && !AsciiUpperByte(ca) && !AsciiUpperByte(cb))
            return ca < cb ? -1 : 1;
        const int r = CompareAnsi(AnsiDataText(A, Size), AnsiDataText(B, Size), IgnoreCase);
        return (r > 0) - (r < 0);
    }
    return 0;
}

} // namespace

static_assert(MaxBTreeKeySize == (LargestPageSize - BTreePageHeaderSize) / 2 - 6);

void TQVLBTreeKeyRef::Assign(const TQVLIndexDef& IndexDef, const TQVLFieldDefs* FieldDefs) {
    if (FieldDefs == nullptr) throw EQVLException(20045, msg::KeyPointerIsNil);
    const int32_t count = IndexDef.GetColumnCount();
    std::vector<TQVLKeyPart> parts(static_cast<size_t>(count));
    int64_t keySize = 0;
    int64_t minRecordSize = 0;
    for (int32_t i = 0; i < count; ++i) {
        const TQVLIndexColumn& column = IndexDef.GetIndexColumn(i);
        const int32_t fieldNo = FieldDefs->GetDefNumberByName(column.GetFieldName());
        if (fieldNo < 0)
            throw EQVLException(20043, msg::CannotFindIndexField, {column.GetFieldName()});
        const TQVLFieldDef* field = FieldDefs->GetDef(fieldNo);
        if (field->FMemoryDataSize < 0 || field->FMemoryOffset < 0) throw ERangeError();
        TQVLKeyPart& part = parts[static_cast<size_t>(i)];
        part.OffsetInKeyBuffer = static_cast<int32_t>(keySize);
        part.OffsetInRecordBuffer = field->FMemoryOffset;
        part.FieldNo = fieldNo;
        const int64_t size = int64_t{field->FMemoryDataSize} + 1;
        keySize += size;
        if (keySize > INT32_MAX) throw EIntOverflow();
        part.Size = static_cast<int32_t>(size);
        part.DataType = field->FBaseFieldType;
        part.Descending = column.FDescending;
        part.CaseInsensitive = column.FCaseInsensitive;
        minRecordSize = std::max({minRecordSize, int64_t{fieldNo} / 8 + 1,
                                  int64_t{field->FMemoryOffset} + field->FMemoryDataSize});
    }
    if (keySize > MaxBTreeKeySize)
        throw EQVLException(20040, msg::IndexKeyTooLargeForPage, {keySize, LargestPageSize});
    if (minRecordSize > INT32_MAX) throw EIntOverflow();
    Parts = std::move(parts);
    FCompareFieldCount = count;
    FKeySize = static_cast<int32_t>(keySize);
    FMinRecordBufferSize = static_cast<int32_t>(minRecordSize);
}

void* TQVLBTreeKeyRef::AllocKeyBuffer() const {
    // The memory manager refuses empty blocks; a key of no parts still gets a buffer.
    return SharedMemoryManager().AllocMem(std::max(FKeySize, 1));
}

void TQVLBTreeKeyRef::FreeAndNilKeyBuffer(void*& Buffer) {
    SharedMemoryManager().FreeAndNilMem(Buffer);
}

void TQVLBTreeKeyRef::MakeKeyFromRecordBuffer(const void* RecordBuffer, int32_t RecordBufferSize,
                                              void* KeyBuffer) const {
    if (!Parts.empty() && (RecordBuffer == nullptr || RecordBufferSize < FMinRecordBufferSize))
        throw ERangeError();
    const auto* record = static_cast<const uint8_t*>(RecordBuffer);
    auto* key = static_cast<uint8_t*>(KeyBuffer);
    for (const TQVLKeyPart& part : Parts) {
        if (IsNullBitSet(record, part.FieldNo)) {
            key[part.OffsetInKeyBuffer] = 1;
        } else {
            key[part.OffsetInKeyBuffer] = 0;
            std::memcpy(key + part.OffsetInKeyBuffer + 1, record + part.OffsetInRecordBuffer,
                        static_cast<size_t>(part.Size - 1));
        }
    }
}

int32_t TQVLBTreeKeyRef::CompareKeys(const void* KeyBuffer1, const void* KeyBuffer2) const {
    const auto* key1 = static_cast<const uint8_t*>(KeyBuffer1);
    const auto* key2 = static_cast<const uint8_t*>(KeyBuffer2);
    const int32_t compared = GetCompareFieldCount();
    for (int32_t i = 0; i < compared; ++i) {
        const TQVLKeyPart& part = Parts[static_cast<size_t>(i)];
        const bool null1 = key1[part.OffsetInKeyBuffer] != 0;
        const bool null2 = key2[part.OffsetInKeyBuffer] != 0;
        int32_t result;
        if (null1 || null2) {
            result = null1 == null2 ? 0 : null1 ? -1 : 1;
        } else if (part.DataType == bftSignedInt32 && part.Size - 1 >= 4) {
            // The common integer keys read directly: the same order as the shared comparison.
            result = Order(LoadLE<int32_t>(key1 + part.OffsetInKeyBuffer + 1),
                           LoadLE<int32_t>(key2 + part.OffsetInKeyBuffer + 1));
        } else if (part.DataType == bftSignedInt64 && part.Size - 1 >= 8) {
            result = Order(LoadLE<int64_t>(key1 + part.OffsetInKeyBuffer + 1),
                           LoadLE<int64_t>(key2 + part.OffsetInKeyBuffer + 1));
        } else if (part.DataType == bftChar || part.DataType == bftVarchar) {
            // One-byte texts of the part's own type need no conversion: the shared comparison
            // comes down to the collation of the texts up to their terminators.
            result =
                CompareKeyText(key1 + part.OffsetInKeyBuffer + 1, key2 + part.OffsetInKeyBuffer + 1,
                               part.Size - 1, part.CaseInsensitive);
        } else if (FLongValueSource != nullptr && IsBLOBBaseType(part.DataType)) {
            result = CompareLongValues(part, key1 + part.OffsetInKeyBuffer + 1,
                                       key2 + part.OffsetInKeyBuffer + 1);
        } else {
            // Both values have the part's type; the shared comparison orders them as the value
            // cells and expressions do. Texts are read only up to their terminator or the end of
            // the part.
            const TQVLCompareResult r =
                CompareValueData(key1 + part.OffsetInKeyBuffer + 1, part.Size - 1, part.DataType,
                                 key2 + part.OffsetInKeyBuffer + 1, part.Size - 1, part.DataType,
                                 part.CaseInsensitive);
            result = r == cmprLower ? -1 : r == cmprGreater ? 1 : 0;
        }
        if (result != 0) return part.Descending ? -result : result;
    }
    return 0;
}

int32_t TQVLBTreeKeyRef::CompareKeyText(const uint8_t* A, const uint8_t* B, int32_t Size,
                                        bool IgnoreCase) {
    return CompareKeyTexts(A, B, Size, IgnoreCase);
}

int32_t TQVLBTreeKeyRef::CompareLongValues(const TQVLKeyPart& Part, const uint8_t* Slot1,
                                           const uint8_t* Slot2) const {
    const size_t slotSize = static_cast<size_t>(Part.Size - 1);
    // One slot names one value.
    if (std::memcmp(Slot1, Slot2, slotSize) == 0) return 0;
    const std::shared_ptr<const std::string> a =
        FLongValueSource->ReadLongValue(Part.FieldNo, Slot1, Part.Size - 1);
    const std::shared_ptr<const std::string> b =
        FLongValueSource->ReadLongValue(Part.FieldNo, Slot2, Part.Size - 1);
    if (a == nullptr || b == nullptr) throw EQVLException(30140, msg::ValueIsNull);
    if (a->size() > INT32_MAX || b->size() > INT32_MAX) throw EIntOverflow();
    const TQVLCompareResult r = CompareBLOBKindData(
        a->data(), static_cast<int32_t>(a->size()), Part.DataType, b->data(),
        static_cast<int32_t>(b->size()), Part.DataType, Part.CaseInsensitive);
    return r == cmprLower ? -1 : r == cmprGreater ? 1 : 0;
}

namespace {

// The primary weights of the eight characters of a key's text from First on, a byte each (0
// past the end; a weight too big for a byte and every character after it give 0xFF and set
// Saturated). Slot is the part's NULL flag followed by Size bytes of text.
// The image byte of each text byte: its primary weight plus one, 0xFF for a weight too big for
// a byte. Made once: the collation's weights of single bytes never change, and looking them up
// per character was most of the cost of an image (a delete run sorts one per deleted row).
const std::array<uint8_t, 256>& ImageWeights() noexcept {
    static const std::array<uint8_t, 256> weights = [] {
        std::array<uint8_t, 256> w{};
        for (uint32_t c = 0; c < 256; ++c) {
            const uint32_t primary = CollationPrimary(static_cast<char16_t>(c));
            w[c] = static_cast<uint8_t>(primary < 0xFE ? primary + 1 : 0xFF);
        }
        return w;
    }();
    return weights;
}

uint64_t TextImage(const uint8_t* Slot, int32_t Size, int32_t First, bool& Saturated) noexcept {
    const std::array<uint8_t, 256>& weights = ImageWeights();
    const uint8_t* text = Slot + 1;
    const int32_t length = Slot[0] != 0 ? 0 : Size;
    uint64_t image = 0;
    int32_t i = 0;
    if (!Saturated) {
        for (; i < 8; ++i) {
            const int32_t at = First + i;
            // The text ends: zeros for the characters left.
            if (at >= length || text[at] == 0) return i == 0 ? 0 : image << (8 * (8 - i));
            const uint8_t weight = weights[text[at]];
            image = (image << 8) | weight;
            if (weight == 0xFF) {
                Saturated = true;
                ++i;
                break;
            }
        }
    }
    for (; i < 8; ++i) image = (image << 8) | 0xFF;
    return image;
}

} // namespace

uint64_t TQVLBTreeKeyRef::SortImageTail(const void* KeyBuffer, uint64_t Image) const noexcept {
    if (GetCompareFieldCount() <= 0) return 0;
    const TQVLKeyPart& part = Parts[0];
    if (part.DataType != bftChar && part.DataType != bftVarchar) return 0;
    // A text that ended in its first eight characters (last weight 0) has nothing more to
    // order by; one whose order there was given up (0xFF) is left to the comparison.
    const uint64_t last = (part.Descending ? ~Image : Image) & 0xFF;
    if (last == 0 || last == 0xFF) return 0;
    const auto* key = static_cast<const uint8_t*>(KeyBuffer) + part.OffsetInKeyBuffer;
    bool saturated = false;
    const uint64_t image = TextImage(key, part.Size - 1, 8, saturated);
    return part.Descending ? ~image : image;
}

uint64_t TQVLBTreeKeyRef::SortImage(const void* KeyBuffer, bool& Exact) const noexcept {
    Exact = false;
    const int32_t compared = GetCompareFieldCount();
    if (compared <= 0) return 0;
    const TQVLKeyPart& part = Parts[0];
    const auto* key = static_cast<const uint8_t*>(KeyBuffer) + part.OffsetInKeyBuffer;
    uint64_t image;
    if (part.DataType == bftSignedInt32 && part.Size - 1 >= 4) {
        // NULL below every value: 0, then the values shifted above it in order.
        image = key[0] != 0 ? 0
                            : 1 + uint64_t{static_cast<uint32_t>(LoadLE<int32_t>(key + 1)) ^ 0x80000000u};
        Exact = true;
    } else if (part.DataType == bftSignedInt64 && part.Size - 1 >= 8) {
        // 64 bits of value and NULL do not fit: the lowest bit is given up.
        image = key[0] != 0 ? 0
                            : 1 + ((static_cast<uint64_t>(LoadLE<int64_t>(key + 1)) ^ (uint64_t{1} << 63)) >> 1);
    } else if (part.DataType == bftChar || part.DataType == bftVarchar) {
        // Texts order by the first collation level before anything else, a shorter text first
        // where one is the start of the other: the image holds the first eight characters'
        // primary weights, a byte each (0 past the end; a weight too big for a byte and every
        // character after it give 0xFF, so texts that differ there are left to the comparison).
        bool saturated = false;
        image = TextImage(key, part.Size - 1, 0, saturated);
    } else {
        return 0;
    }
    if (compared > 1) Exact = false;
    return part.Descending ? ~image : image;
}

bool TQVLBTreeKeyRef::CompareReferences(const void* Reference1, const void* Reference2,
                                        int32_t Size) noexcept {
    return Size <= 0 || std::memcmp(Reference1, Reference2, static_cast<size_t>(Size)) == 0;
}

thread_local const TQVLBTreeKeyRef* TQVLBTreeKeyRef::tScopeRef = nullptr;
thread_local int32_t TQVLBTreeKeyRef::tScopeCount = 0;

TQVLBTreeKeyRef::TCompareScope::TCompareScope(const TQVLBTreeKeyRef& KeyRef, int32_t Count)
    : FOuterRef(tScopeRef), FOuterCount(tScopeCount) {
    if (Count < 0 || Count > KeyRef.GetPartCount()) throw ERangeError();
    tScopeRef = &KeyRef;
    tScopeCount = Count;
}

void TQVLBTreeKeyRef::SetCompareFieldCount(int32_t Value) {
    if (Value < 0 || Value > GetPartCount()) throw ERangeError();
    FCompareFieldCount = Value;
}

void TQVLBTreeKeyRef::SetPartCount(int32_t Value) {
    if (Value < 0) throw ERangeError();
    Parts.resize(static_cast<size_t>(Value));
    FCompareFieldCount = std::min(FCompareFieldCount, Value);
}

const TQVLKeyPart& TQVLBTreeKeyRef::GetPart(int32_t Index) const {
    if (Index < 0 || Index >= GetPartCount()) throw ERangeError();
    return Parts[static_cast<size_t>(Index)];
}

} // namespace qvl
