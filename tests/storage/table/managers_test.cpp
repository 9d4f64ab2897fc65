/*
 * Exercises object ids, sequences, auto-increment field values and the index manager on an engine
 * whose indexes and page allocation are faked. Fake index objects are destroyed when an index is
 * closed, so they write what they did to an IndexWorld held by the index manager, where a test can
 * still read it afterwards. Engine joins table, record manager and index manager for the index
 * tests, while Sequences and AutoIncTable set up sequences and field values without a table. A new
 * test database numbers its objects from 1, and the expected log entries and literal ids in the
 * tests rely on that.
 */
#include "storage/table/table_data.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/catch_native.h"
#include "core/constants.h"
#include "core/memory_stream.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/engine_test_stubs.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page_arrays.h"
#include "storage/schema/record_buffer.h"

namespace qvl {
namespace {

using testkit::CatchNative;
using testkit::NativeCodeOf;
using testkit::StubCursor;
using testkit::StubSession;
using testkit::TestRecordManager;

// ---- Test engine ------------------------------------------------------------------------------

using TestDatabaseData = testkit::StubDatabaseData;

// What the fake indexes do, shared by every index object of one manager.
struct IndexWorld {
    // Starts at 100 while TestTableData::NextPage starts at 500, so a root page number tells which
    // of the two handed it out.
    int32_t NextPage = 100;
    // Root pages the fakes hold: building or a first insert adds one, dropping removes it and
    // emptying leaves it. Roots that a test writes through Engine::AddDef are not entered here.
    std::set<int32_t> LivePages;
    std::vector<std::string> Log;
    // Read only by the CreateIndex overload that takes a cursor; the overload given a page number
    // ignores it.
    bool FailBuild = false;
    bool FailDrop = false;
    int32_t LastCompareCount = -1;
    // Equal counts of Created and Destroyed mean that no index object is left alive, which is how
    // a test sees that a failed build cleaned up.
    int32_t Created = 0;
    int32_t Destroyed = 0;
};

class FakeIndex : public testkit::StubIndex {
public:
    // The base constructor runs first and can throw for a bad manager. The body is then not
    // reached and the destructor does not run, so neither counter moves.
    FakeIndex(TQVLBaseIndexManager* Manager, IndexWorld& World) : StubIndex(Manager), W(World) {
        ++W.Created;
    }
    ~FakeIndex() override { ++W.Destroyed; }

    std::string Id() const { return std::to_string(FIndexDef->FObjectID); }
    // Refers to the root in the index object's own definition, not the one the manager stores. A
    // root set here reaches the stored definition only if the manager copies it back, and the
    // first-insert test checks that it does.
    int32_t& Root() { return FIndexDef->FRootPageNo; }

    void ClearIndexCache(int32_t SessionID) override {
        W.Log.push_back("clear " + Id() + " " + std::to_string(SessionID));
    }
    // The simulated failure comes before a page number is taken, so a failed build leaves NextPage
    // and LivePages as they were. On success the page goes into the index's own definition and the
    // caller's Def alike.
    void CreateIndex(TQVLCursor* Cursor, TQVLIndexDef& Def) override {
        TQVLIndex::CreateIndex(Cursor, Def);
        if (W.FailBuild) throw EQVLException(777, "build failed");
        Root() = Def.FRootPageNo = W.NextPage++;
        W.LivePages.insert(Root());
    }
    void CreateIndex(int32_t SessionID, int32_t PageNo, TQVLIndexDef& Def) override {
        TQVLIndex::CreateIndex(SessionID, PageNo, Def);
        Root() = Def.FRootPageNo = PageNo;
        W.LivePages.insert(PageNo);
    }
    // The simulated failure is thrown before anything is logged or freed. A root of -1 means there
    // are no pages yet, so the call returns without a log entry. Emptying logs but keeps the root
    // page live.
    void DropIndex(int32_t, bool EmptyIndex) override {
        if (W.FailDrop) throw EQVLException(778, "drop failed");
        if (Root() == -1) return;
        W.Log.push_back((EmptyIndex ? "empty " : "drop ") + Id());
        if (!EmptyIndex) W.LivePages.erase(Root());
    }
    void GetRecordBuffer(int32_t, TQVLNavigationInfo& Info) override {
        W.Log.push_back("move " + Id());
        Info.GetRecordResult = grrOK;
    }
    int32_t CompareRecordBuffersByIndex(const uint8_t* B1, const uint8_t* B2,
                                        int32_t Count) override {
        W.LastCompareCount = Count;
        // Compares the first byte alone and yields -1, 0 or 1: for 1 against 2 this is 0 - 1 = -1.
        // Count does not affect the result; it is stored so that a test can see which column count
        // the manager passed down.
        return (B1[0] > B2[0]) - (B1[0] < B2[0]);
    }
    void InsertRecord(TQVLCursor* Cursor) override {
        // An index without a root takes one on its first insert, so inserting can change the
        // definition. A root that is already set, such as 42, is kept.
        if (Root() == -1) {
            Root() = W.NextPage++;
            W.LivePages.insert(Root());
        }
        // Logs the first byte of the cursor's buffer, which shows which contents of the record the
        // index was given and not merely that it was called.
        W.Log.push_back("insert " + Id() + " key " +
                        std::to_string(Cursor->FCurrentRecordBuffer[0]));
    }
    void DeleteRecord(TQVLCursor* Cursor) override {
        W.Log.push_back("delete " + Id() + " key " +
                        std::to_string(Cursor->FCurrentRecordBuffer[0]));
    }
    void UpdateRecord(TQVLCursor*) override { W.Log.push_back("update " + Id()); }

