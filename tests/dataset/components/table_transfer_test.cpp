// Row copy, table rebuilds, saved table streams and files, import and export.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/row_copy.h"
#include "dataset/components/session.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "sqlexpr/expression.h"
#include "tests/core/temp_dir.h"
#include "tests/support/code_of.h"
#include "tests/dataset/framework/vector_dataset.h"

namespace qvl {
namespace {

// The counter is shared by both prefixes and the whole process, so no two worlds get the same
// database name: the first call might give "TXMEM1" and the next "TXDISK2". Tables find their
// database by this name, so a repeated one could connect a table to the wrong world.
AnsiString NextName(const char* Prefix) {
    static std::atomic<int32_t> next{0};
    return AnsiString(Prefix) + std::to_string(++next);
}

using testkit::CodeOf;

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string and no error, so a caller that relies on content has to check for that first.
std::string FileBytes(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Kind { Memory, Disk };

// One open database plus a factory for table components bound to it. Tests declare their tables
// after the world, so those are destroyed first and the database closes last.
struct World {
    explicit World(Kind K) : IsDisk(K == Kind::Disk) {
        Db = std::make_unique<TQVLDatabase>(nullptr);
        Name = NextName(IsDisk ? "TXDISK" : "TXMEM");
        Db->SetDatabaseName(Name);
        // A disk database needs its file created before it can be opened; a memory database only
        // needs the flag, set before Open.
        if (IsDisk) {
            Db->SetDatabaseFileNameAnsi(Dir.File("t.qvl"));
            Db->CreateDatabase();
        } else {
            Db->SetInMemory(true);
        }
        Db->Open();
    }
    ~World() { Db->Close(); }
    // Gives an unopened component and creates nothing in the database. The link is the database
    // name, not a pointer, so several components can stand for the same stored table. T lets a
    // test put in a subclass that overrides part of the table's behaviour.
    template <typename T = TQVLTable> std::unique_ptr<T> Table(const WideString& TableName) const {
        auto t = std::make_unique<T>(nullptr);
        if (!IsDisk) t->SetInMemory(true);
        t->SetDatabaseName(Name);
        t->SetTableName(TableName);
        return t;
    }
    // Sorted, so that tests can compare with a fixed list whatever order the database reports its
    // tables in.
    std::vector<WideString> Tables() const {
        TQVLWideStringList list;
        Db->GetTablesList(&list);
        std::vector<WideString> out;
        for (int32_t i = 0; i < list.Count(); ++i)
            out.push_back(list.GetStrings(i));
        std::sort(out.begin(), out.end());
        return out;
    }
    bool IsDisk;
    // Declared before Db so that it is destroyed after it: the database object is gone before the
    // directory holding its file.
    testkit::TempDir Dir;
    AnsiString Name;
    std::unique_ptr<TQVLDatabase> Db;
};

// Table with ID (primary key), V integer and S text.
void MakeTable(TQVLTable& T, const std::vector<std::pair<int32_t, WideString>>& Rows) {
    T.FieldDefs().Add(u"ID", ftInteger, 0, true);
    T.FieldDefs().Add(u"V", ftInteger, 0, false);
    T.FieldDefs().Add(u"S", ftString, 20, false);
    T.IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
    T.CreateTable();
    T.Open();
    for (const auto& [id, s] : Rows) {
        T.Append();
        T.FieldByName(u"ID")->SetAsInteger(id);
        // V is derived from the id, so a dumped row such as "2:20:b" shows at once whether a value
        // landed in the wrong column or row.
        T.FieldByName(u"V")->SetAsInteger(id * 10);
        T.FieldByName(u"S")->SetAsWideString(s);
        T.Post();
    }
    // The table is left closed, which the rebuild and index operations need; tests that want rows
    // open it themselves.
    T.Close();
}

// "ID:V:S" per row, in the table's order.
std::vector<std::string> Dump(TQVLTable& T) {
    // The open state is restored but the position is not: a table that was already open is left at
    // its end, so a test that depends on the current record must position it again.
    const bool wasOpen = T.Active();
    if (!wasOpen) T.Open();
    std::vector<std::string> out;
    T.First();
    // The guard ends the loop if Next never reaches the end, so a broken cursor gives a failed
    // comparison and not a hanging test. It also limits a dump to 10000 rows.
    for (int guard = 0; !T.Eof() && guard < 10000; ++guard) {
        std::string row;
        for (int32_t i = 0; i < T.FieldCount(); ++i) {
            if (i > 0) row += ":";
            // A null prints as "null" and an empty text as nothing, so the two stay
            // distinguishable in the expected rows.
            row += T.Fields(i)->IsNull() ? "null" : T.Fields(i)->GetAsString();
        }
        out.push_back(row);
        T.Next();
    }
    if (!wasOpen) T.Close();
    return out;
}

// Looks for working tables left behind by a rebuild. Searching backwards from position 0 can match
// only at the start, so this is a prefix test.
bool HasTempTables(const World& W) {
    for (const WideString& name : W.Tables())
        if (name.rfind(u"TEMP_", 0) == 0) return true;
    return false;
}

// Starts the expression services and then the dataset layer for each test. TearDown runs after the
// test body has returned, so its local worlds and tables are already gone when the datasets stop.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
    }
    void TearDown() override { StopDatasets(); }
};

// Every TEST_P on this fixture runs twice, once in memory and once on disk. The test gets its kind
// from GetParam and passes it to World.
class TransferEngines : public TransferTest, public ::testing::WithParamInterface<Kind> {};
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, TransferEngines,
                         ::testing::Values(Kind::Memory, Kind::Disk), [](const auto& I) {
                             return I.param == Kind::Disk ? std::string("Disk")
                                                          : std::string("Memory");
                         });

