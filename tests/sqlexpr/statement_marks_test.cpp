// Statement atomicity inside transactions and isolation between sessions, through local sessions
// and local cursors on memory and disk databases (foreign keys parse through the SQL expression
// services, hence this folder): statement marks, refused changes undone whole while the
// transaction goes on, DDL refused on tables a transaction holds, and cancels that touch no
// other session's work. A second session reads on a thread of its own; every step is checked
// against a model of the rows.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/catch_native.h"
#include "core/temp_dir.h"
#include "core/variant.h"
#include "engines/disk/disk_database_data.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory/memory_table_data.h"
#include "engines/memory_table_kit.h"
#include "sqlexpr/expression.h"
#include "storage/schema/constraint_defs.h"
#include "storage/table/advanced_table_data.h"
#include "storage/table/btree_index.h"
#include "storage/table/constraint_manager.h"
#include "storage/table/expression_services.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

// Runs jobs on one thread of its own, one at a time (a session connects and works there).
class Worker {
public:
    // FThread is the last member, so the mutex, the condition variable and the flags are built
    // before Loop starts to use them. Moving it up would let the thread run on members that don't
    // exist yet.
    Worker() : FThread([this] { Loop(); }) {}
    ~Worker() {
        {
            // The flag is set under the lock so that Loop can't miss it between testing its
            // condition and going to sleep.
            std::lock_guard lock(FGuard);
            FStop = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    // Hands over the address of Job and blocks until Loop has cleared it, so the lambda and what
    // it captures by reference stay alive for as long as they are used. An exception from the job
    // is raised again here, on the calling thread. One thread at a time may call this, as there is
    // a single slot for the job.
    void Run(const std::function<void()>& Job) {
        std::unique_lock lock(FGuard);
        FJob = &Job;
        // Drops the failure of an earlier job, which would otherwise be raised again after this
        // one.
        FFailure = nullptr;
        FChanged.notify_all();
        FChanged.wait(lock, [&] { return FJob == nullptr; });
        if (FFailure) std::rethrow_exception(FFailure);
    }

private:
    void Loop() {
        std::unique_lock lock(FGuard);
        for (;;) {
            FChanged.wait(lock, [&] { return FStop || FJob != nullptr; });
            // The job is tested rather than the stop flag, so a job that was already handed over
            // still runs before the thread ends.
            if (FJob == nullptr) return;
            try {
                (*FJob)();
            } catch (...) {
                // An exception that left the thread function would end the process, so it is
                // stored for Run to raise.
                FFailure = std::current_exception();
            }
            // The null pointer is the signal that the job is done. Run and Loop wait on the same
            // condition variable, one for null and the other for a job.
            FJob = nullptr;
            FChanged.notify_all();
        }
    }
    std::mutex FGuard;
    std::condition_variable FChanged;
    const std::function<void()>* FJob = nullptr;
    std::exception_ptr FFailure;
    bool FStop = false;
    std::thread FThread;
};

// ---- The tables -----------------------------------------------------------------------------
// P (K, primary "PK"); C (K, P referencing P, refusing delete and key update of a referenced
// parent); T (K with the unique index "IK" and the unique constraint it implies; V; B a BLOB).

TQVLFieldDef* AddField(TQVLFieldDefs& Fields, const char16_t* Name, TQVLAdvancedFieldType Type) {
    TQVLFieldDef* def = Fields.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, 0);
    if (Type == aftBlob) {
        def->FBLOBBlockSize = 1000;
        def->FBLOBCompressionAlgorithm = acaNone;
    }
    return def;
}

// Adds a unique index on the single column K, so a table that uses this needs a field of that
// name. The definition stays owned by Indexes and the returned pointer is borrowed.
TQVLIndexDef* AddIndex(TQVLIndexDefs& Indexes, const char16_t* Name, bool Primary) {
    TQVLIndexDef* def = Indexes.AddCreated();
    def->SetName(Name);
    def->SetColumnCount(1);
    def->GetIndexColumn(0).SetFieldName(u"K");
    def->FPrimary = Primary;
    def->FUnique = true;
    return def;
}

struct TableDefs {
    TQVLFieldDefs Fields;
    TQVLIndexDefs Indexes;
    TQVLConstraintDefs Constraints;
    // When false, Create passes a null index list. DefineC leaves it so, as C has no index of its
    // own.
    bool WithIndexes = false;
};

void DefineP(TableDefs& D) {
    AddField(D.Fields, u"K", aftInteger);
    AddIndex(D.Indexes, u"PK", true);
    TQVLConstraintDefPrimary* pk = D.Constraints.AddPK();
    pk->SetName(u"PK");
    // The constraint finds its index by name, so this text must match the index added above.
    pk->FIndexName = u"PK";
    pk->Columns.push_back({u"K", 0});
    D.WithIndexes = true;
}

void DefineC(TableDefs& D, const char16_t* Parent = u"P",
             TQVLConstraintForeignKeyAction OnDelete = cfkaDefault) {
    AddField(D.Fields, u"K", aftInteger);
    AddField(D.Fields, u"P", aftInteger);
    TQVLConstraintDefForeignKey* fk = D.Constraints.AddFK();
    fk->SetName(u"FK_C");
    // The parent is referred to by name, and the callers create that table before this one.
    fk->FReferencedTableName = Parent;
    fk->Columns.push_back({u"P", 0});
    fk->FDeleteAction = OnDelete;
    fk->FUpdateAction = cfkaDefault;
}

void DefineT(TableDefs& D) {
    AddField(D.Fields, u"K", aftInteger);
    AddField(D.Fields, u"V", aftInteger);
    AddField(D.Fields, u"B", aftBlob);
    // The unique constraint is derived from the index definition instead of being written out a
    // second time. The BLOB added just before is field 2, the number that Insert and Update pass
    // to WriteBLOB.
    IndexDefToConstraintDef(*AddIndex(D.Indexes, u"IK", false), D.Constraints);
    D.WithIndexes = true;
}

// ---- A database with sessions and cursors ---------------------------------------------------

class World {
public:
    explicit World(bool Disk) : FDisk(Disk) {
        StartEngines();
        // Foreign keys need the SQL expression services to parse their conditions, so these are
        // installed before a table is made. The services found here are kept and put back by the
        // destructor.
        FOldServices = SetExpressionServices(MakeSQLExpressionServices());
        FName = Disk ? FDir.File("marks.qvl") : testkit::UniqueDatabaseName();
        if (Disk) {
            // This session just makes the database file and is gone when the block ends. The
            // test's own sessions then open the file by its name.
            TQVLLocalSession maker;
            Prepare(maker);
            maker.FOptions = {8, 4096, 8, 10};
            maker.CreateDatabase();
        }
    }
    ~World() {
        // Cursors go first, while the sessions they belong to are still connected.
        for (auto& c : FCursors)
            Quietly([&] { Release(*c); });
        FCursors.clear();
        TQVLDatabaseData* memory = nullptr;
        for (auto& s : FSessions) {
            // A memory database outlives its sessions and has to be deleted here. Its address is
            // picked up now because a session is asked for it while connected.
            if (!FDisk && s->GetDatabaseData() != nullptr) memory = s->GetDatabaseData();
        }
        // A session that connected on a worker's thread is disconnected on that thread as well.
        // The loop after this one takes the rest.
        for (auto& owner : FOwners)
            if (owner.second != nullptr)
                owner.second->Run([&] { Quietly([&] { owner.first->SetConnected(false); }); });
        FOwners.clear();
        for (auto& s : FSessions)
            Quietly([&] { s->SetConnected(false); });
        FSessions.clear();
        // Follows the removal of the sessions, which pointed into it. On disk the pointer stayed
        // null and this does nothing.
        delete memory;
        SetExpressionServices(FOldServices);
    }
    bool Disk() const noexcept { return FDisk; }

