// Two real sessions on one table of a memory or a disk database, reached through local cursors:
// what one session's changes do to the other's transaction, its cursor positions in index
// order and the BLOB values in its record buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/variant.h"
#include "engines/disk/disk_table_kit.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "storage/table/advanced_table_data.h"
#include "engines/memory_table_kit.h"
#include "platform/text.h"
#include "tests/core/catch_native.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using testkit::DiskRow;
using testkit::DiskWorld;
using testkit::NativeCodeOf;

enum class Engine { Memory, Disk };

std::string EngineName(const ::testing::TestParamInfo<Engine>& Info) {
    return Info.param == Engine::Memory ? "Memory" : "Disk";
}

// Runs Step on a thread of its own (another session's work while this thread holds its state)
// and gives the message of what it raised, empty when it raised nothing.
template <typename TStep>
std::string FaultOnAnotherThread(TStep Step) {
    return std::async(std::launch::async, [&] {
               try {
                   Step();
               } catch (const std::exception& e) {
                   return std::string(e.what());
               }
               return std::string();
           }).get();
}

// Sessions and cursors of one database of the engine under test. Tables have K (Integer),
// S (String 20) and B (BLOB) with the unique index "IK" on K.
class Sessions {
public:
    explicit Sessions(Engine E) : FEngine(E) {
        StartEngines();
        if (E == Engine::Memory) {
            FName = testkit::UniqueDatabaseName();
        } else {
            FName = FDir.File("two_sessions.qvl");
            TQVLLocalSession maker;
            Prepare(maker);
            maker.FOptions = {8, 4096, 8, 10};
            maker.CreateDatabase();
        }
    }
    ~Sessions() {
        for (auto& c : FCursors)
            DiskWorld::Release(*c);
        FCursors.clear();
        TQVLDatabaseData* memory = nullptr;
        for (auto& s : FSessions) {
            if (FEngine == Engine::Memory && s->GetDatabaseData() != nullptr)
                memory = s->GetDatabaseData();
            s->SetConnected(false);
        }
        FSessions.clear();
        delete memory; // a memory database leaves the database list with its object
    }

    TQVLLocalSession& NewSession() {
        auto s = std::make_unique<TQVLLocalSession>();
        Prepare(*s);
        s->SetConnected(true);
        // A lock another session holds is refused after a few short retries (the tables take
        // the database's setting when they are made).
        if (FEngine == Engine::Memory) s->GetDatabaseData()->FLockParams = {5, 1};
        FSessions.push_back(std::move(s));
        return *FSessions.back();
    }
    // A cursor of S on Table, open; the first cursor on a table creates it.
    TQVLLocalCursor& Open(TQVLLocalSession& S, const char16_t* Table = u"T") {
        std::unique_ptr<TQVLCursor> made = S.CreateCursor(Table, false);
        auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
        EXPECT_NE(c, nullptr);
        (void)made.release();
        FCursors.emplace_back(c);
        if (!S.TableExists(Table)) DiskWorld::Create(*c);
        DiskWorld::Open(*c);
        return *c;
    }

    // Positions C on Key through IK and reads the row, leaving C in index order.
    static bool SeekByIndex(TQVLLocalCursor& C, int32_t Key) {
        C.SetIndexName(u"IK");
        if (C.FKeyBuffer == nullptr) C.FKeyBuffer = C.AllocateKeyRecordBuffer();
        C.InternalInitKeyBuffer(C.FKeyBuffer);
        TQVLVariant v;
        v.SetAsInteger(Key);
        C.SetFieldValue(v, testkit::DK, true, C.FKeyBuffer);
        C.FKeyFieldCount = 1;
        return C.FindKey(scEqual) && C.GetRecordBuffer(grmCurrent) == grrOK;
    }
    static int32_t Key(TQVLLocalCursor& C) { return std::get<0>(DiskWorld::Current(C)); }
    // Deletes the row of Key; the edit outcome (0 for success).
    static int32_t Delete(TQVLLocalCursor& C, int32_t Key) {
        if (!DiskWorld::Seek(C, Key)) return -1;
        C.InternalDelete();
        return C.FErrorCode;
    }
    static int32_t Insert(TQVLLocalCursor& C, int32_t Key,
                          std::optional<std::string> Blob = std::nullopt) {
        return DiskWorld::Insert(C, DiskRow{Key, "k" + std::to_string(Key), std::move(Blob)});
    }
    // The keys C sees in index order, forward (the natural order when ByIndex is false).
    // The keys C sees, forward in index order (or in natural order, sorted); End receives the
    // result that ended the walk.
    static std::vector<int32_t> Keys(TQVLLocalCursor& C, bool ByIndex = true,
                                     TQVLGetRecordResult* End = nullptr) {
        C.SetIndexName(ByIndex ? u"IK" : u"");
        C.InternalFirst();
        std::vector<int32_t> keys = Walk(C, grmNext, End);
        if (!ByIndex) std::sort(keys.begin(), keys.end());
        return keys;
    }
    // The keys C sees backwards in index order (or in natural order), last first.
    static std::vector<int32_t> KeysBackwards(TQVLLocalCursor& C,
                                              TQVLGetRecordResult* End = nullptr,
                                              bool ByIndex = true) {
        C.SetIndexName(ByIndex ? u"IK" : u"");
        C.InternalLast();
        return Walk(C, grmPrior, End);
    }

    Engine GetEngine() const { return FEngine; }
    // The disk sessions' lock wait, for sessions made from now on.
    TQVLLockParams FLockParams{5, 1};

private:
    static std::vector<int32_t> Walk(TQVLLocalCursor& C, TQVLGetRecordMode Mode,
                                     TQVLGetRecordResult* End) {
        std::vector<int32_t> keys;
        TQVLGetRecordResult r = grrError;
        for (int32_t guard = 0; guard < 100000 && (r = C.GetRecordBuffer(Mode)) == grrOK; ++guard)
            keys.push_back(Key(C));
        if (End != nullptr) *End = r;
        return keys;
    }
    void Prepare(TQVLLocalSession& S) const {
        if (FEngine == Engine::Memory) {
            S.FInMemory = true;
            S.FDatabaseName = S.FDatabaseFileName = FName;
        } else {
            S.FDatabaseFileName = FName;
            S.FExclusive = false;
            // A lock another session holds is refused after a few short retries.
            S.FLockParams = FLockParams;
        }
    }

    Engine FEngine;
    testkit::TempDir FDir;
    AnsiString FName;
    std::vector<std::unique_ptr<TQVLLocalSession>> FSessions;
    std::vector<std::unique_ptr<TQVLLocalCursor>> FCursors;
};

std::vector<int32_t> Range(int32_t From, int32_t To) {
    std::vector<int32_t> keys;
    for (int32_t k = From; k <= To; ++k)
        keys.push_back(k);
    return keys;
}

class TwoSessions : public ::testing::TestWithParam<Engine> {};

// Two sessions of one thread: each has its own transaction, and neither's commit, rollback or
// autocommit takes or drops the other's rows.
TEST_P(TwoSessions, OneThreadEachHasItsOwnTransaction) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    EXPECT_NE(a.GetSessionID(), b.GetSessionID());
    TQVLLocalCursor& at = w.Open(a);
    TQVLLocalCursor& bt = w.Open(b);
    TQVLLocalCursor& bu = w.Open(b, u"U");
    // The committed rows. The tables have rows before the transactions start, so their index
    // roots are committed ones.
    ASSERT_EQ(Sessions::Insert(bt, 50), 0);
    ASSERT_EQ(Sessions::Insert(bu, 50), 0);
    std::vector<int32_t> t{50}, u{50};

    for (const bool commitA : {false, true}) {
        SCOPED_TRACE(commitA ? "A commits, B rolls back" : "A rolls back, B commits");
        const int32_t base = commitA ? 100 : 0;
        a.StartTransaction();
        ASSERT_EQ(Sessions::Insert(at, base + 1), 0);
        ASSERT_EQ(Sessions::Insert(at, base + 2), 0);
        // B's autocommit on the table A's transaction writes: refused, or its own row only.
        if (Sessions::Insert(bt, base + 3) == 0) t.push_back(base + 3);
        // A disk table shows B the committed rows only (a memory table keeps one version of
        // each row, so B reads A's uncommitted rows there).
        if (w.GetEngine() == Engine::Disk) {
            EXPECT_EQ(Sessions::Keys(bt), t);
            EXPECT_EQ(Sessions::Keys(bt, false), t);
        }
        b.StartTransaction();
        ASSERT_EQ(Sessions::Insert(bu, base + 7), 0);
        if (commitA) {
            b.Rollback();
            a.Commit(false);
            t.insert(t.end(), {base + 1, base + 2});
        } else {
            a.Rollback();
            b.Commit(false);
            u.push_back(base + 7);
        }
        EXPECT_FALSE(a.GetInTransaction());
        EXPECT_FALSE(b.GetInTransaction());
        std::sort(t.begin(), t.end());
        std::sort(u.begin(), u.end());
        for (TQVLLocalCursor* c : {&at, &bt}) {
            EXPECT_EQ(Sessions::Keys(*c), t);
            EXPECT_EQ(Sessions::Keys(*c, false), t);
        }
        EXPECT_EQ(Sessions::Keys(bu), u);
    }
}

// A cursor whose row another session deleted, with the row after (or before) it, moves on to
// the next (prior) key from where it stood, and on to the end.
TEST_P(TwoSessions, IndexOrderMovesOnFromARowAnotherSessionDeleted) {
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "next" : "prior");
        Sessions w(GetParam());
        TQVLLocalSession& a = w.NewSession();
        TQVLLocalSession& b = w.NewSession();
        TQVLLocalCursor& reader = w.Open(a);
        TQVLLocalCursor& writer = w.Open(b);
        for (int32_t k = 1; k <= 9; ++k)
            ASSERT_EQ(Sessions::Insert(writer, k), 0);
        ASSERT_TRUE(Sessions::SeekByIndex(reader, 5));
        ASSERT_EQ(Sessions::Delete(writer, 5), 0);
        ASSERT_EQ(Sessions::Delete(writer, forward ? 6 : 4), 0);
        const std::vector<int32_t> rest =
            forward ? std::vector<int32_t>{7, 8, 9} : std::vector<int32_t>{3, 2, 1};
        std::vector<int32_t> seen;
        TQVLGetRecordResult r;
        for (int32_t guard = 0; guard < 20; ++guard) {
            r = reader.GetRecordBuffer(forward ? grmNext : grmPrior);
            if (r != grrOK) break;
            seen.push_back(Sessions::Key(reader));
        }
        EXPECT_EQ(r, forward ? grrEOF : grrBOF);
        EXPECT_EQ(seen, rest);
    }
}