    IndexWorld& W;
};

class TestIndexManager : public TQVLBaseIndexManager {
public:
    using TQVLBaseIndexManager::TQVLBaseIndexManager;
    IndexWorld World;

protected:
    // Each new object gets a reference to the same World, so the log and the counters run on
    // across opening, closing and reopening.
    std::unique_ptr<TQVLIndex> CreateIndexObject() override {
        return std::make_unique<FakeIndex>(this, World);
    }
};

// Filled by position in AddPages, in an order that differs from that function's parameters:
// SessionID comes before the flags here. The fields are plain integers and bools, so swapping two
// of the same type would still compile and quietly record the wrong values.
struct AddPagesCall {
    int32_t Count, SessionID;
    TQVLDBStateType StateType;
    uint32_t State;
    bool ConsecutiveOrder, DoNotUse;
};

// Gives the table just enough behaviour for the managers: it makes a test record manager, passes
// on a page manager and records page requests. The record operations are inert, so index tests
// call the index manager directly.
class TestTableData : public TQVLTableData {
public:
    explicit TestTableData(TQVLDatabaseData* Db) : TQVLTableData(Db) {}

    // Not owned. It stays null unless a test points it at a page manager of its own, as the stream
    // test does before saving and loading.
    TQVLPageManager* PageManager = nullptr;
    std::vector<AddPagesCall> AddPagesCalls;
    int32_t NextPage = 500;

    TQVLPageManager* GetPageManager() override { return PageManager; }
    void CreateRecordManager() override { FRecordManager = std::make_unique<TestRecordManager>(); }
    void CreateTable(TQVLCursor*, TQVLFieldDefs*, TQVLIndexDefs*, TQVLConstraintDefs*) override {}
    int64_t GetBitmapRecNoByRecordID(const TQVLRecordID&) override { return 0; }
    TQVLRecordID GetRecordIDByBitmapRecNo(int64_t) override { return {}; }
    int32_t CompareRecordID(const TQVLRecordID&, const TQVLRecordID&) override { return 0; }
    bool InsertRecord(TQVLCursor*&) override { return false; }
    bool DeleteRecord(TQVLCursor*) override { return false; }
    bool UpdateRecord(TQVLCursor*) override { return false; }
    void InternalSetRecNo(TQVLCursor*, int64_t) override {}
    int64_t InternalGetRecNo(TQVLCursor*) override { return 0; }
    // Hands out scattered numbers, as a cache reusing freed pages would.
    void AddPages(TQVLPageArray& Pages, int32_t Count, bool Consecutive, int32_t SessionID,
                  TQVLDBStateType StateType, uint32_t State, bool DoNotUse) override {
        // The request is recorded before pages are handed out, so a test can check both how often
        // pages were asked for and with which arguments.
        AddPagesCalls.push_back({Count, SessionID, StateType, State, Consecutive, DoNotUse});
        for (int32_t i = 0; i < Count; ++i) {
            Pages.Insert(NextPage, false);
            // Three pages come out as 500, 503 and 506. A caller that took the first number and
            // counted up would arrive at 501 and fail the test.
            NextPage += 3;
        }
    }
};

// A table with a test record manager and an index manager over fake indexes.
struct Engine {
    // Declared before Table, which is given its address, so that it is built first and destroyed
    // last.
    TestDatabaseData Db;
    TestTableData Table{&Db};
    // This pointer and Records are plain views of objects that Table owns; they must not be
    // deleted or used after Table is gone.
    TestIndexManager* Indexes;
    TestRecordManager* Records;

    Engine() {
        Table.CreateRecordManager();
        // The cast holds because TestTableData::CreateRecordManager makes a TestRecordManager, and
        // it must run first for there to be an object to fetch.
        Records = static_cast<TestRecordManager*>(Table.GetRecordManager());
        auto indexes = std::make_unique<TestIndexManager>(&Table);
        // The raw pointer is taken before the move, because the local unique_ptr is empty
        // afterwards.
        Indexes = indexes.get();
        Table.FIndexManager = std::move(indexes);
    }
    IndexWorld& World() { return Indexes->World; }
    // A definition over one column, added straight to the stored definitions.
    int32_t AddDef(const char16_t* Name, int32_t RootPageNo = -1, int32_t Columns = 1) {
        // Goes round the manager's CreateIndex, so no index object is made and nothing is logged.
        // The default root of -1 stands for an index that has no pages yet.
        TQVLIndexDef* def = Indexes->GetIndexDefs().AddCreated();
        def->SetName(Name);
        def->FObjectID = Db.GetNewObjectId();
        def->FRootPageNo = RootPageNo;
        def->SetColumnCount(Columns);
        return def->FObjectID;
    }
    // Looks up the stored definition, null once the index is dropped. Tests fetch it again after
    // each operation, since a pointer kept from before a drop could dangle.
    TQVLIndexDef* Def(int32_t Id) {
        return static_cast<TQVLIndexDef*>(Indexes->GetIndexDefs().GetDefByObjectId(Id));
    }
};

// ---- Database data and table data ------------------------------------------------------------

TEST(EngineBase, ObjectIdsRunFromTheStoredLastValueAndStopAtTheIntegerRange) {
    TestDatabaseData db;
    EXPECT_EQ(db.GetNewObjectId(), 1);
    EXPECT_EQ(db.GetNewObjectId(), 2);
    // One below the 32-bit maximum: the next draw returns 2147483647, and the one after must throw
    // instead of wrapping to a negative id.
    db.FObjectIdSequence.FLastValue = 2147483646;
    EXPECT_EQ(db.GetNewObjectId(), 2147483647);
    EXPECT_THROW(db.GetNewObjectId(), ERangeError);
}

TEST(EngineBase, ObjectIdsDrawnByManyThreadsAtOnceAreAllDifferent) {
    TestDatabaseData db;
    constexpr int Threads = 4, PerThread = 2000;
    std::vector<std::vector<int32_t>> ids(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&db, &ids, t] {
            // Each thread appends to its own vector, and the outer vector is sized beforehand, so
            // the id counter is the only thing the threads contend for.
            for (int i = 0; i < PerThread; ++i)
                ids[t].push_back(db.GetNewObjectId());
        });
    for (auto& w : workers)
        w.join();
    std::set<int32_t> all;
    for (auto& v : ids)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t{Threads * PerThread});
    // 4 threads with 2000 draws each make 8000 ids. That they are 8000 different values shows no
    // duplicates; that the largest is 8000 shows that no number was skipped either.
    EXPECT_EQ(*all.rbegin(), Threads * PerThread);
}