    // Sessions prepared by one World share FName, and so they meet in the same database: by file
    // on disk, by name in memory.
    void Prepare(TQVLLocalSession& S) const {
        if (FDisk) {
            S.FDatabaseFileName = FName;
            S.FExclusive = true;
            S.FLockParams = {1000, 1};
        } else {
            S.FInMemory = true;
            S.FDatabaseName = FName;
            S.FDatabaseFileName = FName;
        }
    }
    // A connected session; with a worker, it connects (and must work) on the worker's thread.
    TQVLLocalSession& NewSession(Worker* On = nullptr) {
        auto s = std::make_unique<TQVLLocalSession>();
        Prepare(*s);
        TQVLLocalSession* raw = s.get();
        if (On != nullptr)
            On->Run([&] { raw->SetConnected(true); });
        else
            raw->SetConnected(true);
        FSessions.push_back(std::move(s));
        // Keeps a plain pointer to the worker, and the destructor runs a job on it, so a worker
        // has to outlive the World. A session is entered here after it has connected.
        FOwners.emplace_back(raw, On);
        return *raw;
    }
    // Creates a table through a cursor of S.
    void Create(TQVLLocalSession& S, const char16_t* Name, TableDefs& D) {
        TQVLLocalCursor& c = NewCursor(S, Name);
        // The disk engine has a create call of its own; a memory table comes into being when it is
        // opened with field definitions. Either way the cursor is released at once and the table
        // stays in the database.
        if (FDisk) {
            c.CreateTable(&D.Fields, D.WithIndexes ? &D.Indexes : nullptr, &D.Constraints);
        } else {
            c.OpenTableByFieldDefs(&D.Fields, D.WithIndexes ? &D.Indexes : nullptr, &D.Constraints);
        }
        Release(c);
    }
    void CreateAll(TQVLLocalSession& S) {
        TableDefs p, c, t;
        DefineP(p);
        DefineC(c);
        DefineT(t);
        // P has to exist before C, whose foreign key names it.
        Create(S, u"P", p);
        Create(S, u"C", c);
        Create(S, u"T", t);
    }
    TQVLLocalCursor& NewCursor(TQVLLocalSession& S, const char16_t* Table) {
        std::unique_ptr<TQVLCursor> made = S.CreateCursor(Table, false);
        auto* local = dynamic_cast<TQVLLocalCursor*>(made.get());
        // The pointer is cast first and the ownership is released afterwards, so the cursor passes
        // to FCursors as its real type. It lives there until the World ends, even if a test
        // releases it earlier.
        EXPECT_NE(local, nullptr);
        (void)made.release();
        FCursors.emplace_back(local);
        return *local;
    }
    TQVLLocalCursor& Open(TQVLLocalSession& S, const char16_t* Table) {
        TQVLLocalCursor& c = NewCursor(S, Table);
        // Null definitions mean that the table exists and brings its own. The two record buffers
        // allocated next are given back by Release.
        c.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        c.FCurrentRecordBuffer = c.AllocateRecordBuffer();
        c.FEditRecordBuffer = c.AllocateRecordBuffer();
        return c;
    }
    static void Release(TQVLLocalCursor& C) {
        Quietly([&] { C.CloseTable(); });
        if (C.FCurrentRecordBuffer != nullptr) C.FreeRecordBuffer(C.FCurrentRecordBuffer);
        if (C.FEditRecordBuffer != nullptr) C.FreeRecordBuffer(C.FEditRecordBuffer);
        if (C.FKeyBuffer != nullptr) C.FreeRecordBuffer(C.FKeyBuffer);
        // Cleared pointers make a second Release find no buffers to free. That happens regularly:
        // tests release cursors themselves and the World's destructor goes over them again.
        C.FCurrentRecordBuffer = C.FEditRecordBuffer = C.FKeyBuffer = nullptr;
    }

private:
    bool FDisk;
    testkit::TempDir FDir;
    AnsiString FName;
    std::shared_ptr<TQVLExpressionServices> FOldServices;
    std::vector<std::unique_ptr<TQVLLocalSession>> FSessions;
    std::vector<std::pair<TQVLLocalSession*, Worker*>> FOwners;
    std::vector<std::unique_ptr<TQVLLocalCursor>> FCursors;
};

// ---- Cursor steps ----------------------------------------------------------------------------

void SetInt(TQVLLocalCursor& C, int32_t No, std::optional<int32_t> Value) {
    // A missing value is stored as a NULL that still has the integer type.
    TQVLVariant v;
    if (Value)
        v.SetAsInteger(*Value);
    else
        v.Clear(bftSignedInt32);
    C.SetFieldValue(v, No, true);
}

void WriteBLOB(TQVLLocalCursor& C, int32_t No, const std::string& Bytes) {
    TQVLStream* w = C.InternalCreateBlobStream(true, No, bomWrite);
    // For empty Bytes the stream is opened and closed without a write. Closing must come before
    // the post that stores the row.
    if (!Bytes.empty()) w->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    C.InternalCloseBLOB(No);
}

std::string ReadBLOB(TQVLLocalCursor& C, int32_t No) {
    TQVLVariant v;
    C.GetFieldValue(v, No, true, true);
    // NULL is answered before a stream is opened. The text "<null>" is the one the model uses for
    // a row that was given no BLOB.
    if (v.GetIsNull()) return "<null>";
    TQVLStream* s = C.InternalCreateBlobStream(false, No, bomRead);
    std::string bytes(static_cast<size_t>(s->GetSize()), '\0');
    if (!bytes.empty()) s->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    C.InternalCloseBLOB(No);
    return bytes;
}

// Inserts a row of int fields (and T's BLOB); true when the post went through.
bool Insert(TQVLLocalCursor& C, const std::vector<std::optional<int32_t>>& Values,
            const std::optional<std::string>& Blob = std::nullopt) {
    // Starts a fresh record and fills it by position, so a short list leaves the later fields
    // NULL: {70, 7} on T gives K and V and no BLOB.
    C.InternalInitRecord(C.FCurrentRecordBuffer, true);
    for (size_t i = 0; i < Values.size(); ++i)
        SetInt(C, static_cast<int32_t>(i), Values[i]);
    if (Blob) WriteBLOB(C, 2, *Blob);
    C.InternalPost(true);
    // A refused post shows in FErrorCode and not as an exception. The record is still being
    // inserted then, and the cancel gives it up together with a BLOB value written for it.
    const bool ok = C.FErrorCode == 0;
    if (!ok) C.InternalCancel(true);
    return ok;
}

// Locate moves to the row and GetRecordBuffer loads it into FCurrentRecordBuffer. Delete and
// Update rely on that loaded record.
bool Find(TQVLLocalCursor& C, int32_t Key) {
    TQVLVariant v;
    v.SetAsInteger(Key);
    return C.Locate(u"K", {&v}, false, false) && C.GetRecordBuffer(grmCurrent) == grrOK;
}

bool Delete(TQVLLocalCursor& C, int32_t Key) {
    // A missing key and a refused delete both give false. A test that needs to know which one it
    // was has to look at FErrorMessage.
    if (!Find(C, Key)) return false;
    C.InternalDelete();
    return C.FErrorCode == 0;
}

// Sets field No of the row with Key to Value (and T's BLOB when given).
bool Update(TQVLLocalCursor& C, int32_t Key, int32_t No, int32_t Value,
            const std::optional<std::string>& Blob = std::nullopt) {
    if (!Find(C, Key)) return false;
    // The edit starts from a copy of the loaded record, so fields that are not set keep their
    // values while the current buffer still holds the old row.
    std::memcpy(C.FEditRecordBuffer, C.FCurrentRecordBuffer,
                static_cast<size_t>(C.FRecordBufferSize));
    C.InternalEdit();
    SetInt(C, No, Value);
    if (Blob) WriteBLOB(C, 2, *Blob);
    C.InternalPost(false);
    const bool ok = C.FErrorCode == 0;
    if (!ok) C.InternalCancel(false);
    return ok;
}

// Every row as text, in natural order (sorted afterwards, the order is the engine's) or in the
// order of index IndexName (kept: it must come sorted).
std::vector<std::string> Rows(TQVLLocalCursor& C, const char16_t* IndexName = nullptr) {
    std::vector<std::string> rows;
    if (IndexName != nullptr) C.SetIndexName(IndexName);
    // Places the cursor before the first record, so the loop's first grmNext delivers it.
    C.InternalFirst();
    const int32_t fields = C.FVisibleFieldDefs.Count();
    while (C.GetRecordBuffer(grmNext) == grrOK) {
        std::string row;
        for (int32_t f = 0; f < fields; ++f) {
            if (f > 0) row += ":";
            const TQVLFieldDef* def = C.FVisibleFieldDefs.GetDef(f);
            TQVLVariant v;
            if (def->FAdvancedFieldType != aftBlob) C.GetFieldValue(v, f, true, true);
            row += def->FAdvancedFieldType == aftBlob ? ReadBLOB(C, f)
                   : v.GetIsNull()                    ? std::string("NULL")
                                                      : std::to_string(v.GetAsInteger());
        }
        rows.push_back(row);
    }
    // With an index the order is left alone, since it is part of what is being tested, and the
    // natural order is restored for the next call. Without one the texts are sorted, as the model
    // does with its own.
    if (IndexName != nullptr)
        C.SetIndexName(u"");
    else
        std::sort(rows.begin(), rows.end());
    return rows;
}

// Each row is followed by a blank, the last one too, which is why the expected strings in the
// tests end with a blank.
std::string Text(const std::vector<std::string>& Rows) {
    std::string all;
    for (const auto& r : Rows)
        all += r + " ";
    return all;
}

// The B-tree of every index of the cursor's table passes the controllers' integrity check.
void CheckIndexes(TQVLLocalCursor& C) {
    TQVLTableData* table = C.GetTableData();
    ASSERT_NE(table, nullptr);
    TQVLBaseIndexManager* indexes = table->GetIndexManager();
    // A table without an index manager has nothing to check and passes.
    if (indexes == nullptr) return;
    for (int32_t i = 0; i < indexes->GetIndexDefs().Count(); ++i) {
        auto* index = dynamic_cast<TQVLBTreeIndex*>(
            indexes->OpenIndex(indexes->GetIndexDefs().GetIndexDef(i)->FObjectID));
        // A failed ASSERT leaves this helper and not the test that called it, so the test goes on
        // after the failure is recorded.
        ASSERT_NE(index, nullptr);
        EXPECT_NO_THROW(index->CheckIntegrity(CursorSessionID(&C)));
    }
}

// ---- The model of the rows -------------------------------------------------------------------

struct Model {
    std::set<int32_t> P;
    std::set<std::pair<int32_t, int32_t>> C;
    // Maps K to V and the BLOB text. A row without a BLOB holds the text "<null>", as ReadBLOB
    // returns it.
    std::map<int32_t, std::pair<int32_t, std::string>> T;

