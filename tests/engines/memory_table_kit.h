// A memory table of a fresh memory database, reached through a local session and a small cursor
// that drives the table data's own record operations: fields K (Integer, unique index "PK"),
// V (Integer), S (String 20) and B (BLOB).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engines/engines.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory/memory_table_data.h"
#include "storage/engine_test_stubs.h"
#include "storage/schema/record_buffer.h"

namespace qvl::testkit {

// A unique name for a memory database of one test.
inline AnsiString UniqueDatabaseName() {
    // The static of an inline function is one object for the whole program, so names stay distinct
    // across the test files linked together. The first call gives MEMTEST1, the second MEMTEST2.
    static int32_t next = 0;
    AnsiString name = std::to_string(++next);
    name.insert(0, "MEMTEST");
    return name;
}

// Connects Session to a new memory database of its own and gives the database.
inline TQVLMemoryDatabaseData* ConnectNewMemoryDatabase(TQVLLocalSession& Session) {
    Session.FInMemory = true;
    const AnsiString name = UniqueDatabaseName();
    Session.FDatabaseName = name;
    Session.FDatabaseFileName = name;
    Session.SetConnected(true);
    return static_cast<TQVLMemoryDatabaseData*>(Session.GetDatabaseData());
}

// Bind must run before the methods that read or write rows, since they go through FTable.
// FCurrentRecordBuffer holds the row last read or about to be written, FEditRecordBuffer the old
// image for an update, and FKeyBuffer the key of a look-up.
class MemoryCursor : public StubCursor {
public:
    // The values double as field numbers, so their order must match the add calls in
    // MemoryTableWorld.
    enum Field { K, V, S, B };

    explicit MemoryCursor(TQVLBaseSession& Session) { FSession = &Session; }
    ~MemoryCursor() override {
        FreeRecordBuffer(FCurrentRecordBuffer);
        FreeRecordBuffer(FEditRecordBuffer);
        FreeRecordBuffer(FKeyBuffer);
    }
    // After the table exists: buffers of its layout.
    void Bind(TQVLMemoryTableData& Table) {
        // The size comes from the table and is set before the allocations, which are given none.
        // Insert, Seek and Update also use it as their byte count for clearing and copying whole
        // buffers.
        FTable = &Table;
        FRecordBufferSize = Table.GetRecordBufferSize();
        FCurrentRecordBuffer = AllocateRecordBuffer();
        FEditRecordBuffer = AllocateRecordBuffer();
        FKeyBuffer = AllocateRecordBuffer();
    }
    const TQVLFieldDef& Def(int32_t No) const {
        return *FTable->GetFieldManager()->GetFieldDefs().GetDef(No);
    }
    // Copies bytes instead of casting the pointer, so the field's offset need not be aligned.
    // Clearing the null bit is what makes the field count as set.
    void SetInt(uint8_t* Buffer, int32_t No, int32_t Value) {
        std::memcpy(Buffer + Def(No).FMemoryOffset, &Value, 4);
        SetNullBit(Buffer, No, false);
    }
    int32_t GetInt(int32_t No) const {
        int32_t v;
        std::memcpy(&v, FCurrentRecordBuffer + Def(No).FMemoryOffset, 4);
        return v;
    }
    // nullopt and "" both leave the stream empty; callers that want to keep a BLOB skip this call.
    void WriteBLOB(const std::optional<std::string>& Text) {
        std::unique_ptr<TQVLStream> s = FTable->InternalCreateBlobStream(this, false, B, bomWrite);
        if (Text && !Text->empty())
            s->WriteBuffer(Text->data(), static_cast<int32_t>(Text->size()));
        // An empty text has written nothing to the stream, so the change is flagged by hand.
        s->FModified = true;
        FTable->WriteBLOBFieldToRecordBuffer(this, B, s.get());
    }
    // The marker "<null>" lets Scan results tell a NULL BLOB from a stored text by plain
    // comparison.
    std::string ReadBLOB() {
        if (IsNullBitSet(FCurrentRecordBuffer, B)) return "<null>";
        std::unique_ptr<TQVLStream> s = FTable->InternalCreateBlobStream(this, false, B, bomRead);
        std::string text(static_cast<size_t>(s->GetSize()), '\0');
        if (!text.empty()) s->ReadBuffer(text.data(), static_cast<int32_t>(text.size()));
        return text;
    }
    bool Insert(int32_t Key, int32_t Value, const std::optional<std::string>& Blob = {}) {
        std::memset(FCurrentRecordBuffer, 0, static_cast<size_t>(FRecordBufferSize));
        // All four fields start as NULL, then SetInt clears the bits of K and V. S stays NULL, and
        // so does B without a Blob. This must precede WriteBLOB, or the loop would mark a fresh
        // BLOB as NULL again.
        for (int32_t i = 0; i < 4; ++i)
            SetNullBit(FCurrentRecordBuffer, i, true);
        SetInt(FCurrentRecordBuffer, K, Key);
        SetInt(FCurrentRecordBuffer, V, Value);
        if (Blob) WriteBLOB(Blob);
        TQVLCursor* self = this;
        return FTable->InsertRecord(self);
    }
    void First() {
        FirstPosition = true;
        LastPosition = false;
    }
    // Every row in physical order: key, value, BLOB text.
    std::vector<std::tuple<int32_t, int32_t, std::string>> Scan() {
        // Each row is read into FCurrentRecordBuffer, so the scan moves the cursor off the row it
        // stood on. Seek again before Update or Delete.
        std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
        First();
        while (FTable->GetRecordBuffer(this, grmNext) == grrOK)
            rows.emplace_back(GetInt(K), GetInt(V), ReadBLOB());
        return rows;
    }
    // Finds the row of Key through the unique index and reads it.
    bool Seek(int32_t Key) {
        // Needs a table created with its index, as the look-up takes index definition 0. Just K is
        // filled in, matching the key field count of 1.
        std::memset(FKeyBuffer, 0, static_cast<size_t>(FRecordBufferSize));
        SetInt(FKeyBuffer, K, Key);
        FKeyFieldCount = 1;
        // The index is switched for the look-up alone and put back before the row is read, so Scan
        // keeps its physical order.
        const int32_t saved = FIndexID;
        FIndexID = FTable->GetIndexManager()->GetIndexDefs().GetIndexDef(0)->FObjectID;
        const bool found = FTable->FindKey(this, scEqual);
        FIndexID = saved;
        return found && FTable->GetRecordBuffer(this, grmCurrent) == grrOK;
    }
    // Changes the current row's value and, when given, its BLOB (nullopt keeps it; "" sets NULL).
    bool Update(int32_t Value, const std::optional<std::string>& Blob = {}) {
        // The old image must be copied before V changes. After Seek(5), Update(-5) leaves V = 5 in
        // the edit buffer and -5 in the current one. The current buffer must already hold the row,
        // so a successful Seek or read comes first.
        std::memcpy(FEditRecordBuffer, FCurrentRecordBuffer,
                    static_cast<size_t>(FRecordBufferSize));
        SetInt(FCurrentRecordBuffer, V, Value);
        if (Blob) WriteBLOB(Blob);
        FTable->EditRecord(this);
        return FTable->UpdateRecord(this);
    }
    bool Delete() { return FTable->DeleteRecord(this); }