// A reader in index order while another session's transaction deletes rows, among them the
// row the reader stands on: every row the transaction did not touch is read, in order, both
// ways, and no row twice; after the rollback every row is back.
TEST_P(TwoSessions, IndexReaderMissesNoRowAnotherTransactionLeftAlone) {
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "next" : "prior");
        Sessions w(GetParam());
        TQVLLocalSession& a = w.NewSession();
        TQVLLocalSession& b = w.NewSession();
        TQVLLocalCursor& reader = w.Open(a);
        TQVLLocalCursor& writer = w.Open(b);
        for (int32_t k = 1; k <= 40; ++k)
            ASSERT_EQ(Sessions::Insert(writer, k), 0);
        b.StartTransaction();
        std::vector<int32_t> deleted = {1, 40};
        for (int32_t k : deleted)
            ASSERT_EQ(Sessions::Delete(writer, k), 0);
        // While the reader walks, the writer deletes the row it stands on and the one it
        // would read next.
        std::vector<int32_t> seen;
        reader.SetIndexName(u"IK");
        forward ? reader.InternalFirst() : reader.InternalLast();
        for (int32_t guard = 0; guard < 100; ++guard) {
            if (reader.GetRecordBuffer(forward ? grmNext : grmPrior) != grrOK) break;
            const int32_t k = Sessions::Key(reader);
            seen.push_back(k);
            if (k % 10 != 5) continue;
            const int32_t after = forward ? k + 1 : k - 1;
            ASSERT_EQ(Sessions::Delete(writer, k), 0);
            ASSERT_EQ(Sessions::Delete(writer, after), 0);
            deleted.insert(deleted.end(), {k, after});
        }
        if (!forward) std::reverse(seen.begin(), seen.end());
        EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(),
                                       [](int32_t x, int32_t y) { return x >= y; }) == seen.end());
        auto untouched = [&](const std::vector<int32_t>& Keys) {
            std::vector<int32_t> kept;
            for (int32_t k : Keys)
                if (std::find(deleted.begin(), deleted.end(), k) == deleted.end())
                    kept.push_back(k);
            return kept;
        };
        EXPECT_EQ(untouched(seen), untouched(Range(1, 40)));
        b.Rollback();
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 40));
        EXPECT_EQ(Sessions::KeysBackwards(reader).size(), 40u);
    }
}

// A reader walks forward while another session's committed transactions remove rows behind it
// and add rows behind and ahead of it (its leaf's entries move under the position it holds).
// In index order each read gives the next key the table holds at that moment; in natural order
// no row is read twice and every row no one touched is read.
TEST_P(TwoSessions, ReadsFollowTheTableAnotherSessionChangedBetweenThem) {
    for (const bool byIndex : {true, false}) {
        SCOPED_TRACE(byIndex ? "index order" : "natural order");
        Sessions w(GetParam());
        TQVLLocalSession& a = w.NewSession();
        TQVLLocalSession& b = w.NewSession();
        TQVLLocalCursor& reader = w.Open(a);
        TQVLLocalCursor& writer = w.Open(b);
        std::set<int32_t> table;
        b.StartTransaction();
        for (int32_t k = 10; k <= 3000; k += 10) {
            ASSERT_EQ(Sessions::Insert(writer, k), 0);
            table.insert(k);
        }
        b.Commit(true);
        const std::set<int32_t> original = table;
        std::set<int32_t> touched;
        std::vector<int32_t> seen;
        reader.SetIndexName(byIndex ? u"IK" : u"");
        reader.InternalFirst();
        for (int32_t guard = 0; guard < 1000; ++guard) {
            if (reader.GetRecordBuffer(grmNext) != grrOK) break;
            const int32_t k = Sessions::Key(reader);
            if (byIndex && !seen.empty()) {
                const auto next = table.upper_bound(seen.back());
                ASSERT_NE(next, table.end());
                ASSERT_EQ(k, *next);
            }
            seen.push_back(k);
            if (k % 500 != 0) continue;
            b.StartTransaction();
            for (const int32_t gone : {k - 10, k - 20, k - 30}) {
                ASSERT_EQ(Sessions::Delete(writer, gone), 0);
                table.erase(gone);
                touched.insert(gone);
            }
            for (const int32_t added : {k - 5, k + 1, k + 2, k + 3, k + 11}) {
                ASSERT_EQ(Sessions::Insert(writer, added), 0);
                table.insert(added);
            }
            b.Commit(true);
        }
        if (byIndex) {
            EXPECT_EQ(seen.back(), *table.rbegin());
            continue;
        }
        std::vector<int32_t> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
        for (const int32_t k : original) {
            if (!touched.contains(k)) {
                EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), k)) << k;
            }
        }
    }
}

// A scan steps within the row page it stands on without reading the page again while nothing
// changed. Here rows ahead of it change between two of its steps: by the other session (at once,
// or in a transaction still open while the scan goes on), or by the scan's own session through
// another cursor (at once, or in its open transaction). The rest of the scan shows the rows as
// they now stand for its session, forwards and backwards in natural order and in index order
// (after a natural step, so that the session has stepped on the page before).
TEST_P(TwoSessions, ScanStepsShowRowsChangedBetweenThem) {
    enum class Who { Other, OtherInTransaction, Own, OwnInTransaction };
    enum class Order { Forward, Backward, Index };
    for (const Who who : {Who::Other, Who::OtherInTransaction, Who::Own, Who::OwnInTransaction}) {
        for (const Order order : {Order::Forward, Order::Backward, Order::Index}) {
            SCOPED_TRACE("who " + std::to_string(static_cast<int>(who)) + ", order " +
                         std::to_string(static_cast<int>(order)));
            Sessions w(GetParam());
            TQVLLocalSession& a = w.NewSession();
            TQVLLocalSession& b = w.NewSession();
            TQVLLocalCursor& reader = w.Open(a);
            TQVLLocalCursor& mine = w.Open(a);
            TQVLLocalCursor& check = w.Open(a);
            TQVLLocalCursor& theirs = w.Open(b);
            for (int32_t k = 1; k <= 20; ++k)
                ASSERT_EQ(Sessions::Insert(theirs, k), 0);
            const bool own = who == Who::Own || who == Who::OwnInTransaction;
            const bool inTransaction = who == Who::OtherInTransaction || who == Who::OwnInTransaction;
            TQVLLocalSession& by = own ? a : b;
            TQVLLocalCursor& writer = own ? mine : theirs;
            const TQVLGetRecordMode mode = order == Order::Backward ? grmPrior : grmNext;
            const auto start = [&](TQVLLocalCursor& C) {
                C.SetIndexName(order == Order::Index ? u"IK" : u"");
                if (order == Order::Backward)
                    C.InternalLast();
                else
                    C.InternalFirst();
            };
            const auto rest = [&](TQVLLocalCursor& C) {
                std::vector<DiskRow> rows;
                for (int32_t guard = 0; guard < 100 && C.GetRecordBuffer(mode) == grrOK; ++guard)
                    rows.push_back(DiskWorld::Current(C));
                return rows;
            };
            if (order == Order::Index) {
                reader.SetIndexName(u"");
                reader.InternalFirst();
                ASSERT_EQ(reader.GetRecordBuffer(grmNext), grrOK);
            }
            start(reader);
            for (int32_t i = 0; i < 5; ++i)
                ASSERT_EQ(reader.GetRecordBuffer(mode), grrOK);
            const int32_t passed = Sessions::Key(reader);
            // The next row goes, the one after it changes, and a new row may take the place.
            const int32_t gone = mode == grmNext ? 6 : 15;
            const int32_t changed = mode == grmNext ? 7 : 14;
            if (inTransaction) by.StartTransaction();
            ASSERT_EQ(Sessions::Delete(writer, gone), 0);
            ASSERT_TRUE(DiskWorld::Seek(writer, changed));
            std::memcpy(writer.FEditRecordBuffer, writer.FCurrentRecordBuffer,
                        static_cast<size_t>(writer.FRecordBufferSize));
            writer.InternalEdit();
            DiskWorld::SetRow(writer, DiskRow{changed, "changed", std::nullopt});
            writer.InternalPost(false);
            ASSERT_EQ(writer.FErrorCode, 0);
            ASSERT_EQ(Sessions::Insert(writer, 30), 0);
            const std::vector<DiskRow> seen = rest(reader);
            // What a new walk of the reading session shows after the row the scan stood on.
            start(check);
            std::vector<DiskRow> expected = rest(check);
            const auto at = std::find_if(expected.begin(), expected.end(), [&](const DiskRow& R) {
                return std::get<0>(R) == passed;
            });
            ASSERT_NE(at, expected.end());
            expected.erase(expected.begin(), at + 1);
            EXPECT_EQ(seen, expected);
            // The other session's open transaction shows nothing of itself yet on a disk; a
            // memory table keeps one version of each row, which every session reads.
            const bool shown = who != Who::OtherInTransaction || GetParam() == Engine::Memory;
            const auto has = [&](int32_t Key, const std::string& Text) {
                return std::find(seen.begin(), seen.end(), DiskRow{Key, Text, std::nullopt}) !=
                       seen.end();
            };
            EXPECT_EQ(has(gone, "k" + std::to_string(gone)), !shown);
            EXPECT_EQ(has(changed, "changed"), shown);
            if (inTransaction) by.Commit(true);
        }
    }
}