    std::string PText(bool Sorted = true) const {
        std::vector<std::string> rows;
        for (int32_t k : P)
            rows.push_back(std::to_string(k));
        // Sorting is by text, to match Rows in natural order: keys 2 and 10 come out as 10, 2.
        // PKeyOrder leaves them as 2, 10, the order of the index.
        if (Sorted) std::sort(rows.begin(), rows.end());
        return Text(rows);
    }
    // P in key order (the index's order): numbers, not text.
    std::string PKeyOrder() const {
        std::vector<std::string> rows;
        for (int32_t k : P)
            rows.push_back(std::to_string(k));
        return Text(rows);
    }
    std::string CText() const {
        std::vector<std::string> rows;
        for (auto [k, p] : C)
            rows.push_back(std::to_string(k) + ":" + std::to_string(p));
        std::sort(rows.begin(), rows.end());
        return Text(rows);
    }
    std::vector<std::string> TRows() const {
        std::vector<std::string> rows;
        for (const auto& [k, v] : T)
            rows.push_back(std::to_string(k) + ":" + std::to_string(v.first) + ":" + v.second);
        return rows;
    }
    std::string TText() const {
        std::vector<std::string> rows = TRows();
        std::sort(rows.begin(), rows.end());
        return Text(rows);
    }
    std::string TKeyOrder() const { return Text(TRows()); }
};

// ---- The two-session table of cases ----------------------------------------------------------

enum class Change {
    Insert,
    Update,
    Delete,
    // From here to BulkUpdateRefused the change has to fail and leave the rows as they were, so
    // Apply adds nothing to Pending for these.
    RefusedFK,
    RefusedUnique,
    RefusedKeyUpdate,
    BulkRefused,
    BulkUpdateRefused,
    DDL
};

const char* NameOf(Change C) {
    switch (C) {
    case Change::Insert:
        return "insert";
    case Change::Update:
        return "update";
    case Change::Delete:
        return "delete";
    case Change::RefusedFK:
        return "refused foreign-key action";
    case Change::RefusedUnique:
        return "refused unique key";
    case Change::RefusedKeyUpdate:
        return "refused key update";
    case Change::BulkRefused:
        return "bulk delete refused half-way";
    case Change::BulkUpdateRefused:
        return "bulk update refused half-way";
    case Change::DDL:
        return "DDL";
    }
    return "?";
}

struct Case {
    bool Disk;
    bool InTransaction;
    Change What;
    // Has no effect when InTransaction is false, as Run then returns before it looks at this.
    bool Commit; // how the transaction ends
};

std::string Describe(const Case& C) {
    return std::string(C.Disk ? "disk" : "memory") + " / " +
           (C.InTransaction ? (C.Commit ? "transaction, commit" : "transaction, rollback")
                            : "autocommit") +
           " / " + NameOf(C.What);
}

class Matrix {
public:
    explicit Matrix(const Case& C) : FCase(C), FWorld(C.Disk) {
        Writer = &FWorld.NewSession();
        // The reader connects on its own thread. Worker::Run blocks the caller, so the two
        // sessions take turns in a fixed order and don't run at the same moment, which keeps the
        // cases repeatable.
        Reader = &FWorld.NewSession(&FReaderThread);
        FWorld.CreateAll(*Writer);
        P = &FWorld.Open(*Writer, u"P");
        Cc = &FWorld.Open(*Writer, u"C");
        T = &FWorld.Open(*Writer, u"T");
        // The reader's cursors are opened on the thread where they will be used.
        FReaderThread.Run([&] {
            RP = &FWorld.Open(*Reader, u"P");
            RC = &FWorld.Open(*Reader, u"C");
            RT = &FWorld.Open(*Reader, u"T");
        });
        // No transaction is open, so each insert is final and goes straight into Committed. Parent
        // 3 gets the child row 10 below; the refused foreign-key cases depend on that row.
        for (int32_t k : {1, 2, 3, 4, 5}) {
            EXPECT_TRUE(Insert(*P, {k})) << WideToUtf8(P->FErrorMessage);
            Committed.P.insert(k);
        }
        EXPECT_TRUE(Insert(*Cc, {10, 3})) << WideToUtf8(Cc->FErrorMessage);
        Committed.C.insert({10, 3});
        EXPECT_TRUE(Insert(*T, {1, 100}, std::string("a"))) << WideToUtf8(T->FErrorMessage);
        EXPECT_TRUE(Insert(*T, {2, 200}, std::string("b"))) << WideToUtf8(T->FErrorMessage);
        Committed.T = {{1, {100, "a"}}, {2, {200, "b"}}};
        Pending = Committed;
    }
    ~Matrix() {
        // Releases the reader's cursors on their own thread. The World's destructor comes to them
        // later on the main thread and finds the buffers already gone.
        FReaderThread.Run([&] {
            for (TQVLLocalCursor* c : {RP, RC, RT})
                World::Release(*c);
        });
    }