// ---- Row copy ---------------------------------------------------------------------------------

// A source that reports no records while it holds some.
class TZeroCountTable : public TQVLTable {
public:
    using TQVLTable::TQVLTable;
    // The copy may use the count to work out its progress but must not use it to decide whether
    // there are rows to read. Zero is the hardest value, being both "nothing to do" and a divisor.
    int32_t GetRecordCount() const override { return 0; }
};

TEST_F(TransferTest, RowCopyEmptySourceSkippedNamesRefusedValuesAndAbort) {
    World w(Kind::Memory);
    auto src = w.Table(u"SRC");
    MakeTable(*src, {});
    auto dst = w.Table(u"DST");
    dst->FieldDefs().Add(u"ID", ftInteger, 0, false);
    dst->FieldDefs().Add(u"X", ftInteger, 0, false);
    dst->CreateTable();
    src->Open();
    dst->Open();
    std::vector<double> reports;
    // In this call the reports arrive at the source's handler; the test with the zero count
    // listens on the destination instead.
    src->OnProgress = [&](TQVLTable*, double P, TQVLTableOperation, bool&) {
        reports.push_back(P);
    };
    // The old text shows that the copy replaces the log and does not append to it.
    // RestructureTable, tested further down, keeps what its log already held.
    WideString log = u"old";
    CopyDataSetRows(src.get(), dst.get(), true, log, nullptr, true, tbopCopy);
    EXPECT_EQ(log, u"");
    // An empty source still reports its start and its end, so a progress display is brought to
    // 100.
    EXPECT_EQ(reports, (std::vector<double>{0, 100}));
    EXPECT_EQ(dst->RecordCount(), 0);
    src->Close();

    MakeTable(*w.Table(u"SRC2"), {{1, u"a"}, {2, u"b"}});
    auto src2 = w.Table(u"SRC2");
    src2->Open();
    // S has no namesake in the destination: skipped without a log line.
    CopyDataSetRows(src2.get(), dst.get(), true, log, nullptr, true, tbopCopy);
    EXPECT_EQ(log, u"");
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:null", "2:null"}));

    // By position with FieldNames: source position 0 goes to X, position 2 (text) to ID, which
    // refuses it: a copy by a statement refuses the whole row, the line names the record and
    // field, and nothing is stored in place of the value.
    TQVLWideStringList names;
    // The index in this list is the source field's position and the text is the destination
    // field's name. Position 1, the field V, has an empty name and is not copied.
    names.Add(u"X");
    names.Add(u"");
    names.Add(u"ID");
    // The cursor is moved to the second record so that the check for ID 2 below can tell a
    // restored position from one left at the start or the end.
    src2->First();
    src2->Next();
    CopyDataSetRows(src2.get(), dst.get(), true, log, &names, false, tbopCopy);
    EXPECT_NE(WideToAnsi(log).find("Error copying table. Record #1 was not inserted: field 'ID' "
                                   "refused its value: "),
              std::string::npos)
        << WideToAnsi(log);
    // Record 2 is in the log as well, so one refused row does not stop the copy. Numbering from 1
    // also shows that the copy began at the first record although the cursor stood on the second.
    EXPECT_NE(WideToAnsi(log).find("Record #2 was not inserted"), std::string::npos);
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:null", "2:null"}));
    EXPECT_EQ(src2->FieldByName(u"ID")->GetAsInteger(), 2); // position restored

    // Abort in the first report: nothing else happens.
    src2->OnProgress = [](TQVLTable*, double, TQVLTableOperation, bool& Abort) { Abort = true; };
    CopyDataSetRows(src2.get(), dst.get(), true, log, nullptr, true, tbopCopy);
    // The whole log is the abort line: the refusals from the copy before were cleared. The count
    // of 2 is what the first successful copy left.
    EXPECT_EQ(log, u"Operation aborted");
    EXPECT_EQ(dst->RecordCount(), 2);
}

