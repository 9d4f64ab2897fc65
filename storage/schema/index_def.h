// The definition of an index: its columns (field name, order, case sensitivity), whether it is
// unique or the primary key, and the root page of its B-tree.
//
// Stream form after the common head (codes write / read): IndexType (1 byte, 10344 / 10349),
// Unique (10345 / 10350), Primary (10346 / 10351) (1 byte each), the column count n
// (Int32, 10347 / 10352), RootPageNo (Int32, 10348 / 10353), then n columns: FieldName (wide,
// 10354 / 10358), Descending (10356 / 10360), CaseInsensitive (10357 / 10361) (1 byte each).
// Byte Booleans are written as the raw byte they hold (0xFF for True when set here).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "storage/schema/meta_object_def.h"

namespace qvl {

// Every index is built as a B-tree whatever its type; itAnotherOne is never set.
enum TQVLIndexType : uint8_t { itBTree, itAnotherOne };

class TQVLIndexColumn {
public:
    const WideString& GetFieldName() const noexcept { return FFieldName; }
    // Stores the name and its case-insensitive hash.
    void SetFieldName(const WideString& Value);
    uint32_t GetNameCRC() const noexcept { return FNameCRC; }

    TByteBool FDescending = false;
    TByteBool FCaseInsensitive = false;

private:
    WideString FFieldName;
    uint32_t FNameCRC = 0;
};

class TQVLIndexDef : public TQVLMetaObjectDef {
public:
    TQVLIndexDef();
    ~TQVLIndexDef() override;

    // Copies type, flags (Temporary too), root page and the columns.
    // EInvalidCast (and nothing copied) when Source is not an index definition.
    void Assign(const TQVLMetaObjectDef& Source) override;
    // Temporary is False after loading. The column count is checked against the bytes left
    // before the columns are made (10352).
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;

    int32_t GetColumnCount() const noexcept { return static_cast<int32_t>(FIndexColumns.size()); }
    // Grows with new empty columns at the end or frees the surplus from the end; ERangeError
    // for a negative count.
    void SetColumnCount(int32_t Value);
    // ERangeError for a position outside the columns.
    TQVLIndexColumn& GetIndexColumn(int32_t Index);
    const TQVLIndexColumn& GetIndexColumn(int32_t Index) const;

    // Builds the columns from three lists of equal length: the field names, "DESC" for a
    // descending column and "NO_CASE" for a case-insensitive one (exact comparisons). Lists of
    // other lengths raise 10278 (order list) or 10279 (case list) and change nothing.
    void AssignByNames(const std::vector<WideString>& FieldNames,
                       const std::vector<WideString>& AscDescList,
                       const std::vector<WideString>& CaseSensitivityList);
    // Position of the first column whose name hash is that of FieldName; -1 when none.
    int32_t FindField(const WideString& FieldName) const;

    TQVLIndexType FIndexType = itBTree;
    TByteBool FUnique = false;
    TByteBool FPrimary = false;
    int32_t FRootPageNo = -1;
    // A temporary index is never streamed.
    TByteBool FTemporary = false;

private:
    std::vector<std::unique_ptr<TQVLIndexColumn>> FIndexColumns;
};

} // namespace qvl
