/*
 * Drives the database component through its life: naming, opening, attached datasets, events, file
 * operations and messages. Most tests make a component on a memory database or on a file in a
 * temporary folder, act on it, and compare error codes, message texts or a log filled by handlers.
 * The fixture starts the dataset services before each test and stops them afterwards, so
 * components live inside the test body. Several tests replace process-wide hooks, namely the path
 * policy, the remote session factory and the delete clock, and these must be put back. The tests
 * of locked files and interrupted commits use a second process, since they need a holder or a
 * crash outside this one.
 */
#include "dataset/components/database.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/remote_session_factory.h"
#include "dataset/components/session.h"
#include "dataset/datasets.h"
#include "engines/file/database_journal.h"
#include "engines/local/local_session.h"
#include "platform/exception.h"
#include "platform/file.h"
#include "storage/session/database_path_policy.h"
#include "storage/table/database_data.h"
#include "tests/core/temp_dir.h"
#include "tests/dataset/framework/vector_dataset.h"
#include "tests/engines/disk/disk_table_kit.h"
#include "tests/engines/file/file_test_util.h"
#include "tests/support/code_of.h"
#include "tests/support/other_process_hold.h"

namespace qvl {

// Sets the use count directly, to reach its limit without two thousand million opens.
struct TQVLDatabaseTestAccess {
    static void SetRefCount(TQVLDatabase& Db, int32_t Count) { Db.FRefCount = Count; }
};

namespace {

class DatabaseComponent : public ::testing::Test {
protected:
    void SetUp() override { StartDatasets(); }
    void TearDown() override {
        // The policy is global. Clearing it here also covers a test that ends early, which would
        // otherwise leave later tests with a policy that refuses, and with references to dead
        // locals.
        SetDatabasePathPolicy(nullptr);
        StopDatasets();
    }

    // A component without owner on the memory database "MEMORY".
    static std::unique_ptr<TQVLDatabase> Memory(const char* Name = "MEMORY") {
        auto d = std::make_unique<TQVLDatabase>(nullptr);
        d->SetDatabaseName(Name);
        d->SetInMemory(true);
        return d;
    }
    std::unique_ptr<TQVLDatabase> Disk(const std::string& File) {
        auto d = std::make_unique<TQVLDatabase>(nullptr);
        // Each component gets its own name, D_1, D_2 and so on, because open namesakes are
        // refused. Two components can therefore stand on the same file. The file itself is not
        // created here.
        d->SetDatabaseName(AnsiString("D_") + std::to_string(++FNames));
        d->SetDatabaseFileNameAnsi(File);
        return d;
    }
    static bool Present(const std::string& File) { return std::filesystem::exists(File); }