    // Every view against the model: the writer sees its own rows; a reader sees the committed
    // ones on disk and, on a memory table (one version of each row), the writer's.
    void Check(const std::string& Step) {
        const std::string where = Describe(FCase) + " / " + Step;
        // Read once before the reader's part, since it also decides whether the reader's index
        // order and the B-trees are checked.
        const bool open = Writer->GetInTransaction();
        EXPECT_EQ(Text(Rows(*P)), Pending.PText()) << where;
        EXPECT_EQ(Text(Rows(*P, u"PK")), Pending.PKeyOrder()) << where;
        EXPECT_EQ(Text(Rows(*Cc)), Pending.CText()) << where;
        EXPECT_EQ(Text(Rows(*T)), Pending.TText()) << where;
        EXPECT_EQ(Text(Rows(*T, u"IK")), Pending.TKeyOrder()) << where;
        // On disk the reader must not see the pending change, so it is held against Committed. The
        // memory engine has a single version of a row, and Pending is the right model there.
        const Model& seen = FCase.Disk ? Committed : Pending;
        std::string p, pk, c, t, tk;
        // The worker just collects texts. The comparisons follow on the main thread, after Run has
        // returned and the strings are complete.
        FReaderThread.Run([&] {
            p = Text(Rows(*RP));
            c = Text(Rows(*RC));
            t = Text(Rows(*RT));
            // A memory table's reader walks the committed index pages over the writer's
            // records while a transaction is open: that walk is another issue's (item 4).
            if (FCase.Disk || !open) {
                pk = Text(Rows(*RP, u"PK"));
                tk = Text(Rows(*RT, u"IK"));
            }
        });
        EXPECT_EQ(p, seen.PText()) << where << " (reader)";
        EXPECT_EQ(c, seen.CText()) << where << " (reader)";
        EXPECT_EQ(t, seen.TText()) << where << " (reader)";
        if (FCase.Disk || !open) {
            EXPECT_EQ(pk, seen.PKeyOrder()) << where << " (reader, index order)";
            EXPECT_EQ(tk, seen.TKeyOrder()) << where << " (reader, index order)";
        }
        if (!open) {
            CheckIndexes(*P);
            CheckIndexes(*T);
        }
    }

    void Publish() {
        // Outside a transaction a change is committed at once, so the two models become equal.
        // Inside one this does nothing, and Run can call it after a step without asking which case
        // it is in.
        if (!Writer->GetInTransaction()) Committed = Pending;
    }