TEST(EngineBase, TableDataAnswersTheLinkFromItsRecordManagerAndName) {
    TestDatabaseData db;
    TestTableData table(&db);
    TQVLTableDataLink& link = table;
    EXPECT_EQ(link.InternalGetRecordCount(), 0); // no record manager yet
    table.CreateRecordManager();
    table.GetRecordManager()->FRecordCount = 42;
    EXPECT_EQ(link.InternalGetRecordCount(), 42);
    table.FInMemory = true;
    EXPECT_TRUE(link.GetInMemory());
    EXPECT_FALSE(link.GetTemporary());
    table.SetTableName(u"Orders");
    // The name is set as Orders and compared with the checksum of ORDERS, so the two spellings
    // must give the same value. An empty name gives 0.
    EXPECT_EQ(table.GetTableNameCRC(), GetWideStringCRC(u"ORDERS", true));
    table.SetTableName(u"");
    EXPECT_EQ(table.GetTableNameCRC(), 0u);
    TQVLPageArray pages;
    // The qualified name bypasses the override in TestTableData and reaches the base version,
    // which asserts.
    EXPECT_THROW(table.TQVLTableData::AddPages(pages, 1, false, 1, dbstIndex, 0, true),
                 EAssertionFailed);
}

TEST(EngineBase, BaseRecordManagerRefusesUpdatesAndDeletes) {
    TestRecordManager records;
    records.FRecordCount = 3;
    uint8_t buffer[4] = {};
    TQVLRecordID id{1, 0};
    EXPECT_EQ(records.GetRecordCount(), 3);
    // Qualified calls again, so that the base class answers and not the test record manager. The
    // refusal is a false return, not an exception, and the record id passed in stays as it was.
    EXPECT_FALSE(records.TQVLBaseRecordManager::UpdateRecord(buffer, id, 1));
    EXPECT_FALSE(records.TQVLBaseRecordManager::DeleteRecord(id, 1));
    EXPECT_EQ(id.PageNo, 1);
}

// ---- Sequences
// -----------------------------------------------------------------------------------

struct Sequences {
    TestDatabaseData Db;
    TQVLBaseSequenceManager Manager{&Db};
    // A sequence with its last value and increment.
    TQVLSequenceDef* Add(const char16_t* Name, int64_t LastValue, int64_t Increment = 1) {
        // Adding the same name again returns the existing definition and resets its values. A
        // table of cases can therefore reuse one sequence, with its object id unchanged.
        TQVLSequenceDef* def = Manager.GetOrCreateSequenceDefByName(Name);
        def->FLastValue = LastValue;
        def->FIncrement = Increment;
        return def;
    }
};

TEST(SequenceManager, DefinitionsAreFoundByNameOrMadeWithNewObjectIds) {
    Sequences s;
    TQVLSequenceDef* a = s.Manager.GetOrCreateSequenceDefByName(u"$S_Autoinc$T$ID");
    TQVLSequenceDef* b = s.Manager.GetOrCreateSequenceDefByName(u"other");
    EXPECT_EQ(a->FObjectID, 1);
    EXPECT_EQ(b->FObjectID, 2);
    // The lookup ignores case, so this finds the first definition instead of making a third.
    // GetSequenceDef(2) below goes by object id, not by position in the list.
    EXPECT_EQ(s.Manager.GetOrCreateSequenceDefByName(u"$s_autoinc$t$id"), a);
    EXPECT_EQ(s.Manager.GetSequenceDefs().Count(), 2);
    EXPECT_EQ(s.Manager.GetSequenceDef(2), b);
}

TEST(SequenceManager, LastValuesBelongToTheSessionThatDrewThem) {
    Sequences s;
    const int32_t id = s.Add(u"seq", 10)->FObjectID;
    StubSession one(1), two(2);
    EXPECT_EQ(s.Manager.GetNextVal(&one, id), 11);
    EXPECT_EQ(s.Manager.GetLastVal(&one, id), 11);
    // Session two has drawn nothing, so it gets an error although the sequence itself has already
    // moved to 11. A null session is answered with the same code.
    auto e = CatchNative([&] { s.Manager.GetLastVal(&two, id); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 30012);
    EXPECT_NE(std::string(e->what()).find("for sequence 'seq'. Call GetNextVal first"),
              std::string::npos);
    EXPECT_EQ(NativeCodeOf([&] { s.Manager.GetLastVal(nullptr, id); }), 30012);
}

TEST(SequenceManager, UnknownSequenceIdsRaiseTheCodeOfEachOperation) {
    Sequences s;
    StubSession session;
    // The same missing id gives a different code at each entry point, while the message is shared.
    // The two GetNextVal overloads differ as well: drawing a value gives 30010 and passing one in
    // gives 12296.
    struct Case {
        int32_t Code;
        std::function<void()> Call;
    } cases[] = {
        {30010, [&] { s.Manager.GetNextVal(&session, 99); }},
        {12296, [&] { s.Manager.GetNextVal(&session, 99, 5); }},
        {30011, [&] { s.Manager.GetLastVal(&session, 99); }},
        {30013, [&] { s.Manager.GetSequenceDef(99); }},
    };
    for (auto& c : cases) {
        auto e = CatchNative(c.Call);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), c.Code);
        EXPECT_NE(std::string(e->what()).find("Sequence #99 not found"), std::string::npos);
    }
}