// A session reads a row; another session then deletes it, changes it, or deletes it and inserts
// a new row that takes its place. A delete or an update through the record id read before is
// refused with -7 (the row is gone) or -5 (the place holds other values), and the other
// session's rows stay as they are.
TEST_P(TwoSessions, ChangeThroughAStaleRecordIdIsRefused) {
    enum class Change { Delete, Update, Replace };
    struct Case {
        Change What;
        int32_t Code;
        std::vector<int32_t> Keys; // the keys afterwards
        const char* Name;
    };
    const Case cases[] = {{Change::Delete, -7, {1, 2}, "deleted"},
                          {Change::Update, -5, {1, 2, 3}, "changed"},
                          {Change::Replace, -5, {1, 2, 30}, "deleted and replaced"}};
    for (const Case& c : cases) {
        for (const bool byDelete : {true, false}) {
            SCOPED_TRACE(std::string(c.Name) + (byDelete ? ", delete" : ", update"));
            Sessions w(GetParam());
            TQVLLocalSession& a = w.NewSession();
            TQVLLocalSession& b = w.NewSession();
            TQVLLocalCursor& reader = w.Open(a);
            TQVLLocalCursor& writer = w.Open(b);
            for (int32_t k = 1; k <= 3; ++k)
                ASSERT_EQ(Sessions::Insert(writer, k), 0);
            // The reader reads the last row (a place that the next insert takes again).
            ASSERT_TRUE(DiskWorld::Seek(reader, 3));
            const TQVLRecordID read = reader.CurrentRecordID;
            std::memcpy(reader.FEditRecordBuffer, reader.FCurrentRecordBuffer,
                        static_cast<size_t>(reader.FRecordBufferSize));
            switch (c.What) {
            case Change::Delete:
                ASSERT_EQ(Sessions::Delete(writer, 3), 0);
                break;
            case Change::Update:
                ASSERT_TRUE(DiskWorld::Seek(writer, 3));
                std::memcpy(writer.FEditRecordBuffer, writer.FCurrentRecordBuffer,
                            static_cast<size_t>(writer.FRecordBufferSize));
                writer.InternalEdit();
                DiskWorld::SetRow(writer, DiskRow{3, "changed", std::nullopt});
                writer.InternalPost(false);
                ASSERT_EQ(writer.FErrorCode, 0);
                break;
            case Change::Replace:
                ASSERT_EQ(Sessions::Delete(writer, 3), 0);
                ASSERT_EQ(Sessions::Insert(writer, 30), 0);
                // The new row took the place of the row read.
                ASSERT_TRUE(DiskWorld::Seek(writer, 30));
                // (Copied: the record id's fields are packed.)
                const int32_t pageNo = writer.CurrentRecordID.PageNo;
                const int32_t itemNo = writer.CurrentRecordID.PageItemNo;
                ASSERT_EQ(pageNo, read.PageNo + 0);
                ASSERT_EQ(itemNo, read.PageItemNo + 0);
                break;
            }
            int32_t code;
            if (byDelete) {
                reader.InternalDelete();
                code = reader.FErrorCode;
            } else {
                reader.InternalEdit();
                DiskWorld::SetRow(reader, DiskRow{3, "stale", std::nullopt});
                reader.InternalPost(false);
                code = reader.FErrorCode;
                reader.InternalCancel(false);
            }
            EXPECT_EQ(code, c.Code) << WideToUtf8(reader.FErrorMessage);
            EXPECT_EQ(Sessions::Keys(writer), c.Keys);
            EXPECT_EQ(Sessions::Keys(writer, false), c.Keys);
            if (c.What == Change::Update) {
                ASSERT_TRUE(DiskWorld::Seek(writer, 3));
                EXPECT_EQ(std::get<1>(DiskWorld::Current(writer)), "changed");
            }
            // Read again, the row can be changed.
            const int32_t key = c.Keys.back();
            ASSERT_TRUE(DiskWorld::Seek(reader, key));
            reader.InternalDelete();
            EXPECT_EQ(reader.FErrorCode, 0) << WideToUtf8(reader.FErrorMessage);
        }
    }
}

// A read run holds the table's read lock from its start to its end: another session's write
// outside a transaction is refused while it lasts (the run's reads keep seeing the same rows)
// and goes through once it ended. A run of a session in a transaction takes nothing, and its
// reads see the transaction's own rows.
TEST_P(TwoSessions, ReadRunHoldsTheReadLockUntilItEnds) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& reader = w.Open(a);
    TQVLLocalCursor& writer = w.Open(b);
    for (int32_t k = 1; k <= 5; ++k)
        ASSERT_EQ(Sessions::Insert(writer, k), 0);
    {
        const TQVLTableReadRun run(reader.GetTableData(), &a);
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 5));
        EXPECT_NE(Sessions::Insert(writer, 6), 0);
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 5));
        EXPECT_EQ(Sessions::KeysBackwards(reader).size(), 5u);
        EXPECT_TRUE(DiskWorld::Seek(reader, 3));
        // A nested run that ends first leaves the outer one holding the lock.
        { const TQVLTableReadRun inner(reader.GetTableData(), &a); }
        EXPECT_NE(Sessions::Insert(writer, 6), 0);
    }
    EXPECT_EQ(Sessions::Insert(writer, 6), 0);
    {
        // Runs that end in the order they began: the later one still holds the lock.
        std::optional<TQVLTableReadRun> first, second;
        first.emplace(reader.GetTableData(), &a);
        second.emplace(reader.GetTableData(), &a);
        first.reset();
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 6));
        EXPECT_NE(Sessions::Insert(writer, 8), 0);
        second.reset();
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 6));
    }
    EXPECT_EQ(Sessions::Keys(reader), Range(1, 6));

    a.StartTransaction();
    {
        const TQVLTableReadRun run(reader.GetTableData(), &a);
        ASSERT_EQ(Sessions::Insert(reader, 7), 0);
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 7));
    }
    a.Commit(false);
    EXPECT_EQ(Sessions::Keys(writer), Range(1, 7));
}

// A statement run holds each table's read lock from its session's first read to the run's end,
// or until the reading cursor closes its table: another session's write is refused in between and
// goes through after. Reads before the first one, of another session, or in a transaction take
// nothing for the run.
TEST_P(TwoSessions, StatementRunHoldsTheReadLockFromTheFirstReadToItsEnd) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& reader = w.Open(a);
    TQVLLocalCursor& writer = w.Open(b);
    for (int32_t k = 1; k <= 5; ++k)
        ASSERT_EQ(Sessions::Insert(writer, k), 0);
    {
        TQVLStatementReads reads(&a);
        // Nothing is held before the session reads.
        EXPECT_EQ(Sessions::Insert(writer, 6), 0);
        EXPECT_EQ(reads.GetRunCount(), 0u);
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 6));
        EXPECT_EQ(reads.GetRunCount(), 1u);
        EXPECT_NE(Sessions::Insert(writer, 7), 0);
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 6));
        EXPECT_EQ(reads.GetRunCount(), 1u) << "later reads are covered by the run";
        // Another session's reads take their own locks, as before.
        EXPECT_EQ(Sessions::Keys(writer), Range(1, 6));
        EXPECT_EQ(reads.GetRunCount(), 1u);
    }
    EXPECT_EQ(Sessions::Insert(writer, 7), 0);
    {
        // The reading cursor closes its table: its run ends with it.
        TQVLStatementReads reads(&a);
        TQVLLocalCursor& second = w.Open(a);
        EXPECT_EQ(Sessions::Keys(second), Range(1, 7));
        EXPECT_EQ(reads.GetRunCount(), 1u);
        EXPECT_NE(Sessions::Insert(writer, 8), 0);
        second.CloseTable();
        EXPECT_EQ(reads.GetRunCount(), 0u);
        EXPECT_EQ(Sessions::Insert(writer, 8), 0);
        // A run nested in it ends first and leaves the outer one as it was.
        {
            TQVLStatementReads inner(&a);
            EXPECT_EQ(Sessions::Keys(reader), Range(1, 8));
            EXPECT_EQ(inner.GetRunCount(), 1u);
        }
        EXPECT_EQ(Sessions::Insert(writer, 9), 0);
    }
    a.StartTransaction();
    {
        TQVLStatementReads reads(&a);
        ASSERT_EQ(Sessions::Insert(reader, 10), 0);
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 10));
        EXPECT_EQ(reads.GetRunCount(), 0u);
    }
    a.Commit(false);
    EXPECT_EQ(Sessions::Keys(writer), Range(1, 10));
}

// A statement's read held for a cursor (the SQL source's lock) is the run's read lock: taken
// once for the cursor, covering its reads and any later hold of it, given back with the run or
// the cursor's close and never twice. A second cursor of the session holds its own. Nothing is
// held outside a statement run, for another session's run or in a transaction.
TEST_P(TwoSessions, StatementReadHeldForACursorIsTheRunsLock) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& reader = w.Open(a);
    TQVLLocalCursor& writer = w.Open(b);
    for (int32_t k = 1; k <= 3; ++k)
        ASSERT_EQ(Sessions::Insert(writer, k), 0);
    EXPECT_FALSE(reader.HoldStatementRead());
    {
        TQVLStatementReads reads(&a);
        EXPECT_FALSE(writer.HoldStatementRead()) << "another session's run";
        EXPECT_TRUE(reader.HoldStatementRead());
        EXPECT_EQ(reads.GetRunCount(), 1u);
        EXPECT_NE(Sessions::Insert(writer, 4), 0);
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 3));
        EXPECT_TRUE(reader.HoldStatementRead());
        EXPECT_EQ(reads.GetRunCount(), 1u) << "the cursor's run stands for a later hold";
        TQVLLocalCursor& second = w.Open(a);
        EXPECT_TRUE(second.HoldStatementRead());
        EXPECT_EQ(reads.GetRunCount(), 2u);
        second.CloseTable();
        EXPECT_EQ(reads.GetRunCount(), 1u);
        EXPECT_NE(Sessions::Insert(writer, 4), 0) << "the first cursor's run still holds";
        TQVLLocalCursor& third = w.Open(a);
        EXPECT_TRUE(third.HoldStatementRead());
        EXPECT_EQ(reads.GetRunCount(), 2u);
    }
    EXPECT_EQ(Sessions::Insert(writer, 4), 0) << "the run's end gives back every hold";
    {
        // The first cursor leaves its table before another that holds beside it.
        TQVLStatementReads reads(&a);
        EXPECT_TRUE(reader.HoldStatementRead());
        TQVLLocalCursor& other = w.Open(a);
        EXPECT_TRUE(other.HoldStatementRead());
        reader.CloseTable();
        EXPECT_EQ(reads.GetRunCount(), 1u);
        EXPECT_NE(Sessions::Insert(writer, 5), 0) << "the other cursor's run still holds";
        EXPECT_TRUE(other.HoldStatementRead());
        EXPECT_EQ(reads.GetRunCount(), 1u);
        other.CloseTable();
        EXPECT_EQ(reads.GetRunCount(), 0u);
        EXPECT_EQ(Sessions::Insert(writer, 5), 0);
    }
    TQVLLocalCursor& again = w.Open(a);
    a.StartTransaction();
    {
        TQVLStatementReads reads(&a);
        EXPECT_FALSE(again.HoldStatementRead());
        EXPECT_EQ(reads.GetRunCount(), 0u);
    }
    a.Commit(false);
    EXPECT_EQ(Sessions::Insert(writer, 6), 0);
    EXPECT_EQ(Sessions::Keys(again), Range(1, 6));
}

