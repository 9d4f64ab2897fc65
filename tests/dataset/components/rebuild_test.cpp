// Database rebuilds: compact, repair, change of settings and copy. Each either finishes with
// the new file under the old name or leaves the old file byte for byte and no new file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "platform/file.h"
#include "platform/text.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"
#include "tests/engines/disk/fake_stored_function_manager.h"
#include "tests/support/code_of.h"
#include "tests/support/other_process_hold.h"

namespace qvl {
namespace {

using testkit::CodeOf;
namespace fs = std::filesystem;

std::string Bytes(const std::string& File) { return testkit::ReadFileText(File); }

void WriteBytes(const std::string& File, const std::string& Data) {
    testkit::WriteFileText(File, Data);
}

// A manager that refuses to create a function whose script holds "BROKEN" (as a stricter
// parser of a later version might).
class RefusingStoredFunctionManager : public testkit::FakeStoredFunctionManager {
public:
    using FakeStoredFunctionManager::FakeStoredFunctionManager;
    void CreateStoredFunction(TQVLBaseSession* Session, const WideString& Script) override {
        if (Script.find(u"BROKEN") != WideString::npos)
            throw EQVLException(12399, "the script does not parse");
        FakeStoredFunctionManager::CreateStoredFunction(Session, Script);
    }
    using FakeStoredFunctionManager::CreateStoredFunction;
};

class Rebuild : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        testkit::InstallFakeStoredFunctions();
        StartDatasets();
        Db = Component(File);
        Db->SetExclusive(true);
        Db->CreateDatabase();
        Db->Open();
        Db->CreateStoredFunction(u"FUNCTION ONE");
        Db->CreateStoredFunction(u"FUNCTION TWO");
        MakeParent();
        MakeChild();
        Fill(u"BULK", 300);
        Db->Close();
    }
    void TearDown() override {
        Db.reset();
        StopDatasets();
        SetDiskStoredFunctionManagerFactory({});
    }

    std::unique_ptr<TQVLDatabase> Component(const std::string& Name) {
        auto d = std::make_unique<TQVLDatabase>(nullptr);
        d->SetDatabaseName(AnsiString("RB") + std::to_string(++Names));
        d->SetDatabaseFileNameAnsi(Name);
        return d;
    }
    std::unique_ptr<TQVLTable> Table(TQVLDatabase& D, const WideString& Name) {
        auto t = std::make_unique<TQVLTable>(nullptr);
        t->SetDatabaseName(D.GetDatabaseName());
        t->SetTableName(Name);
        return t;
    }
    void MakeParent() {
        auto t = Table(*Db, u"P");
        t->FieldDefs().Add(u"ID", ftInteger, 0, true);
        t->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
        t->CreateTable();
        t->Open();
        for (int32_t i = 1; i <= 3; ++i) {
            t->Append();
            t->FieldByName(u"ID")->SetAsInteger(i);
            t->Post();
        }
        t->Close();
    }
    void MakeChild() {
        auto c = Table(*Db, u"C");
        c->FieldDefs().Add(u"ID", ftInteger, 0, true);
        c->FieldDefs().Add(u"PID", ftInteger, 0, false);
        c->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
        c->IndexDefs().Add(u"IPID", u"PID", 0);
        c->ForeignKeyDefs().Add(u"FK", u"PID", u"P", fkmtDefault, fkaDefault, fkaDefault);
        c->CreateTable();
        c->Open();
        for (int32_t i = 1; i <= 4; ++i) {
            c->Append();
            c->FieldByName(u"ID")->SetAsInteger(i);
            c->FieldByName(u"PID")->SetAsInteger(1 + i % 3);
            c->Post();
        }
        c->Close();
    }
    void Fill(const WideString& Name, int32_t Rows) {
        auto t = Table(*Db, Name);
        t->FieldDefs().Add(u"ID", ftInteger, 0, true);
        t->FieldDefs().Add(u"S", ftString, 100, false);
        t->FieldDefs().Add(u"B", ftBlob, 0, false);
        t->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
        t->CreateTable();
        t->Open();
        for (int32_t i = 0; i < Rows; ++i) {
            t->Append();
            t->FieldByName(u"ID")->SetAsInteger(i);
            t->FieldByName(u"S")->SetAsString("text " + std::to_string(i));
            t->FieldByName(u"B")->SetAsString(std::string(2000, char('a' + i % 26)));
            t->Post();
        }
        t->Close();
    }
    // Every table's rows ("v|v|..." per row, in primary key order), the foreign keys and the
    // stored functions of D.
    std::vector<std::string> Contents(TQVLDatabase& D) {
        std::vector<std::string> out;
        D.Open();
        TQVLWideStringList tables;
        D.GetTablesList(&tables);
        tables.Sort();
        for (int32_t i = 0; i < tables.Count(); ++i) {
            auto t = Table(D, tables.GetStrings(i));
            t->Open();
            out.push_back("table " + WideToUtf8(tables.GetStrings(i)) + " keys " +
                          std::to_string(t->ForeignKeyDefs().Count()));
            for (t->First(); !t->Eof(); t->Next()) {
                std::string row;
                for (int32_t f = 0; f < t->FieldCount(); ++f)
                    row += t->Fields(f)->GetAsString() + "|";
                out.push_back(row);
            }
            t->Close();
        }
        TQVLWideStringList names, scripts;
        D.GetStoredFunctions(names, scripts, true);
        for (int32_t i = 0; i < scripts.Count(); ++i)
            out.push_back("function " + WideToUtf8(scripts.GetStrings(i)));
        D.Close();
        return out;
    }
    std::set<std::string> Files() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(Dir.Path()))
            out.insert(e.path().filename().string());
        return out;
    }
    void DeleteMostBulk() {
        Db->Open();
        auto t = Table(*Db, u"BULK");
        t->Open();
        t->First();
        int32_t n = 0;
        while (!t->Eof()) {
            if (n++ % 10 != 0)
                t->Delete();
            else
                t->Next();
        }
        t->Close();
        Db->Close();
    }

    testkit::TempDir Dir;
    std::string File = Dir.File("db.qvl");
    std::unique_ptr<TQVLDatabase> Db;
    int Names = 0;
};