    testkit::TempDir Dir;
    int FNames = 0;
};

using testkit::ErrorOf;

using testkit::CodeOf;

TEST_F(DatabaseComponent, OpenCountsUsesAndCloseResetsThem) {
    auto d = Memory();
    EXPECT_TRUE(d->GetKeepConnection());
    EXPECT_EQ(d->GetSession(), GetDefaultSession());
    d->Open();
    d->Open();
    d->Open();
    EXPECT_EQ(d->GetRefCount(), 3);
    // One Close ends all three uses; the count is set to zero rather than lowered by one.
    d->Close();
    EXPECT_EQ(d->GetRefCount(), 0);
    EXPECT_FALSE(d->GetConnected());
    // Two components made in a row get different default names.
    TQVLDatabase a(nullptr), b(nullptr);
    EXPECT_EQ(a.GetDatabaseName().rfind("QuorvanelDB_", 0), 0u);
    EXPECT_NE(a.GetDatabaseName(), b.GetDatabaseName());
}

TEST_F(DatabaseComponent, NamesakesAreRefusedUnlessBothShareTheHandle) {
    auto first = Memory();
    first->Open();
    auto second = std::make_unique<TQVLDatabase>(nullptr);
    second->SetInMemory(true);
    // The name differs from the open component's only in case, so names are compared without
    // regard to it.
    const std::string text = ErrorOf([&] { second->SetDatabaseName("memory"); });
    // The text names both parties by serial number, as eight hexadecimal digits, first the
    // component that is in the way and then the one refused.
    const std::string expected =
        "Cannot perform this operation on an open database 3\r\nTemporary = False\r\n"
        "RefCount = 1\r\nName = memory\r\nDatabase = " +
        Format("%.8x", {FormatArg(first->Serial())}) +
        "\r\nSelf = " + Format("%.8x", {FormatArg(second->Serial())});
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    first->Close();

    // Both sides have to agree to share, and the first one sets its flag while closed, before it
    // opens again.
    first->SetHandleShared(true);
    first->Open();
    second->SetHandleShared(true);
    second->SetDatabaseName("memory");
    second->Open();
    EXPECT_EQ(second->GetHandle(), first->GetHandle()); // the first one's handle
    second->Close();
    // The second component only borrowed the handle, so its Close must leave the first one's
    // connection working.
    EXPECT_TRUE(first->GetConnected());
    EXPECT_TRUE(first->GetHandle()->GetConnected());
    first->Close();
}

TEST_F(DatabaseComponent, ChecksOfAConnectedComponent) {
    auto d = Memory();
    d->Open();
    // The number at the end of the text tells the checks apart: 2 for creating a database, 4 for
    // changing the exclusive flag, 3 for a name clash.
    EXPECT_NE(ErrorOf([&] {
                  d->CreateDatabase();
              }).find("Cannot perform this operation on an open database 2"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  d->SetExclusive(true);
              }).find("Cannot perform this operation on an open database 4"),
              std::string::npos);
    d->Close();
    EXPECT_NE(ErrorOf([&] { d->StartTransaction(); }).find("Database is not opened"),
              std::string::npos);
    d->SetLocalDatabase(false);
    EXPECT_EQ(CodeOf([&] { d->Open(); }), 50461); // no network client installed
    EXPECT_FALSE(d->GetConnected());
    // Opening may fail partway. If the section stayed held after the error, other threads would
    // block on their next use of sessions.
    EXPECT_FALSE(SessionCriticalSection().IsHeld());
}

TEST_F(DatabaseComponent, ExistsProbesAndDisconnectedFacts) {
    auto memory = Memory();
    // The memory database "MEMORY" exists without having been opened or created here, while
    // another memory name does not until something makes it.
    EXPECT_TRUE(memory->Exists());
    auto missingMemory = Memory("NOSUCH");
    EXPECT_FALSE(missingMemory->Exists());
    TQVLDatabase temporary(nullptr);
    temporary.SetDatabaseName("TEMP");
    temporary.SetTemporary(true);
    EXPECT_TRUE(temporary.Exists());
    auto local = Disk(Dir.File("none.qvl"));
    EXPECT_FALSE(local->Exists());

    EXPECT_FALSE(memory->TableExists(u""));
    // Asking for an empty table name is answered without opening the database.
    EXPECT_FALSE(memory->GetConnected());
    EXPECT_FALSE(local->TableExists(u"T")); // cannot be opened: False
    // While disconnected these getters give fixed answers instead of raising an error or opening
    // the file.
    EXPECT_DOUBLE_EQ(local->GetFormatVersion(), 23.0);
    EXPECT_DOUBLE_EQ(local->GetDensity(), 0.0);
    EXPECT_EQ(local->GetTotalPageCount(), 0);
}

TEST_F(DatabaseComponent, StoredFunctionAndViewForwardersNeedAConnection) {
    auto d = Memory();
    TQVLWideStringList names, scripts;
    TStringList hostNames, hostScripts;
    WideString sql;
    // The calls are held as functions so that one loop can demand the same refusal of each; the
    // index in the message shows which one failed.
    const std::vector<std::function<void()>> calls = {
        [&] { d->CreateStoredFunction(u"CREATE FUNCTION F() RETURNS INT BEGIN RETURN 1; END"); },
        [&] { d->DropStoredFunction(u"F"); },
        [&] { d->AlterStoredFunction(u"F", u"x"); },
        [&] { d->AlterStoredFunctionRename(nullptr, u"F", u"G"); },
        [&] { d->FindStoredFunction(u"F"); },
        [&] { d->GetStoredFunctions(names, scripts, true); },
        [&] { d->GetStoredFunctions(hostNames, hostScripts, true); },
        [&] { d->ExportStoredFunctionsToSQL(sql); },
        [&] { d->CreateView(u"V", u"SELECT 1", nullptr, false, u""); },
        [&] { d->DropView(u"V", false); },
    };
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_NE(ErrorOf(calls[i]).find("Database is not opened"), std::string::npos) << i;
    EXPECT_FALSE(d->GetConnected()); // no call connected the component

    // Connected, each call reaches the database, whose own answers come back: this build's
    // memory database has no stored-function manager, and it has no view "NONE".
    d->Open();
    // The differing codes show that the calls get past the connection check and reach separate
    // places in the database.
    EXPECT_EQ(CodeOf([&] { d->GetStoredFunctions(hostNames, hostScripts, true); }), 12010);
    EXPECT_EQ(CodeOf([&] { d->FindStoredFunction(u"F"); }), 12009);
    EXPECT_EQ(CodeOf([&] { d->DropView(u"NONE", false); }), 12624);
    d->Close();
}

// A one-column dataset that records when it closes.
std::unique_ptr<testkit::TVectorDataSet> Attached(TQVLDatabase& Db, std::vector<std::string>& Log,
                                                  const std::string& Name) {
    auto ds = std::make_unique<testkit::TVectorDataSet>(
        nullptr, std::vector<testkit::TColumn>{{u"ID", ftInteger}});
    // The name is captured by value and the log by reference, so the log must outlive the dataset.
    // The caller owns the dataset; the database only lists it.
    ds->BeforeClose = [&Log, Name](TDataSet*) { Log.push_back(Name); };
    ds->Open();
    Db.AddDataSet(ds.get());
    return ds;
}

TEST_F(DatabaseComponent, CloseDetachesAndClosesTheDatasetsLastFirst) {
    auto d = Memory();
    d->Open();
    std::vector<std::string> log;
    auto a = Attached(*d, log, "A");
    auto b = Attached(*d, log, "B");
    // Neither a second attachment nor a null pointer adds an entry, so the count below is 2.
    d->AddDataSet(a.get()); // attached once only
    d->AddDataSet(nullptr);
    ASSERT_EQ(d->DataSetCount(), 2);
    EXPECT_EQ(d->GetDataSet(1), b.get());
    // The positions just outside a list of two, on either side.
    for (int32_t bad : {-1, 2})
        EXPECT_EQ(CodeOf([&] { d->GetDataSet(bad); }), 50462) << bad;
    d->Close();
    EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(d->DataSetCount(), 0);
    EXPECT_FALSE(a->Active());

    // A dataset freed while attached leaves the list; RemoveDataset of a stranger is ignored.
    auto c = Attached(*d, log, "C");
    auto e = Attached(*d, log, "E");
    // The freed dataset must take itself off the list, or the database would keep a dangling
    // pointer and use it at its next close.
    c.reset();
    ASSERT_EQ(d->DataSetCount(), 1);
    d->RemoveDataset(a.get());
    d->RemoveDataset(e.get());
    EXPECT_EQ(d->DataSetCount(), 0);
    e.reset(); // no notification reaches the component any more
}

TEST_F(DatabaseComponent, ADatasetFailingToCloseLeavesTheOthersClosed) {
    auto d = Memory();
    std::vector<std::string> log;
    auto a = Attached(*d, log, "A");
    auto b = Attached(*d, log, "B");
    auto c = Attached(*d, log, "C");
    // This replaces the logging handler, so B leaves no entry in the log even though its close is
    // attempted.
    b->BeforeClose = [](TDataSet*) { throw EQVLException(12345, "refused"); };
    // The first error is held back until the rest of the list is done: C closes, B refuses, A
    // still closes, and then the error comes out.
    EXPECT_EQ(CodeOf([&] { d->CloseDataSets(); }), 12345);
    EXPECT_EQ(log, (std::vector<std::string>{"C", "A"}));
    EXPECT_EQ(d->DataSetCount(), 0);
    EXPECT_TRUE(b->Active()); // it refused, but it is detached
}

TEST_F(DatabaseComponent, ALostRemoteConnectionClosesTheActiveDatasets) {
    TQVLRemoteSessionCallbacks callbacks;
    TQVLRemoteSessionFactory previous =
        SetRemoteSessionFactory([&](const TQVLRemoteSessionRequest& Request) {
            callbacks = Request.Callbacks;
            auto local = std::make_unique<TQVLLocalSession>();
            local->FInMemory = true;
            local->FDatabaseName = "MEMORY";
            local->FDatabaseFileName = "MEMORY";
            return TQVLRemoteSession{std::move(local), {}};
        });
    {
        // The inner block destroys the component and its datasets before the previous factory is
        // put back.
        TQVLDatabase d(nullptr);
        d.SetLocalDatabase(false);
        d.Open();
        std::vector<std::string> log;
        auto a = Attached(d, log, "A");
        auto b = Attached(d, log, "B");
        // B is closed by hand but stays attached. Its name must not appear in the log below, since
        // a lost connection closes just the datasets that are active.
        b->Close();
        log.clear();
        d.BeforeConnectionLost = [&](TQVLDatabase*) { log.push_back("before lost"); };
        d.AfterConnectionLost = [&](TQVLDatabase*) { log.push_back("after lost"); };
        d.AfterServerShutdown = [&](TQVLDatabase*) { log.push_back("after shutdown"); };
        // The flag tells a server shutdown from a lost connection and so selects the events: false
        // gives the pair for a lost connection, true the ones for a shutdown.
        callbacks.OnDisconnectRemoteDatasets(false);
        EXPECT_EQ(log, (std::vector<std::string>{"before lost", "A", "after lost"}));
        EXPECT_EQ(d.DataSetCount(), 2); // closed, still attached

        // A failing close still gives the after event, then the error.
        log.clear();
        a->Open();
        a->BeforeClose = [](TDataSet*) { throw EQVLException(12345, "refused"); };
        EXPECT_EQ(CodeOf([&] { callbacks.OnDisconnectRemoteDatasets(true); }), 12345);
        EXPECT_EQ(log, (std::vector<std::string>{"after shutdown"}));
        // The refusing handler has to go, or the Close that follows would fail on the same
        // dataset.
        a->BeforeClose = nullptr;
        d.Close();
    }
    SetRemoteSessionFactory(std::move(previous));
}

TEST_F(DatabaseComponent, RecordAndSQLEventsReachTheirHandlers) {
    TQVLDatabase d(nullptr);
    testkit::TVectorDataSet ds(nullptr, {{u"ID", ftInteger}});
    // Old values hold 1 and new values 2, so the number in each log entry shows which of the two
    // arrays the handler was given.
    TQVLArrayOfTQVLVariant oldValues(1), newValues(1);
    oldValues[0].SetAsInteger(1);
    newValues[0].SetAsInteger(2);
    std::vector<std::string> seen;
    const auto note = [&](TDataSet* Sender, const WideString& Table,
                          const TQVLArrayOfTQVLVariant& Values, const char* What) {
        EXPECT_EQ(Sender, &ds);
        EXPECT_EQ(Table, u"T");
        seen.push_back(What + std::to_string(Values[0].GetAsInteger()));
    };
    // The Before forwarders: without a handler Abort is cleared; a handler's Abort comes back.
    struct Before {
        const char* Name;
        std::function<void(bool&)> Call;
    };
    // The lambdas reach the handlers through d when they are called, so the same table serves both
    // before and after the handlers are set.
    const Before befores[] = {
        {"insert", [&](bool& A) { d.DoBeforeInsertRecord(&ds, u"T", newValues, A); }},
        {"update", [&](bool& A) { d.DoBeforeUpdateRecord(&ds, u"T", oldValues, newValues, A); }},
        {"delete", [&](bool& A) { d.DoBeforeDeleteRecord(&ds, u"T", oldValues, A); }},
        {"sql", [&](bool& A) { d.DoBeforeExecuteSQL(&ds, A); }},
    };
    for (const Before& b : befores) {
        // Starting from true shows that a forwarder without a handler clears the flag. The second
        // loop starts from false, so a true there can only come from the handler.
        bool abort = true;
        b.Call(abort);
        EXPECT_FALSE(abort) << b.Name;
    }
    d.BeforeInsertRecord = [&](TDataSet* S, const WideString& T, const TQVLArrayOfTQVLVariant& V,
                               bool& A) {
        note(S, T, V, "before insert ");
        A = true;
    };
    d.BeforeUpdateRecord = [&](TDataSet* S, const WideString& T, const TQVLArrayOfTQVLVariant& O,
                               const TQVLArrayOfTQVLVariant& N, bool& A) {
        note(S, T, O, "before update old ");
        note(S, T, N, "before update new ");
        A = true;
    };
    d.BeforeDeleteRecord = [&](TDataSet* S, const WideString& T, const TQVLArrayOfTQVLVariant& V,
                               bool& A) {
        note(S, T, V, "before delete ");
        A = true;
    };
    d.BeforeExecuteSQL = [&](TDataSet* S, bool& A) {
        EXPECT_EQ(S, &ds);
        seen.push_back("before sql");
        A = true;
    };
    for (const Before& b : befores) {
        bool abort = false;
        b.Call(abort);
        EXPECT_TRUE(abort) << b.Name;
    }
    // The After forwarders: nothing without a handler, the handler with its arguments.
    const auto afters = [&] {
        d.DoAfterInsertRecord(&ds, u"T", newValues);
        d.DoAfterUpdateRecord(&ds, u"T", oldValues, newValues);
        d.DoAfterDeleteRecord(&ds, u"T", oldValues);
        d.DoAfterExecuteSQL(&ds);
    };
    // This run has no handlers and must add nothing. The expected list holds each after entry
    // once, so an extra entry from here would show.
    afters();
    d.AfterInsertRecord = [&](TDataSet* S, const WideString& T, const TQVLArrayOfTQVLVariant& V) {
        note(S, T, V, "after insert ");
    };
    d.AfterUpdateRecord = [&](TDataSet* S, const WideString& T, const TQVLArrayOfTQVLVariant& O,
                              const TQVLArrayOfTQVLVariant& N) {
        note(S, T, O, "after update old ");
        note(S, T, N, "after update new ");
    };
    d.AfterDeleteRecord = [&](TDataSet* S, const WideString& T, const TQVLArrayOfTQVLVariant& V) {
        note(S, T, V, "after delete ");
    };
    d.AfterExecuteSQL = [&](TDataSet*) { seen.push_back("after sql"); };
    afters();
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "before insert 2", "before update old 1", "before update new 2",
                        "before delete 1", "before sql", "after insert 2", "after update old 1",
                        "after update new 2", "after delete 1", "after sql"}));

    bool abort = false;
    d.DoProgress(dbopBackup, 50.0, abort); // no handler: nothing
    d.OnProgress = [&](TQVLDatabase* S, double P, TQVLDatabaseOperation O, bool& A) {
        EXPECT_EQ(S, &d);
        EXPECT_DOUBLE_EQ(P, 50.0);
        EXPECT_EQ(O, dbopBackup);
        A = true;
    };
    d.DoProgress(dbopBackup, 50.0, abort);
    EXPECT_TRUE(abort);
}

