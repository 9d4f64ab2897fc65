// A small world of tables for the constraint and foreign-key tests: table data over record
// images kept in a map, indexes that answer uniqueness and key comparison from those images,
// cursors that forward to their table data, a database that finds its tables by name, and fakes
// of the local-cursor factory and of the expression services that build their expressions as
// C++ predicates with the semantics the expression layer gives them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/catch_native.h"
#include "core/constants.h"
#include "core/variant.h"
#include "core/variant_compare.h"
#include "storage/engine_test_stubs.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page_cache.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/local_cursor_factory.h"
#include "storage/table/expression_services.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl::testkit {

// The shared test record manager, which also adds records: each on a page of its own.
class MapRecordManager : public TestRecordManager {
public:
    // AddRecord hands out {1, 0}, {2, 0}, {3, 0} and so on. It never reuses a number, so a later
    // record cannot take the ID of an earlier one.
    int32_t NextPage = 1;
    // Bytes copied for each record. WorldTable::CreateTable sets it once the field layout is
    // known; while it is still 0, AddRecord would store empty images.
    int32_t Size = 0;
    // Copies Size bytes out of Buffer, which must hold at least that many. The image is
    // independent of the caller's buffer, so a cursor may reuse its own for the next record.
    bool AddRecord(const uint8_t* Buffer, TQVLRecordID& Id, int32_t) override {
        Id = {NextPage++, 0};
        Put(Id, std::vector<uint8_t>(Buffer, Buffer + Size));
        return true;
    }
};

// Whether field FieldNo holds the same value in two record images (two NULLs are equal, as in
// the system's indexes).
inline bool SameFieldValue(const TQVLFieldDefs& Fields, int32_t FieldNo, const uint8_t* A,
                           const uint8_t* B) {
    const bool nullA = IsNullBitSet(A, FieldNo), nullB = IsNullBitSet(B, FieldNo);
    // Once either side is NULL, only the flags decide: NULL with NULL is equal, NULL with 5 is
    // not. The value bytes are compared only when both fields are set.
    if (nullA || nullB) return nullA == nullB;
    const TQVLFieldDef& f = *Fields.GetDef(FieldNo);
    return CompareValueData(A + f.FMemoryOffset, f.FMemoryDataSize, f.FBaseFieldType,
                            B + f.FMemoryOffset, f.FMemoryDataSize, f.FBaseFieldType,
                            false) == cmprEqual;
}

// An index answering from the table's record images: uniqueness and key comparison only.
class KeyIndex : public StubIndex {
public:
    using StubIndex::StubIndex;
    // Borrowed counter that lives in the WorldTable; CanInsertRecord counts nothing while it is
    // null.
    int32_t* Searches = nullptr;

    // Turns the first Count index columns into field numbers by looking up their names. Count is
    // capped at the number of columns, so asking a two-column index for five gives two numbers.
    std::vector<int32_t> KeyFields(int32_t Count) const {
        const TQVLFieldDefs& fields = LTableData->GetFieldManager()->GetFieldDefs();
        std::vector<int32_t> result;
        for (int32_t c = 0; c < Count && c < FIndexDef->GetColumnCount(); ++c)
            result.push_back(
                fields.GetDefNumberByName(FIndexDef->GetIndexColumn(c).GetFieldName()));
        return result;
    }
    // Compares a key prefix of Count columns and stops at the first that differs. With Count 0
    // there is nothing to compare and any two records have the same key.
    bool SameKey(const uint8_t* A, const uint8_t* B, int32_t Count) const {
        const TQVLFieldDefs& fields = LTableData->GetFieldManager()->GetFieldDefs();
        for (int32_t no : KeyFields(Count))
            if (!SameFieldValue(fields, no, A, B)) return false;
        return true;
    }
    // Navigation through this index always ends in grrError, because it keeps no key order to walk
    // along.
    void GetRecordBuffer(int32_t, TQVLNavigationInfo& Info) override {
        Info.GetRecordResult = grrError;
    }
    // The result tells only equal (0) from different (1). It carries no order, so it must not be
    // used for sorting or range searches.
    int32_t CompareRecordBuffersByIndex(const uint8_t* A, const uint8_t* B,
                                        int32_t Count) override {
        return SameKey(A, B, Count) ? 0 : 1;
    }
    // Scans every stored image for the full key. An index that is neither primary nor unique
    // accepts the record before the counter moves, so Searches counts uniqueness checks only. As
    // two NULLs are equal here, a second record with the same NULL key is refused.
    bool CanInsertRecord(int32_t, const uint8_t* Record) override {
        if (!(FIndexDef->FPrimary || FIndexDef->FUnique)) return true;
        if (Searches != nullptr) ++*Searches;
        auto* records = static_cast<MapRecordManager*>(LTableData->GetRecordManager());
        for (const auto& [id, image] : records->Images)
            if (SameKey(image.data(), Record, FIndexDef->GetColumnCount())) return false;
        return true;
    }
    // The unchanged key must be tested first: the record's old image is still stored, so a scan
    // would find the record itself and refuse the update. Changing key 5 to 5 passes without a
    // search, while 5 to 6 scans for a 6.
    bool CanUpdateRecord(int32_t SessionID, const uint8_t* Old, const uint8_t* New) override {
        return SameKey(Old, New, FIndexDef->GetColumnCount()) || CanInsertRecord(SessionID, New);
    }
};