TEST(SequenceManager, AGivenValueMovesTheSequenceOnlyInTheIncrementsDirection) {
    Sequences s;
    StubSession session;
    struct Case {
        int64_t Last, Increment, Given, Expected;
    } cases[] = {
        {10, 1, 500, 500}, {10, 1, 5, 10},   {10, 1, -7, 10},
        {10, -1, 5, 5},    {10, -1, 50, 10}, {10, 0, 3, 3},
    };
    // With last value 10 and increment 1, 500 moves the sequence but 5 does not, since going back
    // would hand out used numbers again. With increment -1 the sides swap: 5 moves it and 50 does
    // not. Increment 0 has no direction, and 3 is taken.
    for (const auto& c : cases) {
        TQVLSequenceDef* def = s.Add(u"seq", c.Last, c.Increment);
        s.Manager.GetNextVal(&session, def->FObjectID, c.Given);
        EXPECT_EQ(def->FLastValue, c.Expected) << c.Last << " " << c.Increment << " " << c.Given;
        // The session's last value is the given one even where the sequence stayed put: after
        // giving 5 to a sequence at 10, the session reads 5.
        EXPECT_EQ(s.Manager.GetLastVal(&session, def->FObjectID), c.Given);
    }
}

TEST(SequenceManager, OverflowOfASequenceThatIsNotCycledPassesOn) {
    Sequences s;
    TQVLSequenceDef* def = s.Add(u"small", 9);
    def->FMaxValue = 9;
    def->FCycled = false;
    StubSession session;
    // The next value would be 10, above the maximum of 9. The failed draw leaves nothing behind
    // for the session, so GetLastVal still reports that no value was drawn.
    EXPECT_EQ(NativeCodeOf([&] { s.Manager.GetNextVal(&session, def->FObjectID); }), 30009);
    EXPECT_EQ(NativeCodeOf([&] { s.Manager.GetLastVal(&session, def->FObjectID); }), 30012);
}

TEST(SequenceManager, GeneratedNamesAvoidTakenOnesWithRandomDigits) {
    Sequences s;
    EXPECT_EQ(s.Manager.GenerateSequenceName(true, u"ID", u"Orders"), u"$S_Autoinc$Orders$ID");
    EXPECT_EQ(s.Manager.GenerateSequenceName(false, u"ID", u"Orders"), u"$S_Linked$Orders$ID");
    s.Manager.GetOrCreateSequenceDefByName(u"$S_Autoinc$Orders$ID");
    s.Manager.GetOrCreateSequenceDefByName(u"$S_Autoinc$Orders$ID17");
    // The plain name and the one ending in 17 are both taken, so both draws of 17 are rejected and
    // 4242 is used. The count of three draws shows that each rejected name led to a fresh draw.
    std::vector<int32_t> draws = {17, 17, 4242};
    size_t next = 0;
    s.Manager.SetNameRandom([&] { return draws[next++]; });
    EXPECT_EQ(s.Manager.GenerateSequenceName(true, u"ID", u"Orders"), u"$S_Autoinc$Orders$ID4242");
    EXPECT_EQ(next, 3u);
}

TEST(SequenceManager, ARandomSourceThatKeepsHittingTakenNamesCannotLoopForEver) {
    Sequences s;
    s.Manager.GetOrCreateSequenceDefByName(u"$S_Linked$T$C");
    s.Manager.GetOrCreateSequenceDefByName(u"$S_Linked$T$C7");
    s.Manager.GetOrCreateSequenceDefByName(u"$S_Linked$T$C0");
    s.Manager.SetNameRandom([] { return 7; });
    // The source keeps returning 7, which is taken, so the search has to end some other way. With
    // 0 taken too, the expected 1 is the lowest number still free.
    EXPECT_EQ(s.Manager.GenerateSequenceName(false, u"C", u"T"), u"$S_Linked$T$C1");
}

// ---- Field manager: auto-increment values ------------------------------------------------------

// A table of an auto-increment field of the given kind and an integer field, with one sequence.
struct AutoIncTable {
    // The order of these members matters: Sequences is given the address of Db and Fields the
    // address of Sequences, so each must exist before the next is built.
    TestDatabaseData Db;
    TQVLBaseSequenceManager Sequences{&Db};
    TQVLBaseFieldManager Fields{nullptr, &Sequences};
    TQVLSequenceDef* Seq;
    std::vector<uint8_t> Record;
    StubSession Session;