    // Borrowed: null until Bind, and not deleted by the cursor.
    TQVLMemoryTableData* FTable = nullptr;
};

// A connected session on a new memory database holding table "T", open through Cursor.
struct MemoryTableWorld {
    // Declared first and so destroyed last, because Cursor keeps a pointer to it.
    TQVLLocalSession Session;
    TQVLMemoryDatabaseData* Db = nullptr;
    TQVLMemoryTableData* Table = nullptr;
    std::unique_ptr<MemoryCursor> Cursor;

    explicit MemoryTableWorld(int32_t AllocBy = 1000, bool WithIndex = true,
                              TQVLCompressionAlgorithm BLOBAlgorithm = acaNone) {
        StartEngines();
        Db = ConnectNewMemoryDatabase(Session);
        // The name and AllocBy are set on the cursor before CreateTableData receives it.
        Cursor = std::make_unique<MemoryCursor>(Session);
        Cursor->FTableName = WideString(1, u'T');
        Cursor->FMemoryTableAllocBy = AllocBy;
        Table = static_cast<TQVLMemoryTableData*>(Db->CreateTableData(Cursor.get()));
        TQVLFieldDefs fields;
        // The order of these calls gives the field numbers: K is 0, V 1, S 2 and B 3.
        auto add = [&](const char16_t* Name, TQVLAdvancedFieldType Type, int32_t Size) {
            TQVLFieldDef* def = fields.AddCreated();
            def->SetName(Name);
            def->SetFieldDefDataType(Type, Size);
            return def;
        };
        add(u"K", aftInteger, 0);
        add(u"V", aftInteger, 0);
        add(u"S", aftString, 20);
        TQVLFieldDef* blob = add(u"B", aftBlob, 0);
        blob->FBLOBBlockSize = 1000;
        blob->FBLOBCompressionAlgorithm = BLOBAlgorithm;
        blob->FBLOBCompressionMode = BLOBAlgorithm == acaNone ? 0 : 5;
        TQVLIndexDefs indexes;
        if (WithIndex) {
            TQVLIndexDef* pk = indexes.AddCreated();
            pk->SetName(u"PK");
            pk->SetColumnCount(1);
            pk->GetIndexColumn(0).SetFieldName(u"K");
            pk->FUnique = true;
        }
        // Bind asks the table for its record buffer size, so it follows CreateTable, and the
        // cursor has its buffers before OpenTable.
        Table->CreateTable(Cursor.get(), &fields, &indexes, nullptr);
        Cursor->Bind(*Table);
        Table->OpenTable(Cursor.get());
    }
    ~MemoryTableWorld() {
        // A test may already have closed or dropped the table. An exception leaving a destructor
        // would end the whole test program, so it is swallowed here.
        try {
            if (Cursor->FIsOpen || Table != nullptr) Table->CloseTable(Cursor.get());
        } catch (...) {
        }
        // The cursor goes while its session is still connected, and the database goes last.
        Cursor.reset();
        Session.SetConnected(false);
        delete Db; // leaves DatabaseDataList
    }
    // The caller closes the table for this cursor, since its destructor frees the buffers alone.
    // Owner must outlive the cursor.
    std::unique_ptr<MemoryCursor> NewCursor(TQVLBaseSession& Owner) {
        auto c = std::make_unique<MemoryCursor>(Owner);
        c->FTableName = WideString(1, u'T');
        c->Bind(*Table);
        Table->OpenTable(c.get());
        return c;
    }
};

} // namespace qvl::testkit