// Makes the base manager build KeyIndex objects and gives each the same counter, so the searches
// of all indexes of a table add up in one number.
class KeyIndexManager : public TQVLBaseIndexManager {
public:
    KeyIndexManager(TQVLTableData* Table, int32_t* Searches)
        : TQVLBaseIndexManager(Table), LSearches(Searches) {}

protected:
    std::unique_ptr<TQVLIndex> CreateIndexObject() override {
        auto index = std::make_unique<KeyIndex>(this);
        index->Searches = LSearches;
        return index;
    }
    int32_t* LSearches;
};

class WorldTable : public StubTableDataWith<MapRecordManager> {
public:
    WorldTable(TQVLDatabaseData* Db, TQVLPageManager* Pages)
        : StubTableDataWith<MapRecordManager>(Db, Pages) {
        FCache = std::make_unique<TQVLTableCache>(Pages, nullptr);
    }
    // The IDs are assigned before the manager receives the definitions. The manager is stored in
    // FIndexManager only after CreateIndexDefs has returned, so an exception there leaves the
    // table's previous manager in place.
    void CreateIndexManager(TQVLIndexDefs& IndexDefs) override {
        AssignNewObjectIds(IndexDefs);
        auto manager = std::make_unique<KeyIndexManager>(this, &Searches);
        manager->CreateIndexDefs(IndexDefs);
        FIndexManager = std::move(manager);
    }
    void CreateTable(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs, TQVLIndexDefs* IndexDefs,
                     TQVLConstraintDefs* ConstraintDefs) override {
        CreateTableSteps(Cursor, FieldDefs, IndexDefs, ConstraintDefs);
        // The record size comes from the field definitions, which are set up by the steps above.
        // It must be set before the first insert, since AddRecord copies exactly this many bytes.
        Records()->Size = GetFieldManager()->GetFieldDefs().GetMemoryRecordBufferSize();
    }
    MapRecordManager* Records() { return static_cast<MapRecordManager*>(GetRecordManager()); }
    int32_t Searches = 0; // unique-key searches of its indexes
};

