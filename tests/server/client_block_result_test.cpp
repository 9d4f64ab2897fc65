// Static results read from the reply's block, against a server in this process over UDP and TCP.
// The temporary table the client builds when a result does not fit a block is the oracle: a
// second session whose blocks hold nothing gets every result as a temporary table, and both
// cursors must give the same records, bytes, ids, record numbers and answers for every walk.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/variant.h"
#include "net/remote/client_cursor.h"
#include "net/remote/client_session.h"
#include "net/remote/client_sql_processor.h"
#include "net/remote/block_result_cursor.h"
#include "tests/server/client_engine_kit.h"

namespace qvl {
namespace {

class ClientBlockResult : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override {
        Block = Kit.Connect(GetParam(), 1 << 20);
        // No record block: every result goes to a temporary table.
        Table = Kit.Connect(GetParam(), 0);
    }
    void TearDown() override {
        for (auto* s : {Block.get(), Table.get()})
            if (s != nullptr) s->SetConnected(false);
    }

    // Runs a statement on Session; the static result (nil for none) is the caller's.
    static std::unique_ptr<TQVLCursor> Run(TQVLClientSession& Session, const char16_t* SQL,
                                           bool Live = false) {
        TQVLClientSQLProcessor p(nullptr, &Session, false);
        p.FRequestLive = Live;
        p.PrepareStatement(SQL);
        TQVLCursor* result = p.OpenQuery(nullptr);
        if (p.Live()) return nullptr;
        return p.TakeStaticResult(result);
    }
    void Exec(const char16_t* SQL) { EXPECT_EQ(Run(*Block, SQL), nullptr); }

    testkit::TClientEngineKit Kit;
    std::unique_ptr<TQVLClientSession> Block;
    std::unique_ptr<TQVLClientSession> Table;
};

INSTANTIATE_TEST_SUITE_P(Protocols, ClientBlockResult, ::testing::Values(qvlUDP, qvlTCP),
                         [](const auto& Info) {
                             return std::string(Info.param == qvlUDP ? "UDP" : "TCP");
                         });

bool FromBlock(TQVLCursor* C) {
    auto* b = dynamic_cast<TQVLBlockResultCursor*>(C);
    return b != nullptr && !b->Materialized();
}

std::string Text(const TQVLVariant& V) {
    if (V.GetIsNull()) return "NULL";
    try {
        return V.GetAsString();
    } catch (const EQVLException&) {
        return WideToUtf8(V.GetAsWideString());
    }
}

// One line per step of a walk: the result, the record id, the record number and the record's
// bytes with every visible value as text.
struct TWalk {
    TQVLCursor& C;
    std::vector<uint8_t> Buffer;
    std::vector<std::string> Lines;

    explicit TWalk(TQVLCursor& Cursor)
        : C(Cursor), Buffer(static_cast<size_t>(Cursor.FRecordBufferSize) + 64, 0) {
        C.FCurrentRecordBuffer = Buffer.data();
    }
    ~TWalk() { C.FCurrentRecordBuffer = nullptr; }

    void Note(const std::string& What, TQVLGetRecordResult R) {
        std::string line = What + " " + std::to_string(int(R)) + " id " +
                           std::to_string(C.CurrentRecordID.PageNo) + "/" +
                           std::to_string(C.CurrentRecordID.PageItemNo) + " no " +
                           std::to_string(C.GetRecNo()) + " first " +
                           std::to_string(C.FirstPosition) + " last " +
                           std::to_string(C.LastPosition);
        if (R == grrOK) {
            line += " bytes";
            for (int32_t i = 0; i < C.FRecordSize; ++i) line += " " + std::to_string(Buffer[i]);
            TQVLVariant v;
            for (int32_t f = 0; f < C.FVisibleFieldDefs.Count(); ++f) {
                C.GetFieldValue(v, f, false, true);
                line += " |" + Text(v);
                v.SetNull();
            }
        }
        Lines.push_back(line);
    }
    void Step(TQVLGetRecordMode Mode) { Note("step" + std::to_string(int(Mode)), C.GetRecordBuffer(Mode)); }

