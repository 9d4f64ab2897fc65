// Record blocks of 100 rows around a cursor's current record, beside the same rows read by the
// engine cursor alone: a memory table of 10,000 rows (K INTEGER with a unique index, S
// VARCHAR(20)) read in key order from record 5,000.
//
// - ServerBlock: the server record cache moves to the record number and fills the block (one
//   read of the current record, 99 sequential reads), and writes it to a stream.
// - BlockToClient: the same, then the client cache reads the block and navigates its 100 rows.
// - EngineRead: the engine cursor moves to the record number and reads the 100 rows, copying
//   each record into an array (what a block holds without its framing).
// Counters: per_block, the time of one block. The block's overhead over the engine's own reads
// is the ratio of ServerBlock to EngineRead.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/variant.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "net/record_cache/record_caches.h"
#include "server/cursor/server_record_cache.h"

namespace qvl {
namespace {

constexpr int32_t Rows = 10000;
constexpr int32_t BlockRows = 100;
constexpr int64_t Around = 5000;

struct World {
    TQVLLocalSession Session;
    TQVLMemoryDatabaseData* Db = nullptr;
    std::unique_ptr<TQVLLocalCursor> Cursor;

    World() {
        StartEngines();
        Session.FInMemory = true;
        Session.FDatabaseName = "BLOCKBENCH";
        Session.FDatabaseFileName = "BLOCKBENCH";
        Session.SetConnected(true);
        Db = static_cast<TQVLMemoryDatabaseData*>(Session.GetDatabaseData());
        Cursor.reset(dynamic_cast<TQVLLocalCursor*>(Session.CreateCursor(u"T", false).release()));
        TQVLFieldDefs fields;
        TQVLFieldDef* k = fields.AddCreated();
        k->SetName(u"K");
        k->SetFieldDefDataType(aftInteger, 0);
        TQVLFieldDef* s = fields.AddCreated();
        s->SetName(u"S");
        s->SetFieldDefDataType(aftString, 20);
        TQVLIndexDefs indexes;
        TQVLIndexDef* ik = indexes.AddCreated();
        ik->SetName(u"IK");
        ik->SetColumnCount(1);
        ik->GetIndexColumn(0).SetFieldName(u"K");
        ik->FUnique = true;
        Cursor->OpenTableByFieldDefs(&fields, &indexes, nullptr);
        Cursor->FCurrentRecordBuffer = Cursor->AllocateRecordBuffer();
        for (int32_t key = Rows; key >= 1; --key) {
            Cursor->InternalInitRecord(Cursor->FCurrentRecordBuffer, true);
            TQVLVariant v;
            v.SetAsInteger(key);
            Cursor->SetFieldValue(v, 0, true);
            TQVLVariant text;
            text.SetAsString("row " + std::to_string(key));
            Cursor->SetFieldValue(text, 1, true);
            Cursor->InternalPost(true);
        }
        Cursor->SetIndexName(u"IK");
    }
    ~World() {
        Cursor->CloseTable();
        Cursor->FreeRecordBuffer(Cursor->FCurrentRecordBuffer);
        Cursor.reset();
        Session.SetConnected(false);
        delete Db;
    }
};

World& TheWorld() {
    static World world;
    return world;
}

void ServerBlock(benchmark::State& State) {
    World& w = TheWorld();
    TQVLServerRecordCache cache(1, w.Cursor.get(), nullptr, 1000000);
    TQVLMemoryStream out;
    for (auto _ : State) {
        cache.SetNumRecords(BlockRows);
        cache.SetRecNo(w.Cursor->GetIndexID(), Around);
        out.SetSize(0);
        cache.SaveToStream(out);
        cache.Realloc(0);
        benchmark::DoNotOptimize(out.GetMemory());
    }
    if (cache.GetNumRecords() != BlockRows) State.SkipWithError("short block");
    State.counters["per_block"] = benchmark::Counter(
        double(State.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BlockToClient(benchmark::State& State) {
    World& w = TheWorld();
    TQVLServerRecordCache cache(1, w.Cursor.get(), nullptr, 1000000);
    std::unique_ptr<TQVLCursor> clientCursor = w.Session.CreateCursor(u"T", false);
    clientCursor->FRecordSize = w.Cursor->FRecordSize;
    clientCursor->FRecordBufferSize = w.Cursor->FRecordBufferSize;
    std::vector<uint8_t> buffer(static_cast<size_t>(w.Cursor->FRecordBufferSize));
    clientCursor->FCurrentRecordBuffer = buffer.data();
    TQVLClientRecordCache client(1, 1000, clientCursor.get());
    TQVLMemoryStream stream;
    int64_t served = 0;
    for (auto _ : State) {
        cache.SetNumRecords(BlockRows);
        cache.SetRecNo(w.Cursor->GetIndexID(), Around);
        stream.SetSize(0);
        cache.SaveToStream(stream);
        cache.Realloc(0);
        stream.SetPosition(0);
        client.LoadFromStream(stream);
        clientCursor->FirstPosition = true;
        clientCursor->LastPosition = false;
        clientCursor->CurrentRecordID = client.Records()[0];
        clientCursor->FirstPosition = false;
        client.GetRecordBuffer(grmCurrent);
        for (int32_t i = 1; i < BlockRows; ++i) served += client.GetRecordBuffer(grmNext) == grrOK;
    }
    clientCursor->FCurrentRecordBuffer = nullptr;
    if (served != int64_t(BlockRows - 1) * State.iterations()) State.SkipWithError("short run");
    State.counters["per_block"] = benchmark::Counter(
        double(State.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void EngineRead(benchmark::State& State) {
    World& w = TheWorld();
    TQVLCursor& c = *w.Cursor;
    const auto r = static_cast<size_t>(c.FRecordSize);
    std::vector<uint8_t> rows(r * BlockRows);
    for (auto _ : State) {
        c.LockTable(false);
        c.SetRecNo(Around - BlockRows / 2);
        c.GetRecordBuffer(grmCurrent);
        std::memcpy(rows.data(), c.FCurrentRecordBuffer, r);
        for (int32_t i = 1; i < BlockRows; ++i) {
            c.GetRecordBuffer(grmNext);
            std::memcpy(rows.data() + r * size_t(i), c.FCurrentRecordBuffer, r);
        }
        c.UnlockTable(false);
        benchmark::DoNotOptimize(rows.data());
    }
    State.counters["per_block"] = benchmark::Counter(
        double(State.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(ServerBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockToClient)->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineRead)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qvl