    explicit AutoIncTable(TQVLAdvancedFieldType Kind = aftAutoInc, int64_t LastValue = 10) {
        Seq = Sequences.GetOrCreateSequenceDefByName(u"$S_Autoinc$T$ID");
        Seq->FLastValue = LastValue;
        // Lifts the sequence's own limit out of the way, so that in the range tests it is the
        // field's type that stops the values.
        Seq->FMaxValue = INT64_MAX;
        TQVLFieldDef* id = Fields.GetFieldDefs().AddCreated();
        id->SetName(u"ID");
        id->SetFieldDefDataType(Kind, 0);
        id->FSequenceDefObjectId = Seq->FObjectID;
        TQVLFieldDef* n = Fields.GetFieldDefs().AddCreated();
        n->SetName(u"N");
        n->SetFieldDefDataType(aftInteger, 0);
        // Must come after both fields have their types and before the buffer is sized, because the
        // layout depends on the types.
        Fields.GetFieldDefs().RecalcFieldOffsets();
        // Filling with 0xFF sets the null bits, so a new table starts with ID NULL and Apply draws
        // a value unless SetId is called first.
        Record.assign(static_cast<size_t>(Fields.GetFieldDefs().GetMemoryRecordBufferSize()), 0xFF);
    }
    void Apply() {
        Fields.ApplyAutoIncValuesToRecordBuffer(&Session, Record.data(),
                                                static_cast<int32_t>(Record.size()));
    }
    const TQVLFieldDef& IdDef() { return *Fields.GetFieldDefs().GetDef(0); }
    void SetId(int64_t Value) {
        uint8_t bytes[8];
        // Low bytes come first, so a narrower field finds its value at the front: 300 is stored as
        // 2C 01 and a two-byte field needs just those two.
        StoreLE<int64_t>(bytes, Value);
        SetRecordBufferFieldData(0, Fields.GetFieldDefs(), bytes, Record.data(),
                                 static_cast<int32_t>(Record.size()));
    }
    int64_t GetId() {
        // Zeroed because a narrow field fills only the front bytes. The value is not
        // sign-extended, so this helper suits non-negative values: a one-byte -1 would come back
        // as 255.
        uint8_t bytes[8] = {};
        EXPECT_TRUE(GetRecordBufferFieldData(0, Fields.GetFieldDefs(), bytes, Record.data(),
                                             static_cast<int32_t>(Record.size())));
        return LoadLE<int64_t>(bytes);
    }
};

TEST(FieldManager, AnExplicitValueMovesTheSequenceAndTheNextNullTakesTheValueAfterIt) {
    AutoIncTable t;
    t.SetId(500);
    t.Apply();
    EXPECT_EQ(t.GetId(), 500);
    EXPECT_EQ(t.Seq->FLastValue, 500);
    std::fill(t.Record.begin(), t.Record.end(), 0xFF); // every field NULL
    t.Apply();
    EXPECT_EQ(t.GetId(), 501);
    EXPECT_FALSE(IsNullBitSet(t.Record.data(), 0));
    EXPECT_TRUE(IsNullBitSet(t.Record.data(), 1)); // the other field is left alone
    EXPECT_EQ(t.Sequences.GetLastVal(&t.Session, t.Seq->FObjectID), 501);
}

TEST(FieldManager, ValuesOfEachKindAreReadAtTheirSizeAndSign) {
    // A negative value of a signed kind keeps an ascending sequence where it is; unsigned kinds
    // read their bytes as they are.
    struct Case {
        TQVLAdvancedFieldType Kind;
        int64_t Given, ExpectedLast;
    } cases[] = {
        {aftAutoInc, -5, 10},
        {aftAutoIncShortint, -1, 10},
        {aftAutoIncSmallint, 300, 300},
        {aftAutoIncLargeint, -9, 10},
        {aftAutoIncByte, 255, 255},
        {aftAutoIncWord, 65535, 65535},
        {aftAutoIncCardinal, 4294967295, 4294967295},
    };
    for (const auto& c : cases) {
        AutoIncTable t(c.Kind);
        t.SetId(c.Given);
        t.Apply();
        // Sign shows in whether the sequence moves. The byte FF in a Shortint field is -1 and
        // leaves it at 10, while the same byte in a Byte field is 255 and moves it there.
        EXPECT_EQ(t.Seq->FLastValue, c.ExpectedLast) << int(c.Kind);
        // An expected 10 marks the cases where the sequence stayed, and there the session must
        // hold the given value. In the other cases the given and expected values are equal.
        EXPECT_EQ(t.Sequences.GetLastVal(&t.Session, t.Seq->FObjectID),
                  c.ExpectedLast == 10 ? c.Given : c.ExpectedLast)
            << int(c.Kind);
    }
    // A sequence already past the field's range cycles to its minimum; the value is never cut
    // to the field's byte (301 would have left 45).
    AutoIncTable small(aftAutoIncByte, 300);
    small.Apply();
    EXPECT_EQ(small.Record[static_cast<size_t>(small.IdDef().FMemoryOffset)], 0);
    EXPECT_EQ(small.Seq->FLastValue, 0);
}

TEST(FieldManager, ATableWithoutAutoIncrementFieldsLeavesTheRecordAlone) {
    TestDatabaseData db;
    TQVLBaseSequenceManager sequences(&db);
    TQVLBaseFieldManager fields(nullptr, &sequences);
    TQVLFieldDef* n = fields.GetFieldDefs().AddCreated();
    n->SetName(u"N");
    n->SetFieldDefDataType(aftInteger, 0);
    fields.GetFieldDefs().RecalcFieldOffsets();
    // A pattern that is neither zero nor 0xFF, so that writing a value, clearing a null bit or
    // setting one would show. No value is drawn here, so a null session will do.
    std::vector<uint8_t> record(8, 0xAB);
    fields.ApplyAutoIncValuesToRecordBuffer(nullptr, record.data(), 8);
    EXPECT_EQ(record, std::vector<uint8_t>(8, 0xAB));
}