    // Forwards past the end, backwards past the start, jumps by number and by bookmark.
    std::vector<std::string> Everything() {
        // From where the cursor stands as it is handed out, as a dataset's first read.
        Step(grmNext);
        Lines.push_back("count " + std::to_string(C.GetRecordCount()));
        C.InternalFirst();
        Step(grmCurrent);
        for (int i = 0; i < 40; ++i) Step(grmNext);
        Step(grmCurrent);
        for (int i = 0; i < 40; ++i) Step(grmPrior);
        C.InternalLast();
        Step(grmPrior);
        Step(grmNext);
        const int64_t count = C.GetRecordCount();
        for (int64_t n : {int64_t{0}, int64_t{1}, count / 2, count, count + 3}) {
            C.SetRecNo(n);
            Step(grmCurrent);
            Lines.push_back("exists " + std::to_string(C.IsRecordExists()));
        }
        const TQVLRecordID far{static_cast<int32_t>(count + 5), 0};
        C.CurrentRecordID = far;
        C.FirstPosition = C.LastPosition = false;
        Lines.push_back("far exists " + std::to_string(C.IsRecordExists()));
        Step(grmCurrent);
        Step(grmPrior);
        return Lines;
    }
};

std::vector<std::string> WalkOf(TQVLCursor& C) {
    return TWalk(C).Everything();
}

void ExpectSameWalk(TQVLCursor& Block, TQVLCursor& Table) {
    const std::vector<std::string> a = WalkOf(Block), b = WalkOf(Table);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "step " << i;
}

TEST_P(ClientBlockResult, ReadsLikeTheTemporaryTable) {
    Exec(u"CREATE TABLE B (K INTEGER, V INTEGER, S VARCHAR(20))");
    Exec(u"CREATE UNIQUE INDEX BK ON B (K)");
    for (int k = 1; k <= 12; ++k)
        Exec(Utf8ToWide("INSERT INTO B (K, V, S) VALUES (" + std::to_string(k) + ", " +
                        (k % 5 == 0 ? std::string("NULL") : std::to_string(k * 10)) + ", 'b" +
                        std::to_string(k) + "')")
                 .c_str());
    const char16_t* cases[] = {
        u"SELECT V, S FROM B WHERE K = 4",             // a point select
        u"SELECT * FROM B WHERE K > 2 AND K < 10",     // a few rows, both ways
        u"SELECT K, S FROM B WHERE K < 0",             // empty
        u"SELECT S, K FROM B",                         // a projection of the whole table
        u"SELECT K, V FROM B ORDER BY V DESC",         // sorted, NULLs among the values
        u"SELECT COUNT(*), SUM(V), MAX(S) FROM B",     // one computed row
    };
    for (const char16_t* sql : cases) {
        SCOPED_TRACE(WideToUtf8(sql));
        std::unique_ptr<TQVLCursor> block = Run(*Block, sql);
        std::unique_ptr<TQVLCursor> table = Run(*Table, sql);
        ASSERT_NE(block, nullptr);
        ASSERT_NE(table, nullptr);
        EXPECT_TRUE(block->FReadOnly);
        EXPECT_EQ(dynamic_cast<TQVLBlockResultCursor*>(table.get()), nullptr);
        EXPECT_EQ(block->FVisibleFieldDefs.Count(), table->FVisibleFieldDefs.Count());
        EXPECT_EQ(block->FRecordSize, table->FRecordSize);
        EXPECT_EQ(block->FIsProjectionSet, table->FIsProjectionSet);
        ExpectSameWalk(*block, *table);
    }
    // The simple results of the list are served from the block.
    for (const char16_t* sql : {cases[0], cases[1], cases[2], cases[3]}) {
        std::unique_ptr<TQVLCursor> block = Run(*Block, sql);
        EXPECT_TRUE(FromBlock(block.get())) << WideToUtf8(sql);
    }
}

TEST_P(ClientBlockResult, EveryFieldTypeAndNulls) {
    Exec(u"CREATE TABLE A (C CHAR(3), VC VARCHAR(9), WC WIDECHAR(3), WV WIDEVARCHAR(7), "
         u"SI SMALLINT, I INTEGER, LI LARGEINT, B BYTE, W WORD, CA CARDINAL, SH SHORTINT, "
         u"F FLOAT, SG SINGLE, E EXTENDED, L BOOLEAN, CU CURRENCY, D DATE, T TIME, "
         u"DT DATETIME, TS TIMESTAMP, G GUID, BY BYTES(4), VB VARBYTES(6), AI AUTOINC)");
    Exec(u"INSERT INTO A (C, VC, WC, WV, SI, I, LI, B, W, CA, SH, F, SG, E, L, CU, D, T, DT, TS, "
         u"G, BY, VB) VALUES ('abc', 'varying', 'xyz', 'wide', -12, 123456, 9876543210, 200, "
         u"60000, 4000000000, -100, 1.5, 2.25, 3.125, TRUE, 12.34, '2026-12-14', '01:02:03', "
         u"'2026-12-14 01:02:03', '2026-12-14 04:05:06', "
         u"'{6F9619FF-8B86-D011-B42D-00C04FC964FF}', NULL, NULL)");
    Exec(u"INSERT INTO A (C) VALUES (NULL)");
    std::unique_ptr<TQVLCursor> block = Run(*Block, u"SELECT * FROM A");
    std::unique_ptr<TQVLCursor> table = Run(*Table, u"SELECT * FROM A");
    ASSERT_NE(block, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(FromBlock(block.get()));
    EXPECT_EQ(block->FVisibleFieldDefs.Count(), 24);
    ExpectSameWalk(*block, *table);
    // The second row is NULL everywhere but its counter.
    TWalk second(*block);
    block->SetRecNo(2);
    ASSERT_EQ(block->GetRecordBuffer(grmCurrent), grrOK);
    TQVLVariant v;
    for (int32_t f = 0; f + 1 < block->FVisibleFieldDefs.Count(); ++f) {
        block->GetFieldValue(v, f, false, true);
        EXPECT_TRUE(v.GetIsNull()) << f;
        v.SetNull();
    }
    block->GetFieldValue(v, 1, false, true);
    EXPECT_TRUE(v.GetIsNull());
    block->SetRecNo(1);
    ASSERT_EQ(block->GetRecordBuffer(grmCurrent), grrOK);
    block->GetFieldValue(v, 1, false, true);
    EXPECT_EQ(v.GetAsString(), "varying");
}

TEST_P(ClientBlockResult, WhatTheBlockCannotServeGoesToTheTemporaryTable) {
    Exec(u"CREATE TABLE M (K INTEGER, S VARCHAR(10), N MEMO)");
    for (int k = 1; k <= 30; ++k)
        Exec(Utf8ToWide("INSERT INTO M (K, S, N) VALUES (" + std::to_string(k) + ", 'm" +
                        std::to_string(k % 4) + "', 'note " + std::to_string(k) + "')")
                 .c_str());
    const size_t temp = testkit::TempTableCount();
    // A BLOB field: a temporary table.
    {
        std::unique_ptr<TQVLCursor> r = Run(*Block, u"SELECT K, N FROM M WHERE K < 4");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(dynamic_cast<TQVLBlockResultCursor*>(r.get()), nullptr);
        EXPECT_EQ(r->GetRecordCount(), 3);
    }
    // Larger than a block: 30 records of about 20 bytes in blocks of 256.
    {
        std::unique_ptr<TQVLClientSession> small = Kit.Connect(GetParam(), 256);
        std::unique_ptr<TQVLCursor> big = Run(*small, u"SELECT K, S FROM M");
        std::unique_ptr<TQVLCursor> few = Run(*small, u"SELECT K, S FROM M WHERE K <= 3");
        ASSERT_NE(big, nullptr);
        ASSERT_NE(few, nullptr);
        EXPECT_EQ(dynamic_cast<TQVLBlockResultCursor*>(big.get()), nullptr);
        EXPECT_EQ(big->GetRecordCount(), 30);
        EXPECT_TRUE(FromBlock(few.get()));
        small->SetConnected(false);
    }
    // A result the user edits is a live cursor on the server.
    {
        TQVLClientSQLProcessor p(nullptr, Block.get(), false);
        p.FRequestLive = true;
        p.PrepareStatement(u"SELECT K, S FROM M WHERE K < 5");
        TQVLCursor* live = p.OpenQuery(nullptr);
        ASSERT_TRUE(p.Live());
        EXPECT_NE(dynamic_cast<TQVLClientCursor*>(live), nullptr);
        EXPECT_FALSE(live->FReadOnly);
    }
    EXPECT_EQ(testkit::TempTableCount(), temp);

    // Locate, a filter and a range of records by number on a block result: the temporary
    // table takes over where the cursor stands and answers as the oracle does.
    std::unique_ptr<TQVLCursor> block = Run(*Block, u"SELECT K, S FROM M WHERE K <= 12");
    std::unique_ptr<TQVLCursor> table = Run(*Table, u"SELECT K, S FROM M WHERE K <= 12");
    ASSERT_TRUE(FromBlock(block.get()));
    for (TQVLCursor* c : {block.get(), table.get()}) {
        TWalk w(*c);
        c->SetRecNo(3);
        ASSERT_EQ(c->GetRecordBuffer(grmCurrent), grrOK);
    }
    std::vector<std::string> answers[2];
    int side = 0;
    for (TQVLCursor* c : {block.get(), table.get()}) {
        TWalk w(*c);
        TQVLVariant key;
        key.SetAsString("m2");
        std::vector<TQVLVariant*> keys{&key};
        w.Lines.push_back("locate " + std::to_string(c->Locate(u"S", keys, false, false)));
        w.Step(grmCurrent);
        w.Step(grmNext);
        c->ActivateFilters(u"K > 8", false, false);
        w.Lines.push_back("filtered count " + std::to_string(c->GetRecordCount()));
        c->InternalFirst();
        for (int i = 0; i < 6; ++i) w.Step(grmNext);
        for (int i = 0; i < 6; ++i) w.Step(grmPrior);
        c->DeactivateFilters();
        w.Lines.push_back("count " + std::to_string(c->GetRecordCount()));
        answers[side++] = w.Lines;
    }
    EXPECT_EQ(answers[0], answers[1]);
    auto* b = dynamic_cast<TQVLBlockResultCursor*>(block.get());
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->Materialized());
    block.reset();
    table.reset();
    EXPECT_EQ(testkit::TempTableCount(), temp);
}

// A result read while another session changes the table keeps the rows the statement saw.
TEST_P(ClientBlockResult, AResultReadWhileAnotherSessionChangesTheTable) {
    Exec(u"CREATE TABLE C (K INTEGER, S VARCHAR(10))");
    for (int k = 1; k <= 6; ++k)
        Exec(Utf8ToWide("INSERT INTO C (K, S) VALUES (" + std::to_string(k) + ", 'c" +
                        std::to_string(k) + "')")
                 .c_str());
    std::unique_ptr<TQVLCursor> r = Run(*Block, u"SELECT K, S FROM C");
    ASSERT_TRUE(FromBlock(r.get()));
    TWalk w(*r);
    r->InternalFirst();
    ASSERT_EQ(r->GetRecordBuffer(grmNext), grrOK);
    // The other session deletes, changes and adds rows between the reads.
    EXPECT_EQ(Run(*Table, u"DELETE FROM C WHERE K = 3"), nullptr);
    EXPECT_EQ(Run(*Table, u"UPDATE C SET S = 'changed' WHERE K = 4"), nullptr);
    EXPECT_EQ(Run(*Table, u"INSERT INTO C (K, S) VALUES (7, 'c7')"), nullptr);
    std::vector<std::string> seen;
    TQVLVariant v;
    do {
        r->GetFieldValue(v, 1, false, true);
        seen.push_back(v.GetAsString());
        v.SetNull();
    } while (r->GetRecordBuffer(grmNext) == grrOK);
    EXPECT_EQ(seen, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "c6"}));
    EXPECT_EQ(r->GetRecordCount(), 6);
    // A new run sees the change.
    std::unique_ptr<TQVLCursor> again = Run(*Block, u"SELECT K, S FROM C WHERE K = 4");
    ASSERT_NE(again, nullptr);
    TWalk w2(*again);
    ASSERT_EQ(again->GetRecordBuffer(grmNext), grrOK);
    again->GetFieldValue(v, 1, false, true);
    EXPECT_EQ(v.GetAsString(), "changed");
    EXPECT_EQ(again->GetRecordCount(), 1);
}