TEST_F(TransferTest, RowCopyFromASourceReportingNoRecordsCopiesAll) {
    World w(Kind::Memory);
    std::vector<std::pair<int32_t, WideString>> rows;
    for (int32_t i = 1; i <= 5; ++i)
        rows.emplace_back(i, u"r");
    MakeTable(*w.Table(u"SRC"), rows);
    auto src = w.Table<TZeroCountTable>(u"SRC");
    auto dst = w.Table(u"DST");
    MakeTable(*dst, {});
    src->Open();
    dst->Open();
    std::vector<double> reports;
    dst->OnProgress = [&](TQVLTable*, double P, TQVLTableOperation, bool&) {
        reports.push_back(P);
    };
    WideString log;
    // Five rows must arrive although the source claims none, and no progress value may pass 100 on
    // the way.
    CopyDataSetRows(src.get(), dst.get(), false, log, nullptr, true, tbopCopy);
    EXPECT_EQ(log, u"");
    EXPECT_EQ(dst->RecordCount(), 5);
    for (double p : reports)
        EXPECT_LE(p, 100);
}

TEST_P(TransferEngines, RowCopyContinuesAutoincrementAfterItsMaximum) {
    World w(GetParam());
    auto src = w.Table(u"SRC");
    src->FieldDefs().Add(u"ID", ftInteger, 0, false);
    src->FieldDefs().Add(u"DN", ftInteger, 0, false);
    src->CreateTable();
    src->Open();
    // The extreme value stands in the middle on purpose. If the copy continued from the last row
    // and not from the maximum, the next ID would be 8 and the next DN -8, where the test wants 10
    // and -10.
    for (const auto& [id, dn] : std::vector<std::pair<int, int>>{{5, -5}, {9, -9}, {7, -7}}) {
        src->Append();
        src->FieldByName(u"ID")->SetAsInteger(id);
        src->FieldByName(u"DN")->SetAsInteger(dn);
        src->Post();
    }
    auto makeDest = [&](const WideString& Name) {
        auto dst = w.Table(Name);
        dst->AdvFieldDefs().Add(u"ID", aftAutoInc, 0, false);
        TQVLAdvFieldDef* down = dst->AdvFieldDefs().Add(u"DN", aftAutoInc, 0, false);
        // This sequence counts down, so its furthest value is the smallest one: after -5, -9 and
        // -7 it has to continue from -9. The limits of -1000 and 0 leave room for that.
        down->AutoincIncrement = -1;
        down->AutoincInitialValue = 0;
        down->AutoincMinValue = -1000;
        down->AutoincMaxValue = 0;
        dst->CreateTable();
        dst->Open();
        return dst;
    };
    auto dst = makeDest(u"DST");
    WideString log;
    CopyDataSetRows(src.get(), dst.get(), true, log, nullptr, true, tbopImport);
    EXPECT_EQ(log, u"");
    // The source's numbers are stored as they are, in source order, and not replaced by newly
    // generated ones.
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"5:-5", "9:-9", "7:-7"}));
    // No field is set, so both values come from the sequences: 9 + 1 = 10 for ID and -9 - 1 = -10
    // for DN.
    dst->Append();
    dst->Post();
    EXPECT_EQ(dst->FieldByName(u"ID")->GetAsInteger(), 10);
    EXPECT_EQ(dst->FieldByName(u"DN")->GetAsInteger(), -10);

    // A sequence that is already ahead stays where it is.
    auto ahead = makeDest(u"AHEAD");
    // 20 lies above the source's largest ID, 9. The next row must get 21; going back to 10 would
    // hand out numbers that the sequence had already passed.
    ahead->SetLastAutoincValue(20, 0);
    CopyDataSetRows(src.get(), ahead.get(), true, log, nullptr, true, tbopImport);
    ahead->Append();
    ahead->Post();
    EXPECT_EQ(ahead->FieldByName(u"ID")->GetAsInteger(), 21);
}