    // The change under test; the model follows what must stay.
    void Apply() {
        switch (FCase.What) {
        case Change::Insert:
            EXPECT_TRUE(Insert(*T, {3, 300}, std::string("c")));
            Pending.T[3] = {300, "c"};
            break;
        case Change::Update:
            EXPECT_TRUE(Update(*T, 1, 1, 111, std::string("aa")));
            Pending.T[1] = {111, "aa"};
            break;
        case Change::Delete:
            EXPECT_TRUE(Delete(*T, 2));
            Pending.T.erase(2);
            break;
        case Change::RefusedFK:
            // Parent 3 has a child: its delete is refused (11455) and the parent stays.
            EXPECT_FALSE(Delete(*P, 3));
            // Delete also gives false when the key is missing, so the message is searched for
            // 11455 to show that the foreign key was the reason.
            EXPECT_NE(WideToUtf8(P->FErrorMessage).find("11455"), std::string::npos)
                << WideToUtf8(P->FErrorMessage);
            break;
        case Change::RefusedUnique:
            // The unique constraint refuses the key; the BLOB value made for it goes.
            EXPECT_FALSE(Insert(*T, {1, 999}, std::string("dup")));
            break;
        case Change::RefusedKeyUpdate:
            // Parent 3's key changes in the store and the index, then 11454 refuses it.
            EXPECT_FALSE(Update(*P, 3, 0, 33));
            break;
        case Change::BulkRefused: {
            // 1 and 2 go, then 3 is refused: all of it comes back.
            const int32_t code = NativeCodeOf([&] { P->DeleteVisibleRecords(); });
            // The bulk calls raise their error, unlike the single-row steps, which report it in
            // FErrorCode. NativeCodeOf turns it into a number.
            EXPECT_EQ(code, 11455);
            break;
        }
        case Change::BulkUpdateRefused: {
            // K := 100 for every parent: 1 takes it, 2 is refused (the key is taken).
            TQVLVariant hundred;
            hundred.SetAsInteger(100);
            // The bulk update brings an edit buffer of its own.
            P->FreeRecordBuffer(P->FEditRecordBuffer);
            // The freed address must not stay in the cursor during the bulk update. Afterwards a
            // new buffer is allocated, because Update copies into it and Release frees it.
            P->FEditRecordBuffer = nullptr;
            const int32_t code =
                NativeCodeOf([&] { P->UpdateVisibleRecords({u"K"}, {&hundred}, false); });
            P->FEditRecordBuffer = P->AllocateRecordBuffer();
            EXPECT_NE(code, 0);
            break;
        }
        case Change::DDL:
            if (Writer->GetInTransaction()) {
                // A table the transaction wrote refuses EMPTY and DROP; the write stays.
                EXPECT_TRUE(Insert(*T, {4, 400}, std::string("d")));
                Pending.T[4] = {400, "d"};
                const int32_t empty =
                    NativeCodeOf([&] { FWorld.NewCursor(*Writer, u"T").EmptyTable(); });
                const int32_t drop =
                    NativeCodeOf([&] { FWorld.NewCursor(*Writer, u"T").DeleteTable(false); });
                if (FCase.Disk) {
                    // The disk engine refuses a table in use (the cursors have it open).
                    EXPECT_EQ(empty, 10785);
                    EXPECT_EQ(drop, 10838);
                } else {
                    // Here the refusal comes from the transaction that wrote the table: 50301 for
                    // emptying and 50300 for dropping.
                    EXPECT_EQ(empty, 50301);
                    EXPECT_EQ(drop, 50300);
                }
            } else {
                // A table of its own comes and goes.
                TableDefs x;
                DefineT(x);
                FWorld.Create(*Writer, u"X", x);
                FWorld.NewCursor(*Writer, u"X").DeleteTable(false);
                EXPECT_FALSE(Writer->TableExists(u"X"));
            }
            break;
        }
    }

    // More changes after it, in the same transaction.
    void More() {
        // Succeeding here shows that a refused change before it did not end or spoil the
        // transaction. Parent 6 goes in before child 11, which refers to it.
        EXPECT_TRUE(Insert(*T, {50, 5000}, std::string("z")));
        Pending.T[50] = {5000, "z"};
        EXPECT_TRUE(Insert(*P, {6}));
        Pending.P.insert(6);
        EXPECT_TRUE(Insert(*Cc, {11, 6}));
        Pending.C.insert({11, 6});
        // Row 1 is there in all the cases, since the delete case takes row 2. No BLOB is given, so
        // only V changes in the model and the "aa" of the update case stays.
        EXPECT_TRUE(Update(*T, 1, 1, 101));
        Pending.T[1].first = 101;
    }

    void Run() {
        Check("start");
        if (FCase.InTransaction) Writer->StartTransaction();
        Apply();
        Publish();
        Check("after the change");
        // Without a transaction there is nothing to commit or roll back, and the case ends here.
        if (!FCase.InTransaction) return;
        More();
        Check("after more changes");
        if (FCase.Commit) {
            Writer->Commit(false);
            Committed = Pending;
        } else {
            Writer->Rollback();
            // The model undoes the transaction by going back to the committed rows, which drops
            // the tested change and those of More together.
            Pending = Committed;
        }
        Check(FCase.Commit ? "after commit" : "after rollback");
        // The tables take changes again, from either session.
        EXPECT_TRUE(Insert(*T, {70, 7}));
        Pending.T[70] = {7, "<null>"};
        Publish();
        bool inserted = false;
        FReaderThread.Run([&] { inserted = Insert(*RT, {71, 8}); });
        EXPECT_TRUE(inserted) << Describe(FCase);
        Pending.T[71] = {8, "<null>"};
        Publish();
        Check("after the next changes");
    }

    Case FCase;
    // Declared before FWorld and so destroyed after it: the World's destructor still needs this
    // thread to disconnect the reader.
    Worker FReaderThread;
    World FWorld;
    TQVLLocalSession* Writer = nullptr;
    TQVLLocalSession* Reader = nullptr;
    TQVLLocalCursor *P = nullptr, *Cc = nullptr, *T = nullptr;
    TQVLLocalCursor *RP = nullptr, *RC = nullptr, *RT = nullptr;
    // Committed holds the rows as of the last commit, Pending the rows as the writer sees them.
    // Between transactions they are equal.
    Model Committed, Pending;
};

TEST(StatementMarksConcurrency, TwoSessionCasesAgreeWithTheModel) {
    const Change changes[] = {Change::Insert,
                              Change::Update,
                              Change::Delete,
                              Change::RefusedFK,
                              Change::RefusedUnique,
                              Change::RefusedKeyUpdate,
                              Change::BulkRefused,
                              Change::BulkUpdateRefused,
                              Change::DDL};
    for (bool disk : {false, true})
        for (Change change : changes) {
            // Nine changes on two engines, run three ways, make 54 worlds: without a transaction,
            // with one that commits, and with one that rolls back.
            Matrix({disk, false, change, true}).Run();
            Matrix({disk, true, change, true}).Run();
            Matrix({disk, true, change, false}).Run();
        }
}

// ---- Statement marks on one session ----------------------------------------------------------

struct MarksWorld : ::testing::Test {
    std::unique_ptr<World> W;
    TQVLLocalSession* S = nullptr;
    TQVLLocalCursor* T = nullptr;

