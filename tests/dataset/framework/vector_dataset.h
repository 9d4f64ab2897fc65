// A small dataset for the framework's tests: rows held in a vector, each a record image of one
// null byte and the value per field in the framework's buffer format. Record buffer: the image,
// the 4-byte row id (the bookmark), the flag byte, then the calculated-field area.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/framework/dataset.h"

namespace qvl::testkit {

// A column's place in the vector fixes its field number: entry 0 is FieldNo 1. Size counts
// characters and matters only for the two string types; DataSizeOf ignores it for the others.
struct TColumn {
    WideString Name;
    TFieldType Type;
    int32_t Size = 0;
};

// Cursor runs from -1 (before the first row) to Rows.size() (past the last), and only values
// between those name a row. Rows and RowIds are parallel, so every insert or erase must touch both
// at the same index. Positions shift when rows come and go but ids do not, which is why bookmarks
// hold ids and RowOf turns them back into positions.
class TVectorDataSet : public TDataSet {
public:
    TVectorDataSet(TComponent* AOwner, std::vector<TColumn> Columns)
        : TDataSet(AOwner), FColumns(std::move(Columns)) {}
    // Closing has to happen here: once the base destructor runs, virtual calls no longer reach
    // this class's overrides.
    ~TVectorDataSet() override { CloseForDestroy(); }

    // Appends a row while the dataset is closed: one text per column ("" = NULL), set through
    // the fields after opening, so the test data goes the same way as edits.
    std::vector<std::vector<uint8_t>> Rows;
    std::vector<int32_t> RowIds;
    int32_t NextId = 1;
    int32_t Cursor = -1;

    using TDataSet::ActiveBuffer;
    using TDataSet::FRecordCount;
    using TDataSet::GetCalcFields;
    using TDataSet::RestoreState;
    using TDataSet::SetTempState;

    // Row of the active buffer (its position in Rows), -1 when none.
    int32_t ActiveRow() {
        // The result is also -1 when the buffer carries an id that is not in RowIds.
        TRecordBuffer b = ActiveBuffer();
        if (b == nullptr) return -1;
        return RowOf(IdOf(b));
    }

protected:
    // An ftInteger followed by an ftString of size 10 gives (1 + 4) + (1 + 11) = 17, so the id
    // lies at 17, the flag at 21 and the calculated area at 22.
    int32_t ImageSize() const {
        int32_t n = 0;
        for (const auto& c : FColumns)
            n += 1 + DataSizeOf(c);
        return n;
    }
    // Strings reserve one character more than Size: size 10 takes 11 bytes as ftString and 22 as
    // ftWideString. The results must agree with each field's DataSize(), because GetFieldData and
    // SetFieldData copy that many bytes into slots laid out from here.
    static int32_t DataSizeOf(const TColumn& c) {
        switch (c.Type) {
        case ftString:
            return c.Size + 1;
        case ftWideString:
            return (c.Size + 1) * 2;
        case ftSmallint:
        case ftBoolean:
            return 2;
        case ftTimeStamp:
            return 16;
        case ftInteger:
            return 4;
        default:
            return 8;
        }
    }
    // FieldNo counts from 1. With an integer first, field 1 starts at 0 and field 2 at 5; the
    // offset is that of the null byte, and the value follows it.
    int32_t ColumnOffset(int32_t FieldNo) const {
        int32_t at = 0;
        for (int32_t i = 0; i < FieldNo - 1; ++i)
            at += 1 + DataSizeOf(FColumns[static_cast<size_t>(i)]);
        return at;
    }
    int32_t IdOffset() const { return ImageSize(); }
    int32_t FlagOffset() const { return ImageSize() + 4; }
    int32_t CalcOffset() const { return ImageSize() + 5; }
    int32_t IdOf(TRecordBuffer B) const {
        int32_t id;
        // Copied bytewise because the id can sit at an unaligned offset such as 17.
        std::memcpy(&id, B + IdOffset(), 4);
        return id;
    }
    int32_t RowOf(int32_t Id) const {
        auto it = std::find(RowIds.begin(), RowIds.end(), Id);
        return it == RowIds.end() ? -1 : static_cast<int32_t>(it - RowIds.begin());
    }
    // The candidate row goes into a scratch buffer, so the caller's buffer stays untouched when
    // the row is refused. GetCalcFields is not run on it, so its calculated area stays zero.
    bool Accept(int32_t Row) {
        if (!Filtered() || !OnFilterRecord()) return true;
        std::vector<uint8_t> scratch(static_cast<size_t>(GetRecordSize()));
        Fill(scratch.data(), Row);
        FFilterBuffer = scratch.data();
        bool accept = true;
        TTempStateGuard guard(*this, dsFilter);
        try {
            OnFilterRecord()(this, accept);
        } catch (...) {
            // The scratch buffer dies with this call, so the pointer to it must be cleared on the
            // throwing path as well.
            FFilterBuffer = nullptr;
            throw;
        }
        FFilterBuffer = nullptr;
        return accept;
    }
    // Leaves the calculated area alone; GetRecord follows up with GetCalcFields.
    void Fill(TRecordBuffer Buffer, int32_t Row) {
        std::memcpy(Buffer, Rows[static_cast<size_t>(Row)].data(),
                    static_cast<size_t>(ImageSize()));
        std::memcpy(Buffer + IdOffset(), &RowIds[static_cast<size_t>(Row)], 4);
        Buffer[FlagOffset()] = bfCurrent;
    }