// Values between fields of the same type and size are copied as stored; a text whose record
// held a longer text before keeps no trace of it; fields that differ in size or type convert
// (a shorter text is cut).
TEST_P(TransferEngines, RowCopyKeepsEveryValueOfTheSameTypes) {
    World w(GetParam());
    // Only the size of the two text fields varies, so the same definition gives a destination
    // whose fields all match the source and one where S and W must be converted.
    const auto define = [&](const WideString& Name, int32_t TextSize) {
        auto t = w.Table(Name);
        t->FieldDefs().Add(u"ID", ftInteger, 0, false);
        t->FieldDefs().Add(u"S", ftString, TextSize, false);
        t->FieldDefs().Add(u"W", ftWideString, TextSize, false);
        t->FieldDefs().Add(u"F", ftFloat, 0, false);
        t->FieldDefs().Add(u"L", ftLargeint, 0, false);
        t->FieldDefs().Add(u"B", ftBoolean, 0, false);
        t->FieldDefs().Add(u"D", ftDate, 0, false);
        t->FieldDefs().Add(u"N", ftSmallint, 0, false);
        t->IndexDefs().Add(u"IS", u"S", TIndexOptions{});
        t->CreateTable();
        t->Open();
        return t;
    };
    auto src = define(u"SRC", 12);
    // Each row that is not null is posted with long texts and then edited to its final ones, so
    // the record once held more characters than it does now. The null row clears its texts and
    // never sets the other fields, leaving them null.
    const auto row = [&](int32_t Id, const WideString& Text, bool Nulls) {
        src->Append();
        src->FieldByName(u"ID")->SetAsInteger(Id);
        src->FieldByName(u"S")->SetAsWideString(Nulls ? u"" : u"a long text!");
        src->FieldByName(u"W")->SetAsWideString(Nulls ? u"" : u"wide long!!!");
        src->Post();
        src->Edit();
        if (Nulls) {
            for (const char16_t* name : {u"S", u"W"})
                src->FieldByName(name)->Clear();
        } else {
            src->FieldByName(u"S")->SetAsWideString(Text);
            src->FieldByName(u"W")->SetAsWideString(Text + u"\u00e9");
            // The numbers lie near the limits of their types, where a detour through another type
            // would lose digits or overflow. For Id 2 they are -7.5e299, INT64_MIN + 2 and -32768
            // + 2 = -32766.
            src->FieldByName(u"F")->SetAsFloat(-1.5e300 / Id);
            src->FieldByName(u"L")->SetAsLargeInt(INT64_MIN + Id);
            src->FieldByName(u"B")->SetAsBoolean(Id % 2 == 0);
            src->FieldByName(u"D")->SetAsDateTime(45000 + Id);
            src->FieldByName(u"N")->SetAsInteger(-32768 + Id);
        }
        src->Post();
    };
    row(1, u"ab", false);
    row(2, u"", false);
    row(3, u"", true);
    row(4, u"twelve chars", false);
    const std::vector<std::string> rows = Dump(*src);
    auto same = define(u"SAME", 12);
    auto shorter = define(u"SHORT", 5);
    WideString log;
    CopyDataSetRows(src.get(), same.get(), false, log, nullptr, false, tbopCopy);
    EXPECT_EQ(log, u"");
    EXPECT_EQ(Dump(*same), rows);
    // The index on S finds the short texts as written, not with the longer one's tail.
    EXPECT_TRUE(same->Locate(u"S", Variant("ab"), 0));
    EXPECT_EQ(same->FieldByName(u"ID")->GetAsInteger(), 1);
    CopyDataSetRows(src.get(), shorter.get(), false, log, nullptr, false, tbopCopy);
    EXPECT_EQ(log, u"");
    shorter->First();
    shorter->Last();
    // Row 4 holds "twelve chars", cut here to its first five characters. The large integer beside
    // it must still arrive exactly, though its neighbours had to be converted.
    EXPECT_EQ(shorter->FieldByName(u"S")->GetAsString(), "twelv");
    EXPECT_EQ(shorter->FieldByName(u"W")->GetAsString(), "twelv");
    EXPECT_EQ(shorter->FieldByName(u"L")->GetAsLargeInt(), INT64_MIN + 4);
}

// ---- Restructure and repair -------------------------------------------------------------------

TEST_P(TransferEngines, RestructureAddsDropsAndRetypesColumnsKeepingRows) {
    World w(GetParam());
    auto t = w.Table(u"A");
    MakeTable(*t, {{1, u"one"}, {2, u"two"}, {3, u"three"}});
    t->Open();
    t->Close();
    AnsiString log;
    // On an open table: refused, nothing changes.
    t->Open();
    EXPECT_THROW(t->RestructureTable(log), EDatabaseError);
    t->Close();

    // The list already holds the table's present fields, so the test edits it and does not build
    // it anew. Dropping V and adding NEW leaves the order ID, S, NEW, and existing rows get null
    // in the new column: "1:one:null".
    TQVLAdvFieldDefs& defs = t->RestructureFieldDefs();
    defs.DeleteFieldDef(u"V");
    defs.Find(u"ID")->DataType = aftLargeint;
    defs.Add(u"NEW", aftInteger, 0, false);
    EXPECT_TRUE(t->RestructureTable(log)) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(Dump(*t), (std::vector<std::string>{"1:one:null", "2:two:null", "3:three:null"}));
    t->Open();
    EXPECT_EQ(t->FieldByName(u"ID")->DataType(), ftLargeint);
    t->Close();
    EXPECT_FALSE(HasTempTables(w));
    // A rebuild must not leave the component in exclusive mode, which would affect the next time
    // it is opened.
    EXPECT_FALSE(t->GetExclusive());
}