TEST_F(DatabaseComponent, CreateDeleteAndRenameADiskDatabase) {
    const std::string file = Dir.File("a.qvl"), moved = Dir.File("b.qvl");
    auto d = Disk(file);
    d->CreateDatabase();
    ASSERT_TRUE(Present(file));
    // Creating the database does not leave the component connected; it has to be opened
    // separately.
    EXPECT_FALSE(d->GetConnected());
    EXPECT_TRUE(d->Exists());
    d->Open();
    EXPECT_EQ(d->Options().GetPageSize(), 4096u); // read back from the database
    d->Close();
    d->RenameDatabase(moved);
    EXPECT_FALSE(Present(file));
    EXPECT_TRUE(Present(moved));
    // The rename also changes the component's own file name, which the next Open and the delete
    // depend on.
    EXPECT_EQ(d->GetDatabaseFileNameAnsi(), moved);
    d->Open();
    d->Close();
    d->DeleteDatabase();
    EXPECT_FALSE(Present(moved));
}

TEST_F(DatabaseComponent, DeleteRefusesAnOpenFileAndRemovesTheJournal) {
    const std::string file = Dir.File("open.qvl");
    auto d = Disk(file);
    d->CreateDatabase();
    // Open here, through another component.
    auto user = Disk(file);
    user->Open();
    EXPECT_EQ(CodeOf([&] { d->DeleteDatabase(); }), 12166);
    EXPECT_TRUE(Present(file));
    user->Close();

    // Held by another process.
    testkit::OtherProcessHold hold;
    // If the other process could not take the file, the refusal below would be tested against a
    // free file, so a failure here ends the test.
    ASSERT_NO_FATAL_FAILURE(hold.Start(file));
    EXPECT_EQ(CodeOf([&] { d->DeleteDatabase(); }), 12166);
    EXPECT_TRUE(Present(file));
    hold.Release();

    // A journal beside the file goes with it.
    const std::string journal = JournalFileNameOf(file);
    // The content is arbitrary. It is the name derived from the database file that marks this as
    // its journal.
    std::ofstream(journal) << "x";
    ASSERT_TRUE(Present(journal));
    d->DeleteDatabase();
    EXPECT_FALSE(Present(file));
    EXPECT_FALSE(Present(journal));
}