// A cursor that forwards what the foreign keys ask of it to its table data.
class WorldCursor : public StubCursor {
public:
    // Not owned, and null until OpenOn. The table must outlive the open cursor, because closing
    // calls back into it.
    TQVLTableData* Data = nullptr;
    // Owned by this class; FRecordBitmap is a second pointer to the same object.
    TQVLRecordBitmap* Bitmap = nullptr;
    // Raised before the call is forwarded, so a drop that throws is counted too.
    int32_t DeleteConstraintCalls = 0;
    bool OwnsBuffer = false; // the test's own cursors keep a current record buffer
    // The table is closed while the bitmap still exists, and only then is the bitmap deleted. A
    // current record buffer is freed only if OwnsBuffer says so; cursors made by the factory leave
    // that flag false.
    ~WorldCursor() override {
        if (OwnsBuffer) FreeRecordBuffer(FCurrentRecordBuffer);
        if (FIsOpen) WorldCursor::CloseTable();
        delete Bitmap;
    }
    // Opens the cursor on Table: definitions, record layout, visible-record set.
    void OpenOn(TQVLTableData* Table) {
        Data = Table;
        FTableName = Table->GetTableName();
        const TQVLFieldDefs& fields = Table->GetFieldManager()->GetFieldDefs();
        FFieldDefs.Assign(fields);
        FVisibleFieldDefs.Assign(fields);
        // All fields are visible and in table order, so visible field i refers to field i.
        for (int32_t i = 0; i < fields.Count(); ++i)
            FVisibleFieldDefs.GetDef(i)->FFieldNoReference = i;
        FRecordBufferSize = fields.GetMemoryRecordBufferSize();
        // Opening again replaces the earlier bitmap; on the first call the pointer is null and the
        // delete does nothing.
        delete Bitmap;
        Bitmap = new TQVLRecordBitmap(Table);
        FRecordBitmap = Bitmap;
        // Definitions, buffer size and bitmap are in place before the table sees the cursor, and
        // the move to the first record comes last because it needs an opened table.
        Table->OpenTable(this);
        InternalFirst();
    }
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode Mode) override {
        return Data->GetRecordBuffer(this, Mode);
    }
    void DeleteVisibleRecords() override { Data->DeleteVisibleRecords(this); }
    void UpdateVisibleRecords(const std::vector<WideString>& Names,
                              const std::vector<TQVLVariant*>& Values, bool SkipFKCheck) override {
        Data->UpdateVisibleRecords(this, Names, Values, SkipFKCheck);
    }
    void DeleteConstraint(const WideString& Name, bool Cascade, bool FKPartialDelete) override {
        ++DeleteConstraintCalls;
        Data->DeleteConstraint(this, Name, Cascade, FKPartialDelete);
    }
    void AddForeignKey(TQVLConstraintDefForeignKey* Def) override {
        Data->AddForeignKey(this, Def);
    }
    // Clearing FIsOpen keeps the destructor from closing the table a second time. The base cleanup
    // runs even if the cursor was not open.
    void CloseTable() override {
        if (FIsOpen && Data != nullptr) Data->CloseTable(this);
        FIsOpen = false;
        CloseTableBase();
    }
};

class WorldDatabase : public StubDatabaseData {
public:
    std::vector<TQVLTableData*> Tables;
    // Names are matched through their case-insensitive hash, so "Orders" and "ORDERS" reach the
    // same table. The pointers in Tables are borrowed from ConstraintWorld.
    TQVLTableData* FindTableData(TQVLCursor* Cursor) override {
        for (TQVLTableData* t : Tables)
            if (t->GetTableNameCRC() == GetWideStringCRC(Cursor->FTableName, true)) return t;
        return nullptr;
    }
};

// The foreign-key expressions as the expression layer builds them: values are taken from the
// source record when the expression is made.
class PredicateServices : public TQVLExpressionServices {
public:
    // Counts expressions built, not records tested: one predicate run over a hundred records adds
    // 1. Filters counts the same way for the action filters.
    int32_t Checks = 0;
    int32_t Filters = 0;

