// The fuzz target of the temporary table stream, which is also the static result of a query
// that a client receives from the server.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/temporary/temporary_database_data.h"
#include "engines/temporary/temporary_table_data.h"
#include "fuzz/readers.h"
#include "platform/endian.h"
#include "storage/schema/record_buffer.h"

namespace qvl::fuzz {

namespace {

Bytes BytesOf(TQVLMemoryStream& Stream) {
    return {Stream.GetMemory(), Stream.GetMemory() + Stream.GetSize()};
}

std::string Text(size_t Length) {
    std::string s;
    for (size_t i = 0; s.size() < Length; ++i)
        s += "the quick brown fox jumps over the lazy dog " + std::to_string(i) + " ";
    s.resize(Length);
    return s;
}

void AddField(TQVLFieldDefs& Fields, const char16_t* Name, TQVLAdvancedFieldType Type,
              int32_t Size) {
    TQVLFieldDef* def = Fields.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, Size);
}

// A private temporary database for the tables of this target; never listed, kept for the run.
TQVLTemporaryDatabaseData& FuzzTemporaryDatabase() {
    static TQVLTemporaryDatabaseData* database = new TQVLTemporaryDatabaseData;
    return *database;
}

} // namespace

// Input: a temporary table stream. It is loaded into a new temporary table; every record is
// then read in order with its BLOB values (a bounded part of each), and the table saved again.
bool RunTemporaryTableStream(const uint8_t* Data, size_t Size) {
    TQVLLocalCursor cursor;
    std::vector<uint8_t> record;
    struct TDetach {
        TQVLLocalCursor& Cursor;
        ~TDetach() { Cursor.FCurrentRecordBuffer = nullptr; }
    } detach{cursor};
    return Guarded([&] {
        TQVLMemoryStream in;
        if (Size > 0) in.WriteBuffer(Data, static_cast<int32_t>(Size));
        in.SetPosition(0);
        TQVLTemporaryTableData table(&FuzzTemporaryDatabase(), 10, 1000);
        table.LoadTableFromStream(&cursor, in);
        record.assign(static_cast<size_t>(table.GetRecordBufferSize()), 0);
        cursor.FCurrentRecordBuffer = record.data();
        const TQVLFieldDefs& fields = table.GetFieldManager()->GetFieldDefs();
        TQVLNavigationInfo info;
        info.RecordBuffer = record.data();
        info.FirstPosition = true;
        info.GetRecordMode = grmNext;
        std::vector<uint8_t> chunk(65536);
        for (int32_t n = 0; n < 5000; ++n) {
            table.GetRecordManager()->GetRecordBuffer(info);
            if (info.GetRecordResult != grrOK) break;
            for (int32_t i = 0; i < fields.Count(); ++i) {
                if (!IsBLOBBaseType(fields.GetDef(i)->FBaseFieldType) ||
                    IsNullBitSet(record.data(), i))
                    continue;
                try {
                    std::unique_ptr<TQVLStream> blob =
                        table.InternalCreateBlobStream(&cursor, false, i, bomRead);
                    for (int32_t part = 0; part < 16; ++part)
                        if (blob->Read(chunk.data(), static_cast<int32_t>(chunk.size())) <= 0)
                            break;
                    // The whole value as an index key reads it, for a value of bounded size.
                    if (blob->GetSize() <= (int64_t{1} << 20)) {
                        const TQVLFieldDef& def = *fields.GetDef(i);
                        table.GetLongValueSource()->ReadLongValue(
                            i, record.data() + def.FMemoryOffset, def.FMemoryDataSize);
                    }
                } catch (const EQVLException&) {
                    // A damaged value fails alone; the walk goes on.
                }
            }
        }
        TQVLMemoryStream out;
        table.SaveTableToStream(out, acaNone, 0, 0, true);
    });
}

std::vector<Bytes> SeedTemporaryTableStream() {
    std::vector<Bytes> seeds;
    // Every temporary session has the id 0; index pages are written under it.
    TQVLLocalSession session;
    session.FSessionID = 0;
    // 0: no BLOB; 1: a plain BLOB; 2: a compressed BLOB and an index; 3: a compressed MEMO
    // with an index over it, whose keys order by the texts.
    for (int32_t kind = 0; kind < 4; ++kind) {
        TQVLLocalCursor cursor;
        cursor.FSession = &session;
        TQVLTemporaryTableData table(&FuzzTemporaryDatabase(), 10, 4);
        TQVLFieldDefs fields;
        AddField(fields, u"K", aftInteger, 0);
        AddField(fields, u"S", aftString, 12);
        if (kind > 0) {
            TQVLFieldDef* blob = fields.AddCreated();
            blob->SetName(u"B");
            blob->SetFieldDefDataType(kind == 3 ? aftMemo : aftBlob, 0);
            blob->FBLOBBlockSize = 64;
            blob->FBLOBCompressionAlgorithm = kind == 1 ? acaNone : acaZLIB;
            blob->FBLOBCompressionMode = 5;
        }
        TQVLIndexDefs indexes;
        if (kind >= 2) {
            TQVLIndexDef* ik = indexes.AddCreated();
            ik->SetName(u"IK");
            ik->SetColumnCount(1);
            ik->GetIndexColumn(0).SetFieldName(kind == 3 ? u"B" : u"K");
        }
        table.CreateTable(&cursor, &fields, &indexes, nullptr);
        std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordBufferSize()));
        cursor.FCurrentRecordBuffer = record.data();
        for (int32_t k = 0; k < 9; ++k) {
            std::fill(record.begin(), record.end(), 0);
            SetNullBit(record.data(), 1, true);
            StoreLE<int32_t>(record.data() + fields.GetDef(0)->FMemoryOffset, 9 - k);
            SetNullBit(record.data(), 0, false);
            if (kind > 0) {
                SetNullBit(record.data(), 2, true);
                if (k % 3 != 0) {
                    std::unique_ptr<TQVLStream> blob =
                        table.InternalCreateBlobStream(&cursor, true, 2, bomWrite);
                    const std::string text = Text(static_cast<size_t>(k * 50)).substr(
                        static_cast<size_t>(kind == 3 ? k % 4 : 0));
                    blob->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
                    table.WriteBLOBFieldToRecordBuffer(&cursor, 2, blob.get());
                }
            }
            TQVLCursor* self = &cursor;
            table.InsertRecord(self);
        }
        TQVLMemoryStream s;
        table.SaveTableToStream(s, acaNone, 0, 0, true);
        cursor.FCurrentRecordBuffer = nullptr;
        seeds.push_back(BytesOf(s));
    }
    return seeds;
}

} // namespace qvl::fuzz