// A statement read hold keeps each table's thread sync from the session's first covered read
// in it to its end, or until the table's read run ends: reads of the held table take nothing
// more, and the statement run's read lock stays as it was after the hold. A lock of the thread's
// own (another session's read here) gives every held sync back first; the hold then takes none.
// Nothing is held outside a statement run or for a session in a transaction.
TEST_P(TwoSessions, StatementReadHoldKeepsTheTablesSyncUntilItEnds) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& reader = w.Open(a);
    TQVLLocalCursor& writer = w.Open(b);
    auto* table = dynamic_cast<TQVLAdvancedTableData*>(reader.GetTableData());
    ASSERT_NE(table, nullptr);
    for (int32_t k = 1; k <= 5; ++k)
        ASSERT_EQ(Sessions::Insert(writer, k), 0);
    {
        TQVLStatementReadHold outside;
        EXPECT_EQ(Sessions::Keys(reader), Range(1, 5));
        EXPECT_FALSE(TQVLStatementReadHold::Holds(table)) << "no statement run";
        EXPECT_FALSE(table->FSessionsSync->HeldByThisThread());
    }
    {
        TQVLStatementReads reads(&a);
        {
            TQVLStatementReadHold hold;
            EXPECT_FALSE(TQVLStatementReadHold::Holds(table)) << "nothing before the first read";
            EXPECT_EQ(Sessions::Keys(reader), Range(1, 5));
            EXPECT_TRUE(TQVLStatementReadHold::Holds(table));
            EXPECT_TRUE(table->FSessionsSync->HeldByThisThread());
            EXPECT_EQ(Sessions::KeysBackwards(reader), std::vector<int32_t>({5, 4, 3, 2, 1}));
            EXPECT_TRUE(DiskWorld::Seek(reader, 3));
            {
                // A nested hold adds nothing and takes nothing away.
                TQVLStatementReadHold inner;
                EXPECT_EQ(Sessions::Keys(reader), Range(1, 5));
            }
            EXPECT_TRUE(TQVLStatementReadHold::Holds(table));
            // Another session's read locks on its own: the hold lets go first, for good.
            EXPECT_EQ(Sessions::Keys(writer), Range(1, 5));
            EXPECT_FALSE(TQVLStatementReadHold::Holds(table));
            EXPECT_FALSE(table->FSessionsSync->HeldByThisThread());
            EXPECT_EQ(Sessions::Keys(reader), Range(1, 5));
            EXPECT_FALSE(TQVLStatementReadHold::Holds(table));
        }
        EXPECT_FALSE(table->FSessionsSync->HeldByThisThread());
        EXPECT_NE(Sessions::Insert(writer, 6), 0) << "the run still holds the read lock";
        {
            // A cursor that leaves its table ends its run, and the hold gives its sync back.
            TQVLStatementReadHold hold;
            TQVLLocalCursor& second = w.Open(a);
            EXPECT_EQ(Sessions::Keys(second), Range(1, 5));
            EXPECT_TRUE(TQVLStatementReadHold::Holds(table));
            reader.CloseTable();
            second.CloseTable();
            EXPECT_FALSE(TQVLStatementReadHold::Holds(table));
            EXPECT_FALSE(table->FSessionsSync->HeldByThisThread());
        }
    }
    EXPECT_EQ(Sessions::Insert(writer, 6), 0);
    TQVLLocalCursor& again = w.Open(a);
    a.StartTransaction();
    {
        TQVLStatementReads reads(&a);
        TQVLStatementReadHold hold;
        EXPECT_EQ(Sessions::Keys(again), Range(1, 6));
        EXPECT_FALSE(TQVLStatementReadHold::Holds(table)) << "a transaction's own locks";
    }
    a.Commit(false);
    EXPECT_FALSE(table->FSessionsSync->HeldByThisThread());
}

// A statement write scope holds the table's write lock from its session's first write to the
// scope's end: another session's changes are refused in between (the rows' locks of the
// statement are taken under the table lock, never before it) and go through after. The
// session's own reads, edits and deletes inside the scope take no lock of their own. Nothing is
// held before the first write, or by a session in a transaction.
TEST_P(TwoSessions, StatementWritesHoldTheWriteLockFromTheFirstWriteToTheEnd) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& mine = w.Open(a);
    TQVLLocalCursor& other = w.Open(b);
    for (int32_t k = 1; k <= 3; ++k)
        ASSERT_EQ(Sessions::Insert(other, k), 0);
    {
        TQVLStatementWrites writes(&a);
        EXPECT_EQ(Sessions::Keys(mine), Range(1, 3));
        EXPECT_EQ(writes.GetTable(), nullptr) << "a read takes nothing for the scope";
        EXPECT_EQ(Sessions::Insert(other, 4), 0);
        ASSERT_EQ(Sessions::Insert(mine, 10), 0);
        EXPECT_EQ(writes.GetTable(), mine.GetTableData());
        EXPECT_NE(Sessions::Insert(other, 5), 0);
        EXPECT_NE(Sessions::Delete(other, 2), 0);
        // The session's own work goes on under the scope's lock.
        EXPECT_EQ(Sessions::Delete(mine, 1), 0);
        ASSERT_EQ(Sessions::Insert(mine, 11), 0);
        std::vector<int32_t> expected{2, 3, 4, 10, 11};
        EXPECT_EQ(Sessions::Keys(mine), expected);
        {
            // A nested scope of the session covers the same table and leaves it held.
            TQVLStatementWrites inner(&a);
            ASSERT_EQ(Sessions::Insert(mine, 12), 0);
            EXPECT_EQ(inner.GetTable(), nullptr);
        }
        EXPECT_NE(Sessions::Insert(other, 5), 0);
    }
    EXPECT_EQ(Sessions::Insert(other, 5), 0);
    EXPECT_EQ(Sessions::Delete(other, 2), 0);
    std::vector<int32_t> expected{3, 4, 5, 10, 11, 12};
    EXPECT_EQ(Sessions::Keys(other), expected);
    {
        // A read lock the session took before the statement's first write is its own: its
        // release gives it back inside the scope, and nothing of it stays after.
        auto* table = dynamic_cast<TQVLAdvancedTableData*>(mine.GetTableData());
        ASSERT_NE(table, nullptr);
        TQVLStatementWrites writes(&a);
        table->LockTable(false, &a, 11896, true);
        ASSERT_EQ(Sessions::Insert(mine, 15), 0);
        table->UnlockTable(false, &a, true);
        EXPECT_NE(Sessions::Insert(other, 16), 0);
    }
    EXPECT_EQ(Sessions::Insert(other, 16), 0);

    a.StartTransaction();
    {
        TQVLStatementWrites writes(&a);
        ASSERT_EQ(Sessions::Insert(mine, 13), 0);
        EXPECT_EQ(writes.GetTable(), nullptr) << "the transaction's locks stand";
    }
    a.Commit(false);
    EXPECT_EQ(Sessions::Insert(other, 14), 0);
}

// A scope told that the statement's cursor keeps its table open takes no pin of the table for
// its write lock, and End gives the lock back at once (while the cursor still has the table):
// another session writes before the scope itself ends. A later write in the same scope takes
// the lock again, pinned as any.
TEST_P(TwoSessions, StatementWritesHeldOpenTakeNoPinAndEndEarly) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& mine = w.Open(a);
    TQVLLocalCursor& other = w.Open(b);
    TQVLDatabaseData* db = a.GetDatabaseData();
    ASSERT_NE(db, nullptr);
    const TQVLTableData* table = mine.GetTableData();
    ASSERT_NE(table, nullptr);
    const int32_t pinsBefore = db->GetTableDataPins(table);
    {
        TQVLStatementWrites writes(&a);
        writes.SetHeldOpen(table);
        ASSERT_EQ(Sessions::Insert(mine, 1), 0);
        EXPECT_EQ(writes.GetTable(), table);
        EXPECT_EQ(db->GetTableDataPins(table), pinsBefore) << "the cursor keeps the table";
        EXPECT_NE(Sessions::Insert(other, 2), 0);
        writes.End();
        EXPECT_EQ(writes.GetTable(), nullptr);
        EXPECT_EQ(Sessions::Insert(other, 2), 0) << "the lock went back at End";
        ASSERT_EQ(Sessions::Insert(mine, 3), 0);
        EXPECT_EQ(writes.GetTable(), table);
        EXPECT_EQ(db->GetTableDataPins(table), pinsBefore + 1);
        EXPECT_NE(Sessions::Insert(other, 4), 0);
    }
    EXPECT_EQ(db->GetTableDataPins(table), pinsBefore);
    EXPECT_EQ(Sessions::Insert(other, 4), 0);
    EXPECT_EQ(Sessions::Keys(mine), Range(1, 4));
}