TEST(FieldManager, AnAutoIncrementValueStaysWithinTheFieldTypesRange) {
    struct Case {
        TQVLAdvancedFieldType Kind;
        int64_t Max;
    } cases[] = {{aftAutoIncShortint, 127},       {aftAutoIncSmallint, 32767},
                 {aftAutoIncInteger, 2147483647}, {aftAutoIncByte, 255},
                 {aftAutoIncWord, 65535},         {aftAutoIncCardinal, 4294967295},
                 {aftAutoIncLargeint, INT64_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Max);
        for (bool cycled : {false, true}) {
            // Starting one below the limit makes the first draw land exactly on it, and the second
            // has to go past it. For a Byte field that is 254, then 255, then either an error or
            // the minimum. For Largeint the value after the limit does not even fit in 64 bits.
            AutoIncTable t(c.Kind, c.Max - 1);
            t.Seq->FCycled = cycled;
            t.Seq->FMinValue = 1;
            t.Apply();
            EXPECT_EQ(t.GetId(), c.Max); // the last value the field holds
            std::fill(t.Record.begin(), t.Record.end(), 0xFF);
            if (!cycled) {
                EXPECT_EQ(NativeCodeOf([&] { t.Apply(); }), 30009);
                // The refused draw must not move the sequence, or its last value would lie outside
                // what the field can hold.
                EXPECT_EQ(t.Seq->FLastValue, c.Max);
            } else {
                t.Apply();
                EXPECT_EQ(t.GetId(), 1); // the sequence's minimum
                EXPECT_EQ(t.Sequences.GetLastVal(&t.Session, t.Seq->FObjectID), 1);
            }
        }
    }
    // The sequence's own maximum, when tighter, holds as before.
    AutoIncTable t(aftAutoIncInteger, 99);
    t.Seq->FMaxValue = 100;
    t.Seq->FCycled = false;
    t.Apply();
    EXPECT_EQ(t.GetId(), 100);
    std::fill(t.Record.begin(), t.Record.end(), 0xFF);
    EXPECT_EQ(NativeCodeOf([&] { t.Apply(); }), 30009);
}

TEST(FieldManager, AFieldOutsideTheBufferIsRefusedBeforeTheSequenceMoves) {
    AutoIncTable t;
    // Two bytes are too few for the ID field. Any native error is accepted; what matters is that
    // the sequence still stands at 10 and not 11, so a refused record uses up no number.
    EXPECT_NE(NativeCodeOf([&] {
                  t.Fields.ApplyAutoIncValuesToRecordBuffer(&t.Session, t.Record.data(), 2);
              }),
              0);
    EXPECT_EQ(t.Seq->FLastValue, 10);
}

TEST(FieldManager, StreamsCarryTheManagersEngineVersion) {
    AutoIncTable t;
    EXPECT_EQ(t.Fields.GetEngineVersion(), 23.0);
    // A deliberately wrong version in the definitions: saving must replace it with the manager's
    // 23.0. The same is done to the loaded manager below, where loading must restore 2.5.
    t.Fields.GetFieldDefs().FEngineVersion = 1.0;
    TQVLMemoryStream stream;
    t.Fields.SaveToStream(stream);
    EXPECT_EQ(t.Fields.GetFieldDefs().FEngineVersion, 23.0);
    TQVLBaseFieldManager loaded(nullptr, nullptr);
    loaded.SetEngineVersion(2.5);
    loaded.GetFieldDefs().FEngineVersion = 1.0;
    TQVLMemoryStream copy;
    t.Fields.SetEngineVersion(2.5);
    t.Fields.SaveToStream(copy);
    copy.Seek(0, soBeginning);
    loaded.LoadFromStream(copy);
    EXPECT_EQ(loaded.GetFieldDefs().FEngineVersion, 2.5);
    ASSERT_EQ(loaded.GetFieldDefs().Count(), 2);
    EXPECT_EQ(loaded.GetFieldDefs().GetDef(0)->FSequenceDefObjectId, t.Seq->FObjectID);
}

// ---- Index objects and the index manager ------------------------------------------------------

TEST(IndexManager, AnIndexNeedsAManagerWithTableData) {
    EXPECT_EQ(NativeCodeOf([] {
                  IndexWorld w;
                  FakeIndex index(nullptr, w);
              }),
              11881);
    TestIndexManager orphan(nullptr);
    EXPECT_EQ(NativeCodeOf([&] { FakeIndex index(&orphan, orphan.World); }), 11882);
}

TEST(IndexManager, OpeningFindsOneObjectPerIndexWithItsOwnCopyOfTheDefinition) {
    Engine e;
    const int32_t id = e.AddDef(u"IDX", 7);
    EXPECT_EQ(NativeCodeOf([&] { e.Indexes->OpenIndex(id + 1); }), 20018);
    TQVLIndex* index = e.Indexes->OpenIndex(id);
    EXPECT_EQ(e.Indexes->OpenIndex(id), index);
    EXPECT_EQ(e.Indexes->FindOpenIndex(id), index);
    // The open index works on a copy, so changes to one do not show in the other until the manager
    // carries them across.
    EXPECT_NE(index->GetIndexDef(), e.Def(id));
    EXPECT_EQ(index->GetIndexDef()->FRootPageNo, 7);
    EXPECT_EQ(index->GetTableData(), &e.Table);
    e.Indexes->CloseIndex(id);
    e.Indexes->CloseIndex(id); // not open: nothing
    EXPECT_EQ(e.Indexes->FindOpenIndex(id), nullptr);
    EXPECT_EQ(e.World().Destroyed, 1);
}

TEST(IndexManager, CreatingAnIndexBuildsItUnderANewIdAndLeavesItClosed) {
    Engine e;
    StubCursor cursor;
    TQVLIndexDef def;
    def.SetName(u"BY_NAME");
    def.SetColumnCount(1);
    const int32_t id = e.Indexes->CreateIndex(&cursor, def);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(def.FObjectID, 1);
    ASSERT_NE(e.Def(id), nullptr);
    EXPECT_EQ(e.Def(id)->FRootPageNo, 100);
    EXPECT_EQ(def.FRootPageNo, 100);
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0);

    e.World().FailBuild = true;
    TQVLIndexDef bad;
    bad.SetName(u"BAD");
    EXPECT_EQ(NativeCodeOf([&] { e.Indexes->CreateIndex(&cursor, bad); }), 777);
    // The definition of the failed index must be gone again, leaving the first one alone.
    // Otherwise the table would list an index that was never built.
    EXPECT_EQ(e.Indexes->GetIndexDefs().Count(), 1);
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0);
    EXPECT_EQ(e.World().Created, e.World().Destroyed);
}