    TRecordBuffer AllocRecordBuffer() override {
        // The trailing parentheses zero the buffer, so each null byte starts out as NULL.
        return new uint8_t[static_cast<size_t>(GetRecordSize())]();
    }
    void FreeRecordBuffer(TRecordBuffer& Buffer) override {
        delete[] Buffer;
        Buffer = nullptr;
    }
    void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) override {
        std::memcpy(Data, Buffer + IdOffset(), 4);
    }
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override {
        return static_cast<TBookmarkFlag>(Buffer[FlagOffset()]);
    }
    void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override {
        Buffer[FlagOffset()] = Value;
    }
    void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) override {
        std::memcpy(Buffer + IdOffset(), Data, 4);
    }
    int32_t GetRecordSize() const override { return CalcOffset() + FCalcFieldsSize; }

    // Next and prior step first and test afterwards, so InternalFirst's -1 followed by gmNext
    // yields row 0, and InternalLast's n followed by gmPrior yields row n - 1. Rows refused by the
    // filter are skipped.
    TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool) override {
        const int32_t n = static_cast<int32_t>(Rows.size());
        Cursor = std::clamp(Cursor, -1, n);
        // Bounded: every round moves the cursor one row towards an end.
        for (int32_t guard = 0; guard <= n + 1; ++guard) {
            if (GetMode == gmNext) {
                if (Cursor < n) ++Cursor;
            } else if (GetMode == gmPrior) {
                if (Cursor >= 0) --Cursor;
            }
            if (Cursor >= n) return grEOF;
            if (Cursor < 0) return grBOF;
            if (Accept(Cursor)) {
                Fill(Buffer, Cursor);
                GetCalcFields(Buffer);
                return grOK;
            }
            // A refused current row is an error, since gmCurrent may not move to another one.
            if (GetMode == gmCurrent) return grError;
        }
        return grError;
    }
    void InternalAddRecord(TRecordBuffer Buffer, bool) override { Store(Buffer, true); }
    // Cursor must name a row. Afterwards it names the row that followed, or equals the row count
    // if the last row went.
    void InternalDelete() override {
        Rows.erase(Rows.begin() + Cursor);
        RowIds.erase(RowIds.begin() + Cursor);
    }
    void InternalFirst() override { Cursor = -1; }
    void InternalLast() override { Cursor = static_cast<int32_t>(Rows.size()); }
    void InternalGotoBookmark(const uint8_t* Bookmark) override {
        int32_t id;
        std::memcpy(&id, Bookmark, 4);
        // An id that no longer exists leaves Cursor at -1, before the first row.
        Cursor = RowOf(id);
    }
    void InternalInitRecord(TRecordBuffer Buffer) override {
        std::memset(Buffer, 0, static_cast<size_t>(ImageSize()));
    }
    // An insert is appended if its buffer is flagged bfEOF and otherwise goes in at Cursor. An
    // edit overwrites only the image at Cursor, so the row keeps its id and its bookmarks.
    void InternalPost() override {
        if (State() == dsInsert)
            Store(ActiveBuffer(), GetBookmarkFlag(ActiveBuffer()) == bfEOF);
        else
            std::memcpy(Rows[static_cast<size_t>(Cursor)].data(), ActiveBuffer(),
                        static_cast<size_t>(ImageSize()));
    }
    // With three rows and Cursor 1, a plain insert lands at 1 and the old row 1 becomes row 2. The
    // clamp turns a Cursor of -1 into 0. The new id comes from NextId, not from the buffer, and
    // ids are not reused after a delete.
    void Store(TRecordBuffer Buffer, bool Append) {
        int32_t at = Append ? static_cast<int32_t>(Rows.size())
                            : std::clamp(Cursor, 0, static_cast<int32_t>(Rows.size()));
        Rows.insert(Rows.begin() + at, std::vector<uint8_t>(Buffer, Buffer + ImageSize()));
        RowIds.insert(RowIds.begin() + at, NextId++);
        Cursor = at;
    }
    void InternalSetToRecord(TRecordBuffer Buffer) override { Cursor = RowOf(IdOf(Buffer)); }
    void InternalClose() override { FOpen = false; }
    void InternalInitFieldDefs() override {
        FieldDefs().Clear();
        for (const auto& c : FColumns)
            FieldDefs().Add(c.Name, c.Type, c.Size);
    }
    void InternalOpen() override {
        InternalInitFieldDefs();
        FieldDefs().Updated = true;
        // Fields that already exist are kept; they are created from the definitions only when
        // there are none.
        if (FieldCount() == 0) CreateFields();
        BindFields(true);
        FBookmarkSize = 4;
        Cursor = -1;
        FOpen = true;
    }
    bool IsCursorOpen() const override { return FOpen; }

    // Counts all rows, including those the filter refuses.
    int32_t GetRecordCount() const override { return static_cast<int32_t>(Rows.size()); }

