// The key of a B-tree index: which record fields it is made of, how it is built from a record
// buffer and how two keys compare.
//
// Key layout: the parts in index column order without gaps. Part k starts at its
// OffsetInKeyBuffer with a NULL flag byte (1 = NULL, 0 = value present), followed by Size - 1
// bytes holding the field's value as in the record buffer (texts zero-terminated in their full
// declared width). The value bytes of a NULL part keep what the key buffer held.
//
// Two keys compare part by part with the one value comparison of the system
// (CompareValueData), so the order of an index agrees with the order of the values it holds.
// A part of a long-value type (BLOB, MEMO, WIDEMEMO) holds the value's slot in the record, a
// reference to where the table keeps the value, not its content: such parts compare by the
// content a long-value source reads for them, and without a source by their slot bytes (an
// order of no meaning, kept for the tables that give none).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/shared_types.h"

namespace qvl {

class TQVLFieldDefs;
class TQVLIndexDef;

// The largest page size of any page store (page sizes are 16-bit).
inline constexpr int32_t LargestPageSize = 65535;
// The largest key a B-tree page of the largest page size can take: a page must hold two
// entries after its 18-byte header, or splits never end, and a leaf entry is the key and the
// 6-byte record id (a node entry's child page number takes 4).
inline constexpr int32_t MaxBTreeKeySize = (LargestPageSize - 18) / 2 - 6;

// Where the key parts of a long-value type find their content. The table data gives one for the
// tables whose slots name a value that stays put while any key holds the slot.
class TQVLLongValueSource {
public:
    virtual ~TQVLLongValueSource() = default;
    // The whole value that Slot (SlotSize bytes of a record's field FieldNo) names, as the
    // bytes the value comparison reads: a MEMO's 8-bit text, a WIDEMEMO's UTF-16 units, a
    // BLOB's bytes. The table's errors for a slot that names no value pass on.
    virtual std::shared_ptr<const std::string> ReadLongValue(int32_t FieldNo, const uint8_t* Slot,
                                                             int32_t SlotSize) = 0;
};

struct TQVLKeyPart {
    int32_t OffsetInKeyBuffer = 0;
    int32_t OffsetInRecordBuffer = 0; // the field's memory offset
    int32_t FieldNo = 0;              // position in the field definitions = its null bit
    int32_t Size = 0;                 // 1 + the field's memory data size
    TQVLBaseFieldType DataType = bftUnknown;
    bool Descending = false;
    bool CaseInsensitive = false;
};

class TQVLBTreeKeyRef {
public:
    TQVLBTreeKeyRef() = default;
    TQVLBTreeKeyRef(const TQVLBTreeKeyRef&) = delete;
    TQVLBTreeKeyRef& operator=(const TQVLBTreeKeyRef&) = delete;

    // Builds the parts from an index definition and the table's field definitions. 20045 for
    // nil field definitions, 20043 "Cannot find index field '%s'" for a column without a field,
    // 20040 for a key above MaxBTreeKeySize, which no page could ever take (so an index on
    // such fields fails when it is created or opened, before any key buffer is made). On
    // failure the layout keeps what it had.
    void Assign(const TQVLIndexDef& IndexDef, const TQVLFieldDefs* FieldDefs);

    // A zero-filled key buffer of KeySize bytes (at least one byte) from the shared memory
    // manager; FreeAndNilKeyBuffer gives it back.
    void* AllocKeyBuffer() const;
    static void FreeAndNilKeyBuffer(void*& Buffer);