TEST(IndexManager, TheFirstInsertGivesTheStoredDefinitionItsRootPage) {
    Engine e;
    const int32_t a = e.AddDef(u"A"), b = e.AddDef(u"B", 42);
    StubCursor cursor;
    uint8_t record[4] = {9};
    cursor.FCurrentRecordBuffer = record;
    e.Indexes->InsertRecord(&cursor);
    EXPECT_EQ(e.Def(a)->FRootPageNo, 100);
    EXPECT_EQ(e.Def(b)->FRootPageNo, 42);
    // Each index has its cache cleared straight after its own change and before the next index is
    // touched.
    EXPECT_EQ(e.World().Log, (std::vector<std::string>{"insert 1 key 9", "clear 1 -1",
                                                       "insert 2 key 9", "clear 2 -1"}));
    e.World().Log.clear();
    e.Indexes->UpdateRecord(&cursor);
    EXPECT_EQ(e.World().Log,
              (std::vector<std::string>{"update 1", "clear 1 -1", "update 2", "clear 2 -1"}));
}

TEST(IndexManager, DeletingRemovesTheStoredKeysAndNothingWhenTheRecordIsGone) {
    Engine e;
    e.AddDef(u"A");
    e.Records->Put({3, 0}, {5, 0, 0, 0});
    StubCursor cursor;
    uint8_t record[4] = {9}; // edited in the cursor; the stored key is 5
    cursor.FCurrentRecordBuffer = record;
    cursor.CurrentRecordID = {3, 0};
    e.Indexes->DeleteRecord(&cursor);
    // Deleting re-reads the stored record into the cursor's buffer, so the index is asked to
    // remove key 5. With the edited 9 it would look for an entry that was never stored, and the
    // entry for 5 would remain.
    EXPECT_EQ(e.World().Log, (std::vector<std::string>{"delete 1 key 5", "clear 1 -1"}));
    EXPECT_EQ(record[0], 5);

    e.World().Log.clear();
    cursor.CurrentRecordID = {4, 0};
    e.Indexes->DeleteRecord(&cursor);
    EXPECT_TRUE(e.World().Log.empty());
}

TEST(IndexManager, EmptyingKeepsTheRootAndDroppingFreesItWithTheDefinition) {
    Engine e;
    StubCursor cursor;
    TQVLIndexDef def;
    def.SetName(u"A");
    const int32_t id = e.Indexes->CreateIndex(&cursor, def);
    const int32_t root = e.Def(id)->FRootPageNo;
    e.Indexes->OpenIndex(id); // open before: emptying still closes it
    e.Indexes->EmptyIndex(1, id);
    EXPECT_EQ(e.Def(id)->FRootPageNo, root);
    EXPECT_TRUE(e.World().LivePages.count(root));
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0);

    e.Indexes->DropIndex(1, id);
    EXPECT_FALSE(e.World().LivePages.count(root));
    EXPECT_EQ(e.Def(id), nullptr);
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0);
    // The definition went with the first drop, so a second one fails as an unknown id and does
    // nothing further.
    EXPECT_EQ(NativeCodeOf([&] { e.Indexes->DropIndex(1, id); }), 20018);
}

TEST(IndexManager, AFailedDropOrEmptyStillClosesTheIndexAndKeepsItsDefinition) {
    Engine e;
    const int32_t id = e.AddDef(u"A", 7);
    e.World().FailDrop = true;
    EXPECT_EQ(NativeCodeOf([&] { e.Indexes->DropIndex(1, id); }), 778);
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0);
    EXPECT_NE(e.Def(id), nullptr);
    // Getting 778 here also shows that the definition outlived the failed drop: had it been
    // removed, the error would be 20018 for an unknown id.
    EXPECT_EQ(NativeCodeOf([&] { e.Indexes->EmptyIndex(1, id); }), 778);
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0);
}

TEST(IndexManager, DropAllAndEmptyAllVisitEveryDefinition) {
    Engine e;
    e.AddDef(u"A", 7);
    e.AddDef(u"B", 8);
    e.Indexes->EmptyAllIndexes(1);
    EXPECT_EQ(e.World().Log, (std::vector<std::string>{"empty 1", "empty 2"}));
    // Dropping removes definitions from the list being walked. With two of them, a loop that
    // stepped forward after each removal would leave the second behind, and the count would be 1.
    e.Indexes->DropAllIndexes(1);
    EXPECT_EQ(e.Indexes->GetIndexDefs().Count(), 0);
}

TEST(IndexManager, ComparingUsesEveryColumnForZeroAndKeepsAnIndexThatWasOpen) {
    Engine e;
    const int32_t id = e.AddDef(u"A", -1, 3);
    uint8_t one[1] = {1}, two[1] = {2};
    // A count of 0 means the whole key, so the index is handed 3, its column count. A count of 2
    // is passed on as it is.
    EXPECT_LT(e.Indexes->CompareRecordBuffersByIndex(id, one, two, 0), 0);
    EXPECT_EQ(e.World().LastCompareCount, 3);
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0); // opened for the call only
    EXPECT_GT(e.Indexes->CompareRecordBuffersByIndex(id, two, one, 2), 0);
    EXPECT_EQ(e.World().LastCompareCount, 2);

    TQVLIndex* held = e.Indexes->OpenIndex(id);
    EXPECT_EQ(e.Indexes->CompareRecordBuffersByIndex(id, one, one, 0), 0);
    // The comparison must close only what it opened itself; closing this one would leave the
    // caller's pointer dangling.
    EXPECT_EQ(e.Indexes->FindOpenIndex(id), held);

    auto error = CatchNative([&] { e.Indexes->CompareRecordBuffersByIndex(99, one, two, 0); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->NativeError(), 11497);
    EXPECT_NE(std::string(error->what()).find("Cannot find index by ID = 99"), std::string::npos);
}