// Key lookups through the unique index see what another session's changes left between them:
// a key it deleted is missed and one it added is found, wherever in its leaf the key lies.
TEST_P(TwoSessions, KeyLookupsSeeKeysAnotherSessionMovedBetweenThem) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& reader = w.Open(a);
    TQVLLocalCursor& writer = w.Open(b);
    std::set<int32_t> table;
    b.StartTransaction();
    for (int32_t k = 0; k < 4000; k += 2) {
        ASSERT_EQ(Sessions::Insert(writer, k), 0);
        table.insert(k);
    }
    b.Commit(true);
    for (int32_t k = 0; k < 4000; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(Sessions::SeekByIndex(reader, k), table.contains(k));
        if (table.contains(k)) {
            EXPECT_EQ(Sessions::Key(reader), k);
        }
        if (k % 37 != 0) continue;
        // The key leaves its place and its neighbour above takes one.
        if (table.contains(k)) {
            ASSERT_EQ(Sessions::Delete(writer, k), 0);
            table.erase(k);
        }
        if (!table.contains(k + 1)) {
            ASSERT_EQ(Sessions::Insert(writer, k + 1), 0);
            table.insert(k + 1);
        }
        EXPECT_FALSE(Sessions::SeekByIndex(reader, k));
        ASSERT_TRUE(Sessions::SeekByIndex(reader, k + 1));
        EXPECT_EQ(Sessions::Key(reader), k + 1);
    }
}

// Another session's transaction moves key 3 to 30. A reader outside a transaction reads that
// uncommitted row on a memory table (the committed one on disk), but a key search never hands
// it a row whose key fails the search: 3 finds the row only while it still holds 3, and every
// untouched key is found as before. After the rollback 3 is found again.
TEST_P(TwoSessions, AKeySearchNeverReturnsARowWhoseKeyFailsIt) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& reader = w.Open(a);
    TQVLLocalCursor& writer = w.Open(b);
    for (int32_t k = 1; k <= 5; ++k)
        ASSERT_EQ(Sessions::Insert(writer, k), 0);
    b.StartTransaction();
    ASSERT_TRUE(DiskWorld::Seek(writer, 3));
    std::memcpy(writer.FEditRecordBuffer, writer.FCurrentRecordBuffer,
                static_cast<size_t>(writer.FRecordBufferSize));
    writer.InternalEdit();
    DiskWorld::SetRow(writer, DiskRow{30, "moved", std::nullopt});
    writer.InternalPost(false);
    ASSERT_EQ(writer.FErrorCode, 0) << WideToUtf8(writer.FErrorMessage);
    for (const int32_t key : {1, 2, 3, 4, 5, 30}) {
        SCOPED_TRACE(key);
        const bool found = Sessions::SeekByIndex(reader, key);
        if (found) {
            EXPECT_EQ(Sessions::Key(reader), key);
        }
        if (key != 3 && key != 30) {
            EXPECT_TRUE(found);
        }
    }
    b.Rollback();
    ASSERT_TRUE(Sessions::SeekByIndex(reader, 3));
    EXPECT_EQ(Sessions::Key(reader), 3);
}