    void Make(bool Disk) {
        // The new World is built before the old one in W would be destroyed. Tests that loop
        // therefore call TearDown at the end of a pass; otherwise the old destructor would take
        // away the expression services the new World had just installed.
        W = std::make_unique<World>(Disk);
        S = &W->NewSession();
        TableDefs t;
        DefineT(t);
        W->Create(*S, u"T", t);
        T = &W->Open(*S, u"T");
    }
    // Runs again after the test body, where resetting an empty pointer does nothing.
    void TearDown() override { W.reset(); }
    TQVLAdvancedTableData& Table() {
        return *static_cast<TQVLAdvancedTableData*>(T->GetTableData());
    }
};

TEST_F(MarksWorld, InsertRollbackInsertOnAMemoryTableWithAUniqueIndex) {
    for (int32_t run = 0; run < 4; ++run) {
        Make(false);
        S->StartTransaction();
        if (run == 0) {
            // The transaction's rollback takes the root its first insert made.
            ASSERT_TRUE(Insert(*T, {1, 10}, std::string("x")));
            S->Rollback();
        } else if (run == 1) {
            // A rolled-back statement mark does the same inside the transaction.
            S->BeginStatement();
            ASSERT_TRUE(Insert(*T, {1, 10}, std::string("x")));
            S->RollbackStatement();
        } else if (run == 3) {
            // The table's first change comes under both marks: its one mark stands for both,
            // and the inner rollback leaves it standing for the outer one.
            S->BeginStatement();
            S->BeginStatement();
            ASSERT_TRUE(Insert(*T, {1, 10}, std::string("x")));
            EXPECT_EQ(Table().GetStatementMarkCount(S->GetSessionID()), 1);
            S->RollbackStatement();
            EXPECT_EQ(Table().GetStatementMarkCount(S->GetSessionID()), 1);
            ASSERT_TRUE(Insert(*T, {2, 20}, std::string("y")));
            S->ReleaseStatement();
            EXPECT_EQ(Table().GetStatementMarkCount(S->GetSessionID()), 0);
        } else {
            // Nested marks: the inner one rolled back, the outer one released.
            S->BeginStatement();
            ASSERT_TRUE(Insert(*T, {1, 10}, std::string("x")));
            S->BeginStatement();
            ASSERT_TRUE(Insert(*T, {2, 20}, std::string("y")));
            ASSERT_TRUE(Insert(*T, {3, 30}));
            // The table changed under both marks and holds one for each. In run 3 both marks were
            // set before the first change, and there the count is 1.
            EXPECT_EQ(Table().GetStatementMarkCount(S->GetSessionID()), 2);
            S->RollbackStatement();
            EXPECT_EQ(Table().GetStatementMarkCount(S->GetSessionID()), 1);
            S->ReleaseStatement();
            EXPECT_EQ(Table().GetStatementMarkCount(S->GetSessionID()), 0);
        }
        // Run 2 keeps row 1, written before the inner mark. Run 3 keeps row 2, written after the
        // inner rollback. Runs 0 and 1 keep nothing.
        const std::string kept = run == 2 ? "1:10:x " : run == 3 ? "2:20:y " : "";
        EXPECT_EQ(Text(Rows(*T)), kept) << run;
        // The next insert works (no 10392 from a root that was rolled back).
        EXPECT_TRUE(Insert(*T, {5, 50}, std::string("five")))
            << run << " " << WideToUtf8(T->FErrorMessage);
        EXPECT_EQ(Text(Rows(*T, u"IK")), kept + "5:50:five ") << run;
        // Run 0 has already ended its transaction with the rollback; the others are still inside
        // theirs.
        if (S->GetInTransaction()) S->Commit(false);
        CheckIndexes(*T);
        EXPECT_EQ(Text(Rows(*T, u"IK")), kept + "5:50:five ") << run;
        // The BLOB values of the rolled-back rows are gone with them, the others are held.
        EXPECT_EQ(T->GetTableData()->GetBLOBValueCount(), kept.empty() ? 1 : 2) << run;
        TearDown();
    }
}

TEST_F(MarksWorld, MarksUndoManyChangesOnEitherEngine) {
    for (bool disk : {false, true}) {
        Make(disk);
        for (int32_t k = 1; k <= 40; ++k)
            ASSERT_TRUE(Insert(*T, {k, k}, std::string(300, static_cast<char>('a' + k % 26))));
        // The rows in index order, BLOBs included, as they must read again after the rollback.
        const std::string before = Text(Rows(*T, u"IK"));
        S->StartTransaction();
        S->BeginStatement();
        // Enough to split pages and add pages (disk rows, index pages), then undone.
        for (int32_t k = 100; k < 400; ++k)
            ASSERT_TRUE(Insert(*T, {k, k}, std::string(200, 'q')));
        for (int32_t k = 1; k <= 20; ++k)
            ASSERT_TRUE(Delete(*T, k));
        // With 300 inserts and 20 deletes before it, the mark now has to undo all three kinds of
        // change together.
        ASSERT_TRUE(Update(*T, 30, 1, -30, std::string("new")));
        S->RollbackStatement();
        EXPECT_EQ(Text(Rows(*T, u"IK")), before) << disk;
        // The transaction goes on and commits what came after.
        ASSERT_TRUE(Insert(*T, {500, 5}));
        S->Commit(false);
        CheckIndexes(*T);
        // The 40 committed rows and row 500. The record count is checked apart from the rows, as
        // it could go wrong by itself.
        EXPECT_EQ(Rows(*T, u"IK").size(), 41u) << disk;
        EXPECT_EQ(T->GetRecordCount(), 41) << disk;
        TearDown();
    }
}

TEST_F(MarksWorld, MarksTakenAgainPutTheIndexRootsBack) {
    for (bool disk : {false, true}) {
        Make(disk);
        for (int32_t k = 1; k <= 10; ++k) ASSERT_TRUE(Insert(*T, {k, k}));
        S->StartTransaction();
        // Marks taken and released, one and two deep, leave their storage for the next ones.
        for (int32_t k = 1; k <= 5; ++k) {
            // Pass k updates row k under the outer mark and row k + 5 under the inner one, so
            // after five passes V is negative in all ten rows. Both levels are released, so these
            // updates belong to the transaction and must be in before.
            S->BeginStatement();
            ASSERT_TRUE(Update(*T, k, 1, -k));
            S->BeginStatement();
            ASSERT_TRUE(Update(*T, k + 5, 1, -k - 5));
            S->ReleaseStatement();
            S->ReleaseStatement();
        }
        const std::string before = Text(Rows(*T, u"IK"));
        S->BeginStatement();
        ASSERT_TRUE(Insert(*T, {50, 50}));
        S->BeginStatement();
        // Enough keys to move the indexes' roots, which the inner rollback puts back.
        for (int32_t k = 100; k < 700; ++k) ASSERT_TRUE(Insert(*T, {k, k}));
        // Takes away the 600 keys but not row 50, which was written under the outer mark. The
        // release that follows keeps that row.
        S->RollbackStatement();
        S->ReleaseStatement();
        EXPECT_EQ(Text(Rows(*T, u"IK")), before + "50:50:<null> ") << disk;
        ASSERT_TRUE(Insert(*T, {60, 60})) << disk;
        S->Commit(false);
        CheckIndexes(*T);
        // Ten rows from the start, then 50 and 60.
        EXPECT_EQ(T->GetRecordCount(), 12) << disk;
        TearDown();
    }
}

TEST_F(MarksWorld, ARolledBackDeleteOfEveryRecordBringsThemBack) {
    for (bool disk : {false, true}) {
        Make(disk);
        for (int32_t k = 1; k <= 60; ++k)
            ASSERT_TRUE(Insert(*T, {k, k}, std::string(100, 'b')));
        const std::string before = Text(Rows(*T, u"IK"));
        S->StartTransaction();
        // This row is not committed yet when the mark is set, so the rollback has to bring back
        // the transaction's own work as well as the 60 committed rows.
        ASSERT_TRUE(Insert(*T, {61, 61}));
        S->BeginStatement();
        // No foreign keys: the store and every index are emptied at once.
        T->DeleteVisibleRecords();
        EXPECT_EQ(Rows(*T).size(), 0u) << disk;
        S->RollbackStatement();
        EXPECT_EQ(Text(Rows(*T, u"IK")), before + "61:61:<null> ") << disk;
        S->Commit(false);
        CheckIndexes(*T);
        EXPECT_EQ(T->GetRecordCount(), 61) << disk;
        // Reading again after the commit shows that the restored rows were stored and not just
        // visible inside the transaction.
        EXPECT_EQ(Text(Rows(*T, u"IK")), before + "61:61:<null> ") << disk;
        TearDown();
    }
}

TEST_F(MarksWorld, MarkWithoutATransactionOnlyCounts) {
    Make(false);
    // Ending a statement that was not begun is an error, for a release and for a rollback alike.
    EXPECT_EQ(NativeCodeOf([&] { S->ReleaseStatement(); }), 50304);
    EXPECT_EQ(NativeCodeOf([&] { S->RollbackStatement(); }), 50304);
    S->BeginStatement();
    ASSERT_TRUE(Insert(*T, {1, 1}));
    S->RollbackStatement();
    // Outside a transaction each record operation is final by itself.
    EXPECT_EQ(Text(Rows(*T)), "1:1:<null> ");
    // The mark was counted although it had nothing to undo, so the rollback brings the level back
    // to 0.
    EXPECT_EQ(S->GetStatementLevel(), 0);
}

TEST_F(MarksWorld, AutoIncrementValuesFollowTheMark) {
    for (bool disk : {false, true}) {
        W = std::make_unique<World>(disk);
        S = &W->NewSession();
        TableDefs a;
        AddField(a.Fields, u"K", aftAutoInc);
        AddField(a.Fields, u"V", aftInteger);
        W->Create(*S, u"A", a);
        TQVLLocalCursor& c = W->Open(*S, u"A");
        // Sets V alone and leaves K for the engine to fill in.
        auto add = [&](int32_t V) {
            c.InternalInitRecord(c.FCurrentRecordBuffer, true);
            SetInt(c, 1, V);
            c.InternalPost(true);
            return c.FErrorCode == 0;
        };
        ASSERT_TRUE(add(1));
        S->StartTransaction();
        S->BeginStatement();
        ASSERT_TRUE(add(2));
        ASSERT_TRUE(add(3));
        S->RollbackStatement();
        // Row 1 took the value 1, and the rolled-back rows took 2 and 3. The counter went back
        // with them, so this row gets 2 and reads 2:4.
        ASSERT_TRUE(add(4));
        S->Commit(false);
        // The rolled-back statement's values are given again.
        EXPECT_EQ(Text(Rows(c)), "1:1 2:4 ") << disk;
        TearDown();
    }
}

// ---- Foreign-key actions inside a transaction, against SQLite --------------------------------

std::string SqliteRun(const char* OnDelete, bool Commit, std::string& Children) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // A statement that SQLite refuses is undone by itself and the transaction stays open, so the
    // script just goes on with the next one.
    auto exec = [&](const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    // SQLite checks foreign keys only when this is switched on for the connection, and it has to
    // happen before BEGIN.
    exec("PRAGMA foreign_keys=ON");
    exec("CREATE TABLE p(k INTEGER PRIMARY KEY)");
    exec("CREATE TABLE g(k INTEGER, p INTEGER REFERENCES p(k) ON DELETE RESTRICT)");
    exec(std::string("CREATE TABLE c(k INTEGER, p INTEGER REFERENCES p(k) ON DELETE ") + OnDelete +
         " ON UPDATE RESTRICT)");
    exec("INSERT INTO p VALUES (1), (2), (3)");
    exec("INSERT INTO c VALUES (10, 1), (11, 2), (12, 3)");
    exec("INSERT INTO g VALUES (20, 3)");
    exec("BEGIN");
    exec("INSERT INTO p VALUES (4)");
    exec("INSERT INTO c VALUES (13, 4)");
    // Refused: 3 has a child in g whatever c's action is.
    exec("DELETE FROM p WHERE k = 3");
    // The outcome depends on the action: CASCADE removes child 10, SET NULL clears its parent,
    // RESTRICT refuses. The key update after it is refused while child 11 still refers to 2.
    exec("DELETE FROM p WHERE k = 1");
    exec("UPDATE p SET k = 22 WHERE k = 2");
    exec("INSERT INTO p VALUES (5)");
    exec(Commit ? "COMMIT" : "ROLLBACK");
    auto read = [&](const char* Sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, Sql, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row = std::to_string(sqlite3_column_int(st, 0));
            // Builds the same text as Rows does: the key alone for p, and key and parent for the
            // other two tables, with NULL spelled out.
            if (sqlite3_column_count(st) > 1)
                row += ":" + (sqlite3_column_type(st, 1) == SQLITE_NULL
                                  ? std::string("NULL")
                                  : std::to_string(sqlite3_column_int(st, 1)));
            rows.push_back(row);
        }
        // A statement has to be finalized before the connection is closed, because sqlite3_close
        // refuses while one is left.
        sqlite3_finalize(st);
        std::sort(rows.begin(), rows.end());
        return Text(rows);
    };
    const std::string parents = read("SELECT k FROM p");
    Children = read("SELECT k, p FROM c") + "| " + read("SELECT k, p FROM g");
    sqlite3_close(db);
    return parents;
}