// One prepared statement run again and again keeps the head of its block result and the cursor
// that read it: every run still reads as the temporary table of a session without blocks does,
// from where a new cursor stands, when the parameters change the rows, when the last result was
// moved to its temporary table or left with a record filter, when the result stops and starts
// fitting a block, when the table's shape changes under the kept statement, and after the
// session is lost and connected again.
TEST_P(ClientBlockResult, AKeptStatementReadsEachRunAsTheTemporaryTable) {
    Exec(u"CREATE TABLE P (K INTEGER, S VARCHAR(10))");
    for (int k = 1; k <= 30; ++k)
        Exec(Utf8ToWide("INSERT INTO P (K, S) VALUES (" + std::to_string(k) + ", 'p" +
                        std::to_string(k) + "')")
                 .c_str());
    // Blocks of 256 bytes: ten rows of about 20 bytes fit, thirty do not.
    std::unique_ptr<TQVLClientSession> small = Kit.Connect(GetParam(), 256);
    struct TSide {
        TQVLClientSession* Session;
        std::unique_ptr<TQVLClientSQLProcessor> P;
        TQVLSQLParam* K = nullptr;
        void Prepare() {
            P = std::make_unique<TQVLClientSQLProcessor>(nullptr, Session, false);
            P->PrepareStatement(u"SELECT * FROM P WHERE K <= :K");
            K = P->GetSQLParams().AddCreated();
            K->SetName(u"K");
        }
    };
    TSide block{small.get()}, table{Table.get()};
    block.Prepare();
    table.Prepare();
    // What the user of a run's block result leaves on it after the walk.
    enum TTouch { tNone, tLocate, tRecordFilter };
    int fromBlock = 0, reused = 0;
    uint64_t lastStamp = 0;
    auto run = [&](int32_t Key, const std::string& Step, TTouch Touch = tNone) {
        SCOPED_TRACE(Step + " K " + std::to_string(Key) + " touch " + std::to_string(Touch));
        // The block side's processor keeps a block result for its next run; the caller owns
        // a temporary table.
        TQVLCursor* results[2] = {nullptr, nullptr};
        std::unique_ptr<TQVLCursor> owned[2];
        int32_t codes[2] = {0, 0};
        int side = 0;
        for (TSide* t : {&block, &table}) {
            t->K->SetAsInteger(Key);
            codes[side] = testkit::CodeOfCall([&] {
                results[side] = t->P->OpenQuery(nullptr);
                if (!t->P->FKeepsResult) owned[side].reset(results[side]);
            });
            ++side;
        }
        ASSERT_EQ(codes[0], codes[1]);
        if (codes[0] != 0) return;
        ASSERT_NE(results[0], nullptr);
        ASSERT_NE(results[1], nullptr);
        EXPECT_FALSE(table.P->FKeepsResult);
        auto* b = dynamic_cast<TQVLBlockResultCursor*>(results[0]);
        EXPECT_EQ(block.P->FKeepsResult, b != nullptr);
        if (FromBlock(results[0])) {
            ++fromBlock;
            // A cursor taken again keeps its definitions' stamp; a new one draws its own.
            if (b->DefinitionsStamp() == lastStamp) ++reused;
            lastStamp = b->DefinitionsStamp();
        } else {
            lastStamp = 0;
        }
        EXPECT_EQ(results[0]->FVisibleFieldDefs.Count(), results[1]->FVisibleFieldDefs.Count());
        EXPECT_EQ(results[0]->FRecordSize, results[1]->FRecordSize);
        EXPECT_EQ(results[0]->FRecordBufferSize, results[1]->FRecordBufferSize);
        EXPECT_EQ(results[0]->FIndexID, results[1]->FIndexID);
        EXPECT_EQ(results[0]->FilterRecord == nullptr, true);
        ExpectSameWalk(*results[0], *results[1]);
        if (Touch == tLocate) {
            // Moves the block result to its temporary table.
            TWalk w(*results[0]);
            TQVLVariant key;
            key.SetAsInteger(Key);
            std::vector<TQVLVariant*> keys{&key};
            results[0]->Locate(u"K", keys, false, false);
        } else if (Touch == tRecordFilter) {
            // A dataset's record filter and its widened record buffer, left set.
            results[0]->FilterRecord = [](uint8_t*, TQVLCursorDataset*) { return false; };
            results[0]->FRecordBufferSize += 16;
        }
    };
    run(3, "rows");
    run(3, "rows");
    run(0, "rows");
    run(7, "rows", tLocate);
    run(7, "after a locate");
    run(2, "rows", tRecordFilter);
    run(5, "after a record filter");
    run(30, "rows");
    run(2, "rows");
    run(9, "rows");
    run(9, "rows");
    EXPECT_GE(fromBlock, 9);
    EXPECT_GE(reused, 5);
    // The kept statements let go of the table, which gains a field; the statement prepared
    // again reads the new shape.
    block.P.reset();
    table.P.reset();
    EXPECT_EQ(Run(*Table, u"ALTER TABLE P ADD (N INTEGER)"), nullptr);
    EXPECT_EQ(Run(*Table, u"UPDATE P SET N = K * 7 WHERE K < 5"), nullptr);
    block.Prepare();
    table.Prepare();
    fromBlock = 0;
    for (int32_t key : {4, 5, 30, 4})
        run(key, "prepared again");
    EXPECT_GE(fromBlock, 3);
    // The session is lost and connected again; a statement prepared on the new connection.
    small->SetConnected(false);
    small->SetConnected(true);
    block.Prepare();
    fromBlock = 0;
    for (int32_t key : {2, 3})
        run(key, "connected again");
    EXPECT_EQ(fromBlock, 2);
    block.P.reset();
    small->SetConnected(false);
}

} // namespace
} // namespace qvl