// A delete leaves the cursor on the row next to the one it deleted (the prior one after the
// last), in index order and in natural order, and that row reads whole as it now stands: here
// another session put it anew just before the delete.
TEST_P(TwoSessions, DeleteLeavesTheCursorOnItsNeighbourAsItNowStands) {
    for (const bool byIndex : {true, false}) {
        SCOPED_TRACE(byIndex ? "index order" : "natural order");
        Sessions w(GetParam());
        TQVLLocalSession& a = w.NewSession();
        TQVLLocalSession& b = w.NewSession();
        TQVLLocalCursor& reader = w.Open(a);
        TQVLLocalCursor& writer = w.Open(b);
        for (int32_t k = 1; k <= 6; ++k) {
            ASSERT_EQ(Sessions::Insert(writer, k,
                                       k % 2 == 0 ? std::optional<std::string>("v" + std::to_string(k))
                                                  : std::nullopt),
                      0);
        }
        ASSERT_EQ(Sessions::Delete(writer, 4), 0);
        ASSERT_EQ(DiskWorld::Insert(writer, DiskRow{4, "put anew", "new value"}), 0);
        reader.SetIndexName(u"");
        const std::vector<DiskRow> natural = DiskWorld::Scan(reader);
        ASSERT_EQ(natural.size(), 6u);
        std::vector<DiskRow> order = natural;
        if (byIndex) std::sort(order.begin(), order.end());
        auto deleteAt = [&](size_t At) {
            const int32_t key = std::get<0>(order[At]);
            if (byIndex) {
                ASSERT_TRUE(Sessions::SeekByIndex(reader, key));
            } else {
                ASSERT_TRUE(DiskWorld::Seek(reader, key));
            }
            reader.InternalDelete();
            ASSERT_EQ(reader.FErrorCode, 0) << WideToUtf8(reader.FErrorMessage);
            order.erase(order.begin() + static_cast<std::ptrdiff_t>(At));
        };
        // Before the row put anew in index order; then the last row, which leaves the prior one.
        deleteAt(byIndex ? 2 : 1);
        ASSERT_EQ(reader.GetRecordBuffer(grmCurrent), grrOK);
        EXPECT_EQ(DiskWorld::Current(reader), order[byIndex ? 2 : 1]);
        deleteAt(order.size() - 1);
        ASSERT_EQ(reader.GetRecordBuffer(grmCurrent), grrOK);
        EXPECT_EQ(DiskWorld::Current(reader), order.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoSessions, ::testing::Values(Engine::Memory, Engine::Disk),
                         EngineName);

// A record buffer read before another session deleted its row, whose BLOB value went to a new
// row, reads 20093 instead of the new row's value.
TEST(TwoMemorySessions, StaleBLOBHandleIsRefused) {
    Sessions w(Engine::Memory);
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& reader = w.Open(a);
    TQVLLocalCursor& writer = w.Open(b);
    ASSERT_EQ(Sessions::Insert(writer, 1, "first row's value"), 0);
    ASSERT_TRUE(DiskWorld::Seek(reader, 1));
    EXPECT_EQ(DiskWorld::ReadBLOB(reader), "first row's value");
    ASSERT_EQ(Sessions::Delete(writer, 1), 0);
    ASSERT_EQ(Sessions::Insert(writer, 2, "second row's value"), 0);
    EXPECT_EQ(NativeCodeOf([&] { DiskWorld::ReadBLOB(reader); }), 20093);
    ASSERT_TRUE(DiskWorld::Seek(reader, 2));
    EXPECT_EQ(DiskWorld::ReadBLOB(reader), "second row's value");
}

class TwoSessionsConcurrency : public ::testing::TestWithParam<Engine> {};

// A reader on a thread of its own scans both ways, in index order or in natural order, while the
// writer's transactions delete and put back rows: the rows no transaction touches are always
// there.

void ReaderOnItsOwnThreadMissesNoUntouchedRow(Engine E, bool ByIndex) {
    Sessions w(E);
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& reader = w.Open(a);
    TQVLLocalCursor& writer = w.Open(b);
    constexpr int32_t Rows = 60;
    for (int32_t k = 0; k < Rows; ++k)
        ASSERT_EQ(Sessions::Insert(writer, k), 0);
    // The writer only ever deletes odd keys, and puts them back.
    std::vector<int32_t> even;
    for (int32_t k = 0; k < Rows; k += 2)
        even.push_back(k);
    auto evenOf = [](const std::vector<int32_t>& Keys) {
        std::vector<int32_t> kept;
        std::copy_if(Keys.begin(), Keys.end(), std::back_inserter(kept),
                     [](int32_t k) { return k % 2 == 0; });
        return kept;
    };
    std::vector<std::string> faults;
    std::thread readerThread([&] {
        // A scan that the writer's table lock refuses (11896) is tried again; every other scan
        // must reach the end and hold every even key, in order.
        int32_t finished = 0;
        for (int32_t scan = 0; scan < 20000 && finished < 40 && faults.size() < 5; ++scan) {
            try {
                TQVLGetRecordResult end = grrError;
                std::vector<int32_t> keys =
                    scan % 2 == 0 ? Sessions::Keys(reader, ByIndex, &end)
                                  : Sessions::KeysBackwards(reader, &end, ByIndex);
                if (end == grrError) faults.push_back("scan " + std::to_string(scan) + " stopped");
                if (scan % 2 != 0) std::reverse(keys.begin(), keys.end());
                // Rows put back may take other places: a natural scan is compared sorted.
                if (!ByIndex) std::sort(keys.begin(), keys.end());
                if (!std::is_sorted(keys.begin(), keys.end()))
                    faults.push_back("scan " + std::to_string(scan) + " out of order");
                if (evenOf(keys) != even) {
                    std::string text = "scan " + std::to_string(scan) + " missed rows:";
                    for (int32_t k : keys)
                        text += " " + std::to_string(k);
                    faults.push_back(text);
                }
                ++finished;
            } catch (const EQVLException& e) {
                if (e.NativeError() != 11896) faults.push_back(e.what());
            }
        }
        if (finished < 40) faults.push_back("only " + std::to_string(finished) + " scans");
    });
    // The writer's rounds; a commit the reader's lock refuses is rolled back instead, and
    // the thread is joined on every way out.
    struct TJoin {
        std::thread& T;
        ~TJoin() {
            if (T.joinable()) T.join();
        }
    } join{readerThread};
    for (int32_t round = 0; round < 30; ++round) {
        const int32_t first = 1 + 2 * (round % 5);
        b.StartTransaction();
        for (int32_t k = first; k < Rows; k += 10)
            Sessions::Delete(writer, k);
        bool committed = false;
        if (round % 3 == 0) {
            try {
                b.Commit(false);
                committed = true;
            } catch (const EQVLException&) {
            }
        }
        if (b.GetInTransaction()) b.Rollback();
        if (committed)
            for (int32_t k = first; k < Rows; k += 10)
                Sessions::Insert(writer, k);
    }
    readerThread.join();
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(evenOf(Sessions::Keys(reader)), even);
}

TEST_P(TwoSessionsConcurrency, IndexReaderOnItsOwnThreadMissesNoUntouchedRow) {
    ReaderOnItsOwnThreadMissesNoUntouchedRow(GetParam(), true);
}

// The same in natural order, where a scan steps on its copy of the row page between the
// writer's commits and rollbacks.
TEST_P(TwoSessionsConcurrency, NaturalReaderOnItsOwnThreadMissesNoUntouchedRow) {
    ReaderOnItsOwnThreadMissesNoUntouchedRow(GetParam(), false);
}

// Runs Work(0 .. Count - 1) on threads of their own and joins them on every way out.
template <typename TWork> void OnThreads(int32_t Count, TWork Work) {
    std::vector<std::thread> threads;
    struct TJoin {
        std::vector<std::thread>& T;
        ~TJoin() {
            for (std::thread& t : T)
                if (t.joinable()) t.join();
        }
    } join{threads};
    for (int32_t i = 0; i < Count; ++i)
        threads.emplace_back([&Work, i] { Work(i); });
}

// A cursor of S on Table, opened and closed within one scope (the table must exist).
struct TScopedCursor {
    std::unique_ptr<TQVLCursor> Made;
    TQVLLocalCursor* C;
    TScopedCursor(TQVLLocalSession& S, const char16_t* Table)
        : Made(S.CreateCursor(Table, false)), C(dynamic_cast<TQVLLocalCursor*>(Made.get())) {
        DiskWorld::Open(*C);
    }
    ~TScopedCursor() {
        try {
            DiskWorld::Release(*C);
        } catch (...) {
        }
    }
};

// Ends the writer's transaction of one insert. The locks wait a few milliseconds only: an
// insert refused for its lock (11897) and a commit refused (10826, rolled back) are not
// counted, every RollBackEvery-th key is rolled back on purpose, and any other refusal is a
// fault. Committed keys are added to Committed.
void EndInsertTransaction(TQVLLocalSession& S, int32_t Inserted, const std::string& Why,
                          int32_t Key, int32_t RollBackEvery, std::vector<int32_t>& Committed) {
    if (Inserted != 0) {
        S.Rollback();
        if (Why.find("11897") == std::string::npos)
            throw std::runtime_error("insert " + std::to_string(Key) + ": " + Why);
        return;
    }
    if (Key % RollBackEvery == 0) {
        S.Rollback();
        return;
    }
    try {
        S.Commit(false);
        Committed.push_back(Key);
    } catch (const EQVLException& e) {
        if (e.NativeError() != 10826) throw;
        // The refused commit has rolled back; the session ends its transaction.
        S.Rollback();
    }
}

// One session opens and closes cursors on a table (the last close clears its opened flag)
// while another session's transactions on their own thread commit and roll back, reading the
// flag: every committed row stays, no rolled-back one comes. The locks wait a few
// milliseconds only, so the writer may be refused (its insert with 11897, its commit with
// 10826, rolled back): such a transaction is not counted, and nothing else may fail.
void OpenAndCloseWhileAnotherSessionCommits(Engine E) {
    Sessions w(E);
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& writer = w.Open(b);
    std::vector<std::string> faults(2);
    std::vector<int32_t> committed;
    OnThreads(2, [&](int32_t Thread) {
        try {
            if (Thread == 0) {
                for (int32_t round = 0; round < 200; ++round) {
                    TScopedCursor c(a, u"T");
                    try {
                        (void)DiskWorld::Scan(*c.C);
                    } catch (const EQVLException& e) {
                        // The writer's commit holds the table: the read is refused, not lost.
                        if (e.NativeError() != 11896) throw;
                    }
                }
                return;
            }
            for (int32_t key = 0; key < 60; ++key) {
                b.StartTransaction();
                const int32_t inserted = Sessions::Insert(writer, key);
                EndInsertTransaction(b, inserted, WideToUtf8(writer.FErrorMessage), key, 3,
                                     committed);
            }
        } catch (const std::exception& e) {
            faults[static_cast<size_t>(Thread)] = e.what();
        }
    });
    EXPECT_EQ(faults, std::vector<std::string>(2));
    EXPECT_FALSE(committed.empty());
    EXPECT_EQ(Sessions::Keys(writer), committed);
    EXPECT_EQ(Sessions::Keys(writer, false), committed);
}

TEST(TwoMemorySessionsConcurrency, CursorOpenedAndClosedWhileAnotherSessionCommits) {
    OpenAndCloseWhileAnotherSessionCommits(Engine::Memory);
}

// The same on a disk table, whose open copies the definitions (index roots) that the writer's
// inserts move.
TEST(TwoDiskSessionsConcurrency, CursorOpenedAndClosedWhileAnotherSessionCommits) {
    OpenAndCloseWhileAnotherSessionCommits(Engine::Disk);
}

// The same with the writer's cursor opened and closed inside each transaction, so that at its
// commit or rollback only the other session's cursors keep the table open: their first open
// and last close load and free the table's structure while the transaction's end reloads the
// table's summary (record counts, free-space map, sequences) and writes its state.
void TransactionEndsWhileAnotherSessionOpensAndCloses(Engine E) {
    Sessions w(E);
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    // The cursor that creates the table closes it again.
    DiskWorld::Release(w.Open(b));
    std::vector<std::string> faults(2);
    std::vector<int32_t> committed;
    std::atomic<bool> done{false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    OnThreads(2, [&](int32_t Thread) {
        try {
            if (Thread == 0) {
                for (int32_t round = 0; round < 20000 && !done &&
                                        std::chrono::steady_clock::now() < end;
                     ++round) {
                    TScopedCursor c(a, u"T");
                    if (round % 16 != 0) continue;
                    try {
                        (void)DiskWorld::Scan(*c.C);
                    } catch (const EQVLException& e) {
                        if (e.NativeError() != 11896) throw;
                    }
                }
                return;
            }
            struct TDone {
                std::atomic<bool>& Flag;
                ~TDone() { Flag = true; }
            } flag{done};
            for (int32_t key = 0; key < 80 && std::chrono::steady_clock::now() < end; ++key) {
                b.StartTransaction();
                int32_t inserted = 0;
                std::string why;
                {
                    TScopedCursor c(b, u"T");
                    inserted = Sessions::Insert(*c.C, key);
                    why = WideToUtf8(c.C->FErrorMessage);
                }
                EndInsertTransaction(b, inserted, why, key, 4, committed);
            }
        } catch (const std::exception& e) {
            faults[static_cast<size_t>(Thread)] = e.what();
        }
    });
    EXPECT_EQ(faults, std::vector<std::string>(2));
    EXPECT_FALSE(committed.empty());
    TQVLLocalCursor& after = w.Open(a);
    EXPECT_EQ(Sessions::Keys(after), committed);
    EXPECT_EQ(Sessions::Keys(after, false), committed);
    EXPECT_EQ(after.GetRecordCount(), static_cast<int64_t>(committed.size()));
    // The summary the ends left is sound: rows go on where it says there is room.
    EXPECT_EQ(Sessions::Insert(after, 1000), 0);
    committed.push_back(1000);
    EXPECT_EQ(Sessions::Keys(after), committed);
}

TEST(TwoMemorySessionsConcurrency, TransactionEndsWhileAnotherSessionOpensAndClosesTheTable) {
    TransactionEndsWhileAnotherSessionOpensAndCloses(Engine::Memory);
}

TEST(TwoDiskSessionsConcurrency, TransactionEndsWhileAnotherSessionOpensAndClosesTheTable) {
    TransactionEndsWhileAnotherSessionOpensAndCloses(Engine::Disk);
}

// RENAME and EMPTY wait for their table lock holding none of the table's syncs: another
// session that opens and closes cursors on the table all the while holds IS between the two
// steps of each open and then takes the sessions sync, so a statement that waited for its lock
// under that sync held both up for the whole lock wait (2 s here) and was refused (50244,
// 50242). Now each one goes through or meets a cursor open at that moment (10789, 10785,
// tried again). Step runs the n-th statement through a new cursor of B.
template <typename TStep>
void StatementBesideAnotherSessionsOpens(int32_t InUse, TStep Step) {
    Sessions w(Engine::Disk);
    w.FLockParams = {2000, 1};
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    {
        TQVLLocalCursor& maker = w.Open(b);
        ASSERT_EQ(Sessions::Insert(maker, 1), 0);
        DiskWorld::Release(maker);
    }
    std::vector<std::string> faults;
    std::atomic<bool> done{false};
    int32_t through = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    OnThreads(2, [&](int32_t Thread) {
        if (Thread == 0) {
            // Opens of the table under either name; one that meets the other name or the
            // statement's lock is refused, which is not what is looked at here.
            for (int32_t round = 0; round < 100000 && !done &&
                                    std::chrono::steady_clock::now() < end;
                 ++round) {
                try {
                    TScopedCursor c(a, round % 2 == 0 ? u"T" : u"U");
                } catch (const std::exception&) {
                }
            }
            return;
        }
        struct TDone {
            std::atomic<bool>& Flag;
            ~TDone() { Flag = true; }
        } flag{done};
        while (through < 40 && std::chrono::steady_clock::now() < end) {
            try {
                Step(b, through);
                ++through;
            } catch (const EQVLException& e) {
                if (e.NativeError() != InUse) {
                    faults.push_back(e.what());
                    return;
                }
            } catch (const std::exception& e) {
                faults.push_back(e.what());
                return;
            }
        }
    });
    EXPECT_EQ(faults, std::vector<std::string>());
    EXPECT_EQ(through, 40);
}

TEST(TwoDiskSessionsConcurrency, RenameWaitsItsTurnBesideAnotherSessionsOpens) {
    StatementBesideAnotherSessionsOpens(10789, [](TQVLLocalSession& B, int32_t N) {
        const char16_t* names[2] = {u"T", u"U"};
        std::unique_ptr<TQVLCursor> c = B.CreateCursor(names[N % 2], false);
        c->RenameTable(names[(N + 1) % 2]);
    });
}

TEST(TwoDiskSessionsConcurrency, EmptyWaitsItsTurnBesideAnotherSessionsOpens) {
    // A refused EMPTY leaves its row: every try inserts a key of its own.
    int32_t key = 100;
    StatementBesideAnotherSessionsOpens(10785, [&key](TQVLLocalSession& B, int32_t N) {
        std::unique_ptr<TQVLCursor> c = B.CreateCursor(u"T", false);
        if (N % 2 == 0) {
            // A row to empty away, through a cursor of its own.
            auto* local = dynamic_cast<TQVLLocalCursor*>(c.get());
            DiskWorld::Open(*local);
            const int32_t inserted = Sessions::Insert(*local, ++key);
            DiskWorld::Release(*local);
            if (inserted != 0) throw std::runtime_error("insert " + std::to_string(inserted));
        }
        c->EmptyTable();
        std::unique_ptr<TQVLCursor> check = B.CreateCursor(u"T", false);
        auto* local = dynamic_cast<TQVLLocalCursor*>(check.get());
        DiskWorld::Open(*local);
        const int64_t left = local->GetRecordCount();
        DiskWorld::Release(*local);
        if (left != 0) throw std::runtime_error("rows left " + std::to_string(left));
    });
}

// A statement write scope gives its table's write lock back after its cursor has closed the
// table, so another session on another thread may rename (or drop) the table in between. The
// scope keeps the table object, and with it the lock manager it unlocks, until it has given the
// lock back; the renamed object goes then, and the table under its new name holds the row.
TEST(TwoDiskSessionsConcurrency, StatementWritesKeepTheirTableUntilTheyEnd) {
    Sessions w(Engine::Disk);
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& mine = w.Open(a);
    TQVLDatabaseData* db = a.GetDatabaseData();
    ASSERT_NE(db, nullptr);
    const TQVLTableData* table = nullptr;
    {
        TQVLStatementWrites writes(&a);
        ASSERT_EQ(Sessions::Insert(mine, 1), 0);
        table = mine.GetTableData();
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(writes.GetTable(), table);
        mine.CloseTable();
        const std::string fault = FaultOnAnotherThread([&] {
            std::unique_ptr<TQVLCursor> c = b.CreateCursor(u"T", false);
            c->RenameTable(u"T2");
        });
        ASSERT_EQ(fault, "");
        EXPECT_EQ(db->GetTableDataPins(table), 1) << "the scope holds the renamed table";
    }
    EXPECT_EQ(db->GetTableDataPins(table), 0);
    {
        TQVLReadLock guard(*db->FThreadSync);
        for (const auto& listed : db->GetTableDataList())
            EXPECT_NE(listed.get(), table) << "the renamed object outlived its last user";
    }
    EXPECT_EQ(Sessions::Keys(w.Open(b, u"T2")), Range(1, 1));
}

// The same gap on a memory table, whose one shared object is the table itself and which no
// cursor pins. A DROP of another session there takes the table out of the database at once (a
// table of the name can be made again meanwhile), and the object, whose lock manager the scope
// still unlocks, goes once the scope has given its lock back. A RENAME keeps the object under
// its new name.
TEST(TwoMemorySessionsConcurrency, StatementWritesKeepTheirTableUntilTheyEnd) {
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "DROP" : "RENAME");
        Sessions w(Engine::Memory);
        TQVLLocalSession& a = w.NewSession();
        TQVLLocalSession& b = w.NewSession();
        TQVLLocalCursor& mine = w.Open(a);
        TQVLDatabaseData* db = a.GetDatabaseData();
        ASSERT_NE(db, nullptr);
        const TQVLTableData* table = nullptr;
        TQVLLocalCursor* remade = nullptr;
        {
            TQVLStatementWrites writes(&a);
            ASSERT_EQ(Sessions::Insert(mine, 1), 0);
            table = mine.GetTableData();
            ASSERT_NE(table, nullptr);
            ASSERT_EQ(writes.GetTable(), table);
            mine.CloseTable();
            const std::string fault = FaultOnAnotherThread([&] {
                std::unique_ptr<TQVLCursor> c = b.CreateCursor(u"T", false);
                if (drop)
                    c->DeleteTable(false);
                else
                    c->RenameTable(u"T2");
            });
            ASSERT_EQ(fault, "");
            EXPECT_EQ(db->GetTableDataPins(table), 1) << "the scope holds the table object";
            EXPECT_EQ(db->IsDroppedTableData(table), drop);
            EXPECT_FALSE(b.TableExists(u"T"));
            EXPECT_EQ(b.TableExists(u"T2"), !drop);
            if (drop) {
                remade = &w.Open(b);
                EXPECT_NE(remade->GetTableData(), table);
                EXPECT_EQ(Sessions::Insert(*remade, 7), 0);
            }
        }
        EXPECT_EQ(db->GetTableDataPins(table), 0);
        EXPECT_FALSE(db->IsDroppedTableData(table)) << "the dropped object outlived its last user";
        if (drop)
            EXPECT_EQ(Sessions::Keys(*remade), Range(7, 7));
        else
            EXPECT_EQ(Sessions::Keys(w.Open(b, u"T2")), Range(1, 1));
    }
}

// Two sessions, each on its own thread, write a table each of one database in transactions:
// every row of each comes through.
TEST_P(TwoSessionsConcurrency, TwoSessionsWriteTwoTables) {
    Sessions w(GetParam());
    TQVLLocalSession* sessions[2] = {&w.NewSession(), &w.NewSession()};
    TQVLLocalCursor* cursors[2] = {&w.Open(*sessions[0], u"T"), &w.Open(*sessions[1], u"U")};
    std::vector<std::string> faults(2);
    OnThreads(2, [&](int32_t Thread) {
        TQVLLocalSession& s = *sessions[Thread];
        try {
            for (int32_t key = 0; key < 100; key += 4) {
                s.StartTransaction();
                for (int32_t k = key; k < key + 4; ++k)
                    if (Sessions::Insert(*cursors[Thread], k) != 0)
                        throw std::runtime_error("insert " + std::to_string(k));
                s.Commit(false);
            }
        } catch (const std::exception& e) {
            faults[static_cast<size_t>(Thread)] = e.what();
            if (s.GetInTransaction()) s.Rollback();
        }
    });
    EXPECT_EQ(faults, std::vector<std::string>(2));
    EXPECT_EQ(Sessions::Keys(*cursors[0]), Range(0, 99));
    EXPECT_EQ(Sessions::Keys(*cursors[1]), Range(0, 99));
}

// Four sessions open one table at once, again and again, the first of them making its object:
// each reads every row.
TEST_P(TwoSessionsConcurrency, FourSessionsOpenOneTableAtOnce) {
    Sessions w(GetParam());
    TQVLLocalSession* sessions[4];
    for (TQVLLocalSession*& s : sessions)
        s = &w.NewSession();
    {
        TQVLLocalCursor& maker = w.Open(*sessions[0]);
        for (int32_t key = 0; key < 20; ++key)
            ASSERT_EQ(Sessions::Insert(maker, key), 0);
        DiskWorld::Release(maker);
    }
    std::vector<std::string> faults(4);
    OnThreads(4, [&](int32_t Thread) {
        try {
            for (int32_t round = 0; round < 50; ++round) {
                TScopedCursor c(*sessions[Thread], u"T");
                if (DiskWorld::Scan(*c.C).size() != 20u)
                    throw std::runtime_error("round " + std::to_string(round) + " missed rows");
            }
        } catch (const std::exception& e) {
            faults[static_cast<size_t>(Thread)] = e.what();
        }
    });
    EXPECT_EQ(faults, std::vector<std::string>(4));
}

// While one thread reads in a run, another session on a thread of its own reads the table too:
// the run holds the read lock only, never the table for its thread.
TEST_P(TwoSessionsConcurrency, ReadRunLetsAnotherThreadRead) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession();
    TQVLLocalCursor& first = w.Open(a);
    TQVLLocalCursor& second = w.Open(b);
    for (int32_t k = 1; k <= 20; ++k)
        ASSERT_EQ(Sessions::Insert(first, k), 0);
    std::optional<TQVLTableReadRun> run;
    run.emplace(first.GetTableData(), &a);
    ASSERT_EQ(Sessions::Keys(first), Range(1, 20));
    std::promise<std::vector<int32_t>> seen;
    std::future<std::vector<int32_t>> result = seen.get_future();
    std::thread other([&] {
        try {
            seen.set_value(Sessions::Keys(second));
        } catch (...) {
            seen.set_exception(std::current_exception());
        }
    });
    // Bounded: a run that held the table for its thread would keep the other reader waiting
    // until the run ends, which the reset below does in any case.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Reads of this thread go on in the run meanwhile.
    EXPECT_TRUE(DiskWorld::Seek(first, 20));
    run.reset();
    other.join();
    EXPECT_EQ(result.get(), Range(1, 20));
}

