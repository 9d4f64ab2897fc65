// The fuzz targets of the saved memory table stream and the memory database stream.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory/memory_table_data.h"
#include "fuzz/readers.h"
#include "platform/endian.h"
#include "storage/schema/record_buffer.h"

namespace qvl::fuzz {

namespace {

Bytes BytesOf(TQVLMemoryStream& Stream) {
    return {Stream.GetMemory(), Stream.GetMemory() + Stream.GetSize()};
}

// A memory database of one run, connected through a session; it goes with the run.
struct TWorld {
    TQVLLocalSession Session;
    TQVLDatabaseData* Db = nullptr;
    TWorld() {
        static int32_t next = 0;
        StartEngines();
        Session.FInMemory = true;
        const AnsiString name = "FUZZMEMORY" + std::to_string(++next);
        Session.FDatabaseName = name;
        Session.FDatabaseFileName = name;
        Session.SetConnected(true);
        Db = Session.GetDatabaseData();
    }
    ~TWorld() {
        Session.SetConnected(false);
        delete Db;
    }
};

// Opens every table of the database and reads it: all records in physical order with a bounded
// part of each BLOB value, then all records through each index; then saves the table again.
void WalkTables(TWorld& World) {
    TQVLWideStringList names;
    World.Db->GetTablesList(&World.Session, names);
    for (int32_t t = 0; t < names.Count() && t < 16; ++t) {
        std::unique_ptr<TQVLCursor> cursor = World.Session.CreateCursor(names.GetStrings(t), false);
        cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        std::vector<uint8_t> record(static_cast<size_t>(cursor->FRecordBufferSize) + 64);
        cursor->FCurrentRecordBuffer = record.data();
        struct TDetach {
            TQVLCursor& Cursor;
            ~TDetach() {
                Cursor.FCurrentRecordBuffer = nullptr;
                try {
                    Cursor.CloseTable();
                } catch (...) {
                }
            }
        } detach{*cursor};
        std::vector<uint8_t> chunk(65536);
        auto readAll = [&] {
            cursor->InternalFirst();
            for (int32_t n = 0; n < 5000; ++n) {
                if (cursor->GetRecordBuffer(grmNext) != grrOK) break;
                for (int32_t i = 0; i < cursor->FFieldDefs.Count(); ++i) {
                    if (!IsBLOBBaseType(cursor->FFieldDefs.GetDef(i)->FBaseFieldType) ||
                        IsNullBitSet(record.data(), i))
                        continue;
                    try {
                        TQVLStream* blob = cursor->InternalCreateBlobStream(false, i, bomRead);
                        for (int32_t part = 0; part < 16; ++part)
                            if (blob->Read(chunk.data(), static_cast<int32_t>(chunk.size())) <= 0)
                                break;
                        cursor->InternalCloseBLOB(i);
                    } catch (const EQVLException&) {
                        // A damaged value fails alone; the walk goes on.
                    }
                }
            }
        };
        readAll();
        for (int32_t i = 0; i < cursor->FIndexDefs.Count() && i < 4; ++i) {
            cursor->SetIndexName(cursor->FIndexDefs.GetIndexDef(i)->GetName());
            readAll();
        }
        TQVLMemoryStream out;
        cursor->SaveTableToStream(out, acaNone, 0, 0, true, true);
    }
}

void AddField(TQVLFieldDefs& Fields, const char16_t* Name, TQVLAdvancedFieldType Type, int32_t Size,
              TQVLCompressionAlgorithm BLOBAlgorithm = acaNone) {
    TQVLFieldDef* def = Fields.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, Size);
    if (Type == aftBlob) {
        def->FBLOBBlockSize = 64;
        def->FBLOBCompressionAlgorithm = BLOBAlgorithm;
        def->FBLOBCompressionMode = BLOBAlgorithm == acaNone ? 0 : 5;
    }
}

// Tables A (plain BLOBs, an index) and B (zlib BLOBs, a descending index), a few rows each,
// some deleted.
void MakeTables(TWorld& World) {
    for (int32_t kind = 0; kind < 2; ++kind) {
        std::unique_ptr<TQVLCursor> cursor =
            World.Session.CreateCursor(kind == 0 ? u"A" : u"B", false);
        TQVLFieldDefs fields;
        AddField(fields, u"K", aftInteger, 0);
        AddField(fields, u"S", aftString, 12);
        AddField(fields, u"C", aftBlob, 0, kind == 0 ? acaNone : acaZLIB);
        TQVLIndexDefs indexes;
        TQVLIndexDef* ik = indexes.AddCreated();
        ik->SetName(u"IK");
        ik->SetColumnCount(1);
        ik->GetIndexColumn(0).SetFieldName(u"K");
        ik->GetIndexColumn(0).FDescending = kind == 1;
        cursor->OpenTableByFieldDefs(&fields, &indexes, nullptr);
        cursor->FCurrentRecordBuffer = cursor->AllocateRecordBuffer();
        cursor->FEditRecordBuffer = cursor->AllocateRecordBuffer();
        for (int32_t k = 0; k < 9; ++k) {
            cursor->InternalInitRecord(cursor->FCurrentRecordBuffer, true);
            TQVLVariant v;
            v.SetAsInteger(9 - k);
            cursor->SetFieldValue(v, 0, true);
            if (k % 3 != 0) {
                TQVLStream* blob = cursor->InternalCreateBlobStream(true, 2, bomWrite);
                const std::string text(static_cast<size_t>(k * 40), static_cast<char>('a' + k));
                blob->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
            }
            cursor->InternalPost(true);
        }
        cursor->InternalFirst();
        for (int32_t n = 0; n < 3 && cursor->GetRecordBuffer(grmNext) == grrOK; ++n)
            if (n != 1) cursor->InternalDelete();
        cursor->FreeRecordBuffer(cursor->FCurrentRecordBuffer);
        cursor->FreeRecordBuffer(cursor->FEditRecordBuffer);
        cursor->CloseTable();
    }
}

} // namespace

