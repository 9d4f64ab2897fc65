// A filter reports the fields it reads, and the record search reads only those while it tests a
// record: every filtered read, on memory and disk tables, in the rows' own order and in an index's
// order, with a range and inside a transaction, sees exactly the rows a test of whole rows picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/parsed_memory_world.h"
#include "tests/engines/disk/disk_table_kit.h"

namespace qvl {
namespace {

// K Integer, V Integer, S String(20), Z String(300) stored compressed, X Memo; IK unique on K,
// IV on V.
enum { FK, FV, FS, FZ, FX };

void DefineTable(TQVLFieldDefs& Fields, TQVLIndexDefs& Indexes) {
    const struct {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    } columns[] = {{u"K", aftInteger, 0},
                   {u"V", aftInteger, 0},
                   {u"S", aftString, 20},
                   {u"Z", aftString, 300},
                   {u"X", aftMemo, 0}};
    for (const auto& c : columns) {
        TQVLFieldDef* def = Fields.AddCreated();
        def->SetName(c.Name);
        def->SetFieldDefDataType(c.Type, c.Size);
    }
    Fields.GetDef(FZ)->FBLOBCompressionAlgorithm = acaZLIB;
    Fields.GetDef(FZ)->FBLOBCompressionMode = 6;
    Fields.GetDef(FX)->FBLOBBlockSize = 1000;
    Fields.GetDef(FX)->FBLOBCompressionAlgorithm = acaNone;
    const struct {
        const char16_t* Name;
        const char16_t* Field;
        bool Unique;
    } indexes[] = {{u"IK", u"K", true}, {u"IV", u"V", false}};
    for (const auto& i : indexes) {
        TQVLIndexDef* def = Indexes.AddCreated();
        def->SetName(i.Name);
        def->SetColumnCount(1);
        def->GetIndexColumn(0).SetFieldName(i.Field);
        def->FUnique = i.Unique;
    }
}

struct Row {
    int32_t K = 0;
    std::optional<int32_t> V;
    std::optional<std::string> S, Z, X;
};

Row MakeRow(int32_t I) {
    Row r;
    r.K = I;
    if (I % 7 != 0) r.V = I * 3 % 50;
    if (I % 5 != 0) r.S = "s" + std::to_string(I % 13);
    if (I % 4 != 0) r.Z = std::string(150 + static_cast<size_t>(I % 3), static_cast<char>('a' + I % 26));
    if (I % 3 != 0) r.X = "blob" + std::to_string(I % 11);
    return r;
}

struct Case {
    const char16_t* Filter;
    std::function<bool(const Row&)> Holds;
};

std::vector<Case> Cases() {
    auto like = [](const std::optional<std::string>& S, const std::string& Prefix) {
        return S && S->compare(0, Prefix.size(), Prefix) == 0;
    };
    return {
        // A comparison with NULL is False, also where an index on V serves it.
        {u"V < 20", [](const Row& r) { return r.V && *r.V < 20; }},
        {u"S = 's3'", [](const Row& r) { return r.S == "s3"; }},
        {u"S LIKE 's1%' AND V > 10",
         [&](const Row& r) { return like(r.S, "s1") && r.V && *r.V > 10; }},
        {u"Z IS NULL OR K > 150", [](const Row& r) { return !r.Z || r.K > 150; }},
        {u"Z LIKE 'c%'", [&](const Row& r) { return like(r.Z, "c"); }},
        {u"X = 'blob4'", [](const Row& r) { return r.X == "blob4"; }},
        {u"K >= 50 AND K < 60 AND S IS NOT NULL",
         [](const Row& r) { return r.K >= 50 && r.K < 60 && r.S; }},
        {u"V = 9 AND X IS NULL", [](const Row& r) { return r.V == 9 && !r.X; }},
        {u"V IS NULL", [](const Row& r) { return !r.V; }},
        {u"UPPER(S) = 'S5' OR Z LIKE 'b%'",
         [&](const Row& r) { return r.S == "s5" || like(r.Z, "b"); }},
        {u"1 = 1", [](const Row&) { return true; }},
    };
}

enum class Engine { Memory, Disk };

class SearchFields : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        StartEngines();
        Old = SetExpressionServices(MakeSQLExpressionServices());
        TQVLFieldDefs fields;
        TQVLIndexDefs indexes;
        DefineTable(fields, indexes);
        TQVLConstraintDefs constraints;
        IndexDefToConstraintDef(*indexes.GetIndexDef(0), constraints);
        if (GetParam() == Engine::Memory) {
            Db = testkit::ConnectNewMemoryDatabase(MemorySession);
            Session = &MemorySession;
            Cursor = NewCursor();
            Cursor->OpenTableByFieldDefs(&fields, &indexes, &constraints);
        } else {
            Disk = std::make_unique<testkit::DiskWorld>();
            Session = &Disk->NewSession();
            Cursor = NewCursor();
            Cursor->CreateTable(&fields, &indexes, &constraints);
            Cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        }
        Bind(*Cursor);
        for (int32_t i = 0; i < 200; ++i)
            Insert(MakeRow(i));
    }
    void TearDown() override {
        for (auto& c : Cursors)
            Release(*c);
        Cursors.clear();
        if (Disk) {
            Disk.reset();
        } else {
            MemorySession.SetConnected(false);
            delete Db;
        }
        SetExpressionServices(Old);
    }

