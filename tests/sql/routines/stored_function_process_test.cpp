// A disk database's catalogue shared by two processes: changes of one reach the other, which
// re-parses only what changed; a change whose write-back fails leaves one owner of the routine
// and the catalogue is read again on next use.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#ifndef QVL_FILE_HELPER
#define QVL_FILE_HELPER QVL_ROUTINE_HELPER
#endif
#include "core/qvl_exception.h"
#include "engines/disk/disk_database_data.h"
#include "engines/disk/disk_stored_function_store.h"
#include "engines/local/local_session.h"
#include "sql/routines/disk_stored_function_manager.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/file/file_test_util.h"
#include "tests/sql/routines/routine_kit.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

using testkit::CodeOf;

// A disk manager whose write-back can be made to fail.
class FailingDiskManager : public TQVLDiskStoredFunctionManager {
public:
    using TQVLDiskStoredFunctionManager::TQVLDiskStoredFunctionManager;
    void Save(TQVLStream& Stream) override {
        if (FailSave.load()) throw EQVLException(50841, "write-back refused");
        TQVLDiskStoredFunctionManager::Save(Stream);
    }
    static inline std::atomic<bool> FailSave{false};
};

class StoredFunctionProcessConcurrency : public testkit::RoutineTest {
protected:
    void SetUp() override {
        RoutineTest::SetUp();
        FOld = SetDiskStoredFunctionManagerFactory(
            [](TQVLDiskDatabaseData& Database, TQVLDiskPageManager* Pages, int32_t Start) {
                return std::unique_ptr<TQVLStoredFunctionManager>(
                    std::make_unique<FailingDiskManager>(&Database, Pages, Start));
            });
        Name = Dir.File("routines.qvl");
        TQVLLocalSession maker;
        Prepare(maker);
        maker.FOptions = {4, 4096, 8, 0};
        maker.CreateDatabase();
        Prepare(A);
        A.SetConnected(true);
    }
    void TearDown() override {
        A.SetConnected(false);
        SetDiskStoredFunctionManagerFactory(FOld);
        FailingDiskManager::FailSave = false;
        RoutineTest::TearDown();
    }
    void Prepare(TQVLLocalSession& S) {
        S.FDatabaseFileName = Name;
        S.FLockParams = {100000, 1};
    }
    FailingDiskManager& Manager() {
        return dynamic_cast<FailingDiskManager&>(*A.GetDatabaseData()->GetStoredFunctionsManager());
    }

    testkit::TempDir Dir;
    std::string Name;
    TQVLLocalSession A;
    TQVLDiskStoredFunctionManagerFactory FOld;
};

TEST_F(StoredFunctionProcessConcurrency, ChangesReachTheOtherProcess) {
    TQVLDatabaseData* db = A.GetDatabaseData();
    testkit::THelperProcess b(QVL_ROUTINE_HELPER);
    ASSERT_EQ(b.Ask("connect " + Name), "ok");
    EXPECT_EQ(b.Ask("list"), "");
    db->CreateStoredFunction(&A, u"CREATE PROCEDURE F(X: INTEGER);\nBEGIN\nEND;");
    EXPECT_EQ(b.Ask("list"), "F");
    EXPECT_EQ(b.Ask("get f"), "1 1 1");
    EXPECT_EQ(b.Ask("get F"), "1 1 1"); // parsed once
    db->CreateStoredFunction(&A, u"CREATE PROCEDURE G;\nBEGIN\nEND;");
    EXPECT_EQ(b.Ask("list"), "F,G");
    // An alter is parsed once on next use there; the unchanged routine is not parsed again.
    db->AlterStoredFunction(&A, u"F", u"CREATE PROCEDURE F(X, Y: INTEGER);\nBEGIN\nEND;");
    EXPECT_EQ(b.Ask("list"), "F,G");
    EXPECT_EQ(b.Ask("get F"), "1 2 2");
    EXPECT_EQ(b.Ask("get F"), "1 2 2");
    // Dropping every routine empties the other catalogue too.
    db->DropStoredFunction(&A, u"F");
    db->DropStoredFunction(&A, u"G");
    EXPECT_EQ(b.Ask("list"), "");
    EXPECT_EQ(b.Ask("get F"), "0 2 -1");
}

// A function calling itself runs in the other process, parsed once there after each change
// that reached it.
TEST_F(StoredFunctionProcessConcurrency, SelfCallingRoutineRunsInTheOtherProcess) {
    TQVLDatabaseData* db = A.GetDatabaseData();
    testkit::THelperProcess b(QVL_ROUTINE_HELPER);
    ASSERT_EQ(b.Ask("connect " + Name), "ok");
    db->CreateStoredFunction(&A, u"CREATE FUNCTION Fact(N: INTEGER): INTEGER;\nBEGIN\n"
                                 u" IF N <= 1 THEN RESULT := 1 ELSE RESULT := N * Fact(N - 1);\nEND;");
    EXPECT_EQ(b.Ask("call Fact 5"), "120 1");
    EXPECT_EQ(b.Ask("call fact 6"), "720 1");
    db->AlterStoredFunction(&A, u"Fact", u"CREATE FUNCTION Fact(N: INTEGER): INTEGER;\nBEGIN\n"
                                         u" IF N > 1 THEN RESULT := N * Fact(N - 1) ELSE RESULT := 1;\nEND;");
    // Lookups reload only a catalogue not current; a listing reloads when the State moved.
    EXPECT_EQ(b.Ask("list"), "Fact");
    EXPECT_EQ(b.Ask("call Fact 7"), "5040 2");
    EXPECT_EQ(b.Ask("call Fact 12"), "479001600 2");
}

TEST_F(StoredFunctionProcessConcurrency, FailedWriteBackLeavesOneOwner) {
    TQVLDatabaseData* db = A.GetDatabaseData();
    db->CreateStoredFunction(&A, u"CREATE PROCEDURE Kept;\nBEGIN\nEND;");
    FailingDiskManager& m = Manager();
    WideString error;
    std::unique_ptr<TQVLStoredFunction> routine =
        m.ParseFunctionText(&A, u"CREATE PROCEDURE Lost;\nBEGIN\nEND;", error);
    ASSERT_NE(routine, nullptr);
    FailingDiskManager::FailSave = true;
    EXPECT_EQ(CodeOf([&] { db->CreateStoredFunction(routine.get(), u"CREATE PROCEDURE Lost;\nBEGIN\nEND;"); }),
              50841);
    FailingDiskManager::FailSave = false;
    // The routine is the caller's alone (freed here once), and the catalogue reloads.
    EXPECT_EQ(m.IndexOfFunction(u"Lost"), -1);
    EXPECT_TRUE(m.Store().GetNotLoaded());
    routine.reset();
    std::vector<WideString> names, texts;
    db->GetStoredFunctions(names, texts, false);
    EXPECT_EQ(names, std::vector<WideString>{u"Kept"});
    EXPECT_FALSE(m.Store().GetNotLoaded());
    testkit::THelperProcess b(QVL_ROUTINE_HELPER);
    ASSERT_EQ(b.Ask("connect " + Name), "ok");
    EXPECT_EQ(b.Ask("list"), "Kept");
}

} // namespace
} // namespace qvl