    // Fills every part (whatever CompareFieldCount is) from the record. ERangeError when the
    // RecordBufferSize bytes do not hold the null bitmap bit or the value of a part.
    void MakeKeyFromRecordBuffer(const void* RecordBuffer, int32_t RecordBufferSize,
                                 void* KeyBuffer) const;
    // -1, 0 or 1 over the first CompareFieldCount parts. NULL sorts before every value in an
    // ascending part and after every value in a descending one; two NULLs are equal. 30047
    // "Unknown DataType: '%s'" for a part of a type without key order (bytes, and BLOB without
    // a long-value source). MEMO and WIDEMEMO parts compare their texts as VARCHAR does, BLOB
    // parts their bytes, when a long-value source is set.
    int32_t CompareKeys(const void* KeyBuffer1, const void* KeyBuffer2) const;
    // A key whose first compared part is a whole number held in itself (INTEGER or LARGEINT):
    // where that part lies, its width (4 or 8 bytes), its direction and whether it is the only
    // part compared. A search reads that part of each key straight from the page and leaves
    // only ties of a key of several parts to CompareKeys, in the order CompareKeys gives.
    struct TLeadInteger {
        int32_t Offset = 0;
        int32_t Bytes = 0;
        bool Descending = false;
        bool Whole = false;
    };
    // False for any other first part, or no part compared (this thread's count, as CompareKeys
    // reads it).
    bool LeadInteger(TLeadInteger& Lead) const noexcept {
        const int32_t compared = GetCompareFieldCount();
        if (compared <= 0) return false;
        const TQVLKeyPart& part = Parts[0];
        // The widths CompareKeys reads directly: the same order as the shared comparison.
        if (part.DataType == bftSignedInt32 && part.Size - 1 >= 4)
            Lead.Bytes = 4;
        else if (part.DataType == bftSignedInt64 && part.Size - 1 >= 8)
            Lead.Bytes = 8;
        else
            return false;
        Lead.Offset = part.OffsetInKeyBuffer;
        Lead.Descending = part.Descending;
        Lead.Whole = compared == 1;
        return true;
    }
    // A key whose first compared part is a one-byte text (CHAR or VARCHAR): where that part
    // lies, its text width, its direction, its case rule and whether it is the only part
    // compared. A search orders each entry by that part with CompareKeyText, read straight from
    // the page, and leaves only ties of a key of several parts to CompareKeys.
    struct TLeadText {
        int32_t Offset = 0;
        int32_t Size = 0;
        bool Descending = false;
        bool CaseInsensitive = false;
        bool Whole = false;
    };
    // False for any other first part, or no part compared (this thread's count).
    bool LeadText(TLeadText& Lead) const noexcept {
        const int32_t compared = GetCompareFieldCount();
        if (compared <= 0) return false;
        const TQVLKeyPart& part = Parts[0];
        if (part.DataType != bftChar && part.DataType != bftVarchar) return false;
        Lead.Offset = part.OffsetInKeyBuffer;
        Lead.Size = part.Size - 1;
        Lead.Descending = part.Descending;
        Lead.CaseInsensitive = part.CaseInsensitive;
        Lead.Whole = compared == 1;
        return true;
    }
    // The order CompareKeys gives two one-byte texts of a part (Size bytes each, each ending at
    // its first zero byte or at the part's end), NULL flags and direction left to the caller.
    static int32_t CompareKeyText(const uint8_t* A, const uint8_t* B, int32_t Size,
                                  bool IgnoreCase);
    // Not owned; it must outlive the layout's use. Nil: long-value parts compare their slots.
    void SetLongValueSource(TQVLLongValueSource* Source) noexcept { FLongValueSource = Source; }
    TQVLLongValueSource* GetLongValueSource() const noexcept { return FLongValueSource; }
    // An order-keeping 64-bit image of a key's first compared part, for sorting many keys: a
    // lower image means a lower key (CompareKeys < 0); equal images say nothing unless Exact,
    // which is set when equal images mean equal first parts. Parts of a type without an image
    // give 0 for every key (Exact false).
    uint64_t SortImage(const void* KeyBuffer, bool& Exact) const noexcept;
    // For keys of equal SortImage (Image, as it gave it for this key) whose first part is a
    // text: an image of the text's next eight characters in the same order (a lower one means
    // a lower key). 0 for every key of another type, and for a text whose first eight
    // characters leave the order to the comparison.
    uint64_t SortImageTail(const void* KeyBuffer, uint64_t Image) const noexcept;
    // True when the Size bytes are equal.
    static bool CompareReferences(const void* Reference1, const void* Reference2,
                                  int32_t Size) noexcept;

    int32_t GetKeySize() const noexcept { return FKeySize; }
    uint16_t GetReferenceSize() const noexcept { return FReferenceSize; }
    void SetReferenceSize(uint16_t Value) noexcept { FReferenceSize = Value; }
    bool GetKeyIsReference() const noexcept { return FKeyIsReference; }
    void SetKeyIsReference(bool Value) noexcept { FKeyIsReference = Value; }
    // The parts compared: this thread's count while a TCompareScope of this key layout is in
    // force, else the layout's own.
    int32_t GetCompareFieldCount() const noexcept {
        return tScopeRef == this ? tScopeCount : FCompareFieldCount;
    }
    // ERangeError outside 0 .. PartCount.
    void SetCompareFieldCount(int32_t Value);

    // Compares the first Count parts on this thread while it lasts (scopes nest), leaving the
    // layout itself alone: many sessions' searches go through one index's layout at once, each
    // with its own count. ERangeError outside 0 .. PartCount.
    class TCompareScope {
    public:
        TCompareScope(const TQVLBTreeKeyRef& KeyRef, int32_t Count);
        ~TCompareScope() {
            tScopeRef = FOuterRef;
            tScopeCount = FOuterCount;
        }
        TCompareScope(const TCompareScope&) = delete;
        TCompareScope& operator=(const TCompareScope&) = delete;

    private:
        const TQVLBTreeKeyRef* FOuterRef;
        int32_t FOuterCount;
    };
    int32_t GetPartCount() const noexcept { return static_cast<int32_t>(Parts.size()); }
    // Resizes the parts (new parts empty); CompareFieldCount is cut to the new count.
    // ERangeError for a negative count.
    void SetPartCount(int32_t Value);
    // ERangeError outside the parts.
    const TQVLKeyPart& GetPart(int32_t Index) const;
    // Smallest record buffer that holds the null bits and values of every part.
    int32_t GetMinRecordBufferSize() const noexcept { return FMinRecordBufferSize; }

private:
    static thread_local const TQVLBTreeKeyRef* tScopeRef;
    static thread_local int32_t tScopeCount;
    int32_t FKeySize = 0;
    uint16_t FReferenceSize = 0;
    bool FKeyIsReference = false;
    int32_t FCompareFieldCount = 0;
    std::vector<TQVLKeyPart> Parts;
    int32_t FMinRecordBufferSize = 0;
    TQVLLongValueSource* FLongValueSource = nullptr;

    int32_t CompareLongValues(const TQVLKeyPart& Part, const uint8_t* Slot1,
                              const uint8_t* Slot2) const;
};

} // namespace qvl