TEST(IndexManager, MovingInIndexOrderStartsFromTheStoredRecord) {
    Engine e;
    const int32_t id = e.AddDef(u"A", 7);
    uint8_t buffer[4] = {9, 9, 9, 9};
    TQVLNavigationInfo info;
    info.IndexID = id;
    info.GetRecordMode = grmNext;
    info.RecordBuffer = buffer;
    info.RecordID = {3, 0};
    // A record that is gone leaves the key the cursor holds for the index to move on from.
    e.Indexes->GetRecordBuffer(1, info);
    EXPECT_EQ(info.GetRecordResult, grrOK);
    EXPECT_EQ(info.GetRecordMode, grmNext);
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(e.World().Log, (std::vector<std::string>{"move 1"}));

    // A stored record is read first: the move starts from its key as stored.
    e.Records->Put({3, 0}, {1, 2, 3, 4});
    e.Indexes->GetRecordBuffer(1, info);
    EXPECT_EQ(info.GetRecordResult, grrOK);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(e.World().Log, (std::vector<std::string>{"move 1", "move 1"}));

    const int32_t reads = e.Records->Reads;
    info.FirstPosition = true;
    // At the first position there is no current record to start from, so the record manager's read
    // count must stay the same.
    e.Indexes->GetRecordBuffer(1, info);
    EXPECT_EQ(e.Records->Reads, reads); // nothing to re-read before the first record
}

TEST(IndexManager, CreatingAllIndexesTakesTheirRootsInOneRequest) {
    Engine e;
    const int32_t a = e.AddDef(u"A"), b = e.AddDef(u"B"), c = e.AddDef(u"C");
    // An arbitrary mark, looked for again in the State argument of the page request.
    e.Table.FTableState.TableState = 77;
    e.Indexes->CreateAllIndexes(5);
    ASSERT_EQ(e.Table.AddPagesCalls.size(), 1u);
    const AddPagesCall& call = e.Table.AddPagesCalls[0];
    EXPECT_EQ(call.Count, 3);
    EXPECT_EQ(call.SessionID, 5);
    EXPECT_EQ(call.StateType, dbstIndex);
    EXPECT_EQ(call.State, 77u);
    EXPECT_FALSE(call.ConsecutiveOrder);
    EXPECT_TRUE(call.DoNotUse);
    EXPECT_EQ(e.Def(a)->FRootPageNo, 500);
    EXPECT_EQ(e.Def(b)->FRootPageNo, 503);
    EXPECT_EQ(e.Def(c)->FRootPageNo, 506);
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0);

    Engine none;
    none.Indexes->CreateAllIndexes(5);
    // Without definitions no request is made at all, not even one for zero pages.
    EXPECT_TRUE(none.Table.AddPagesCalls.empty());
}

TEST(IndexManager, StreamsCarryTheDefinitionsThenThePagesAndLoadingClosesOpenIndexes) {
    Engine e;
    TQVLMemoryPageManager pages;
    e.Table.PageManager = &pages;
    const int32_t id = e.AddDef(u"A", 0, 1);
    e.Def(id)->GetIndexColumn(0).SetFieldName(u"N");
    pages.DirectAddPage();
    TQVLMemoryStream stream;
    e.Indexes->SaveToStream(stream);

    Engine f;
    TQVLMemoryPageManager loadedPages;
    f.Table.PageManager = &loadedPages;
    // In its own database this index gets id 1, the same id as the one in the stream. If loading
    // left it open, the old object would go on answering for the new definition.
    f.AddDef(u"OLD", 3);
    f.Indexes->OpenIndex(1);
    stream.Seek(0, soBeginning);
    f.Indexes->LoadFromStream(stream);
    EXPECT_EQ(f.Indexes->GetOpenIndexCount(), 0);
    ASSERT_EQ(f.Indexes->GetIndexDefs().Count(), 1);
    EXPECT_EQ(f.Indexes->GetIndexDefs().GetIndexDef(0)->GetName(), u"A");
    EXPECT_EQ(loadedPages.GetPageCount(), pages.GetPageCount());
    // Ending exactly at the end of the stream shows that loading consumed both parts, the
    // definitions and the pages, and that neither read too much or too little.
    EXPECT_EQ(stream.GetPosition(), stream.GetSize());
}

TEST(IndexManager, ReplacingTheDefinitionsClosesOpenIndexes) {
    Engine e;
    e.AddDef(u"A", 3);
    e.Indexes->OpenIndex(1);
    TQVLIndexDefs replacement;
    TQVLIndexDef* def = replacement.AddCreated();
    def->SetName(u"B");
    // The same id as the open index, on purpose: an object left open would be found again and
    // report root 3, while the replacement has 9.
    def->FObjectID = 1;
    def->FRootPageNo = 9;
    e.Indexes->CreateIndexDefs(replacement);
    EXPECT_EQ(e.Indexes->GetOpenIndexCount(), 0);
    EXPECT_EQ(e.Indexes->OpenIndex(1)->GetIndexDef()->FRootPageNo, 9);
}

} // namespace
} // namespace qvl