TEST_F(Rebuild, CompactAfterDeletesShrinksTheFileAndKeepsEverything) {
    DeleteMostBulk();
    const std::vector<std::string> before = Contents(*Db);
    ASSERT_GT(before.size(), 30u);
    const auto sizeBefore = fs::file_size(File);
    std::vector<double> progress;
    Db->OnProgress = [&](TQVLDatabase*, double P, TQVLDatabaseOperation Op, bool&) {
        EXPECT_EQ(Op, dbopCompact);
        progress.push_back(P);
    };
    Db->CompactDatabase();
    EXPECT_LT(fs::file_size(File), sizeBefore);
    EXPECT_EQ(Contents(*Db), before);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(Files(), (std::set<std::string>{"db.qvl"}));
    EXPECT_FALSE(Db->GetReadOnly());

    // Without exclusive mode only the copy runs.
    Db->SetExclusive(false);
    EXPECT_EQ(CodeOf([&] { Db->CompactDatabase(); }), 10743);
    auto memory = std::make_unique<TQVLDatabase>(nullptr);
    memory->SetInMemory(true);
    EXPECT_EQ(CodeOf([&] { memory->CompactDatabase(); }), 10740);
    EXPECT_EQ(CodeOf([&] { memory->RepairDatabase(); }), 10741);
    EXPECT_EQ(CodeOf([&] { memory->ChangeDatabaseSettings(nullptr, nullptr); }), 50029);
}

TEST_F(Rebuild, CopyByItsWideNameLeavesTheOldFileAsItWas) {
    Db->SetExclusive(false);
    const std::vector<std::string> before = Contents(*Db);
    const std::string original = Bytes(File);
    const std::string target = Dir.File("copy \u00e9\u4e2d.qvl");
    AnsiString log;
    EXPECT_TRUE(Db->CopyDatabase(log, "", Utf8ToWide(target))) << log;
    EXPECT_TRUE(Bytes(File) == original);
    // A copy onto the database's own file is refused, the file untouched.
    EXPECT_FALSE(Db->CopyDatabase(log, File));
    EXPECT_NE(log.find("is the database file itself"), std::string::npos) << log;
    EXPECT_TRUE(Bytes(File) == original);
    auto copy = Component(target);
    copy->SetDatabaseFileNameAnsi("");
    copy->SetDatabaseFileNameUnicode(Utf8ToWide(target));
    EXPECT_EQ(Contents(*copy), before);
}

TEST_F(Rebuild, NewSettingsShowAfterReopening) {
    const std::vector<std::string> before = Contents(*Db);
    TQVLOptionsEditor options;
    options.Assign(&Db->Options());
    options.SetPageSize(8192);
    EXPECT_TRUE(Db->ChangeDatabaseSettings(&options, nullptr));
    Db->Open();
    EXPECT_EQ(Db->Options().GetPageSize(), 8192u);
    Db->Close();
    EXPECT_EQ(Contents(*Db), before);
}

// An abort, a table that cannot be rebuilt in a compact, or a second process holding the file:
// the old file stays byte for byte and the new one goes.
TEST_F(Rebuild, FailuresLeaveTheOldFileAndNoNewOne) {
    const std::string original = Bytes(File);
    const std::set<std::string> files = Files();
    Db->OnProgress = [](TQVLDatabase*, double, TQVLDatabaseOperation, bool& Abort) {
        Abort = true;
    };
    AnsiString log;
    EXPECT_FALSE(Db->RebuildDatabase(false, log, {}, {}, nullptr, nullptr, false));
    EXPECT_NE(log.find("Operation aborted"), std::string::npos);
    EXPECT_EQ(CodeOf([&] { Db->CompactDatabase(); }), 10739);
    EXPECT_TRUE(Bytes(File) == original);
    EXPECT_EQ(Files(), files);
    Db->OnProgress = nullptr;

    // A table whose rebuild fails (its row copy stops).
    Db->OnTableProgress = [](TQVLDatabase*, double, TQVLTableOperation, bool& Abort) {
        Abort = true;
    };
    try {
        Db->CompactDatabase();
        ADD_FAILURE() << "compacted";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 10739);
        EXPECT_NE(std::string(e.what()).find("Operation aborted"), std::string::npos);
    }
    EXPECT_TRUE(Bytes(File) == original);
    EXPECT_EQ(Files(), files);
    Db->OnTableProgress = nullptr;

    testkit::OtherProcessHold hold;
    ASSERT_NO_FATAL_FAILURE(hold.Start(File));
    EXPECT_EQ(CodeOf([&] { Db->CompactDatabase(); }), 10739);
    hold.Release();
    EXPECT_TRUE(Bytes(File) == original);
    EXPECT_EQ(Files(), files);
}