    TQVLLocalCursor* NewCursor() {
        std::unique_ptr<TQVLCursor> made = Session->CreateCursor(u"T", false);
        Cursors.emplace_back(dynamic_cast<TQVLLocalCursor*>(made.release()));
        return Cursors.back().get();
    }
    static void Bind(TQVLLocalCursor& C) {
        C.FCurrentRecordBuffer = C.AllocateRecordBuffer();
        C.FEditRecordBuffer = C.AllocateRecordBuffer();
    }
    static void Release(TQVLLocalCursor& C) {
        C.CloseTable();
        for (uint8_t** b : {&C.FCurrentRecordBuffer, &C.FEditRecordBuffer, &C.FKeyBuffer})
            if (*b != nullptr) C.FreeRecordBuffer(*b);
    }
    void Insert(const Row& R) {
        TQVLLocalCursor& c = *Cursor;
        c.InternalInitRecord(c.FCurrentRecordBuffer, true);
        TQVLVariant v;
        v.SetAsInteger(R.K);
        c.SetFieldValue(v, FK, true);
        if (R.V) {
            v.SetAsInteger(*R.V);
            c.SetFieldValue(v, FV, true);
        }
        for (auto [no, text] : {std::pair{FS, &R.S}, std::pair{FZ, &R.Z}}) {
            if (!*text) continue;
            TQVLVariant t;
            t.SetAsString(**text);
            c.SetFieldValue(t, no, true);
        }
        if (R.X) {
            TQVLStream* w = c.InternalCreateBlobStream(true, FX, bomWrite);
            w->WriteBuffer(R.X->data(), static_cast<int32_t>(R.X->size()));
            c.InternalCloseBLOB(FX);
        }
        c.InternalPost(true);
        ASSERT_EQ(c.FErrorCode, 0) << WideToUtf8(c.FErrorMessage);
        Rows.push_back(R);
    }
    const Row& RowOf(int32_t K) const {
        return *std::find_if(Rows.begin(), Rows.end(), [K](const Row& r) { return r.K == K; });
    }
    static int32_t Key(TQVLLocalCursor& C) {
        TQVLVariant v;
        C.GetFieldValue(v, FK, true, true);
        return v.GetAsInteger();
    }
    // The keys the cursor shows, in its order, with every shown row's Z read in full.
    std::vector<int32_t> Visit(TQVLLocalCursor& C) {
        std::vector<int32_t> keys;
        C.InternalFirst();
        while (C.GetRecordBuffer(grmNext) == grrOK) {
            keys.push_back(Key(C));
            TQVLVariant z;
            C.GetFieldValue(z, FZ, true, true);
            const Row& r = RowOf(keys.back());
            EXPECT_EQ(z.GetIsNull(), !r.Z) << r.K;
            if (r.Z && !z.GetIsNull()) {
                EXPECT_EQ(z.GetAsString(), *r.Z) << r.K;
            }
        }
        return keys;
    }
    // K from Lo to Hi in the order of IK.
    void ApplyKeyRange(TQVLLocalCursor& C, int32_t Lo, int32_t Hi) {
        for (auto [buffer, key] : {std::pair{&Lo32, Lo}, std::pair{&Hi32, Hi}}) {
            buffer->assign(static_cast<size_t>(C.FRecordBufferSize), 0);
            C.InternalInitKeyBuffer(buffer->data());
            TQVLVariant v;
            v.SetAsInteger(key);
            C.SetFieldValue(v, FK, true, buffer->data());
        }
        C.ApplyRange(Lo32.data(), Hi32.data(), 1, 1, false, false);
    }
    // Every case through a second cursor (a text filter, then the same as an SQL filter), in
    // the rows' own order, in IK's order, in IV's order and in IK's order within a range.
    void CheckEveryCase() {
        TQVLLocalCursor& c = *NewCursor();
        c.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        Bind(c);
        const struct {
            const char16_t* Index;
            bool Range;
        } orders[] = {{u"", false}, {u"IK", false}, {u"IV", false}, {u"IK", true}};
        for (const auto& order : orders) {
            c.SetIndexName(order.Index);
            if (order.Range) ApplyKeyRange(c, 30, 170);
            const std::vector<int32_t> all = Visit(c);
            ASSERT_GE(all.size(), order.Range ? 141u : Rows.size());
            for (const Case& k : Cases()) {
                std::vector<int32_t> expected;
                for (int32_t key : all)
                    if (k.Holds(RowOf(key))) expected.push_back(key);
                const std::string what = WideToUtf8(k.Filter) + " in order '" +
                                         WideToUtf8(order.Index) + (order.Range ? "' range" : "'");
                c.ActivateFilters(k.Filter, false, false);
                EXPECT_EQ(Visit(c), expected) << what << " (text filter)";
                c.DeactivateFilters();
                TQVLExpression sql(Session, nullptr);
                sql.ParseForFilter(&c, k.Filter, false, false);
                c.SetSQLFilter(&sql);
                EXPECT_EQ(Visit(c), expected) << what << " (SQL filter)";
                c.SetSQLFilter(nullptr);
            }
            if (order.Range) c.ResetRange();
        }
        // Locate reads the rows it passes over in part, and the row it finds whole.
        c.SetIndexName(u"IK");
        c.ActivateFilters(u"V > 30", false, false);
        TQVLVariant s;
        s.SetAsString("s7");
        ASSERT_TRUE(c.Locate(u"S", {&s}, false, false));
        const auto first = std::find_if(Rows.begin(), Rows.end(), [](const Row& r) {
            return r.S == "s7" && r.V && *r.V > 30;
        });
        ASSERT_NE(first, Rows.end());
        EXPECT_EQ(Key(c), first->K);
        TQVLVariant z;
        c.GetFieldValue(z, FZ, true, true);
        EXPECT_EQ(z.GetIsNull(), !first->Z);
        c.DeactivateFilters();
        c.SetIndexName(u"");
    }

