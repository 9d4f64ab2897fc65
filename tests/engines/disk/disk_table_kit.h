// A database file with disk tables, reached through local sessions and local cursors as every
// caller reaches them: table T has K (Integer), S (String 20, a varchar item), B (BLOB) and a
// unique index "IK" on K (with its unique constraint) unless a test asks otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/variant.h"
#include "engines/disk/disk_database_data.h"
#include "engines/disk/disk_table_data.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "platform/text.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/table/constraint_manager.h"
#include "tests/core/temp_dir.h"

namespace qvl::testkit {

// Sets up a temporary database file and lets a test create, open, fill, seek and scan a table in
// it through sessions and cursors. DiskWorld owns both; its static helpers work on the cursor they
// are given, in the order Create, Open, then rows. Open allocates the record buffers that Insert,
// Current and Scan rely on, and Release gives them back. DK, DS and DB are column numbers 0, 1 and
// 2 and must match the order in which DiskFields adds the columns.
enum DiskField { DK, DS, DB };

inline std::unique_ptr<TQVLFieldDefs> DiskFields(bool WithAutoInc = false) {
    auto fields = std::make_unique<TQVLFieldDefs>();
    auto add = [&](const char16_t* Name, TQVLAdvancedFieldType Type, int32_t Size) {
        TQVLFieldDef* def = fields->AddCreated();
        def->SetName(Name);
        def->SetFieldDefDataType(Type, Size);
        if (Type == aftBlob) {
            def->FBLOBBlockSize = 1000;
            def->FBLOBCompressionAlgorithm = acaNone;
        }
    };
    add(u"K", WithAutoInc ? aftAutoInc : aftInteger, 0);
    add(u"S", aftString, 20);
    add(u"B", aftBlob, 0);
    return fields;
}

inline std::unique_ptr<TQVLIndexDefs> DiskKeyIndex() {
    auto indexes = std::make_unique<TQVLIndexDefs>();
    TQVLIndexDef* ik = indexes->AddCreated();
    ik->SetName(u"IK");
    ik->SetColumnCount(1);
    ik->GetIndexColumn(0).SetFieldName(u"K");
    ik->FUnique = true;
    return indexes;
}

// One row as the tests see it: key, varchar text, BLOB bytes (nullopt: NULL).
using DiskRow = std::tuple<int32_t, std::string, std::optional<std::string>>;

class DiskWorld {
public:
    // A session local to this constructor makes the file; tests connect through NewSession.
    // Prepare can already copy LockParams here, since member initialisers run before this body.
    explicit DiskWorld(uint32_t MaxSessionCount = 4, uint16_t PageSize = 4096)
        : Name(Dir.File("tables.qvl")) {
        StartEngines();
        TQVLLocalSession maker;
        Prepare(maker, false);
        maker.FOptions = {MaxSessionCount, PageSize, 8, 10};
        maker.CreateDatabase();
    }
    // Cursors go before the sessions that created them. A cursor the test has already released
    // comes through Release again.
    ~DiskWorld() {
        for (auto& c : Cursors)
            Release(*c);
        Cursors.clear();
        Sessions.clear();
    }

    // The lock wait of the sessions made from now on (1 s).
    TQVLLockParams LockParams{1000, 1};

    void Prepare(TQVLLocalSession& S, bool Exclusive) const {
        S.FDatabaseFileName = Name;
        S.FExclusive = Exclusive;
        S.FLockParams = LockParams;
    }
    // The reference stays valid as sessions are added: the vector moves its pointers, not the
    // sessions. Pass false when another session or process must share the file.
    TQVLLocalSession& NewSession(bool Exclusive = true) {
        auto s = std::make_unique<TQVLLocalSession>();
        Prepare(*s, Exclusive);
        s->SetConnected(true);
        Sessions.push_back(std::move(s));
        return *Sessions.back();
    }
    TQVLLocalCursor& NewCursor(TQVLLocalSession& S, const char16_t* Table = u"T") {
        // Ownership passes by hand from the base-class pointer to Cursors, which holds the same
        // object under its derived type.
        std::unique_ptr<TQVLCursor> made = S.CreateCursor(Table, false);
        auto* local = dynamic_cast<TQVLLocalCursor*>(made.get());
        EXPECT_NE(local, nullptr);
        (void)made.release();
        Cursors.emplace_back(local);
        return *local;
    }
    // The cast is not checked at run time, so the session must be on a disk database.
    static TQVLDiskDatabaseData& Database(TQVLLocalSession& S) {
        return *static_cast<TQVLDiskDatabaseData*>(S.GetDatabaseData());
    }
    static TQVLDiskTableData& Table(TQVLLocalCursor& C) {
        return *static_cast<TQVLDiskTableData*>(C.GetTableData());
    }

