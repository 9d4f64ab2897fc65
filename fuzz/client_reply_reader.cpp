// The answers a client reads about cursors and SQL: the server cursor description and the
// ExecSQL reply with its static result.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/stream_helpers.h"
#include "core/variant.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "fuzz/readers.h"
#include "net/command/request_bodies.h"
#include "net/remote/block_result_cursor.h"
#include "net/remote/client_replies.h"
#include "storage/schema/index_def.h"
#include "storage/schema/record_buffer.h"

namespace qvl::fuzz {

namespace {

std::unique_ptr<TQVLMemoryStream> InputStream(const uint8_t* Data, size_t Size) {
    auto s = std::make_unique<TQVLMemoryStream>();
    if (Size > 0) s->WriteBuffer(Data, static_cast<int32_t>(Size));
    s->SetPosition(0);
    return s;
}

// Every visible field of the current record read into a buffer of the size its own definition
// states, as a dataset does: a reference to a larger field would write past it.
void ReadVisibleFields(TQVLCursor& Cursor, const uint8_t* Record) {
    for (int32_t i = 0; i < Cursor.FVisibleFieldDefs.Count(); ++i) {
        const TQVLFieldDef& v = *Cursor.FVisibleFieldDefs.GetDef(i);
        if (IsBLOBBaseType(v.FBaseFieldType)) continue;
        std::vector<uint8_t> value(static_cast<size_t>(v.FMemoryDataSize));
        Cursor.GetFieldData(i, value.data(), Record);
    }
}

// A temporary table of three fields and an index, with Rows rows.
std::unique_ptr<TQVLCursor> SeedTable(TQVLLocalSession& Session, int32_t Rows,
                                      bool Indexed = true, bool WithMemo = true) {
    std::unique_ptr<TQVLCursor> c = Session.CreateCursor(u"", false);
    TQVLFieldDefs fields;
    const struct {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    } columns[] = {{u"K", aftInteger, 0}, {u"S", aftString, 10}, {u"B", aftMemo, 0}};
    for (const auto& col : columns) {
        if (!WithMemo && col.Type == aftMemo) continue;
        TQVLFieldDef* def = fields.AddCreated();
        def->SetName(col.Name);
        def->SetFieldDefDataType(col.Type, col.Size);
    }
    TQVLIndexDefs indexes;
    if (Indexed) {
        TQVLIndexDef* ik = indexes.AddCreated();
        ik->SetName(u"IK");
        ik->SetColumnCount(1);
        ik->GetIndexColumn(0).SetFieldName(u"K");
    }
    c->CreateTable(&fields, &indexes, nullptr);
    c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
    c->InternalInitFieldDefs();
    c->FCurrentRecordBuffer = c->AllocateRecordBuffer();
    for (int32_t k = 1; k <= Rows; ++k) {
        c->InternalInitRecord(c->FCurrentRecordBuffer, true);
        TQVLVariant key, text;
        key.SetAsInteger(k);
        c->SetFieldValue(key, 0, true);
        text.SetAsString("s" + std::to_string(k));
        c->SetFieldValue(text, 1, true);
        c->InternalPost(true);
    }
    c->FreeRecordBuffer(c->FCurrentRecordBuffer);
    return c;
}

// The table stream of a result a block serves (three rows, no index, no BLOB) and its empty
// projection, as an ExecSQL reply carries it after its head.
const Bytes& BlockResultBytes() {
    static const Bytes bytes = [] {
        StartEngines();
        TQVLLocalSession session;
        session.FTemporary = true;
        session.SetConnected(true);
        Bytes b;
        {
            std::unique_ptr<TQVLCursor> c = SeedTable(session, 3, false, false);
            TQVLMemoryStream s;
            c->SaveTableToStream(s, acaNone, 0, 0, true, false);
            SaveValueToStream<uint8_t>(0, s, 1);
            b.assign(s.GetMemory(), s.GetMemory() + s.GetSize());
        }
        session.SetConnected(false);
        return b;
    }();
    return bytes;
}

// The record bytes of every row a walk forwards reaches.
std::vector<Bytes> RowsOf(TQVLCursor& Cursor) {
    std::vector<uint8_t> record(static_cast<size_t>(Cursor.FRecordBufferSize), 0);
    Cursor.FCurrentRecordBuffer = record.data();
    Cursor.FirstPosition = true;
    std::vector<Bytes> rows;
    for (int32_t n = 0; n < 5000 && Cursor.GetRecordBuffer(grmNext) == grrOK; ++n)
        rows.emplace_back(record.begin(), record.begin() + Cursor.FRecordSize);
    Cursor.FCurrentRecordBuffer = nullptr;
    return rows;
}

} // namespace

// Input: a cursor description. What reads through is a cursor whose visible fields are then read
// from a record buffer of its layout.
bool RunCursorDescription(const uint8_t* Data, size_t Size) {
    TQVLLocalCursor cursor;
    auto in = InputStream(Data, Size);
    if (!Guarded([&] { ReceiveCursorDescription(*in, cursor); })) return false;
    std::vector<uint8_t> record(static_cast<size_t>(cursor.FRecordBufferSize), 0);
    ReadVisibleFields(cursor, record.data());
    return true;
}

std::vector<Bytes> SeedCursorDescription() {
    StartEngines();
    std::vector<Bytes> seeds;
    TQVLLocalSession session;
    session.FTemporary = true;
    session.SetConnected(true);
    std::unique_ptr<TQVLCursor> c = SeedTable(session, 2);
    for (bool query : {false, true}) {
        TQVLMemoryStream s;
        WriteCursorDescription(s, 3, *c, query);
        seeds.emplace_back(s.GetMemory(), s.GetMemory() + s.GetSize());
    }
    c.reset();
    session.SetConnected(false);
    return seeds;
}

// Input: byte 0 says whether the request carried handle 0 (bit 0) and whether the client serves
// a static result from its block when it can (bit 1), through a kept head (bit 2); the rest is
// the reply. A static result is
// opened and walked forwards and back with its visible fields read; a live result's description
// is read as a cursor's.
bool RunExecSQLReply(const uint8_t* Data, size_t Size) {
    if (Size == 0) return false;
    StartEngines();
    const bool firstRun = (Data[0] & 1) != 0;
    const bool block = (Data[0] & 2) != 0;
    const bool kept = (Data[0] & 4) != 0;
    auto in = InputStream(Data + 1, Size - 1);
    return Guarded([&] {
        const TQVLExecSQLReply head = ReadExecSQLReplyHead(*in, firstRun);
        if (!head.HasCursor) return;
        if (head.Live) {
            if (!firstRun) return;
            TQVLLocalCursor cursor;
            ReceiveCursorDescription(*in, cursor);
            std::vector<uint8_t> record(static_cast<size_t>(cursor.FRecordBufferSize), 0);
            ReadVisibleFields(cursor, record.data());
            return;
        }
        // With bit 2 the result is read once to prime a kept head, then again through it: the
        // kept read must take what the fresh one took.
        TQVLBlockResultShape shape;
        if (block && kept) {
            const int64_t at = in->GetPosition();
            const bool fresh = ReceiveBlockResult(*in, 1 << 20, &shape) != nullptr;
            in->Seek(at, soBeginning);
            if (fresh != (ReceiveBlockResult(*in, 1 << 20, &shape) != nullptr)) std::abort();
            in->Seek(at, soBeginning);
            // The cursor of an earlier result of the statement takes this one in place only as
            // a fresh read takes it (the same rows, to the same end), or leaves the stream
            // where it was.
            const Bytes& earlierBytes = BlockResultBytes();
            auto earlierIn = InputStream(earlierBytes.data(), earlierBytes.size());
            TQVLBlockResultShape earlierShape;
            std::unique_ptr<TQVLBlockResultCursor> earlier =
                ReadBlockResult(*earlierIn, 1 << 20, &earlierShape);
            if (earlier == nullptr) std::abort();
            if (earlier->Refill(*in, 1 << 20, earlierShape)) {
                const int64_t end = in->GetPosition();
                in->Seek(at, soBeginning);
                std::unique_ptr<TQVLCursor> again = ReceiveBlockResult(*in, 1 << 20);
                if (again == nullptr || in->GetPosition() != end ||
                    RowsOf(*again) != RowsOf(*earlier))
                    std::abort();
            } else if (in->GetPosition() != at) {
                std::abort();
            }
            in->Seek(at, soBeginning);
        }
        std::unique_ptr<TQVLCursor> cursor =
            block ? ReceiveBlockResult(*in, 1 << 20, kept ? &shape : nullptr) : nullptr;
        if (cursor == nullptr) cursor = ReceiveStaticResult(*in);
        std::vector<uint8_t> record(static_cast<size_t>(cursor->FRecordBufferSize), 0);
        cursor->FCurrentRecordBuffer = record.data();
        struct TDetach {
            TQVLCursor& C;
            ~TDetach() { C.FCurrentRecordBuffer = nullptr; }
        } detach{*cursor};
        cursor->FirstPosition = true;
        for (int32_t n = 0; n < 5000 && cursor->GetRecordBuffer(grmNext) == grrOK; ++n)
            ReadVisibleFields(*cursor, record.data());
        for (int32_t n = 0; n < 5000 && cursor->GetRecordBuffer(grmPrior) == grrOK; ++n)
            ReadVisibleFields(*cursor, record.data());
        (void)cursor->GetRecordCount();
    });
}

std::vector<Bytes> SeedExecSQLReply() {
    StartEngines();
    std::vector<Bytes> seeds;
    TQVLLocalSession session;
    session.FTemporary = true;
    session.SetConnected(true);
    {
        // A result its block serves, read through a kept head and into an earlier cursor.
        TQVLMemoryStream s;
        SaveValueToStream<uint8_t>(1 | 2 | 4, s, 1);
        SaveValueToStream<int32_t>(0, s, 1);
        SaveValueToStream<int64_t>(0, s, 1);
        SaveBooleanToStream(true, s, 1);
        SaveBooleanToStream(false, s, 1);
        const Bytes& result = BlockResultBytes();
        s.WriteBuffer(result.data(), static_cast<int32_t>(result.size()));
        seeds.emplace_back(s.GetMemory(), s.GetMemory() + s.GetSize());
    }
    for (bool projection : {false, true}) {
        std::unique_ptr<TQVLCursor> c = SeedTable(session, 3);
        TQVLMemoryStream s;
        SaveValueToStream<uint8_t>(1, s, 1);        // the request's handle was 0
        SaveValueToStream<int32_t>(0, s, 1);        // handle
        SaveValueToStream<int64_t>(0, s, 1);        // rows affected
        SaveBooleanToStream(true, s, 1);            // has a cursor
        SaveBooleanToStream(false, s, 1);           // not live
        c->SaveTableToStream(s, acaNone, 0, 0, true, false);
        SaveValueToStream<uint8_t>(projection ? 1 : 0, s, 1);
        if (projection) {
            TQVLFieldDefs visible;
            visible.Assign(c->FFieldDefs);
            visible.Delete(2);
            visible.Delete(0);
            visible.SaveToStream(s);
            SaveValueToStream<int32_t>(1, s, 1);
        }
        seeds.emplace_back(s.GetMemory(), s.GetMemory() + s.GetSize());
    }
    {
        std::unique_ptr<TQVLCursor> c = SeedTable(session, 1);
        TQVLMemoryStream s;
        SaveValueToStream<uint8_t>(1, s, 1);
        SaveValueToStream<int32_t>(77, s, 1);
        SaveValueToStream<int64_t>(0, s, 1);
        SaveBooleanToStream(true, s, 1);
        SaveBooleanToStream(true, s, 1);
        WriteCursorDescription(s, 5, *c, true);
        seeds.emplace_back(s.GetMemory(), s.GetMemory() + s.GetSize());
    }
    const uint8_t update[] = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    seeds.emplace_back(update, update + sizeof(update));
    // A point select's answer: one row of a table without an index, from a kept statement run
    // again (no handle in the reply).
    {
        std::unique_ptr<TQVLCursor> c = SeedTable(session, 1, false);
        TQVLMemoryStream s;
        SaveValueToStream<uint8_t>(0, s, 1);
        SaveValueToStream<int64_t>(0, s, 1);
        SaveBooleanToStream(true, s, 1);
        SaveBooleanToStream(false, s, 1);
        c->SaveTableToStream(s, acaNone, 0, 0, true, false);
        SaveValueToStream<uint8_t>(0, s, 1);
        seeds.emplace_back(s.GetMemory(), s.GetMemory() + s.GetSize());
    }
    // The same read from the block: three rows without an index or a BLOB field, with and
    // without a projection.
    for (bool projection : {false, true}) {
        std::unique_ptr<TQVLCursor> c = SeedTable(session, 3, false, false);
        TQVLMemoryStream s;
        SaveValueToStream<uint8_t>(3, s, 1);
        SaveValueToStream<int32_t>(0, s, 1);
        SaveValueToStream<int64_t>(0, s, 1);
        SaveBooleanToStream(true, s, 1);
        SaveBooleanToStream(false, s, 1);
        c->SaveTableToStream(s, acaNone, 0, 0, true, false);
        SaveValueToStream<uint8_t>(projection ? 1 : 0, s, 1);
        if (projection) {
            TQVLFieldDefs visible;
            visible.Assign(c->FFieldDefs);
            visible.Delete(0);
            visible.SaveToStream(s);
            SaveValueToStream<int32_t>(1, s, 1);
        }
        seeds.emplace_back(s.GetMemory(), s.GetMemory() + s.GetSize());
        // And through a kept head.
        seeds.push_back(seeds.back());
        seeds.back()[0] = 7;
    }
    session.SetConnected(false);
    return seeds;
}

} // namespace qvl::fuzz