TEST_P(TransferEngines, RestructureWithARefusedRowLeavesTheTableAsItWas) {
    World w(GetParam());
    auto t = w.Table(u"A");
    MakeTable(*t, {{1, u"same"}, {2, u"same"}});
    t->Open();
    t->Close();
    // Both rows have the same S, so a unique index on it accepts the first and refuses the second.
    // That is why the expected message names record 2.
    t->RestructureIndexDefs().Add(u"US", u"S", ixUnique);
    // The text put in beforehand must survive: the failure is appended to the caller's log.
    AnsiString log = "before;";
    EXPECT_FALSE(t->RestructureTable(log));
    EXPECT_EQ(log.rfind("before;Error - restructure table 'A' failed. Cannot copy data due to "
                        "error: \r\nError copying table. Record #2 was not imported",
                        0),
              0u)
        << log;
    EXPECT_EQ(Dump(*t), (std::vector<std::string>{"1:10:same", "2:20:same"}));
    EXPECT_FALSE(HasTempTables(w));
    t->Open();
    // After opening again, the definitions show the stored table, which must not have gained the
    // refused index.
    EXPECT_EQ(t->IndexDefs().IndexOf(u"US"), -1);
    t->Close();
}

TEST_P(TransferEngines, ReferencingForeignKeyKeepsItsNameAfterRestructure) {
    World w(GetParam());
    auto a = w.Table(u"A");
    MakeTable(*a, {{1, u"x"}, {2, u"y"}});
    auto b = w.Table(u"B");
    b->FieldDefs().Add(u"AID", ftInteger, 0, false);
    b->IndexDefs().Add(u"IAID", u"AID", 0);
    b->ForeignKeyDefs().Add(u"FK_B_A", u"AID", u"A", fkmtDefault, fkaDefault, fkaDefault);
    b->CreateTable();
    b->Open();
    b->Append();
    b->FieldByName(u"AID")->SetAsInteger(2);
    b->Post();
    b->Close();

    a->Open();
    a->Close();
    // The change itself does not matter; it forces a rebuild of the table B refers to. As the
    // rebuild swaps a new table in under the name A, B's key must still name A afterwards and not
    // a working table.
    a->RestructureFieldDefs().Add(u"EXTRA", aftInteger, 0, false);
    AnsiString log;
    EXPECT_TRUE(a->RestructureTable(log)) << log;
    b->Open();
    ASSERT_EQ(b->ForeignKeyDefs().Count(), 1);
    EXPECT_EQ(b->ForeignKeyDefs().GetDef(0)->Name, u"FK_B_A");
    EXPECT_EQ(b->ForeignKeyDefs().GetDef(0)->ReferencedTableName, u"A");
    // The key is in force against the new table.
    b->Append();
    // No row of A has ID 99, so the post must fail. Cancel then drops the pending record before
    // the table is closed.
    b->FieldByName(u"AID")->SetAsInteger(99);
    EXPECT_ANY_THROW(b->Post());
    b->Cancel();
    b->Close();
    EXPECT_FALSE(HasTempTables(w));
}

// Fails the rename to Target's name or to the aside name, by the caller's choice.
class TRenameFailingTable : public TQVLTable {
public:
    using TQVLTable::TQVLTable;
    int FailAt = 0; // 1: moving the old table aside; 2: the new table into place
    int Calls = 0;

protected:
    // The counter keeps rising, so the failure is injected once. Any later rename through this
    // method, including one that undoes the swap, reaches the base class as usual.
    void RebuildRename(TQVLTable& Table, const WideString& NewName) override {
        if (++Calls == FailAt) throw EQVLException(50699, "injected rename failure");
        TQVLTable::RebuildRename(Table, NewName);
    }
};

TEST_P(TransferEngines, FailedRenameInTheSwapKeepsEveryRowUnderTheTable) {
    // With 1 the old table has not yet left its name. With 2 it has already been moved aside and
    // must be brought back. Both must end with A as the only table and its two rows intact. Each
    // pass uses a new world, so nothing carries over.
    for (int failAt : {1, 2}) {
        SCOPED_TRACE(failAt);
        World w(GetParam());
        MakeTable(*w.Table(u"A"), {{1, u"x"}, {2, u"y"}});
        auto t = w.Table<TRenameFailingTable>(u"A");
        t->FailAt = failAt;
        t->Open();
        t->Close();
        t->RestructureFieldDefs().Add(u"EXTRA", aftInteger, 0, false);
        AnsiString log;
        EXPECT_FALSE(t->RestructureTable(log));
        EXPECT_NE(log.find("injected rename failure"), std::string::npos);
        EXPECT_EQ(t->GetTableName(), u"A");
        EXPECT_EQ(Dump(*t), (std::vector<std::string>{"1:10:x", "2:20:y"}));
        EXPECT_EQ(w.Tables(), (std::vector<WideString>{u"A"}));
    }
}