    TQVLLocalSession MemorySession;
    TQVLMemoryDatabaseData* Db = nullptr;
    std::unique_ptr<testkit::DiskWorld> Disk;
    TQVLLocalSession* Session = nullptr;
    std::shared_ptr<TQVLExpressionServices> Old;
    std::vector<std::unique_ptr<TQVLLocalCursor>> Cursors;
    TQVLLocalCursor* Cursor = nullptr;
    std::vector<Row> Rows;
    std::vector<uint8_t> Lo32, Hi32;
};

TEST_P(SearchFields, FilteredReadsSeeTheRowsAWholeRowTestPicks) { CheckEveryCase(); }

// Inside a transaction that has changed the table, a disk session reads through its own pages
// (and checks its index paths against them); the filtered reads still see the right rows.
TEST_P(SearchFields, FilteredReadsInsideAChangingTransaction) {
    Session->StartTransaction();
    for (int32_t i = 1000; i < 1040; ++i)
        Insert(MakeRow(i));
    CheckEveryCase();
    Session->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchFields, ::testing::Values(Engine::Memory, Engine::Disk),
                         [](const auto& Info) {
                             return Info.param == Engine::Memory ? "Memory" : "Disk";
                         });

// What a filter reports it reads: the fields of its field nodes, nothing for constants, and
// "cannot tell" for a cursor the filter is not bound to.
TEST_P(SearchFields, AFilterReportsTheFieldsItReads) {
    const struct {
        const char16_t* Filter;
        std::vector<int32_t> Fields;
    } cases[] = {
        {u"V < 20", {FV}},
        {u"S LIKE 's1%' AND V > 10", {FS, FV}},
        {u"UPPER(S) = 'S5' OR COALESCE(Z, 'q') = 'q'", {FS, FZ}},
        {u"CASE WHEN K > 3 THEN S ELSE 'b' END = 'b'", {FK, FS}},
        {u"X = 'blob4'", {FX}},
        {u"1 = 1", {}},
        {u"K = K + 1", {FK}},
    };
    TQVLLocalCursor& other = *NewCursor();
    for (const auto& c : cases) {
        TQVLExpression e(Session, nullptr);
        e.ParseForFilter(Cursor, c.Filter, false, false);
        std::vector<int32_t> fields;
        ASSERT_TRUE(e.GetReadFields(Cursor, fields)) << WideToUtf8(c.Filter);
        std::sort(fields.begin(), fields.end());
        fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
        std::vector<int32_t> expected = c.Fields;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(fields, expected) << WideToUtf8(c.Filter);
        fields.clear();
        EXPECT_EQ(e.GetReadFields(&other, fields), c.Fields.empty()) << WideToUtf8(c.Filter);
    }
}