TEST(StatementMarks, ForeignKeyActionsInsideATransactionAgreeWithSQLite) {
    const struct {
        TQVLConstraintForeignKeyAction Ours;
        const char* Sql;
    } actions[] = {{cfkaCascade, "CASCADE"}, {cfkaSetNull, "SET NULL"}, {cfkaDefault, "RESTRICT"}};
    for (bool disk : {false, true})
        for (const auto& action : actions)
            for (bool commit : {true, false}) {
                const std::string where = std::string(disk ? "disk " : "memory ") + action.Sql +
                                          (commit ? " commit" : " rollback");
                World w(disk);
                TQVLLocalSession& s = w.NewSession();
                TableDefs p, c, g;
                DefineP(p);
                DefineC(c, u"P", action.Ours);
                // G refuses the delete of its parent whatever action C has, so parent 3, with a
                // child in both tables, can't be deleted in any of the runs.
                DefineC(g, u"P", cfkaDefault);
                // DefineC gives its constraint the name FK_C, which table C already uses.
                g.Constraints.GetDef(0)->SetName(u"FK_G");
                w.Create(s, u"P", p);
                w.Create(s, u"C", c);
                w.Create(s, u"G", g);
                TQVLLocalCursor& pc = w.Open(s, u"P");
                TQVLLocalCursor& cc = w.Open(s, u"C");
                TQVLLocalCursor& gc = w.Open(s, u"G");
                for (int32_t k : {1, 2, 3})
                    ASSERT_TRUE(Insert(pc, {k}));
                for (auto [k, parent] : {std::pair{10, 1}, {11, 2}, {12, 3}})
                    ASSERT_TRUE(Insert(cc, {k, parent}));
                ASSERT_TRUE(Insert(gc, {20, 3}));
                s.StartTransaction();
                ASSERT_TRUE(Insert(pc, {4}));
                ASSERT_TRUE(Insert(cc, {13, 4}));
                // The cascade to C (when C cascades) is undone with the refused parent delete.
                EXPECT_FALSE(Delete(pc, 3)) << where;
                // Whether these two go through depends on the action, so the results aren't
                // asserted here. They appear in the message if the rows differ from SQLite's.
                const bool deleted = Delete(pc, 1);
                const bool updated = Update(pc, 2, 0, 22);
                ASSERT_TRUE(Insert(pc, {5}));
                if (commit)
                    s.Commit(false);
                else
                    s.Rollback();
                std::string children;
                const std::string parents = SqliteRun(action.Sql, commit, children);
                EXPECT_EQ(Text(Rows(pc)), parents)
                    << where << " deleted " << deleted << " updated " << updated;
                // The rows of C come before the bar and those of G after it, the same layout that
                // SqliteRun puts into Children.
                EXPECT_EQ(Text(Rows(cc)) + "| " + Text(Rows(gc)), children) << where;
                CheckIndexes(pc);
            }
}