TEST_P(TransferEngines, RepairIntoATargetDatabaseReturnsTheForeignKeys) {
    World w(GetParam());
    MakeTable(*w.Table(u"P"), {{1, u"p"}});
    auto c = w.Table(u"C");
    c->FieldDefs().Add(u"PID", ftInteger, 0, false);
    c->IndexDefs().Add(u"IPID", u"PID", 0);
    c->ForeignKeyDefs().Add(u"FK", u"PID", u"P", fkmtDefault, fkaDefault, fkaDefault);
    c->CreateTable();
    c->Open();
    c->Append();
    c->FieldByName(u"PID")->SetAsInteger(1);
    c->Post();
    c->Close();

    // The target is in memory for both kinds, so the disk run also covers a repair from one kind
    // of database into the other.
    World target(Kind::Memory);
    TQVLForeignKeyDefs fks;
    AnsiString log;
    c->SetInMemory(w.IsDisk ? false : true);
    EXPECT_TRUE(c->RepairTable(log, false, target.Db.get(), &fks)) << log;
    // The target holds C but not P, the table its key refers to. The key therefore comes back in
    // the caller's list, and the copy itself has none.
    ASSERT_EQ(fks.Count(), 1);
    EXPECT_EQ(fks.GetDef(0)->Name, u"FK");
    EXPECT_EQ(Dump(*c), (std::vector<std::string>{"1"}));
    auto copy = target.Table(u"C");
    EXPECT_EQ(Dump(*copy), (std::vector<std::string>{"1"}));
    copy->Open();
    EXPECT_EQ(copy->ForeignKeyDefs().Count(), 0);
    copy->Close();
    EXPECT_TRUE(c->RepairTable(false));
}

TEST_F(TransferTest, IndexOperationsAndSystemTableName) {
    World w(Kind::Disk);
    auto t = w.Table(u"A");
    MakeTable(*t, {{1, u"x"}});
    t->Open();
    // CodeOf turns a thrown error into its number, and 0 means that nothing was thrown. While the
    // table is open, adding an index, deleting one and deleting all of them are each refused with
    // a code of their own.
    EXPECT_EQ(CodeOf([&] { t->AddIndex(u"IV", u"V", 0); }), 11617);
    EXPECT_EQ(CodeOf([&] { t->DeleteIndex(u"PK"); }), 11618);
    EXPECT_EQ(CodeOf([&] { t->DeleteAllIndexes(); }), 11619);
    t->Close();
    // With the table closed the arguments themselves are checked: a missing index name and a
    // missing field list give different codes.
    EXPECT_EQ(CodeOf([&] { t->AddIndex(u"", u"V", 0); }), 20046);
    EXPECT_EQ(CodeOf([&] { t->AddIndex(u"IV", u"", 0); }), 20047);
    t->AddIndex(u"IV", u"V", 0, u"V");
    EXPECT_FALSE(t->GetExclusive());
    t->Open();
    EXPECT_GE(t->IndexDefs().IndexOf(u"IV"), 0);
    t->Close();
    t->DeleteIndex(u"IV");
    t->RenameField(u"S", u"TXT");
    t->Open();
    EXPECT_EQ(t->IndexDefs().IndexOf(u"IV"), -1);
    EXPECT_NE(t->FindField(u"TXT"), nullptr);
    t->Close();

    // The component has only been given its name, never opened, so the name alone decides that
    // this is a system table.
    auto sys = w.Table(u"tables");
    EXPECT_TRUE(sys->IsSystemTable());
    EXPECT_FALSE(t->IsSystemTable());
}

// ---- Streams and files ------------------------------------------------------------------------

TEST_P(TransferEngines, TableFileRoundTripAndSafeReplacement) {
    World w(GetParam());
    auto t = w.Table(u"A");
    MakeTable(*t, {{1, u"x"}, {2, u"\u00e9t\u00e9"}, {3, u"z"}});
    const std::string file = w.Dir.File("a.tbl");
    if (w.IsDisk) {
        // A disk table has no stream form; no file is left behind.
        EXPECT_NE(CodeOf([&] { t->SaveTableToFile(file, caZLIB, 1, 65536); }), 0);
        EXPECT_FALSE(std::filesystem::exists(file));
        return;
    }
    t->SaveTableToFile(file, caZLIB, 1, 65536);
    // Kept for the comparison after the failed save. The check that it is not empty matters,
    // because an unreadable file would also give an empty string and two of those would compare
    // equal.
    const std::string saved = FileBytes(file);
    ASSERT_FALSE(saved.empty());

    // A failed save leaves the old file and no new file beside it.
    auto missing = w.Table(u"NOSUCH");
    EXPECT_ANY_THROW(missing->SaveTableToFile(file, caNone, 1, 65536));
    EXPECT_EQ(FileBytes(file), saved);
    // Counted after the failed save. The database is in memory here, so the saved table is the
    // only file expected in the directory.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(w.Dir.Path()))
        ++files;

    {
        // Loading into a component without a name names it after the stored table; the table
        // of that name is replaced.
        t->EmptyTable();
        auto loader = w.Table(u"");
        loader->LoadTableFromFile(file);
        EXPECT_EQ(loader->GetTableName(), u"A");
        EXPECT_EQ(Dump(*t), (std::vector<std::string>{"1:10:x", "2:20:\xe9t\xe9", "3:30:z"}));
    }
    EXPECT_EQ(files, 1u) << "no temporary file is left beside the target";
}