// A repair finishes when a table cannot be rebuilt, logs it, and keeps the old file under the
// name its log gives.
TEST_F(Rebuild, RepairLogsATableItCannotRebuildAndKeepsTheOldFile) {
    const std::string original = Bytes(File);
    // The first table's row copy stops at its first report.
    int reports = 0;
    Db->OnTableProgress = [&](TQVLDatabase*, double, TQVLTableOperation, bool& Abort) {
        Abort = reports++ == 0;
    };
    AnsiString log;
    EXPECT_TRUE(Db->RepairDatabase(log));
    EXPECT_NE(log.find("Operation aborted"), std::string::npos) << log;
    const std::string marker = "is kept as '";
    const size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string kept = log.substr(at + marker.size(), log.find('\'', at + marker.size()) -
                                                                at - marker.size());
    EXPECT_TRUE(Bytes(kept) == original);
    EXPECT_EQ(Files().size(), 2u);
    Db->OnTableProgress = nullptr;
    // The other tables are in the repaired file.
    Db->Open();
    TQVLWideStringList tables;
    Db->GetTablesList(&tables);
    EXPECT_EQ(tables.Count(), 2);
    Db->Close();
}

// A stored function the new file does not take ends a compact with the old file as it was; a
// repair goes on, logs it and keeps the old file.
TEST_F(Rebuild, AStoredFunctionThatDoesNotCarryOverIsLogged) {
    Db->Open();
    Db->CreateStoredFunction(u"FUNCTION BROKEN");
    Db->Close();
    SetDiskStoredFunctionManagerFactory(
        [](TQVLDiskDatabaseData& Database, TQVLDiskPageManager* Pages, int32_t StartPageNo) {
            return std::make_unique<RefusingStoredFunctionManager>(&Database, Pages, StartPageNo);
        });
    const std::string original = Bytes(File);
    const std::set<std::string> files = Files();
    try {
        Db->CompactDatabase();
        ADD_FAILURE() << "compacted";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 10739);
        EXPECT_NE(std::string(e.what()).find("Cannot copy stored function 'FUNCTION BROKEN'"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(Bytes(File) == original);
    EXPECT_EQ(Files(), files);
    AnsiString log;
    EXPECT_TRUE(Db->RepairDatabase(log));
    EXPECT_NE(log.find("Cannot copy stored function"), std::string::npos) << log;
    EXPECT_NE(log.find("is kept as '"), std::string::npos) << log;
    EXPECT_EQ(Files().size(), 2u);
    Db->Open();
    TQVLWideStringList names, scripts;
    Db->GetStoredFunctions(names, scripts, true);
    EXPECT_EQ(scripts.Count(), 2); // the two that carried over
    Db->Close();
}

// A process killed at random moments of a compact leaves the old file or the new one, whole.
TEST_F(Rebuild, AKilledCompactLeavesTheOldOrTheNewFile) {
    DeleteMostBulk();
    const std::vector<std::string> before = Contents(*Db);
    const std::string original = Bytes(File);
    const auto start = std::chrono::steady_clock::now();
    {
        Db->CompactDatabase();
        Db->SetExclusive(true);
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    std::mt19937 random(49);
    int oldSeen = 0, newSeen = 0;
    // The last round is not killed; a child of it that hung on a lock from the fork runs again
    // (at most twice more), so that one compact is seen to its end.
    int lastRoundRetries = 2;
    for (int round = 0; round < 12; ++round) {
        for (const auto& f : Files())
            if (f != "db.qvl") fs::remove(Dir.File(f));
        WriteBytes(File, original);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                Db->CompactDatabase();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        // Up to twice the compact's own time: some children finish, most die on the way. The
        // first dies at once, the last is not killed.
        const int64_t wait = round == 0 ? 0 : int64_t(random() % (2 * took + 1));
        std::this_thread::sleep_for(std::chrono::microseconds(wait));
        if (round < 11) ::kill(child, SIGKILL);
        // A child forked while another thread of this process held a lock (the page cache's
        // manager) can wait for it forever: give it a bounded time, then kill it as well.
        int status = 0;
        bool hung = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                hung = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        SCOPED_TRACE(round);
        if (hung && round == 11 && lastRoundRetries-- > 0) {
            EXPECT_EQ(Contents(*Db), before);
            --round;
            continue;
        }
        if (Bytes(File) == original)
            ++oldSeen;
        else
            ++newSeen;
        EXPECT_EQ(Contents(*Db), before);
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
}

} // namespace
} // namespace qvl