public:
    // Searches the rows in the spare buffer under the filter state, as the dataset component
    // does; one key field.
    Variant Lookup(const WideString& KeyFields, const Variant& KeyValues,
                   const WideString& ResultFields) override {
        TRecordBuffer spare = Buffers(BufferCount());
        const WideString wanted = KeyValues.AsWideString();
        for (int32_t row = 0; row < static_cast<int32_t>(Rows.size()); ++row) {
            Fill(spare, row);
            FFilterBuffer = spare;
            TTempStateGuard guard(*this, dsFilter);
            // Both sides are compared as wide strings, and the first match in row order wins. The
            // result is read before the guard restores the state.
            if (FieldByName(KeyFields)->GetAsWideString() == wanted)
                return FieldByName(ResultFields)->GetValue();
        }
        return Variant::Null();
    }
    bool BookmarkValid(const TBookmark& Bookmark) override {
        // The size check comes first because the copy below reads four bytes.
        if (Bookmark.size() != 4) return false;
        int32_t id;
        std::memcpy(&id, Bookmark.data(), 4);
        return RowOf(id) >= 0;
    }
    // Order follows row position, not id: if id 3 was inserted before id 1, bookmark 3 sorts
    // first. A vanished row counts as -1 and sorts before the rest.
    int32_t CompareBookmarks(const TBookmark& A, const TBookmark& B) override {
        if (A.empty() || B.empty()) return TDataSet::CompareBookmarks(A, B);
        int32_t a, b;
        std::memcpy(&a, A.data(), 4);
        std::memcpy(&b, B.data(), 4);
        return RowOf(a) < RowOf(b) ? -1 : RowOf(a) > RowOf(b) ? 1 : 0;
    }

protected:
    void ClearCalcFields(TRecordBuffer Buffer) override {
        std::memset(Buffer + CalcOffset(), 0, static_cast<size_t>(FCalcFieldsSize));
    }
    // Fields with a positive FieldNo live in the image, others in the calculated area at their
    // Offset. A null Buffer only asks whether there is a value.
    bool GetFieldData(const TField* Field, void* Buffer) override {
        TRecordBuffer b = ActiveBuffer();
        if (b == nullptr) return false;
        const uint8_t* slot = Field->FieldNo() > 0 ? b + ColumnOffset(Field->FieldNo())
                                                   : b + CalcOffset() + Field->Offset();
        if (slot[0] == 0) return false;
        if (Buffer != nullptr)
            std::memcpy(Buffer, slot + 1, static_cast<size_t>(Field->DataSize()));
        return true;
    }
    void SetFieldData(TField* Field, const void* Buffer) override {
        TRecordBuffer b = ActiveBuffer();
        if (b == nullptr) DatabaseError("no active record", this);
        uint8_t* slot = Field->FieldNo() > 0 ? b + ColumnOffset(Field->FieldNo())
                                             : b + CalcOffset() + Field->Offset();
        // Validation runs before the slot is written, so a value refused by an exception leaves
        // the old one in place.
        if (Field->FieldKind == fkData) Field->Validate(Buffer);
        slot[0] = Buffer != nullptr ? 0xFF : 0;
        if (Buffer != nullptr)
            std::memcpy(slot + 1, Buffer, static_cast<size_t>(Field->DataSize()));
        else
            std::memset(slot + 1, 0, static_cast<size_t>(Field->DataSize()));
        // No change event is raised while calculated fields are being filled or a filter is
        // running.
        if (State() != dsCalcFields && State() != dsFilter)
            DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
    }

private:
    std::vector<TColumn> FColumns;
    bool FOpen = false;
};

} // namespace qvl::testkit
