/*
 * Runs index, transaction and database statements and checks what they leave behind. The index
 * tests read stored definitions back, audit the built trees and provoke duplicates; the
 * transaction tests look at rows and at file syncs; the database tests look at header bytes, at
 * files and at whether a database exists. Statements go through Code, which returns 0 or the
 * native error, and most tests with tables run on memory and on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dataset/framework/fields.h"
#include "dataset/framework/index_defs.h"
#include "engines/file/database_file.h"
#include "engines/file/disk_page_manager.h"
#include "sql/statements/ddl_kit.h"
#include "sql/statements/table_audit_kit.h"
#include "storage/session/database_path_policy.h"

namespace qvl::ddltest {
namespace {

// The helpers use table components rather than SQL, so index statements are checked by another
// route than the one that ran them.
class DDLIndexTest : public DDLFixture {
protected:
    // Name -> the stored index definition, none when the table has no such index.
    std::unique_ptr<TIndexDef> Index(const std::u16string& TableName, const std::u16string& Name,
                                     bool D) {
        // Each call opens the table anew and refreshes the definitions before the lookup, so it
        // sees the result of the last statement.
        auto t = Table(TableName, D);
        t->Open();
        t->IndexDefs().Update();
        std::unique_ptr<TIndexDef> out;
        const int32_t i = t->IndexDefs().IndexOf(Name);
        if (i >= 0) {
            out = std::make_unique<TIndexDef>();
            // The definition is copied because the table, and its list with it, is gone when the
            // caller looks at the result.
            out->Assign(t->IndexDefs().Items(i));
        }
        t->Close();
        return out;
    }
    // Works on the table named t only and sets fields by position: an integer first, then a
    // string. Each row is posted singly, so a unique index that already exists can refuse it.
    void Fill(bool D, std::initializer_list<std::pair<int, const char*>> Rows) {
        auto t = Table(u"t", D);
        t->Open();
        for (const auto& [a, b] : Rows) {
            t->Append();
            t->Fields(0)->SetAsInteger(a);
            t->Fields(1)->SetAsString(b);
            t->Post();
        }
        t->Close();
    }
};

TEST_F(DDLIndexTest, CreateAndDropIndexForms) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b VARCHAR(10))", d), 0);
        // The two texts differ only in case: they are duplicates for a NOCASE index and distinct
        // for a plain one.
        Fill(d, {{1, "x"}, {2, "X"}});
        // The pair (a, b) is unique because a differs, although b is equal without case.
        ASSERT_EQ(Code(u"CREATE UNIQUE INDEX i ON t (a DESC, b NOCASE)", d), 0) << LastMessage;
        auto i = Index(u"t", u"i", d);
        ASSERT_TRUE(i);
        EXPECT_EQ(i->Fields, u"a;b");
        EXPECT_EQ(i->DescFields, u"a");
        EXPECT_EQ(i->CaseInsFields, u"b");
        EXPECT_TRUE(i->Options & ixUnique);
        // IF NOT EXISTS over an index of that name changes nothing.
        EXPECT_EQ(Code(u"CREATE INDEX IF NOT EXISTS i ON t (b)", d), 0) << LastMessage;
        EXPECT_EQ(Index(u"t", u"i", d)->Fields, u"a;b");
        // Without IF NOT EXISTS the same name is an error.
        EXPECT_NE(Code(u"CREATE INDEX i ON t (b)", d), 0);
        // Unknown words after a column are passed over.
        ASSERT_EQ(Code(u"CREATE INDEX j ON t (a foo ASC, b CASE)", d), 0) << LastMessage;
        auto j = Index(u"t", u"j", d);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->Fields, u"a;b");
        // ASC and CASE state the defaults, so neither a descending column nor a case-insensitive
        // one is recorded.
        EXPECT_TRUE(j->DescFields.empty());
        EXPECT_FALSE(j->Options & ixUnique);

        // A unique index over duplicates fails and leaves no index behind.
        EXPECT_EQ(Code(u"CREATE UNIQUE INDEX k ON t (b NOCASE)", d), 30320);
        EXPECT_FALSE(Index(u"t", u"k", d));
        // With case counted, x and X differ, so the same name now succeeds; this also shows that
        // the failed attempt left nothing in its way.
        ASSERT_EQ(Code(u"CREATE UNIQUE INDEX k ON t (b)", d), 0) << LastMessage;
        // The index has to go before the next row, a second "x", which it would refuse.
        EXPECT_EQ(Code(u"DROP INDEX t.k", d), 0);
        Fill(d, {{3, "x"}});
        // Now x occurs twice exactly, so the build fails in descending order as well.
        EXPECT_EQ(Code(u"CREATE UNIQUE INDEX k ON t (b DESC)", d), 30320);
        EXPECT_FALSE(Index(u"t", u"k", d));

        ASSERT_EQ(Code(u"DROP INDEX t.j", d), 0) << LastMessage;
        EXPECT_FALSE(Index(u"t", u"j", d));
        // IF EXISTS turns the missing index into success, while the plain form below raises an
        // error.
        EXPECT_EQ(Code(u"DROP INDEX IF EXISTS t.j", d), 0) << LastMessage;
        EXPECT_NE(Code(u"DROP INDEX t.j", d), 0);
    }
    // MEMORY names the memory database's table.
    ASSERT_EQ(Code(u"CREATE INDEX m ON MEMORY t (b)", false), 0) << LastMessage;
    EXPECT_TRUE(Index(u"t", u"m", false));
    // In DROP INDEX the word MEMORY stands before the table name, not after ON.
    ASSERT_EQ(Code(u"DROP INDEX MEMORY t.m", false), 0) << LastMessage;
    EXPECT_FALSE(Index(u"t", u"m", false));
}

// Indexes over many pages, built from the sorted keys: every row is found through them, every
// tree passes its check, and a unique index refuses a duplicate wherever it falls in key order,
// NULL keys counting as equal.
TEST_F(DDLIndexTest, IndexesOverManyRowsFindEveryRowAndUniqueOnesRefuseEachDuplicate) {
    constexpr int32_t Rows = 3000;
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b VARCHAR(10))", d), 0);
        {
            // Three spellings of one text tie under NOCASE, and the null entry leaves b unset, so
            // every sixth row has a NULL there.
            const char* texts[] = {"ab", "AB", "Ab", "b", nullptr, "zz"};
            auto t = Table(u"t", d);
            t->Open();
            for (int32_t i = 0; i < Rows; ++i) {
                t->Append();
                // 7919 and 3000 share no factor, so the products leave 3000 different remainders:
                // 0, then 1919, then 838. The largest product, 2999 * 7919, is about 23.7 million
                // and fits 32 bits.
                t->Fields(0)->SetAsInteger((i * 7919) % Rows); // every key once, shuffled
                if (const char* b = texts[i % 6]) t->Fields(1)->SetAsString(b);
                t->Post();
            }
            t->Close();
        }
        // The indexes are created after the rows, so they are built from a full table and not
        // grown row by row.
        ASSERT_EQ(Code(u"CREATE INDEX ia ON t (a)", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"CREATE INDEX ib ON t (b NOCASE, a DESC)", d), 0) << LastMessage;
        // An empty text from AuditFault means that no fault was found.
        EXPECT_EQ(sqltest::AuditFault(sqltest::AuditTable(*Session(d), u"t", u"ia")), "");

        // The duplicate falls on the lowest key, one in the middle, the highest key, and NULL, so
        // both ends of the sorted run are covered.
        for (const char* duplicate : {"0", "1500", "2999", "NULL"}) {
            SCOPED_TRACE(duplicate);
            const std::u16string key = Utf8ToWide(duplicate);
            ASSERT_EQ(Code(u"INSERT INTO t VALUES (" + key + u", 'dup')", d), 0) << LastMessage;
            // One NULL key is no duplicate yet: the second one is.
            if (key == u"NULL") {
                ASSERT_EQ(Code(u"INSERT INTO t VALUES (NULL, 'dup')", d), 0) << LastMessage;
            }
            EXPECT_EQ(Code(u"CREATE UNIQUE INDEX u ON t (a)", d), 30320) << LastMessage;
            EXPECT_FALSE(Index(u"t", u"u", d));
            // The same rows are tried in reverse key order. The name u must still be free, or this
            // would fail for another reason than the duplicate.
            EXPECT_EQ(Code(u"CREATE UNIQUE INDEX u ON t (a DESC)", d), 30320) << LastMessage;
            // The text 'dup' is used by no other row, so this removes just the added ones and
            // makes the keys unique again.
            ASSERT_EQ(Code(u"DELETE FROM t WHERE b = 'dup'", d), 0) << LastMessage;
        }
        // A single NULL key does not stop the unique index from being built.
        ASSERT_EQ(Code(u"INSERT INTO t VALUES (NULL, 'one')", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"CREATE UNIQUE INDEX u ON t (a)", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"DELETE FROM t WHERE a IS NULL", d), 0) << LastMessage;
        EXPECT_EQ(sqltest::AuditFault(sqltest::AuditTable(*Session(d), u"t", u"u")), "");
        // The built tree takes changes as any other.
        ASSERT_EQ(Code(u"UPDATE t SET a = a + 10000 WHERE a < 1000", d), 0) << LastMessage;
        // Key 1 has been moved to 10001 by the update, so the insert collides and gets the same
        // code as a failed build.
        EXPECT_EQ(Code(u"INSERT INTO t VALUES (10001, 'x')", d), 30320);
        // Audited again, since the update moved a third of the keys and the refused insert must
        // leave no trace in the tree.
        EXPECT_EQ(sqltest::AuditFault(sqltest::AuditTable(*Session(d), u"t", u"u")), "");
    }
}

TEST_F(DDLIndexTest, IndexParseErrors) {
    // CREATE takes only IF NOT EXISTS and DROP only IF EXISTS, and each wrong word on the way has
    // its own code. A leftover word gives 50621 here, not the 30246 of the table statements.
    const struct {
        const char16_t* Sql;
        int32_t Code;
    } cases[] = {
        {u"CREATE UNIQUE 5", 30267},          {u"CREATE UNIQUE TABLE", 30268},
        {u"CREATE INDEX IF 5", 11236},        {u"CREATE INDEX IF EXISTS", 11237},
        {u"CREATE INDEX IF NOT 5", 11238},    {u"CREATE INDEX IF NOT NULL", 11239},
        {u"CREATE INDEX 5", 30269},           {u"CREATE INDEX i 5", 30270},
        {u"CREATE INDEX i AS t", 30271},      {u"CREATE INDEX i ON 5", 30272},
        {u"CREATE INDEX i ON MEMORY 5", 11301}, {u"CREATE INDEX i ON t a", 30273},
        {u"CREATE INDEX i ON t (5)", 30274},  {u"CREATE INDEX i ON", 30161},
        {u"CREATE INDEX i ON t (a) x", 50621}, {u"DROP INDEX", 30278},
        {u"DROP INDEX IF 5", 11241},          {u"DROP INDEX IF NOT", 11242},
        {u"DROP INDEX IF EXISTS", 11243},     {u"DROP INDEX MEMORY 5", 11302},
        {u"DROP INDEX i", 30279},             {u"DROP INDEX t i", 30280},
        {u"DROP INDEX t.", 30281},            {u"DROP INDEX t.i x", 50621},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseCode(c.Sql), c.Code) << WideToUtf8(c.Sql);
}

TEST_F(DDLIndexTest, TransactionStatements) {
    // WORK is accepted after COMMIT and ROLLBACK but not after START. Anything that follows
    // ROLLBACK WORK, and a savepoint, gives 50747.
    const struct {
        const char16_t* Sql;
        int32_t Code;
    } cases[] = {
        {u"START", 10845},          {u"START WORK", 10846},
        {u"START TRANSACTION x", 50621}, {u"ROLLBACK TO SAVEPOINT s", 50747},
        {u"ROLLBACK WORK x", 50747},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseCode(c.Sql), c.Code) << WideToUtf8(c.Sql);
    EXPECT_TRUE(Parsed<TQVLCommit>(u"COMMIT FLUSH")->FFlushFileBuffers);
    EXPECT_FALSE(Parsed<TQVLCommit>(u"COMMIT WORK")->FFlushFileBuffers);
    EXPECT_TRUE(Parsed<TQVLRollback>(u"ROLLBACK WORK"));

    // Without a session the statements raise instead of running on nothing.
    for (const char16_t* sql : {u"START TRANSACTION", u"COMMIT", u"ROLLBACK"}) {
        // The processor gets a null session. Preparing succeeds, and the error comes only when the
        // statement is opened.
        TQVLLocalSQLProcessor p(nullptr, false);
        p.PrepareStatement(sql);
        EXPECT_EQ(testkit::CodeOf([&] { p.OpenQuery(nullptr); }), 50748) << WideToUtf8(sql);
    }

    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b VARCHAR(4))", d), 0);
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0) << LastMessage;
        // The rows are posted through a table component, yet the transaction begun by the SQL
        // statement covers them.
        Fill(d, {{1, "a"}, {2, "b"}});
        ASSERT_EQ(Code(u"ROLLBACK", d), 0) << LastMessage;
        auto t = Table(u"t", d);
        t->Open();
        // Being at the end and at the beginning at once means that the table is empty.
        EXPECT_TRUE(t->Eof() && t->Bof());
        t->Close();
        // Starting again also shows that the rollback ended the first transaction.
        ASSERT_EQ(Code(u"START TRANSACTION", d), 0);
        Fill(d, {{3, "c"}});
        ASSERT_EQ(Code(u"COMMIT", d), 0) << LastMessage;
        t->Open();
        EXPECT_FALSE(t->Eof());
        t->Close();
    }
}

TEST_F(DDLIndexTest, CommitFlushSyncsTheDatabaseFileAndCommitDoesNot) {
    ASSERT_EQ(Code(u"CREATE TABLE t (a INT, b VARCHAR(4))", true), 0);
    int64_t synced[2] = {};
    // The flag serves as the row's key and as the index of its count, so slot 0 is the plain
    // commit and slot 1 the flushing one.
    for (int flush : {0, 1}) {
        ASSERT_EQ(Code(u"START TRANSACTION", true), 0);
        Fill(true, {{flush, "x"}});
        // Reset after the row is posted, so that only syncs made by the commit itself are counted.
        IO->ResetCounts();
        ASSERT_EQ(Code(flush ? u"COMMIT FLUSH" : u"COMMIT", true), 0) << LastMessage;
        synced[flush] = IO->SyncsOf(frDatabase);
    }
    EXPECT_EQ(synced[0], 0);
    EXPECT_GT(synced[1], 0);
}

class DDLDatabaseTest : public DDLFixture {
protected:
    // Makes an SQL string literal of a path. Quotes inside are not doubled, so the path must
    // contain none.
    static std::u16string Quoted(const std::string& Path) { return u"'" + Utf8ToWide(Path) + u"'"; }
};

TEST_F(DDLDatabaseTest, CreateDatabaseFileTakesItsOptions) {
    const std::string file = Dir.File("made.qvl");
    ASSERT_EQ(Code(u"CREATE DATABASE FILE " + Quoted(file) + u" PAGESIZE 8192 MAXSESSIONSCOUNT 5",
                   false),
              0)
        << LastMessage;
    std::ifstream in(file, std::ios::binary);
    // The header is read from the raw file, so the check does not rely on the engine's own view of
    // the options.
    std::string bytes(DBHeaderSize, '\0');
    ASSERT_TRUE(in.read(bytes.data(), DBHeaderSize));
    const TQVLDBHeader header = LoadDBHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
    // Copied out: the header's fields are packed, and a reference to one may be misaligned.
    const auto pageSize = header.PageSize;
    const auto maxSessions = header.MaxSessionCount;
    EXPECT_EQ(pageSize, 8192);
    EXPECT_EQ(maxSessions, 5u);
    // The database opens and takes a table.
    TQVLDatabase db(nullptr);
    db.SetDatabaseName("DDLMADE");
    db.SetDatabaseFileNameAnsi(file);
    db.Open();
    TQVLTable t(nullptr);
    t.SetDatabaseName("DDLMADE");
    t.SetTableName(u"x");
    t.FieldDefs().Add(u"a", ftInteger, 0, false);
    t.CreateTable();
    db.Close();

    // A page size too large for the header is not refused: 100000 is stored as 65535, the largest
    // 16-bit number.
    const std::string big = Dir.File("big.qvl");
    ASSERT_EQ(Code(u"CREATE DATABASE FILE " + Quoted(big) + u" PAGESIZE 100000", false), 0);
    std::ifstream in2(big, std::ios::binary);
    ASSERT_TRUE(in2.read(bytes.data(), DBHeaderSize));
    EXPECT_EQ(LoadDBHeader(reinterpret_cast<const uint8_t*>(bytes.data())).PageSize, 65535);

    ASSERT_EQ(Code(u"DROP DATABASE FILE " + Quoted(file), false), 0) << LastMessage;
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DDLDatabaseTest, MemoryDatabasesAndParseErrors) {
    ASSERT_EQ(Code(u"CREATE DATABASE MEMORY ddlm", false), 0) << LastMessage;
    TQVLDatabase m(nullptr);
    m.SetInMemory(true);
    m.SetDatabaseName("ddlm");
    // The component is never opened; it only asks whether the name exists, before and after the
    // drop.
    EXPECT_TRUE(m.Exists());
    ASSERT_EQ(Code(u"DROP DATABASE MEMORY ddlm", false), 0) << LastMessage;
    EXPECT_FALSE(m.Exists());
    const struct {
        const char16_t* Sql;
        int32_t Code;
    } cases[] = {
        {u"CREATE DATABASE", 11748},          {u"CREATE DATABASE 5", 11749},
        {u"CREATE DATABASE m", 11756},        {u"CREATE DATABASE FILE", 30161},
        {u"CREATE DATABASE FILE 5", 11755},   {u"CREATE DATABASE MEMORY 5", 11750},
        {u"DROP DATABASE", 11752},            {u"DROP DATABASE 5", 11753},
        {u"DROP DATABASE FILE 5", 11758},     {u"DROP DATABASE MEMORY ,", 11754},
        {u"DROP DATABASE m", 11757},          {u"DROP DATABASE MEMORY m x", 50621},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseCode(c.Sql), c.Code) << WideToUtf8(c.Sql);
    // PAGESIZE followed by a word takes no value, and the 7 after it is not picked up either, so
    // the size stays 0. FOO and y are passed over.
    auto p = Parsed<TQVLCreateDatabase>(u"CREATE DATABASE FILE 'x.qvl' FOO PAGESIZE x 7 y");
    EXPECT_EQ(p->FPageSize, 0);
    EXPECT_EQ(p->FDatabaseFileName, "x.qvl");
}

// A query that drops its own memory database: when the query lets go of its database component,
// the component's engine session lets go of the gone database without disconnecting from it,
// and the name is free for a new database at once.
TEST_F(DDLDatabaseTest, AQueryDropsItsOwnDatabase) {
    // The second round creates the same name again, which fails if the first left anything behind.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Code(u"CREATE DATABASE MEMORY selfdrop", false), 0) << LastMessage;
        {
            // The inner block destroys the query, and with it its hold on the database, before the
            // check below asks for the name.
            TQVLQuery q(nullptr);
            q.SetInMemory(true);
            q.SetDatabaseName("selfdrop");
            q.SetSQL(u"CREATE TABLE Z (K INTEGER)");
            q.ExecSQL();
            q.SetSQL(u"INSERT INTO Z VALUES (1)");
            q.ExecSQL();
            q.SetSQL(u"DROP DATABASE MEMORY selfdrop");
            EXPECT_NO_THROW(q.ExecSQL());
        }
        TQVLDatabase m(nullptr);
        m.SetInMemory(true);
        m.SetDatabaseName("selfdrop");
        EXPECT_FALSE(m.Exists()) << round;
    }
}

TEST_F(DDLDatabaseTest, DropDatabaseFileKeepsAFileOfAnotherKind) {
    const std::string text = Dir.File("notes.txt");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // DROP looks at it.
    std::ofstream(text) << "not a database\n";
    EXPECT_EQ(Code(u"DROP DATABASE FILE " + Quoted(text), false), 50749);
    EXPECT_TRUE(std::filesystem::exists(text));
}

TEST_F(DDLDatabaseTest, ThePathPolicyDecidesBeforeAnyFileIsTouched) {
    const std::filesystem::path allowed = Dir.Path() / "allowed";
    const std::filesystem::path outside = Dir.Path() / "outside";
    std::filesystem::create_directories(allowed);
    std::filesystem::create_directories(outside);
    // A link inside the allowed directory that leads out of it, for paths that look allowed but
    // are not.
    std::filesystem::create_directory_symlink(outside, allowed / "link");
    std::vector<TQVLDatabasePathOperation> asked;
    // The root is resolved, since the temporary directory may itself be reached through a link.
    // The closing slash keeps a sibling such as "allowed2" from matching the prefix.
    const std::string root = std::filesystem::canonical(allowed).string() + "/";
    // The policy holds references to locals of this test, so the old one must be put back before
    // they go out of scope.
    TQVLDatabasePathPolicy old = SetDatabasePathPolicy(
        [&](TQVLDatabasePathOperation Op, const std::string& Path, TQVLBaseSession*) {
            asked.push_back(Op);
            // True when Path does not begin with root; throwing is how the policy refuses.
            if (Path.rfind(root, 0) != 0) throw EQVLException(50999, "refused");
        });
    const std::string inside = (allowed / "in.qvl").string();
    EXPECT_EQ(Code(u"CREATE DATABASE FILE " + Quoted(inside), false), 0) << LastMessage;
    // The first and third path begin with the allowed directory as text, so they are refused only
    // if the policy is given the resolved path.
    for (const std::string& bad : {(allowed / "../x.qvl").string(),
                                   (outside / "y.qvl").string(),
                                   (allowed / "link" / "z.qvl").string()}) {
        EXPECT_EQ(Code(u"CREATE DATABASE FILE " + Quoted(bad), false), 50999) << bad;
        EXPECT_FALSE(std::filesystem::exists(bad)) << bad;
    }
    std::ofstream((outside / "keep.qvl").string()) << "x";
    // The file is no database either, which alone would give 50749; getting 50999 shows that the
    // policy was asked first.
    EXPECT_EQ(Code(u"DROP DATABASE FILE " + Quoted((allowed / "link" / "keep.qvl").string()),
                   false),
              50999);
    EXPECT_TRUE(std::filesystem::exists(outside / "keep.qvl"));
    EXPECT_EQ(Code(u"DROP DATABASE FILE " + Quoted(inside), false), 0) << LastMessage;
    EXPECT_FALSE(std::filesystem::exists(inside));
    // Dropping must be announced as a deletion, not under the operation used for creating.
    EXPECT_NE(std::find(asked.begin(), asked.end(), dpoDelete), asked.end());
    SetDatabasePathPolicy(old);
}

} // namespace
} // namespace qvl::ddltest