TEST_F(DatabaseComponent, TheUseCountStopsAtItsLimit) {
    auto d = Memory();
    d->Open();
    // One below the limit of 2147483647: the next Open still fits, and the one after it would
    // overflow the signed count and has to be refused before it adds.
    TQVLDatabaseTestAccess::SetRefCount(*d, std::numeric_limits<int32_t>::max() - 1);
    d->Open();
    EXPECT_EQ(CodeOf([&] { d->Open(); }), 50460);
    EXPECT_EQ(d->GetRefCount(), std::numeric_limits<int32_t>::max()); // not wrapped
    EXPECT_TRUE(d->GetConnected());
    // A single Close clears even this count, since it resets rather than counts down.
    d->Close();
    EXPECT_EQ(d->GetRefCount(), 0);
}

// The retries of a delete the system refuses stop after 100 ms of the injected clock, also
// when the clock wraps, and nothing is deleted.
TEST_F(DatabaseComponent, DeleteRetriesStopByTheirClock) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    const std::string folder = Dir.File("locked");
    std::filesystem::create_directory(folder);
    const std::string file = folder + "/db.qvl";
    std::ofstream(file) << "x";
    // Removing a file needs write permission on its folder. Without it the file can still be found
    // and read, but each attempt to delete it fails.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_exec);
    // The second start wraps at its first step: 0xFFFFFFF0 plus 30 is 14 in 32 bits. The unsigned
    // difference of two readings is still 30, whereas a plain comparison with a deadline would go
    // wrong.
    for (const uint32_t start : {1000u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(start);
        uint32_t now = start;
        int calls = 0;
        TQVLTickSource previous = SetDatabaseDeleteClock([&] {
            ++calls;
            return now += 30; // wraps from the second start on
        });
        auto d = Disk(file);
        EXPECT_EQ(CodeOf([&] { d->DeleteDatabase(); }), 12166);
        // The injected clock refers to locals of this iteration, so the former one comes back
        // before they go out of scope.
        SetDatabaseDeleteClock(std::move(previous));
        EXPECT_TRUE(Present(file));
        EXPECT_GE(calls, 4); // 30 ms a call: past 100 ms at the fourth reading after the first
        EXPECT_LE(calls, 6);
    }
    // The owner gets full rights again, since the temporary folder could not be emptied otherwise.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

// A helper process is killed in the middle of a commit, leaving a hot journal beside the file.
// Renaming the database plays it back before the move: the moved database is whole, and no
// journal is left beside either name.
TEST_F(DatabaseComponent, RenamePlaysBackAHotJournalFirst) {
    const testkit::TJournalOnly journalOnly;
    testkit::DiskWorld w;
    {
        TQVLLocalSession& s = w.NewSession(true);
        testkit::DiskWorld::Create(w.NewCursor(s, u"T"));
        testkit::DiskWorld::Create(w.NewCursor(s, u"U"));
        for (auto& c : w.Cursors)
            testkit::DiskWorld::Release(*c);
        // Cursors go before the sessions they belong to. With both gone, this process no longer
        // uses the file and the helpers can take it.
        w.Cursors.clear();
        w.Sessions.clear();
    }
    {
        testkit::THelperProcess h(QVL_DISK_HELPER);
        // This helper fills both tables with 12 rows each, the state that an undone commit must
        // come back to.
        ASSERT_NE(h.Ask("xconnect " + w.Name), "err");
        ASSERT_EQ(h.Ask("pair 1 12 1"), "ok");
    }
    // The starting bytes for each round, taken after the first helper has ended and before the
    // trial run below changes the file.
    const std::vector<uint8_t> base = testkit::ReadFileBytes(w.Name);
    int64_t writes = 0; // of the commit that the helper is killed in
    {
        testkit::THelperProcess h(QVL_DISK_HELPER);
        ASSERT_NE(h.Ask("xconnect " + w.Name), "err");
        // The answer to this first question is dropped; the one after the pair command is what
        // gives the number of writes in that commit.
        h.Ask("writes");
        ASSERT_EQ(h.Ask("pair 100 5 0"), "ok");
        writes = std::stoll(h.Ask("writes"));
    }
    // The loop runs from 2 to writes - 1, so this makes sure of at least two rounds; with 4 writes
    // they are 2 and 3.
    ASSERT_GT(writes, 3);
    std::string name = w.Name;
    // Write 1 is the journal's segment; the later ones land among the file's blocks.
    for (int64_t k = 2; k < writes; ++k) {
        SCOPED_TRACE(testing::Message() << "killed after write " << k);
        // Each round starts from the same 12 rows, written under the name that the round before
        // moved the database to.
        testkit::WriteFileBytes(name, base);
        {
            testkit::THelperProcess h(QVL_DISK_HELPER);
            ASSERT_NE(h.Ask("xconnect " + name), "err");
            // The helper stops itself at write k, so the kill lands at a known point of the commit
            // and not at a random moment.
            ASSERT_EQ(h.Ask("pauseat " + std::to_string(k) + " 0 1"), "ok");
            ASSERT_EQ(h.Ask("pair 100 5 0"), "paused");
            h.Kill();
        }
        // A precondition: without a journal beside the file there would be nothing to play back
        // and the round would prove nothing.
        ASSERT_TRUE(Present(JournalFileNameOf(name)));
        auto d = Disk(name);
        const std::string moved = w.Dir.File("moved" + std::to_string(k) + ".qvl");
        d->RenameDatabase(moved);
        EXPECT_FALSE(Present(name));
        EXPECT_FALSE(Present(JournalFileNameOf(name)));
        EXPECT_FALSE(Present(JournalFileNameOf(moved)));
        testkit::THelperProcess h(QVL_DISK_HELPER);
        ASSERT_NE(h.Ask("xconnect " + moved), "err");
        const std::string t = h.Ask("audit T");
        // 12 rows mean that the commit was undone, 17 that it was complete with its 5 new rows.
        // Any other count is a half-applied commit.
        EXPECT_TRUE(t == "12 ok" || t == "17 ok") << t;
        // One commit covers both tables, so they must agree; 12 in one and 17 in the other would
        // be a torn transaction.
        EXPECT_EQ(h.Ask("audit U"), t);
        name = moved;
    }
}

TEST_F(DatabaseComponent, RenameNeverReplacesAFile) {
    const std::string file = Dir.File("r.qvl"), other = Dir.File("other.bin");
    auto d = Disk(file);
    d->CreateDatabase();
    std::ofstream(other) << "keep";
    // An existing target is refused even though it is no database, and its content, the source
    // file and the component's file name are all checked to be unchanged.
    EXPECT_EQ(CodeOf([&] { d->RenameDatabase(other); }), 30378);
    EXPECT_TRUE(Present(file));
    std::ifstream in(other);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_EQ(d->GetDatabaseFileNameAnsi(), file);
    d->RenameDatabase(file); // the current name: nothing happens
    EXPECT_TRUE(Present(file));
}

TEST_F(DatabaseComponent, ARefusingPathPolicyStopsCreateDeleteAndRename) {
    const std::string file = Dir.File("p.qvl"), target = Dir.File("q.qvl");
    auto d = Disk(file);
    d->CreateDatabase();
    std::vector<std::pair<TQVLDatabasePathOperation, std::string>> asked;
    // The policy notes what it was asked and then throws. Since the files are unchanged
    // afterwards, each operation must ask before it touches the disk.
    SetDatabasePathPolicy(
        [&](TQVLDatabasePathOperation Op, const std::string& Path, TQVLBaseSession*) {
            asked.emplace_back(Op, Path);
            throw EQVLException(50462, "refused");
        });
    EXPECT_EQ(CodeOf([&] { d->DeleteDatabase(); }), 50462);
    EXPECT_EQ(CodeOf([&] { d->RenameDatabase(target); }), 50462);
    auto fresh = Disk(Dir.File("new.qvl"));
    EXPECT_EQ(CodeOf([&] { fresh->CreateDatabase(); }), 50462);
    EXPECT_TRUE(Present(file));
    EXPECT_FALSE(Present(target));
    EXPECT_FALSE(Present(Dir.File("new.qvl")));
    // This has to stop the test when the count is wrong, because the lines below index the three
    // entries.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].first, dpoDelete);
    EXPECT_EQ(asked[1].first, dpoRename);
    EXPECT_EQ(asked[2].first, dpoCreate);
    // The policy sees the resolved path, so links or relative parts in the given name cannot hide
    // which file is meant.
    EXPECT_EQ(asked[0].second, std::filesystem::canonical(file).string());
}

TEST_F(DatabaseComponent, MemoryDatabaseInUseIsDeletedOnlyWhenForced) {
    // A bare session on the same memory name keeps the database in use without any second
    // component being involved.
    TQVLLocalSession other;
    other.FInMemory = true;
    other.FDatabaseName = "SHARED";
    other.FDatabaseFileName = "SHARED";
    other.SetConnected(true);
    auto d = Memory("SHARED");
    EXPECT_NE(ErrorOf([&] {
                  d->DeleteDatabase();
              }).find("Error - database 'SHARED' is used by other sessions, count = 1"),
              std::string::npos);
    EXPECT_TRUE(d->Exists());
    // Noted while the session is still connected, as the pointer is needed after the session has
    // let the data go.
    TQVLDatabaseData* shared = other.GetDatabaseData();
    d->SetSkipDatabaseNameCheck(true);
    // With the check skipped, the database loses its name although a session still uses it. That
    // session keeps its data until it disconnects.
    d->DeleteDatabase();
    EXPECT_FALSE(d->Exists()); // the name is free at once
    EXPECT_TRUE(other.GetConnected());
    other.SetConnected(false); // frees the dropped database (ASan checks the order)
    // The pointer serves only as a value to look for in the list; the object behind it is already
    // freed and must not be touched.
    EXPECT_LT(DatabaseDataList().IndexOf(shared), 0);
    // Not open: nothing happens.
    d->DeleteDatabase();
}

TEST_F(DatabaseComponent, MessagesRoundTripAndCutBuffersGiveTheirCodes) {
    TQVLDatabase d(nullptr);
    // Receiving is for remote components; a local one refuses, as the last lines show.
    d.SetLocalDatabase(false);
    std::string text, got;
    WideString wide;
    std::vector<uint8_t> binary;
    d.OnReceiveTextMessage = [&](const AnsiString& T) { text = T; };
    d.OnReceiveUnicodeTextMessage = [&](const WideString& T) { wide = T; };
    d.OnReceiveBinaryMessage = [&](const uint8_t* B, int32_t S) {
        // The handler may be given a null buffer together with a negative size, so the size counts
        // only when there is a buffer.
        binary.assign(B, B + (B == nullptr ? 0 : S));
    };
    d.OnReceiveStreamMessage = [&](TStream& S) {
        got.resize(static_cast<size_t>(S.GetSize()));
        if (!got.empty()) S.ReadBuffer(got.data(), static_cast<int32_t>(got.size()));
    };
    TQVLMemoryStream stream;
    // Writing leaves the stream at its end, yet the message has to carry all seven bytes, so
    // encoding cannot just start from the current position.
    stream.WriteBuffer("stream!", 7);
    const uint8_t raw[] = {1, 2, 3};
    struct Case {
        std::vector<uint8_t> Message;
        std::vector<int32_t> Codes; // by the field a cut lands in
    };
    const Case cases[] = {
        {TQVLDatabase::EncodeTextMessage("hello"), {11369, 11370, 11371}},
        {TQVLDatabase::EncodeBinaryMessage(raw, 3), {11369, 11372, 11373}},
        {TQVLDatabase::EncodeStreamMessage(stream), {11369, 11374, 11374}},
        {TQVLDatabase::EncodeWideTextMessage(u"\u00e9t\u00e9"), {11369, 11719, 11720}},
    };
    for (const Case& c : cases) {
        d.DoReceiveMessage(c.Message.data(), static_cast<int64_t>(c.Message.size()));
        // Tries each proper prefix of the message, from no bytes up to one byte short of the
        // whole.
        for (size_t cut = 0; cut < c.Message.size(); ++cut) {
            SCOPED_TRACE(cut);
            // Byte 0 is the kind. The length takes the next 4 bytes, or 8 for a stream, whose kind
            // is 2, so the data starts at 5 or at 9. A text cut at 4 therefore gives 11370, and
            // one cut at 7 gives 11371.
            const int32_t expected = cut == 0                       ? c.Codes[0]
                                     : cut < 5 && c.Message[0] != 2 ? c.Codes[1]
                                     : c.Message[0] == 2 && cut < 9 ? c.Codes[1]
                                                                    : c.Codes[2];
            EXPECT_EQ(CodeOf([&] { d.DoReceiveMessage(c.Message.data(), int64_t(cut)); }),
                      expected);
        }
    }
    // Checked after the cuts, so these also show that no cut message overwrote the values from the
    // whole ones.
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(binary, std::vector<uint8_t>(raw, raw + 3));
    EXPECT_EQ(got, "stream!");
    EXPECT_EQ(wide, u"\u00e9t\u00e9");
    // A wide text of N characters carries N, then 2N bytes.
    const std::vector<uint8_t> w = TQVLDatabase::EncodeWideTextMessage(u"ab");
    // Kind 3, the count 2 as a little-endian 32-bit number, then each character with its low byte
    // first.
    EXPECT_EQ(w, (std::vector<uint8_t>{3, 2, 0, 0, 0, 'a', 0, 'b', 0}));
    // Negative lengths and unknown kinds.
    const std::vector<uint8_t> negativeText{0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(CodeOf([&] { d.DoReceiveMessage(negativeText.data(), 5); }), 11371);
    const std::vector<uint8_t> negativeWide{3, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(CodeOf([&] { d.DoReceiveMessage(negativeWide.data(), 5); }), 11720);
    // The last byte is the top of the 64-bit length, and 0x80 there sets the sign, so the size is
    // negative.
    const std::vector<uint8_t> hugeStream{2, 0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(CodeOf([&] { d.DoReceiveMessage(hugeStream.data(), 9); }), 11374);
    // Filled beforehand, so finding it empty below proves that the handler was called. A length of
    // -2 is no error for binary messages, unlike for text.
    binary = {9};
    const std::vector<uint8_t> negativeBinary{1, 0xFE, 0xFF, 0xFF, 0xFF};
    d.DoReceiveMessage(negativeBinary.data(), 5);
    EXPECT_TRUE(binary.empty()); // no buffer
    const std::vector<uint8_t> unknown{7, 1, 2};
    // An unknown kind is passed over quietly; an exception here would fail the test.
    d.DoReceiveMessage(unknown.data(), 3);
    // A local component takes no messages.
    TQVLDatabase local(nullptr);
    EXPECT_THROW(local.DoReceiveMessage(negativeText.data(), 5), EDatabaseError);
}

TEST(DatabaseVersionText, IsTheSameUnderADecimalCommaLocale) {
    const std::string c = GetComponentVersionText();
    EXPECT_EQ(c, "23.00 ");
    // Locale names differ between systems, so the first one that can be set is used, and the test
    // is skipped when there is none.
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
    const char* found = nullptr;
    for (const char* name : commaLocales)
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            found = name;
            break;
        }
    if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string comma = GetComponentVersionText();
    // The locale belongs to the whole process, so it goes back to "C" before the comparison,
    // whatever the comparison finds.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(comma, c);
}

} // namespace
} // namespace qvl