TEST_F(TransferTest, TableSetRoundTripAndHostileCounts) {
    World from(Kind::Memory);
    MakeTable(*from.Table(u"A"), {{1, u"a"}});
    MakeTable(*from.Table(u"B"), {{2, u"b"}, {3, u"c"}});
    TQVLMemoryStream s;
    auto any = from.Table(u"A");
    // The component only gives access to its database here: B is saved too, although the component
    // is named A.
    any->SaveAllTablesToStream(s, caBZIP);

    World to(Kind::Memory);
    // Writing leaves the position at the end of the stream, so it must be set back before reading.
    s.SetPosition(0);
    to.Db->LoadAllTablesFromStream(s);
    EXPECT_EQ(to.Tables(), (std::vector<WideString>{u"A", u"B"}));
    EXPECT_EQ(Dump(*to.Table(u"B")), (std::vector<std::string>{"2:20:b", "3:30:c"}));

    // A count of 0 loads nothing; a negative one and a cut stream are refused.
    World empty(Kind::Memory);
    for (int32_t count : {0, -1}) {
        TQVLMemoryStream c;
        // A table set begins with its count as a 32-bit integer, so these four bytes are a whole
        // stream for a set of no tables.
        c.WriteBuffer(&count, 4);
        c.SetPosition(0);
        EXPECT_EQ(CodeOf([&] { empty.Db->LoadAllTablesFromStream(c); }), count == 0 ? 0 : 50661);
    }
    TQVLMemoryStream cut;
    cut.WriteBuffer(&cut, 2);
    cut.SetPosition(0);
    // Two bytes are fewer than the count needs, so reading fails before any table is created.
    EXPECT_EQ(CodeOf([&] { empty.Db->LoadAllTablesFromStream(cut); }), 11342);
    EXPECT_TRUE(empty.Tables().empty());
    EXPECT_EQ(CodeOf([&] { empty.Db->SaveTablesToStream(nullptr, cut); }), 11609);

    // A file round trip of the whole set. (The worlds of one test share their directory, so
    // the last one is made before the file is written.)
    World again(Kind::Memory);
    const std::string file = from.Dir.File("set.bin");
    any->SaveAllTablesToFile(file, caNone, 1, 65536);
    again.Table(u"")->LoadAllTablesFromFile(file);
    EXPECT_EQ(again.Tables(), (std::vector<WideString>{u"A", u"B"}));
}

TEST_F(TransferTest, DatabaseStreamsForMemoryOnlyAndADiskFileStaysIntact) {
    World mem(Kind::Memory);
    MakeTable(*mem.Table(u"A"), {{1, u"a"}});
    TQVLMemoryStream s;
    mem.Db->SaveDatabaseToStream(s, caZLIB);

    World disk(Kind::Disk);
    MakeTable(*disk.Table(u"KEEP"), {{7, u"k"}});
    // Closed before its file is read, so that the bytes kept for comparison are those of a
    // database at rest.
    disk.Db->Close();
    const std::string file = disk.Dir.File("t.qvl");
    const std::string before = FileBytes(file);
    s.SetPosition(0);
    // Both directions are refused with the same code, and the comparison below shows that the
    // attempted load did not touch the file.
    EXPECT_EQ(CodeOf([&] { disk.Db->LoadDatabaseFromStream(s); }), 50360);
    TQVLMemoryStream out;
    EXPECT_EQ(CodeOf([&] { disk.Db->SaveDatabaseToStream(out); }), 50360);
    EXPECT_EQ(FileBytes(file), before);
    disk.Db->Open();
    EXPECT_EQ(Dump(*disk.Table(u"KEEP")), (std::vector<std::string>{"7:70:k"}));

    // A memory database loads it; an open dataset is closed and opened again.
    World other(Kind::Memory);
    MakeTable(*other.Table(u"OWN"), {{5, u"o"}});
    auto own = other.Table(u"OWN");
    own->Open();
    s.SetPosition(0);
    other.Db->LoadDatabaseFromStream(s);
    EXPECT_TRUE(own->Active());
    // Loading adds the stream's table A and keeps OWN, which was there before.
    EXPECT_EQ(other.Tables(), (std::vector<WideString>{u"A", u"OWN"}));
    own->Close();
    // A damaged stream fails and keeps what was there.
    TQVLMemoryStream bad;
    bad.WriteBuffer("garbage!", 8);
    bad.SetPosition(0);
    EXPECT_NE(CodeOf([&] { other.Db->LoadDatabaseFromStream(bad); }), 0);
    EXPECT_EQ(Dump(*other.Table(u"A")), (std::vector<std::string>{"1:10:a"}));
}

// ---- Import and export ------------------------------------------------------------------------