// A statement read hold never waits while it holds a sync: another thread takes table U's sync
// and then waits for T's, which the hold keeps; the hold's next read is of U (covered by a run
// begun before the hold), which would wait for that thread. The hold gives T back before it
// waits, so the other thread gets T and lets U go, and both go on. The other thread only tries
// for a bounded time, so a hold that kept T while waiting ends the test as a failure, not a
// hang.
TEST_P(TwoSessionsConcurrency, StatementReadHoldGivesItsSyncsBackBeforeItWaits) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalCursor& t = w.Open(a, u"T");
    TQVLLocalCursor& u = w.Open(a, u"U");
    for (int32_t k = 1; k <= 3; ++k) {
        ASSERT_EQ(Sessions::Insert(t, k), 0);
        ASSERT_EQ(Sessions::Insert(u, k), 0);
    }
    auto* tTable = dynamic_cast<TQVLAdvancedTableData*>(t.GetTableData());
    auto* uTable = dynamic_cast<TQVLAdvancedTableData*>(u.GetTableData());
    ASSERT_NE(tTable, nullptr);
    ASSERT_NE(uTable, nullptr);
    TQVLStatementReads reads(&a);
    EXPECT_EQ(Sessions::Keys(u), Range(1, 3)); // U's run begins before the hold
    std::optional<TQVLStatementReadHold> hold;
    hold.emplace();
    EXPECT_EQ(Sessions::Keys(t), Range(1, 3));
    ASSERT_TRUE(TQVLStatementReadHold::Holds(tTable));
    std::promise<void> uTaken;
    std::future<bool> gotT = std::async(std::launch::async, [&] {
        uTable->FSessionsSync->Lock(true);
        uTaken.set_value();
        bool got = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(got = tTable->FSessionsSync->TryLock(true)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (got) tTable->FSessionsSync->Unlock();
        uTable->FSessionsSync->Unlock();
        return got;
    });
    uTaken.get_future().wait();
    EXPECT_EQ(Sessions::Keys(u), Range(1, 3));
    EXPECT_TRUE(gotT.get());
    EXPECT_FALSE(TQVLStatementReadHold::Holds(tTable));
    EXPECT_EQ(Sessions::Keys(t), Range(1, 3));
    hold.reset();
    EXPECT_FALSE(tTable->FSessionsSync->HeldByThisThread());
    EXPECT_FALSE(uTable->FSessionsSync->HeldByThisThread());
}