    // Nulling the pointers keeps a second call from freeing a buffer twice and makes the next Open
    // allocate new ones.
    static void Release(TQVLLocalCursor& C) {
        C.CloseTable();
        if (C.FCurrentRecordBuffer != nullptr) C.FreeRecordBuffer(C.FCurrentRecordBuffer);
        if (C.FEditRecordBuffer != nullptr) C.FreeRecordBuffer(C.FEditRecordBuffer);
        if (C.FKeyBuffer != nullptr) C.FreeRecordBuffer(C.FKeyBuffer);
        C.FCurrentRecordBuffer = C.FEditRecordBuffer = C.FKeyBuffer = nullptr;
    }
    static void Open(TQVLLocalCursor& C) {
        C.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        // Opening again without Release reuses the buffers; the two are allocated together, so
        // testing one is enough.
        if (C.FCurrentRecordBuffer == nullptr) {
            C.FCurrentRecordBuffer = C.AllocateRecordBuffer();
            C.FEditRecordBuffer = C.AllocateRecordBuffer();
        }
    }
    // With the index comes the unique constraint it implies (what refuses duplicates).
    static void Create(TQVLLocalCursor& C, bool WithIndex = true, bool WithAutoInc = false) {
        // Built in either case, but without WithIndex the cursor gets a null index list and no
        // constraints, so duplicate keys are accepted.
        std::unique_ptr<TQVLIndexDefs> indexes = DiskKeyIndex();
        TQVLConstraintDefs constraints;
        if (WithIndex) IndexDefToConstraintDef(*indexes->GetIndexDef(0), constraints);
        C.CreateTable(DiskFields(WithAutoInc).get(), WithIndex ? indexes.get() : nullptr,
                      &constraints);
    }

    static void WriteBLOB(TQVLLocalCursor& C, const std::string& Bytes) {
        TQVLStream* w = C.InternalCreateBlobStream(true, DB, bomWrite);
        // An empty string still opens and closes the stream, unlike nullopt, for which SetRow does
        // not call this at all.
        if (!Bytes.empty()) w->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
        C.InternalCloseBLOB(DB);
    }
    static void SetRow(TQVLLocalCursor& C, const DiskRow& Row) {
        TQVLVariant k;
        k.SetAsInteger(std::get<0>(Row));
        C.SetFieldValue(k, DK, true);
        TQVLVariant s;
        s.SetAsString(std::get<1>(Row));
        C.SetFieldValue(s, DS, true);
        if (std::get<2>(Row)) WriteBLOB(C, *std::get<2>(Row));
    }
    // Inserts a row; the edit outcome (0 for success).
    static int32_t Insert(TQVLLocalCursor& C, const DiskRow& Row) {
        // Must precede SetRow, which for nullopt leaves B as this call set it.
        C.InternalInitRecord(C.FCurrentRecordBuffer, true);
        SetRow(C, Row);
        C.InternalPost(true);
        return C.FErrorCode;
    }
    static std::optional<std::string> ReadBLOB(TQVLLocalCursor& C) {
        TQVLVariant v;
        C.GetFieldValue(v, DB, true, true);
        // NULL is settled before the stream is opened, so a BLOB of size 0 comes back as an empty
        // string, not nullopt.
        if (v.GetIsNull()) return std::nullopt;
        TQVLStream* s = C.InternalCreateBlobStream(false, DB, bomRead);
        std::string bytes(static_cast<size_t>(s->GetSize()), '\0');
        if (!bytes.empty()) s->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        C.InternalCloseBLOB(DB);
        return bytes;
    }
    // Reads the row last loaded into the current buffer, so a successful GetRecordBuffer has to
    // come first.
    static DiskRow Current(TQVLLocalCursor& C) {
        TQVLVariant k;
        C.GetFieldValue(k, DK, true, true);
        TQVLVariant s;
        C.GetFieldValue(s, DS, true, true);
        return {k.GetAsInteger(), s.GetAsString(), ReadBLOB(C)};
    }
    // Positions on Key through index IK and reads the row; false when absent.
    static bool Seek(TQVLLocalCursor& C, int32_t Key) {
        C.SetIndexName(u"IK");
        // Allocated on the first seek and kept until Release, but initialised again for each key.
        if (C.FKeyBuffer == nullptr) C.FKeyBuffer = C.AllocateKeyRecordBuffer();
        C.InternalInitKeyBuffer(C.FKeyBuffer);
        TQVLVariant v;
        v.SetAsInteger(Key);
        C.SetFieldValue(v, DK, true, C.FKeyBuffer);
        C.FKeyFieldCount = 1;
        // FindKey only positions; GetRecordBuffer then loads the row, and is skipped when the key
        // is absent.
        const bool found = C.FindKey(scEqual) && C.GetRecordBuffer(grmCurrent) == grrOK;
        // Runs on a miss too, so a later Scan does not follow IK.
        C.SetIndexName(u"");
        return found;
    }
    // Every row in physical order.
    static std::vector<DiskRow> Scan(TQVLLocalCursor& C) {
        std::vector<DiskRow> rows;
        // Stands before the first row, so the first grmNext yields it and an empty table gives no
        // rows. No index is chosen here: one the caller left selected would set the order.
        C.InternalFirst();
        while (C.GetRecordBuffer(grmNext) == grrOK)
            rows.push_back(Current(C));
        return rows;
    }

    // Must stay declared before Name, whose initialiser calls Dir.File, because members are
    // initialised in declaration order.
    TempDir Dir;
    std::string Name;
    std::vector<std::unique_ptr<TQVLLocalSession>> Sessions;
    std::vector<std::unique_ptr<TQVLLocalCursor>> Cursors;
};

} // namespace qvl::testkit