// One session inserts and deletes rows while another reads through a filter that tests one
// field: every row the reader is shown passes the filter and is whole (its key and text belong
// together), on memory and disk tables.
class SearchFieldsConcurrency : public ::testing::TestWithParam<Engine> {};

TEST_P(SearchFieldsConcurrency, AFilteredReaderSeesWholePassingRowsWhileAWriterChangesThem) {
    StartEngines();
    std::shared_ptr<TQVLExpressionServices> old =
        SetExpressionServices(MakeSQLExpressionServices());
    const bool memory = GetParam() == Engine::Memory;
    testkit::TempDir dir;
    const std::string file = dir.File("meeting.qvl");
    const AnsiString name = memory ? testkit::UniqueDatabaseName() : AnsiString(file);
    if (!memory) {
        TQVLLocalSession maker;
        maker.FDatabaseFileName = file;
        maker.FOptions = {8, 4096, 8, 10};
        maker.CreateDatabase();
    }
    // Each side holds a lock for one row at a time, yet on a loaded machine the holder may not
    // run for a long while: a lock wait of 20 s (20000 tries, 1 ms apart) outlasts that.
    const TQVLLockParams Wait{20000, 1};
    auto prepare = [&](TQVLLocalSession& S) {
        S.FInMemory = memory;
        if (memory) S.FDatabaseName = name;
        S.FDatabaseFileName = name;
        S.FExclusive = false;
        S.FLockParams = Wait;
        S.SetConnected(true);
        if (memory) S.GetDatabaseData()->FLockParams = Wait;
    };
    TQVLLocalSession writerSession, readerSession;
    prepare(writerSession);
    prepare(readerSession);
    std::vector<std::unique_ptr<TQVLLocalCursor>> cursors;
    auto open = [&](TQVLLocalSession& S) -> TQVLLocalCursor& {
        std::unique_ptr<TQVLCursor> made = S.CreateCursor(u"T", false);
        cursors.emplace_back(dynamic_cast<TQVLLocalCursor*>(made.release()));
        TQVLLocalCursor& c = *cursors.back();
        if (!S.TableExists(u"T")) testkit::DiskWorld::Create(c);
        testkit::DiskWorld::Open(c);
        return c;
    };
    TQVLLocalCursor& writer = open(writerSession);
    TQVLLocalCursor& reader = open(readerSession);
    auto text = [](int32_t K) { return (K % 2 == 0 ? "p" : "q") + std::to_string(K); };
    for (int32_t k = 0; k < 100; ++k)
        ASSERT_EQ(testkit::DiskWorld::Insert(writer, {k, text(k), std::nullopt}), 0);

    std::atomic<bool> done{false};
    // The native code of a refusal met on either side (0: none).
    std::atomic<int32_t> writerError{0};
    int32_t readerError = 0;
    std::thread writing([&] {
        // Bounded: 300 inserts, and deletes of older rows that fail the filter (their room
        // goes to new rows of either kind). Rows that pass are not deleted: a visible-record
        // set already built keeps their ids, and a row that took such an id would be shown.
        try {
            for (int32_t k = 100; k < 400; ++k) {
                testkit::DiskWorld::Insert(writer, {k, text(k), std::nullopt});
                if (k % 2 == 1 && testkit::DiskWorld::Seek(writer, k - 100))
                    writer.InternalDelete();
            }
        } catch (const EQVLException& e) {
            writerError = e.NativeError();
        }
        done = true;
    });
    int32_t bad = 0, rows = 0, walks = 0;
    reader.ActivateFilters(u"S LIKE 'p%'", false, false);
    const auto start = std::chrono::steady_clock::now();
    // The reader walks until the writer is done (or a minute went by), then once more.
    try {
        while (walks < 2000 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            const bool last = done;
            reader.DisableRecordBitmap();
            reader.InternalFirst();
            for (int32_t guard = 0; guard < 1000 && reader.GetRecordBuffer(grmNext) == grrOK;
                 ++guard) {
                TQVLVariant k, t;
                reader.GetFieldValue(k, testkit::DK, true, true);
                reader.GetFieldValue(t, testkit::DS, true, true);
                ++rows;
                if (k.GetIsNull() || t.GetIsNull() ||
                    t.GetAsString() != text(k.GetAsInteger()) || t.GetAsString()[0] != 'p') {
                    if (bad < 5)
                        ADD_FAILURE() << "row " << (k.GetIsNull() ? -1 : k.GetAsInteger())
                                      << " '"
                                      << (t.GetIsNull() ? std::string("NULL") : t.GetAsString())
                                      << "'";
                    ++bad;
                }
            }
            ++walks;
            if (last) break;
        }
    } catch (const EQVLException& e) {
        readerError = e.NativeError();
    }
    // Joined on every way out: a thread left running would end the whole program.
    writing.join();
    EXPECT_EQ(writerError.load(), 0);
    EXPECT_EQ(readerError, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(rows, 0);
    for (auto& c : cursors)
        testkit::DiskWorld::Release(*c);
    cursors.clear();
    TQVLDatabaseData* db = memory ? writerSession.GetDatabaseData() : nullptr;
    readerSession.SetConnected(false);
    writerSession.SetConnected(false);
    delete db;
    SetExpressionServices(old);
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchFieldsConcurrency,
                         ::testing::Values(Engine::Memory, Engine::Disk), [](const auto& Info) {
                             return Info.param == Engine::Memory ? "Memory" : "Disk";
                         });

} // namespace
} // namespace qvl
