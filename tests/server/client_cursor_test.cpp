// The client cursor against a server on the loopback, over UDP and TCP: the same operations on
// a remote table and on a local copy (a database file of the same kind, driven by the local
// engine) give the same transcript. Blocks are small, so navigation crosses block ends both
// ways; BLOBs of 0 bytes, 1 byte and 1 MiB travel with posts and come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/qvl_exception.h"
#include "core/variant.h"
#include "engines/engines.h"
#include "engines/local/local_session.h"
#include "net/remote/client_cursor.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "tests/server/client_engine_kit.h"

namespace qvl {
namespace {

// Zero-based field numbers, in the order of the columns array in Run; GetFieldValue and
// SetFieldValue take them, so both lists must change together.
enum { K, V, S, B };
// Keys 1 to Rows are inserted at the start of Run; the record numbers it jumps to and the limit in
// Scan rest on this count.
constexpr int32_t Rows = 300;

// Key 1 gives 0 bytes, key 2 one byte, key 3 1 MiB, and other keys none. The bytes depend on the
// key alone, so the local and the remote run write the same value.
std::vector<uint8_t> BlobOf(int32_t Key) {
    const size_t size = Key == 1 ? 0 : Key == 2 ? 1 : Key == 3 ? (1u << 20) : 0;
    std::vector<uint8_t> v(size);
    uint32_t x = static_cast<uint32_t>(Key) * 2654435761u;
    for (auto& c : v) {
        // The unsigned arithmetic wraps by definition. The byte is taken from bit 16 up because
        // the low bits of such a generator repeat after a short period.
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// One cursor's run of the scenario, written as text lines.
struct TScenario {
    TQVLCursor& C;
    std::vector<std::string> Log;

    void Put(int32_t Field, TQVLVariant& Value) { C.SetFieldValue(Value, Field, true); }
    // NULL reads as -1, which no stored value can be mistaken for: keys are positive and V is 0 to
    // 100, or 999 after the edit.
    int32_t Int(int32_t Field) {
        TQVLVariant v;
        C.GetFieldValue(v, Field, true, true);
        return v.GetIsNull() ? -1 : v.GetAsInteger();
    }
    std::string Row() {
        TQVLVariant s;
        C.GetFieldValue(s, S, true, true);
        return std::to_string(Int(K)) + "/" + std::to_string(Int(V)) + "/" +
               (s.GetIsNull() ? "<null>" : s.GetAsString());
    }
    // Starts before the first or after the last record and logs key@number for each record
    // reached, then how the walk ended.
    std::string Scan(bool Forward) {
        Forward ? C.InternalFirst() : C.InternalLast();
        std::string keys;
        TQVLGetRecordResult r;
        int32_t n = 0;
        // The limit stops a cursor that never reports an end: after 306 records the next grrOK
        // ends the loop and the line closes with "?", as it does for a failed read. The table
        // holds at most 301 records.
        while ((r = C.GetRecordBuffer(Forward ? grmNext : grmPrior)) == grrOK && n++ <= Rows + 5)
            keys += std::to_string(Int(K)) + "@" + std::to_string(C.GetRecNo()) + " ";
        return keys + (r == grrEOF ? "EOF" : r == grrBOF ? "BOF" : "?");
    }
    // Builds a key buffer with only K set. The caller owns it and gives it back with
    // FreeRecordBuffer.
    uint8_t* Key(int32_t Value) {
        uint8_t* key = C.AllocateKeyRecordBuffer();
        C.InternalInitKeyBuffer(key);
        TQVLVariant v;
        v.SetAsInteger(Value);
        C.SetFieldValue(v, K, true, key);
        return key;
    }
    // Needs the PK index to be active. The key stays in FKeyBuffer until the next Seek replaces it
    // or Run ends; the current record is read only when the key is found.
    bool Seek(int32_t Value) {
        if (C.FKeyBuffer != nullptr) C.FreeRecordBuffer(C.FKeyBuffer);
        C.FKeyBuffer = Key(Value);
        C.FKeyFieldCount = 1;
        return C.FindKey(scEqual) && C.GetRecordBuffer(grmCurrent) == grrOK;
    }
    void Insert(int32_t Key) {
        C.InternalInitRecord(C.FCurrentRecordBuffer, true);
        TQVLVariant k, v, s;
        k.SetAsInteger(Key);
        // Spreads V over 0 to 100 out of step with the key: key 13 gives 91, key 14 gives 98, key
        // 15 gives 4.
        v.SetAsInteger(Key * 7 % 101);
        s.SetAsString("s" + std::to_string(Key));
        Put(K, k);
        Put(V, v);
        Put(S, s);
        // Key 1 opens and closes a stream without writing, while key 4 never opens one; Run later
        // reads both back.
        if (Key <= 3) {
            TQVLStream* blob = C.InternalCreateBlobStream(true, B, bomWrite);
            const std::vector<uint8_t> bytes = BlobOf(Key);
            if (!bytes.empty()) blob->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
            C.InternalCloseBLOB(B);
        }
        // The stream is closed first, so the finished value is there for the post to carry. A
        // failed assertion leaves only Insert, and the scenario goes on.
        C.InternalPost(true);
        ASSERT_EQ(C.FErrorCode, 0) << WideToUtf8(C.FErrorMessage);
    }
    // As a dataset edits: the record as read is kept beside the one changed.
    void Edit() {
        std::memcpy(C.FEditRecordBuffer, C.FCurrentRecordBuffer,
                    static_cast<size_t>(C.FRecordBufferSize));
        C.InternalEdit();
    }
    // Size and checksum stand in for the bytes, which keeps the 1 MiB value out of the log while a
    // changed byte still shows.
    std::string Blob() {
        TQVLStream* blob = C.InternalCreateBlobStream(false, B, bomRead);
        std::vector<uint8_t> bytes(static_cast<size_t>(blob->GetSize()));
        if (!bytes.empty()) blob->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        C.InternalCloseBLOB(B);
        return std::to_string(bytes.size()) + ":" +
               std::to_string(CalcCRC32(0, bytes.data(), static_cast<int32_t>(bytes.size())));
    }

    // The steps build on one another: each works on the table and cursor state the earlier ones
    // left, so moving one changes the lines after it.
    void Run() {
        TQVLFieldDefs fields;
        const struct {
            const char16_t* Name;
            TQVLAdvancedFieldType Type;
            int32_t Size;
        } columns[] = {{u"K", aftInteger, 0}, {u"V", aftInteger, 0}, {u"S", aftString, 20},
                       {u"B", aftBlob, 0}};
        for (const auto& col : columns) {
            TQVLFieldDef* def = fields.AddCreated();
            def->SetName(col.Name);
            def->SetFieldDefDataType(col.Type, col.Size);
        }
        TQVLIndexDefs indexes;
        TQVLIndexDef* pk = indexes.AddCreated();
        pk->SetName(u"PK");
        pk->SetColumnCount(1);
        pk->GetIndexColumn(0).SetFieldName(u"K");
        pk->FPrimary = pk->FUnique = true;
        C.CreateTable(&fields, &indexes, nullptr);
        C.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        C.FCurrentRecordBuffer = C.AllocateRecordBuffer();
        C.FEditRecordBuffer = C.AllocateRecordBuffer();
        Log.push_back("records " + std::to_string(C.GetRecordCount()));

        std::vector<int32_t> keys(Rows);
        std::iota(keys.begin(), keys.end(), 1);
        // The fixed seed gives both runs the same order, and shuffling makes insertion order
        // differ from key order, so the scans depend on the index.
        std::shuffle(keys.begin(), keys.end(), std::mt19937(20261213));
        for (int32_t k : keys) Insert(k);
        C.SetIndexName(u"PK");
        Log.push_back("forward " + Scan(true));
        Log.push_back("backward " + Scan(false));
        Log.push_back("count " + std::to_string(C.GetRecordCount()));

        // Both ends, the middle, and long jumps back and forth.
        for (int64_t n : {1, 150, 299, 300, 2, 151}) {
            C.SetRecNo(n);
            Log.push_back("recno " + std::to_string(n) + " " +
                          (C.GetRecordBuffer(grmCurrent) == grrOK ? Row() : "none"));
        }

        // Keeps only records whose V is 91 to 100, about one in ten, so a walk must skip long
        // stretches between matches.
        C.ActivateFilters(u"V > 90", false, false);
        Log.push_back("filter " + Scan(true) + " / " + Scan(false));
        C.DeactivateFilters();
        Log.push_back("unfiltered " + std::to_string(C.GetRecordCount()));

        uint8_t* lo = Key(100);
        uint8_t* hi = Key(120);
        C.ApplyRange(lo, hi, 1, 1, false, true);
        Log.push_back("range " + Scan(true) + " / " + Scan(false));
        C.ResetRange();
        // Freed only after ResetRange, when the range can no longer be using the keys.
        C.FreeRecordBuffer(lo);
        C.FreeRecordBuffer(hi);
        Log.push_back("unranged " + Scan(true));

        for (const char* text : {"s77", "nothing"}) {
            TQVLVariant value;
            value.SetAsString(text);
            // Row reads the buffer as Locate leaves it, with no GetRecordBuffer between, so the
            // record it loads is compared too: "s77" should log 77/34/s77.
            const bool found = C.Locate(u"S", {&value}, false, false);
            Log.push_back(std::string("locate ") + text + " " + (found ? Row() : "no"));
        }
        // Key 1000 is not in the table yet, so this is the miss; it is inserted further down.
        for (int32_t k : {150, 1000}) Log.push_back("findkey " + std::to_string(k) + " " +
                                                    (Seek(k) ? Row() : "no"));

        // Edit, insert and delete, each seen by the scans after it.
        ASSERT_TRUE(Seek(10));
        Edit();
        TQVLVariant changed;
        changed.SetAsInteger(999);
        Put(V, changed);
        C.InternalPost(false);
        Log.push_back("edited " + Row() + " " + std::to_string(C.GetRecNo()));
        // Sorts after every other key. The count goes from 300 to 301 here and back to 300 with
        // the delete of key 20.
        Insert(1000);
        Log.push_back("inserted " + Row() + " " + std::to_string(C.GetRecordCount()));
        ASSERT_TRUE(Seek(20));
        C.InternalDelete();
        Log.push_back("deleted " + std::to_string(C.FErrorCode) + " " +
                      std::to_string(C.GetRecordCount()));
        Log.push_back("after " + Scan(true));
        Log.push_back("before " + Scan(false));

        for (int32_t k : {1, 2, 3, 4}) {
            ASSERT_TRUE(Seek(k));
            Log.push_back("blob " + std::to_string(k) + " " + Blob());
        }
        // A value rewritten by an edit travels with its post and replaces the stored one.
        ASSERT_TRUE(Seek(3));
        Edit();
        TQVLStream* blob = C.InternalCreateBlobStream(false, B, bomWrite);
        // One byte replaces 1 MiB, so anything left of the old value would show in the logged
        // size.
        blob->WriteBuffer("x", 1);
        C.InternalCloseBLOB(B);
        C.InternalPost(false);
        // Finds the record again so that the value is read from the stored record, not from the
        // edit.
        ASSERT_TRUE(Seek(3));
        Log.push_back("rewritten " + Blob());

        if (C.FKeyBuffer != nullptr) C.FreeRecordBuffer(C.FKeyBuffer);
        C.FreeRecordBuffer(C.FCurrentRecordBuffer);
        C.FreeRecordBuffer(C.FEditRecordBuffer);
        C.CloseTable();
    }
};

std::vector<std::string> LocalTranscript(const std::string& File) {
    testkit::TSessionServer::Make(File, "");
    TQVLLocalSession session;
    session.FDatabaseName = "QVLCLIENTCOPY";
    session.FDatabaseFileName = File;
    session.SetConnected(true);
    std::unique_ptr<TQVLCursor> c = session.CreateCursor(u"T", false);
    TScenario s{*c, {}};
    s.Run();
    // The cursor goes before its session disconnects. From here s.C refers to a destroyed object,
    // and only s.Log may be used.
    c.reset();
    session.SetConnected(false);
    return s.Log;
}

// Holds no state; it only carries the protocol to the test.
class ClientCursor : public ::testing::TestWithParam<uint8_t> {};

INSTANTIATE_TEST_SUITE_P(Protocols, ClientCursor, ::testing::Values(qvlUDP, qvlTCP),
                         [](const auto& Info) {
                             return std::string(Info.param == qvlUDP ? "UDP" : "TCP");
                         });

TEST_P(ClientCursor, AgreesWithTheLocalEngineOnACopy) {
    testkit::TClientEngineKit kit;
    const std::vector<std::string> local = LocalTranscript(kit.Kit.Dir.File("data/copy.qvd"));
    std::unique_ptr<TQVLClientSession> session = kit.Connect(GetParam());
    std::unique_ptr<TQVLCursor> cursor = session->CreateCursor(u"T", false);
    // Makes sure the remote side really runs on the client cursor, since comparing two local
    // cursors would prove nothing.
    auto* client = dynamic_cast<TQVLClientCursor*>(cursor.get());
    ASSERT_NE(client, nullptr);
    TScenario remote{*cursor, {}};
    remote.Run();
    // Stops here on a length mismatch, which keeps the indexing below within both logs.
    ASSERT_EQ(remote.Log.size(), local.size());
    for (size_t i = 0; i < local.size(); ++i) {
        const std::string& a = remote.Log[i];
        const std::string& b = local[i];
        if (a == b) continue;
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
        // Scan lines run to thousands of characters, so only a window is shown: a difference at
        // 500 prints 460 to 579. The start never passes the end of either string, which substr
        // requires.
        const size_t from = at < 40 ? 0 : at - 40;
        // Not fatal, so every differing line is reported in one run.
        ADD_FAILURE() << "line " << i << " differs at " << at << ": remote \"" << a.substr(from, 120)
                      << "\" local \"" << b.substr(from, 120) << "\"";
    }
    cursor.reset();
    session->SetConnected(false);
}

} // namespace
} // namespace qvl