// Another thread that waits for a sync a statement read hold keeps gets it between two of the
// hold's reads, not only when the hold ends: the hold gives its syncs back at its next read and
// takes them again after. Bounded: a hold that kept the sync fails the test after 20 seconds.
TEST_P(TwoSessionsConcurrency, StatementReadHoldLetsAWaitingThreadInBetweenReads) {
    Sessions w(GetParam());
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalCursor& t = w.Open(a);
    for (int32_t k = 1; k <= 3; ++k)
        ASSERT_EQ(Sessions::Insert(t, k), 0);
    auto* table = dynamic_cast<TQVLAdvancedTableData*>(t.GetTableData());
    ASSERT_NE(table, nullptr);
    TQVLStatementReads reads(&a);
    std::optional<TQVLStatementReadHold> hold;
    hold.emplace();
    EXPECT_EQ(Sessions::Keys(t), Range(1, 3));
    ASSERT_TRUE(TQVLStatementReadHold::Holds(table));
    std::atomic<bool> got{false};
    std::thread other([&] {
        table->FSessionsSync->Lock(true);
        got = true;
        table->FSessionsSync->Unlock();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got.load() && std::chrono::steady_clock::now() < until) {
        EXPECT_TRUE(DiskWorld::Seek(t, 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(got.load());
    EXPECT_EQ(Sessions::Keys(t), Range(1, 3));
    hold.reset();
    other.join();
    EXPECT_FALSE(table->FSessionsSync->HeldByThisThread());
}

// A restricted cursor keeps the ids of the rows it shows. Another session deletes one of them
// and a row the cursor's filter (or range) rejects takes its place: the cursor must not show
// it, forward, backward, or when read where it stands; rows that still pass stay visible. A
// delete of every row the cursor shows leaves the new row alone.
TEST_P(TwoSessionsConcurrency, RestrictedCursorHidesAReusedPlaceThatNoLongerPasses) {
    struct NoDataset : TQVLCursorDataset {
        void ClearAndGetCalcFields(uint8_t*) override {}
        void ActivateFilters() override {}
        void UpdateIndexDefinitions(TQVLCursor&) override {}
    };
    for (const bool byRange : {false, true}) for (const bool deleteAll : {false, true}) {
        SCOPED_TRACE(std::string(byRange ? "range" : "filter") + (deleteAll ? ", delete" : ""));
        Sessions w(GetParam());
        TQVLLocalSession& a = w.NewSession();
        TQVLLocalSession& b = w.NewSession();
        TQVLLocalCursor& reader = w.Open(a);
        TQVLLocalCursor& writer = w.Open(b);
        for (int32_t k = 1; k <= 3; ++k)
            ASSERT_EQ(Sessions::Insert(writer, k), 0);
        NoDataset dataset;
        uint8_t* start = nullptr;
        uint8_t* end = nullptr;
        if (byRange) {
            reader.SetIndexName(u"IK");
            start = reader.AllocateKeyRecordBuffer();
            end = reader.AllocateKeyRecordBuffer();
            for (auto [buffer, key] : {std::pair{start, 1}, std::pair{end, 9}}) {
                reader.InternalInitKeyBuffer(buffer);
                TQVLVariant v;
                v.SetAsInteger(key);
                reader.SetFieldValue(v, testkit::DK, true, buffer);
            }
            reader.ApplyRange(start, end, 1, 1, false, false);
        } else {
            reader.Dataset = &dataset;
            reader.FilterRecord = [&](uint8_t*, TQVLCursorDataset*) {
                // The buffer tested is the cursor's current one.
                TQVLVariant k;
                reader.GetFieldValue(k, testkit::DK, true, true);
                return k.GetAsInteger() < 10;
            };
        }
        // The reader stands on row 3 and has listed the rows it shows.
        reader.InternalFirst();
        ASSERT_EQ(reader.GetRecordBuffer(grmNext), grrOK);
        ASSERT_EQ(reader.GetRecordCount(), 3);
        ASSERT_EQ(reader.GetRecordBuffer(grmNext), grrOK);
        ASSERT_EQ(reader.GetRecordBuffer(grmNext), grrOK);
        ASSERT_EQ(Sessions::Key(reader), 3);
        const TQVLRecordID listed = reader.CurrentRecordID;
        // Another session replaces row 3 by row 30 in the same place, on another thread.
        std::async(std::launch::async, [&] {
            ASSERT_EQ(Sessions::Delete(writer, 3), 0);
            ASSERT_EQ(Sessions::Insert(writer, 30), 0);
            ASSERT_TRUE(DiskWorld::Seek(writer, 30));
            const int32_t pageNo = writer.CurrentRecordID.PageNo;
            const int32_t itemNo = writer.CurrentRecordID.PageItemNo;
            ASSERT_EQ(pageNo, listed.PageNo + 0);
            ASSERT_EQ(itemNo, listed.PageItemNo + 0);
        }).get();
        if (HasFatalFailure()) return;
        if (deleteAll) {
            reader.DeleteVisibleRecords();
            EXPECT_EQ(Sessions::Keys(writer), (std::vector<int32_t>{30}));
        }
        EXPECT_NE(reader.GetRecordBuffer(grmCurrent), grrOK);
        std::vector<int32_t> keys;
        reader.InternalFirst();
        for (int32_t guard = 0; guard < 10 && reader.GetRecordBuffer(grmNext) == grrOK; ++guard)
            keys.push_back(Sessions::Key(reader));
        const std::vector<int32_t> shown = deleteAll ? std::vector<int32_t>{} : Range(1, 2);
        EXPECT_EQ(keys, shown);
        keys.clear();
        reader.InternalLast();
        for (int32_t guard = 0; guard < 10 && reader.GetRecordBuffer(grmPrior) == grrOK; ++guard)
            keys.push_back(Sessions::Key(reader));
        EXPECT_EQ(keys, std::vector<int32_t>(shown.rbegin(), shown.rend()));
        // The writer sees every row left.
        std::vector<int32_t> left = shown;
        left.push_back(30);
        EXPECT_EQ(Sessions::Keys(writer), left);
        if (byRange) {
            reader.ResetRange();
            reader.FreeRecordBuffer(start);
            reader.FreeRecordBuffer(end);
        } else {
            reader.FilterRecord = nullptr;
            reader.Dataset = nullptr;
        }
    }
}

// One session inserts rows and rolls them back, again and again, while three other sessions on
// threads of their own open cursors on the table and read by its index. The rollback puts the
// index roots back while the readers copy the index definitions: every reader sees the committed
// rows only, and nothing but a refused lock (11896) may fail.
TEST_P(TwoSessionsConcurrency, ReadersCopyIndexDefinitionsWhileAnotherSessionRollsBack) {
    Sessions w(GetParam());
    TQVLLocalSession& writerSession = w.NewSession();
    TQVLLocalCursor& writer = w.Open(writerSession);
    constexpr int32_t Committed = 10;
    for (int32_t k = 0; k < Committed; ++k)
        ASSERT_EQ(Sessions::Insert(writer, k), 0);
    constexpr int32_t Readers = 3;
    std::vector<TQVLLocalSession*> sessions;
    for (int32_t i = 0; i < Readers; ++i)
        sessions.push_back(&w.NewSession());
    std::atomic<bool> writing{true};
    std::vector<std::string> faults(Readers + 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    OnThreads(Readers + 1, [&](int32_t Thread) {
        try {
            if (Thread == Readers) {
                struct TDone {
                    std::atomic<bool>& Flag;
                    ~TDone() { Flag = false; }
                } done{writing};
                for (int32_t round = 0; round < 60 && std::chrono::steady_clock::now() < until;
                     ++round) {
                    writerSession.StartTransaction();
                    // Enough rows to split the index's root, so that the rollback moves it back.
                    for (int32_t k = 1000; k < 1040; ++k)
                        if (Sessions::Insert(writer, k) != 0) break;
                    writerSession.Rollback();
                }
                return;
            }
            TQVLLocalSession& s = *sessions[static_cast<size_t>(Thread)];
            for (int32_t round = 0; round < 400 && writing &&
                                    std::chrono::steady_clock::now() < until;
                 ++round) {
                try {
                    TScopedCursor c(s, u"T");
                    // The copy the query layer plans with.
                    TQVLIndexDefs* defs = nullptr;
                    for (int32_t copy = 0; copy < 20; ++copy)
                        defs = c.C->GetIndexDefs();
                    if (defs == nullptr || defs->GetIndexDefByName(u"IK") == nullptr)
                        throw std::runtime_error("no index IK");
                    const int32_t key = round % Committed;
                    if (!Sessions::SeekByIndex(*c.C, key) || Sessions::Key(*c.C) != key)
                        throw std::runtime_error("key " + std::to_string(key) + " not found");
                    if (Sessions::Keys(*c.C) != Range(0, Committed - 1))
                        throw std::runtime_error("round " + std::to_string(round) +
                                                 " saw uncommitted or missed rows");
                } catch (const EQVLException& e) {
                    if (e.NativeError() != 11896) throw;
                }
            }
        } catch (const std::exception& e) {
            faults[static_cast<size_t>(Thread)] = e.what();
        }
    });
    EXPECT_EQ(faults, std::vector<std::string>(Readers + 1));
    EXPECT_EQ(Sessions::Keys(writer), Range(0, Committed - 1));
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoSessionsConcurrency,
                         ::testing::Values(Engine::Memory, Engine::Disk), EngineName);

} // namespace
} // namespace qvl