TEST_P(TransferEngines, ImportIntoATemporaryTableAndExportRestoringTheOpenState) {
    World w(GetParam());
    auto src = w.Table(u"SRC");
    MakeTable(*src, {{1, u"a"}, {2, u"b"}, {3, u"c"}});

    auto temp = std::make_unique<TQVLTable>(nullptr);
    temp->SetTemporary(true);
    temp->SetTableName(u"IMPORTED");
    AnsiString log;
    src->Open();
    EXPECT_TRUE(temp->ImportTable(src.get(), log)) << log;
    EXPECT_EQ(Dump(*temp), (std::vector<std::string>{"1:10:a", "2:20:b", "3:30:c"}));

    // Export whose create procedure fails: False, the line, nothing copied, and the table back
    // at its record.
    src->First();
    // Moved to the second record so that the check for ID 2 can show that the failed export put
    // the position back.
    src->Next();
    auto dst = w.Table(u"DST");
    // The caller's procedure creates the destination. An exception from it does not reach the
    // caller of ExportTable: it becomes the log line and a false result.
    EXPECT_FALSE(src->ExportTable(
        dst.get(), [] { throw EQVLException(50699, "no create"); }, log));
    EXPECT_EQ(log.rfind("Error exporting table. Cannot create table due to error: no create", 0),
              0u);
    EXPECT_TRUE(src->Active());
    EXPECT_EQ(src->FieldByName(u"ID")->GetAsInteger(), 2);
    EXPECT_FALSE(dst->Exists());

    // A working export from a closed table leaves it closed and the destination open.
    src->Close();
    log.clear();
    // The test never defines any fields for the destination, so ExportTable must have filled in
    // its definitions from the source before it calls this procedure.
    EXPECT_TRUE(src->ExportTable(
        dst.get(), [&] { dst->CreateTable(); }, log))
        << log;
    EXPECT_FALSE(src->Active());
    EXPECT_TRUE(dst->Active());
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:10:a", "2:20:b", "3:30:c"}));
    dst->Close();

    // The SQL script of a closed table; it stays closed.
    const std::string sql =
        WideToAnsi(src->ExportTableToSQL(true, true, true, true, true, true, false, true));
    EXPECT_NE(sql.find("CREATE TABLE"), std::string::npos);
    // The text of the last row must be in the script, which shows that the rows were written and
    // not just the table's definition.
    EXPECT_NE(sql.find("'c'"), std::string::npos);
    EXPECT_FALSE(src->Active());
}

TEST_F(TransferTest, ImportWithACopyLogKeepsTheTableAndTheRowsThatCopied) {
    World w(Kind::Memory);
    auto src = w.Table(u"SRC");
    MakeTable(*src, {{1, u"a"}, {2, u"b"}, {3, u"c"}, {4, u"d"}});
    src->Open();
    // The import reports progress on its own table; stopping after the first row leaves a
    // copy log.
    auto dst = w.Table(u"DST");
    dst->OnProgress = [](TQVLTable*, double P, TQVLTableOperation Op, bool& Abort) {
        EXPECT_EQ(Op, tbopImport);
        // The opening report of 0 passes and the first one between 0 and 100 stops the import. Row
        // 1 is stored by then and rows 2 to 4 are not.
        Abort = P > 0 && P < 100;
    };
    AnsiString log;
    EXPECT_FALSE(dst->ImportTable(src.get(), log));
    EXPECT_EQ(log, "Error importing table. Cannot copy data due to error: \r\nOperation "
                   "aborted\r\n");
    EXPECT_TRUE(dst->Exists());
    // Removed so that the handler, which expects only import reports and may ask for an abort,
    // plays no part in what follows.
    dst->OnProgress = nullptr;
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:10:a"}));

    // A failing create is logged and nothing else happens.
    auto again = w.Table(u"");
    log.clear();
    EXPECT_FALSE(again->ImportTable(src.get(), log));
    EXPECT_EQ(log.rfind("Error importing table. Cannot create table due to error: ", 0), 0u);
}

TEST_F(TransferTest, ImportFromAFrameworkDatasetTurnsStringsIntoFixedCharacters) {
    World w(Kind::Memory);
    // This source is not a QVL table, so the import has only the general dataset interface to
    // learn its fields and read its rows.
    testkit::TVectorDataSet src(nullptr, {{u"ID", ftInteger}, {u"NAME", ftString, 20}});
    src.Open();
    for (int32_t i = 1; i <= 3; ++i) {
        src.Append();
        src.FieldByName(u"ID")->SetAsInteger(i);
        src.FieldByName(u"NAME")->SetAsString("n" + std::to_string(i));
        src.Post();
    }
    auto dst = w.Table(u"DST");
    AnsiString log;
    EXPECT_TRUE(dst->ImportTable(&src, log)) << log;
    dst->Open();
    EXPECT_EQ(dst->FieldByName(u"NAME")->DataType(), ftFixedChar);
    EXPECT_EQ(dst->FieldByName(u"NAME")->Size(), 20);
    dst->Close();
    // The values read back as "n1" and not filled up to 20 characters, although the field now has
    // a fixed length.
    EXPECT_EQ(Dump(*dst), (std::vector<std::string>{"1:n1", "2:n2", "3:n3"}));
}

} // namespace
} // namespace qvl