    std::unique_ptr<TQVLSearchExpression> ParseForFilter(TQVLCursor*, std::u16string_view, bool,
                                                         bool) override {
        return nullptr;
    }
    std::unique_ptr<TQVLSearchExpression> ParseForLocate(TQVLCursor*, std::u16string_view,
                                                         const TQVLLocateKeyValues&, bool,
                                                         bool) override {
        return nullptr;
    }
    // Pairs (field of the searched table, value of the source record's field).
    struct TPair {
        int32_t SearchedField;
        std::vector<uint8_t> Value;
        bool IsNull;
    };
    // All pairs must match, so an empty list accepts every record. Pairs is copied into the
    // predicate, but Searched is held by reference: the predicate must not run after the cursor
    // that owns those definitions is gone.
    static std::function<bool(const uint8_t*)> Matcher(const TQVLFieldDefs& Searched,
                                                       std::vector<TPair> Pairs) {
        return [&Searched, Pairs](const uint8_t* Record) {
            for (const TPair& p : Pairs) {
                // A NULL on either side never matches, unlike in SameFieldValue, where two NULLs
                // are equal.
                if (p.IsNull || IsNullBitSet(Record, p.SearchedField)) return false;
                const TQVLFieldDef& f = *Searched.GetDef(p.SearchedField);
                if (CompareValueData(Record + f.FMemoryOffset, f.FMemoryDataSize, f.FBaseFieldType,
                                     p.Value.data(), static_cast<int32_t>(p.Value.size()),
                                     f.FBaseFieldType, false) != cmprEqual)
                    return false;
            }
            return true;
        };
    }
    static TPair PairOf(const TQVLFieldDefs& Searched, const WideString& SearchedName,
                        const TQVLCursor* Source, int32_t SourceField) {
        const TQVLFieldDef& f = *Source->FFieldDefs.GetDef(SourceField);
        const uint8_t* record = Source->FCurrentRecordBuffer;
        TPair p{Searched.GetDefNumberByName(SearchedName), {}, IsNullBitSet(record, SourceField)};
        if (p.SearchedField < 0 || SourceField < 0)
            throw EQVLException(30343, "Field '%s' not found", {SearchedName});
        // The bytes are copied, so the predicate keeps its value when the source cursor moves on.
        // They are copied for a NULL field too, but Matcher looks at IsNull first.
        p.Value.assign(record + f.FMemoryOffset, record + f.FMemoryOffset + f.FMemoryDataSize);
        return p;
    }
    // Looks for the parent of Cursor's current record: column i of the foreign key is paired with
    // column i of the primary index, and the predicate runs over records of Referenced.
    std::unique_ptr<TQVLSearchExpression>
    PrepareForeignKeyCheck(TQVLCursor* Referenced, TQVLCursor* Cursor,
                           const TQVLConstraintDefForeignKeyAction& Def,
                           const TQVLIndexDef& Primary) override {
        ++Checks;
        std::vector<TPair> pairs;
        for (size_t i = 0; i < Def.Columns.size(); ++i) {
            const int32_t source =
                Cursor->FFieldDefs.GetDefNumberByObjectId(Def.Columns[i].ColumnObjectID);
            TPair p = PairOf(Referenced->FFieldDefs,
                             Primary.GetIndexColumn(static_cast<int32_t>(i)).GetFieldName(), Cursor,
                             source);
            // NULL columns are left out of the search. A key (7, NULL) is looked up by 7 alone,
            // and a key of NULLs only leaves no pairs, so any referenced record satisfies it.
            if (!p.IsNull) pairs.push_back(p);
        }
        return std::make_unique<PredicateExpression>(Matcher(Referenced->FFieldDefs, pairs));
    }
    // Works in the opposite direction to the check: the values come from the referenced table's
    // current record, and the predicate picks the records of Referencing that point to it. For a
    // source key (7, NULL) under partial match, the kept NULL makes Matcher refuse every record;
    // under other match types the records with 7 are picked.
    std::unique_ptr<TQVLSearchExpression>
    PrepareForeignKeyActionFilter(TQVLCursor* Referencing, TQVLCursor* Cursor,
                                  const TQVLConstraintDefForeignKeyAction& Def,
                                  const TQVLIndexDef& Primary) override {
        ++Filters;
        std::vector<TPair> pairs;
        for (size_t i = 0; i < Def.Columns.size(); ++i) {
            const int32_t source = Cursor->FFieldDefs.GetDefNumberByName(
                Primary.GetIndexColumn(static_cast<int32_t>(i)).GetFieldName());
            TPair p = PairOf(Referencing->FFieldDefs, Def.Columns[i].ColumnName, Cursor, source);
            // A NULL is left out, except that under partial match it can never be equal.
            if (!p.IsNull || Def.FMatchType == cfkmtPartial) pairs.push_back(p);
        }
        return std::make_unique<PredicateExpression>(Matcher(Referencing->FFieldDefs, pairs));
    }
};