// Input: a memory table stream, loaded through a local cursor into a memory database of its
// own; every table is then read and saved again.
bool RunMemoryTableStream(const uint8_t* Data, size_t Size) {
    TWorld world;
    return Guarded([&] {
        TQVLMemoryStream in;
        if (Size > 0) in.WriteBuffer(Data, static_cast<int32_t>(Size));
        in.SetPosition(0);
        std::unique_ptr<TQVLCursor> cursor = world.Session.CreateCursor(u"X", false);
        cursor->LoadTableFromStream(in);
        WalkTables(world);
    });
}

std::vector<Bytes> SeedMemoryTableStream() {
    std::vector<Bytes> seeds;
    TWorld world;
    MakeTables(world);
    auto* db = static_cast<TQVLMemoryDatabaseData*>(world.Db);
    for (const auto& table : db->GetTableDataList())
        for (const TQVLCompressionAlgorithm algorithm : {acaNone, acaZLIB, acaBZIP, acaPPM}) {
            TQVLMemoryStream s;
            table->SaveTableToStream(s, algorithm, 1, 0, true);
            seeds.push_back(BytesOf(s));
        }
    return seeds;
}

// Input: a memory database stream, loaded through a session into a memory database of its
// own; every table is then read and saved again, and the database saved.
bool RunMemoryDatabaseStream(const uint8_t* Data, size_t Size) {
    TWorld world;
    return Guarded([&] {
        TQVLMemoryStream in;
        if (Size > 0) in.WriteBuffer(Data, static_cast<int32_t>(Size));
        in.SetPosition(0);
        world.Session.LoadDatabaseFromStream(in);
        WalkTables(world);
        TQVLMemoryStream out;
        world.Session.SaveDatabaseToStream(out, acaNone, 0, 0);
    });
}

std::vector<Bytes> SeedMemoryDatabaseStream() {
    std::vector<Bytes> seeds;
    TWorld world;
    MakeTables(world);
    for (const TQVLCompressionAlgorithm algorithm : {acaNone, acaZLIB}) {
        TQVLMemoryStream s;
        world.Session.SaveDatabaseToStream(s, algorithm, 1, 0);
        seeds.push_back(BytesOf(s));
    }
    return seeds;
}

} // namespace qvl::fuzz