// ---- DDL inside a transaction ----------------------------------------------------------------

TEST(StatementMarks, DropOfATableWrittenInTheTransactionIsRefused) {
    // The three passes differ in how the transaction ends: 0 commits, 1 rolls back, 2 disconnects
    // the session.
    for (int32_t end = 0; end < 3; ++end) {
        World w(false);
        TQVLLocalSession& s = w.NewSession();
        TableDefs t;
        DefineT(t);
        w.Create(s, u"T", t);
        TQVLLocalCursor& c = w.Open(s, u"T");
        ASSERT_TRUE(Insert(c, {1, 1}, std::string("kept")));
        s.StartTransaction();
        ASSERT_TRUE(Insert(c, {2, 2}, std::string("new")));
        // With the cursor closed, nothing but the open transaction holds the table, so the
        // refusals below can't come from a table in use.
        World::Release(c);
        auto* table = static_cast<TQVLAdvancedTableData*>(
            static_cast<TQVLMemoryDatabaseData*>(s.GetDatabaseData())->FindTableData(&c));
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(NativeCodeOf([&] { w.NewCursor(s, u"T").DeleteTable(false); }), 50300);
        EXPECT_EQ(NativeCodeOf([&] { w.NewCursor(s, u"T").EmptyTable(); }), 50301);
        EXPECT_EQ(NativeCodeOf([&] { w.NewCursor(s, u"T").RenameTable(u"T2"); }), 50303);
        EXPECT_TRUE(s.TableExists(u"T"));
        // Held in its database until the transaction ends.
        EXPECT_GE(s.GetDatabaseData()->GetTableDataPins(table), 1);
        if (end == 0) {
            s.Commit(false);
        } else if (end == 1) {
            s.Rollback();
        } else {
            // Disconnecting rolls back (ASan sees any use of a freed table here).
            s.SetConnected(false);
            s.SetConnected(true);
        }
        // The pins must be gone however the transaction ended. The table itself is still in the
        // memory database, so its address can be asked about even after the reconnect.
        EXPECT_EQ(s.GetDatabaseData()->GetTableDataPins(table), 0);
        TQVLLocalCursor& again = w.Open(s, u"T");
        // Row 2 survives the commit alone. Row 1 was inserted before the transaction and is there
        // each time.
        EXPECT_EQ(Text(Rows(again)), end == 0 ? "1:1:kept 2:2:new " : "1:1:kept ") << end;
        World::Release(again);
        // Once the transaction is over, DROP goes through.
        w.NewCursor(s, u"T").DeleteTable(false);
        EXPECT_FALSE(s.TableExists(u"T"));
    }
}

TEST(StatementMarks, IndexChangesOfAHeldTableAreRefused) {
    World w(false);
    TQVLLocalSession& s = w.NewSession();
    TableDefs t;
    DefineT(t);
    w.Create(s, u"T", t);
    TQVLLocalCursor& c = w.Open(s, u"T");
    s.StartTransaction();
    // This write is what makes the transaction hold the table. The refusals that follow hit the
    // same session that made it.
    ASSERT_TRUE(Insert(c, {1, 1}));
    TQVLIndexDef extra;
    extra.SetName(u"IV");
    extra.SetColumnCount(1);
    extra.GetIndexColumn(0).SetFieldName(u"V");
    EXPECT_EQ(NativeCodeOf([&] { c.AddIndex(&extra); }), 50302);
    EXPECT_EQ(NativeCodeOf([&] { c.DeleteIndex(u"IK"); }), 50302);
    EXPECT_EQ(NativeCodeOf([&] { c.DeleteAllIndexes(); }), 50302);
    s.Commit(false);
    // Reading by IK after the commit shows that the refused calls left the index in place and
    // usable.
    EXPECT_EQ(Text(Rows(c, u"IK")), "1:1:<null> ");
}

// ---- One session's failure never cancels another's work ---------------------------------------

TEST(StatementMarksConcurrency, AnotherSessionsRefusedEmptyLeavesTheTransactionAlone) {
    Worker other; // outlives the world, which disconnects b on it
    World w(false);
    TQVLLocalSession& a = w.NewSession();
    TQVLLocalSession& b = w.NewSession(&other);
    TableDefs t;
    DefineT(t);
    w.Create(a, u"T", t);
    TQVLLocalCursor& c = w.Open(a, u"T");
    a.StartTransaction();
    for (int32_t k = 1; k <= 30; ++k)
        ASSERT_TRUE(Insert(c, {k, k}));
    // A's cursor is closed, so what B runs into is A's open transaction alone.
    World::Release(c);
    int32_t empty = 0, index = 0;
    // B works on its own thread with cursors made there. The codes are carried out in variables
    // and checked after Run has returned.
    other.Run([&] {
        empty = NativeCodeOf([&] { w.NewCursor(b, u"T").EmptyTable(); });
        TQVLLocalCursor& bc = w.NewCursor(b, u"T");
        // Adding an index needs an open table, whereas EmptyTable above is called on a cursor that
        // was not opened.
        bc.OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        TQVLIndexDef extra;
        extra.SetName(u"IV");
        extra.SetColumnCount(1);
        extra.GetIndexColumn(0).SetFieldName(u"V");
        index = NativeCodeOf([&] { bc.AddIndex(&extra); });
        bc.CloseTable();
    });
    EXPECT_EQ(empty, 50301);
    EXPECT_EQ(index, 50302);
    // A's 30 rows were pending all through B's refused calls, and this commit has to find them
    // complete.
    a.Commit(false);
    TQVLLocalCursor& after = w.Open(a, u"T");
    // Counted once in natural order and once by index, since the store and the index could lose
    // rows independently of each other.
    EXPECT_EQ(Rows(after).size(), 30u);
    // The index holds every row: nothing of A's pending pages was cancelled.
    EXPECT_EQ(Rows(after, u"IK").size(), 30u);
    CheckIndexes(after);
}

} // namespace
} // namespace qvl