// Tables of one database, the factory and the services installed for the test's life.
class ConstraintWorld {
public:
    // Pages, Db and Session come before the tables and cursors that point to them. Members are
    // destroyed in reverse order, so these outlive their users.
    TQVLMemoryPageManager Pages{64};
    WorldDatabase Db;
    StubSession Session{1};
    std::vector<std::unique_ptr<WorldTable>> Tables;
    std::vector<std::unique_ptr<WorldCursor>> Cursors; // the tests' own cursors
    std::shared_ptr<PredicateServices> Services = std::make_shared<PredicateServices>();
    // Opened counts the cursors that were opened successfully, while Requests also keeps the
    // requests that failed because no table was found.
    int32_t Opened = 0;
    std::vector<TQVLLocalCursorRequest> Requests;

    ConstraintWorld() {
        FOldServices = SetExpressionServices(Services);
        // The factory captures this, so it must be taken out again before the object goes, and the
        // object must stay at its address.
        FOldFactory = SetLocalCursorFactory(
            [this](const TQVLLocalCursorRequest& Request) -> std::unique_ptr<TQVLCursor> {
                Requests.push_back(Request);
                TQVLTableData* table = nullptr;
                for (const auto& t : Tables)
                    if (t->GetTableNameCRC() == GetWideStringCRC(Request.TableName, true))
                        table = t.get();
                if (table == nullptr)
                    throw EQVLException(20000, "Table '%s' does not exist", {Request.TableName});
                auto cursor = std::make_unique<WorldCursor>();
                // The request's settings are applied before OpenOn, because the table is handed
                // the cursor during opening. The caller owns the result; it does not go into
                // Cursors.
                cursor->FSession = Request.Session;
                cursor->FInMemory = Request.InMemory;
                cursor->FExclusive = Request.Exclusive;
                cursor->FReadOnly = Request.ReadOnly;
                cursor->OpenOn(table);
                ++Opened;
                return cursor;
            });
    }
    ~ConstraintWorld() {
        // The cursors close while their tables still exist. After that the former factory and
        // services return, so nothing keeps calling into this object.
        Cursors.clear();
        SetLocalCursorFactory(std::move(FOldFactory));
        SetExpressionServices(std::move(FOldServices));
    }

    // Creates a table through its creating cursor; the cursor stays open for the test.
    WorldTable& Create(const WideString& Name, TQVLFieldDefs& Fields, TQVLIndexDefs& Indexes,
                       TQVLConstraintDefs& Constraints) {
        Tables.push_back(std::make_unique<WorldTable>(&Db, &Pages));
        WorldTable& table = *Tables.back();
        Db.Tables.push_back(&table);
        auto cursor = std::make_unique<WorldCursor>();
        cursor->FSession = &Session;
        cursor->FTableName = Name;
        try {
            table.CreateTable(cursor.get(), &Fields, &Indexes, &Constraints);
        } catch (...) {
            // A failed creation is undone in both lists. The borrowed pointer leaves Db first, so
            // the database never lists a destroyed table.
            Db.Tables.pop_back();
            Tables.pop_back();
            throw;
        }
        cursor->OpenOn(&table);
        // The buffer can be allocated only after OpenOn, which sets the record size. OwnsBuffer
        // then makes the cursor's destructor free it.
        cursor->FCurrentRecordBuffer = cursor->AllocateRecordBuffer();
        cursor->OwnsBuffer = true;
        Cursors.push_back(std::move(cursor));
        return table;
    }
    // Finds the cursor that Create kept for this table; cursors opened through the factory are not
    // searched.
    WorldCursor& CursorOf(const TQVLTableData& Table) {
        for (const auto& c : Cursors)
            if (c->Data == &Table) return *c;
        throw std::logic_error("no cursor");
    }

private:
    std::shared_ptr<TQVLExpressionServices> FOldServices;
    TQVLLocalCursorFactory FOldFactory;
};

} // namespace qvl::testkit
