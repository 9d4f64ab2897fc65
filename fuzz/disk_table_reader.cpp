// The fuzz target of a disk table as its database file stores it: the table list entry, the table
// state, the metadata file (field, index and constraint definitions), the most-updated-data file
// (sequences and the table page map) and the rows with their varchar and BLOB items, each row
// read whole and field by field.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "fuzz/readers.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/table/constraint_manager.h"
#include "storage/table/index_manager.h"
#include "storage/table/table_data.h"

namespace qvl::fuzz {

namespace {

std::unique_ptr<TQVLLocalSession> FuzzSession() {
    StartEngines();
    auto session = std::make_unique<TQVLLocalSession>();
    session->FDatabaseFileName = FuzzDatabaseFileName();
    session->FExclusive = true;
    session->FLockParams = {1, 1};
    return session;
}

struct TOwnedCursor {
    std::unique_ptr<TQVLCursor> Made;
    TQVLLocalCursor* Cursor = nullptr;
    TOwnedCursor(TQVLLocalSession& Session, const WideString& Table)
        : Made(Session.CreateCursor(Table, false)),
          Cursor(dynamic_cast<TQVLLocalCursor*>(Made.get())) {}
    ~TOwnedCursor() {
        if (Cursor == nullptr) return;
        try {
            Cursor->CloseTable();
        } catch (...) {
        }
        for (uint8_t** buffer : {&Cursor->FCurrentRecordBuffer, &Cursor->FEditRecordBuffer})
            if (*buffer != nullptr) {
                Cursor->FreeRecordBuffer(*buffer);
                *buffer = nullptr;
            }
    }
};

// Reads every field of the current row; a BLOB value as a bounded part of its bytes.
void ReadRow(TQVLLocalCursor& C, std::vector<uint8_t>& Chunk) {
    for (int32_t i = 0; i < C.FFieldDefs.Count(); ++i) {
        if (IsBLOBBaseType(C.FFieldDefs.GetDef(i)->FBaseFieldType)) {
            TQVLVariant null;
            C.GetFieldValue(null, i, true, true);
            if (null.GetIsNull()) continue;
            try {
                TQVLStream* blob = C.InternalCreateBlobStream(false, i, bomRead);
                for (int32_t part = 0; part < 16; ++part)
                    if (blob->Read(Chunk.data(), static_cast<int32_t>(Chunk.size())) <= 0) break;
                C.InternalCloseBLOB(i);
            } catch (const EQVLException&) {
                // A damaged value fails alone; the walk goes on.
                C.ClearBLOBStreams(false);
            }
            continue;
        }
        TQVLVariant value;
        C.GetFieldValue(value, i, true, true);
    }
}

// Reads the current row again field by field, each read filling only that field (and every
// NULL flag), as a search reads a row it tests.
void ReadRowFieldByField(TQVLLocalCursor& C, std::vector<uint8_t>& Scratch) {
    TQVLTableData* table = C.GetTableData();
    if (table == nullptr) return;
    Scratch.assign(static_cast<size_t>(std::max(C.FRecordBufferSize, 1)), 0);
    for (int32_t i = 0; i < C.FFieldDefs.Count(); ++i) {
        TQVLFieldSelection selection;
        selection.FieldNos = {i};
        TQVLNavigationInfo info;
        info.GetRecordMode = grmCurrent;
        info.IndexID = -1;
        info.RecordID = C.CurrentRecordID;
        info.RecordBuffer = Scratch.data();
        info.ReadFields = &selection;
        try {
            table->ReadRecord(CursorSessionID(&C), info);
        } catch (const EQVLException&) {
            // A damaged field fails alone.
        }
    }
}

} // namespace

// Input: a database file. Every table of its list is opened and its rows are read in physical
// order (at most 5,000 of each) with their values.
bool RunDiskTable(const uint8_t* Data, size_t Size) {
    WriteFuzzDatabase(Data, Size);
    return Guarded([&] {
        if (!IsFuzzDatabaseSizeAcceptable(FuzzDatabaseFileName())) return;
        std::unique_ptr<TQVLLocalSession> session = FuzzSession();
        session->SetConnected(true);
        TQVLWideStringList tables;
        session->GetTablesList(tables);
        std::vector<uint8_t> chunk(65536);
        for (int32_t t = 0; t < std::min(tables.Count(), 8); ++t) {
            try {
                TOwnedCursor owned(*session, tables.GetStrings(t));
                if (owned.Cursor == nullptr) continue;
                TQVLLocalCursor& c = *owned.Cursor;
                c.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
                c.FCurrentRecordBuffer = c.AllocateRecordBuffer();
                c.FEditRecordBuffer = c.AllocateRecordBuffer();
                (void)c.GetRecordCount();
                c.InternalFirst();
                std::vector<uint8_t> scratch;
                for (int32_t n = 0; n < 5000 && c.GetRecordBuffer(grmNext) == grrOK; ++n) {
                    ReadRow(c, chunk);
                    if (n < 500) ReadRowFieldByField(c, scratch);
                }
            } catch (const EQVLException&) {
                // A damaged table fails its own open or read; the other tables stay readable.
            }
        }
    });
}

std::vector<Bytes> SeedDiskTable() {
    std::vector<Bytes> seeds;
    for (int32_t kind = 0; kind < 2; ++kind) {
        std::remove(FuzzDatabaseFileName().c_str());
        {
            std::unique_ptr<TQVLLocalSession> maker = FuzzSession();
            maker->FOptions = {2, kind == 0 ? 512u : 1024u, 4, 10};
            maker->CreateDatabase();
        }
        {
            std::unique_ptr<TQVLLocalSession> session = FuzzSession();
            session->SetConnected(true);
            TOwnedCursor owned(*session, u"T");
            TQVLLocalCursor& c = *owned.Cursor;
            TQVLFieldDefs fields;
            auto add = [&](const char16_t* Name, TQVLAdvancedFieldType Type, int32_t Size) {
                TQVLFieldDef* def = fields.AddCreated();
                def->SetName(Name);
                def->SetFieldDefDataType(Type, Size);
                return def;
            };
            add(u"K", kind == 0 ? aftInteger : aftAutoInc, 0);
            add(u"S", aftString, 20);
            TQVLFieldDef* blob = add(u"B", aftBlob, 0);
            blob->FBLOBBlockSize = 64;
            blob->FBLOBCompressionAlgorithm = kind == 0 ? acaNone : acaZLIB;
            blob->FBLOBCompressionMode = 5;
            TQVLIndexDefs indexes;
            TQVLConstraintDefs constraints;
            TQVLIndexDef* ik = indexes.AddCreated();
            ik->SetName(u"IK");
            ik->SetColumnCount(1);
            ik->GetIndexColumn(0).SetFieldName(u"K");
            ik->FUnique = true;
            IndexDefToConstraintDef(*ik, constraints);
            c.CreateTable(&fields, &indexes, &constraints);
            c.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
            c.FCurrentRecordBuffer = c.AllocateRecordBuffer();
            c.FEditRecordBuffer = c.AllocateRecordBuffer();
            for (int32_t k = 0; k < 12; ++k) {
                c.InternalInitRecord(c.FCurrentRecordBuffer, true);
                TQVLVariant key;
                key.SetAsInteger(k * 7);
                c.SetFieldValue(key, 0, true);
                TQVLVariant text;
                text.SetAsString(std::string(static_cast<size_t>(k), 's'));
                c.SetFieldValue(text, 1, true);
                if (k % 3 != 0) {
                    TQVLStream* w = c.InternalCreateBlobStream(true, 2, bomWrite);
                    const std::string bytes(static_cast<size_t>(k * 50), char('a' + k));
                    w->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
                    c.InternalCloseBLOB(2);
                }
                c.InternalPost(true);
            }
        }
        std::ifstream in(FuzzDatabaseFileName(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

} // namespace qvl::fuzz
