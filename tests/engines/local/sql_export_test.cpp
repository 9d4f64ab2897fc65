// The SQL script export of a memory and a disk table: the whole text, and its Base64 values
// against Python's base64.
#include "engines/local/sql_export.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/variant.h"
#include "engines/disk/disk_table_kit.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory_table_kit.h"
#include "platform/datetime.h"
#include "platform/text.h"
#include "storage/schema/constraint_def.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/view_def.h"
#include "storage/table/constraint_manager.h"
#include "tests/core/catch_native.h"
#include "tests/storage/engine_test_stubs.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

// These are T's field numbers, counted from 0 in the order MakeTables adds the definitions. The
// row lambda passes them to SetFieldValue and InternalCreateBlobStream, so a column added or moved
// there must be added or moved here too, or values land in the wrong column.
enum { ID, PID, NAME, AMOUNT, WHEN, W, DATA };

std::unique_ptr<TQVLCursor> Cursor(TQVLLocalSession& S, const char16_t* Table) {
    return S.CreateCursor(Table, false);
}

// Undoes what MakeTables set up by hand: the table is closed first, then the two record buffers it
// allocated are freed. The pointers are cleared because the cursor object lives on in its
// unique_ptr and would otherwise hold dangling buffers.
void Free(TQVLCursor& C) {
    C.CloseTable();
    if (C.FCurrentRecordBuffer != nullptr) C.FreeRecordBuffer(C.FCurrentRecordBuffer);
    if (C.FEditRecordBuffer != nullptr) C.FreeRecordBuffer(C.FEditRecordBuffer);
    C.FCurrentRecordBuffer = C.FEditRecordBuffer = nullptr;
}

// P (K, primary key) with row 1, and T with every kind of column definition the export writes,
// two rows (the sequence hands out 7 and 9). Returns T's cursor, open.
std::unique_ptr<TQVLCursor> MakeTables(TQVLLocalSession& S) {
    {
        // P is built first because T's foreign key names it. The block ends P's cursor and
        // definitions before T is made, so only T's cursor is left open.
        TQVLFieldDefs fields;
        TQVLFieldDef* k = fields.AddCreated();
        k->SetName(u"K");
        k->SetFieldDefDataType(aftInteger, 0);
        TQVLIndexDefs indexes;
        TQVLIndexDef* pk = indexes.AddCreated();
        pk->SetName(u"PK_P");
        pk->SetColumnCount(1);
        pk->GetIndexColumn(0).SetFieldName(u"K");
        pk->FPrimary = pk->FUnique = true;
        TQVLConstraintDefs constraints;
        // The primary key reaches CreateTable twice, as an index definition and as the constraint
        // derived from it here.
        IndexDefToConstraintDef(*pk, constraints);
        auto p = Cursor(S, u"P");
        p->CreateTable(&fields, &indexes, &constraints);
        p->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        // The record buffers are allocated only once the table is open, and before
        // InternalInitRecord, which works on the current one.
        p->FCurrentRecordBuffer = p->AllocateRecordBuffer();
        p->FEditRecordBuffer = p->AllocateRecordBuffer();
        p->InternalInitRecord(p->FCurrentRecordBuffer, true);
        TQVLVariant v;
        v.SetAsInteger(1);
        p->SetFieldValue(v, 0, true);
        p->InternalPost(true);
        EXPECT_EQ(p->FErrorCode, 0);
        Free(*p);
    }
    TQVLFieldDefs fields;
    // Hands back the new definition, still owned by fields, so that a caller can set what
    // SetFieldDefDataType does not cover.
    auto add = [&](const char16_t* Name, TQVLAdvancedFieldType Type, int32_t Size) {
        TQVLFieldDef* def = fields.AddCreated();
        def->SetName(Name);
        def->SetFieldDefDataType(Type, Size);
        return def;
    };
    TQVLFieldDef* id = add(u"ID", aftAutoIncInteger, 0);
    // No row sets ID, so the sequence fills it. The increment is applied before a value is handed
    // out: the first row gets 5 + 2 = 7 and the second gets 9, never 5 itself.
    id->FAutoincInitialValue = 5;
    id->FAutoincIncrement = 2;
    id->FAutoincMinValue = 5;
    id->FAutoincMaxValue = 1000;
    add(u"PID", aftInteger, 0);
    TQVLFieldDef* name = add(u"NAME", aftString, 20);
    // The apostrophe has to come out doubled, as DEFAULT 'it''s'. Both rows set NAME, so the
    // default shows in the structure only.
    name->FDefaultValue = std::make_unique<TQVLVariant>();
    name->FDefaultValue->SetAsString("it's");
    add(u"AMOUNT", aftDouble, 0);
    add(u"WHEN", aftDateTime, 0);
    add(u"W", aftWideString, 10);
    TQVLFieldDef* data = add(u"DATA", aftBlob, 0);
    data->FBLOBBlockSize = 512;
    data->FBLOBCompressionAlgorithm = acaZLIB;
    data->FBLOBCompressionMode = 6;

    TQVLIndexDefs indexes;
    TQVLIndexDef* pk = indexes.AddCreated();
    pk->SetName(u"PK_T");
    pk->SetColumnCount(1);
    pk->GetIndexColumn(0).SetFieldName(u"ID");
    pk->FPrimary = pk->FUnique = true;
    // One column with both modifiers and one with none, so the expected index text shows DESC
    // NOCASE next to a bare column name.
    TQVLIndexDef* byName = indexes.AddCreated();
    byName->SetName(u"IX_NAME");
    byName->SetColumnCount(2);
    byName->GetIndexColumn(0).SetFieldName(u"NAME");
    byName->GetIndexColumn(0).FDescending = true;
    byName->GetIndexColumn(0).FCaseInsensitive = true;
    byName->GetIndexColumn(1).SetFieldName(u"AMOUNT");
    TQVLIndexDef* unique = indexes.AddCreated();
    unique->SetName(u"UX_W");
    unique->SetColumnCount(1);
    unique->GetIndexColumn(0).SetFieldName(u"W");
    unique->FUnique = true;

    TQVLConstraintDefs constraints;
    IndexDefToConstraintDef(*pk, constraints);
    // Although it is also passed as a constraint, this index is expected as a CREATE UNIQUE INDEX
    // statement; only the primary key is written inside CREATE TABLE.
    IndexDefToConstraintDef(*unique, constraints);
    TQVLConstraintDefNotNull* notNull = constraints.AddNotNull();
    notNull->SetName(u"NN_NAME");
    // Lower case on purpose for the check: the expected text puts NOT NULL on NAME, so the column
    // must be found whatever the case.
    notNull->SetNames(u"name");
    TQVLConstraintDefCheck* check = constraints.AddCheck();
    check->SetName(u"CK_AMOUNT");
    check->SetNames(u"AMOUNT");
    // The two bounds are expected on the column's own line, as MINVALUE 0 MAXVALUE 1000.5, without
    // the constraint's name.
    check->FMinValue->SetAsDouble(0);
    check->FMaxValue->SetAsDouble(1000.5);
    TQVLConstraintDefForeignKey* fk = constraints.AddFK();
    fk->SetName(u"FK_P");
    fk->FReferencedTableName = u"P";
    fk->Columns.push_back({u"PID", 0});
    fk->FMatchType = cfkmtFull;
    fk->FDeleteAction = cfkaCascade;
    fk->FUpdateAction = cfkaSetNull;

    auto t = Cursor(S, u"T");
    t->FComment = u"Bob's table";
    t->CreateTable(&fields, &indexes, &constraints);
    t->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
    t->FCurrentRecordBuffer = t->AllocateRecordBuffer();
    t->FEditRecordBuffer = t->AllocateRecordBuffer();
    // Adds one row. A missing Parent or When, or an empty Wide, leaves the field as
    // InternalInitRecord set it, and the export is expected to write NULL for it.
    auto row = [&](std::optional<int32_t> Parent, const std::string& Name, double Amount,
                   std::optional<TDateTime> When, const std::u16string& Wide,
                   const std::string& Blob) {
        t->InternalInitRecord(t->FCurrentRecordBuffer, true);
        if (Parent) {
            TQVLVariant v;
            v.SetAsInteger(*Parent);
            t->SetFieldValue(v, PID, true);
        }
        TQVLVariant text;
        text.SetAsString(Name);
        t->SetFieldValue(text, NAME, true);
        TQVLVariant amount;
        amount.SetAsDouble(Amount);
        t->SetFieldValue(amount, AMOUNT, true);
        if (When) {
            TQVLVariant v;
            v.SetAsTDateTime(*When);
            t->SetFieldValue(v, WHEN, true);
        }
        if (!Wide.empty()) {
            TQVLVariant v;
            v.SetAsWideString(Wide);
            t->SetFieldValue(v, W, true);
        }
        // The stream is opened even when there is nothing to write. A BLOB left empty this way is
        // expected as NULL, as in the second row.
        TQVLStream* s = t->InternalCreateBlobStream(true, DATA, bomWrite);
        // The length comes from the string's size, not from a terminator, so the zero byte inside
        // the first row's value is kept: 5 letters and 3 more bytes make 8.
        if (!Blob.empty()) s->WriteBuffer(Blob.data(), static_cast<int32_t>(Blob.size()));
        t->InternalCloseBLOB(DATA);
        t->InternalPost(true);
        EXPECT_EQ(t->FErrorCode, 0) << WideToUtf8(t->FErrorMessage);
    };
    // The foreign key is checked through the expression library, which this program does not
    // have: the rows leave PID NULL.
    row(std::nullopt, "a'b", 0.1, EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 5),
        u"\u03A9mega\u20AC", std::string("hello\0\xFF\x01", 8));
    row(std::nullopt, "x", 2.5, std::nullopt, u"", "");
    return t;
}

// The expected text with N as the table's object name.
std::string Expected(const std::string& N) {
    // The date parts carry no leading zeros: 14:07:09 and 5 milliseconds become 14:7:9:5, read
    // back by the format beside it. The 8 BLOB bytes make 12 Base64 characters, the last one
    // padding.
    const std::string rows =
        "INSERT INTO " + N +
        " VALUES (\r\n\t7,\r\n\tNULL,\r\n\t'a''b',\r\n\t0.1,\r\n"
        "\tTODATE('3/5/2024 14:7:9:5','M/D/YYYY H24:N:S:Z'),\r\n\t'\u03A9mega\u20AC',\r\n"
        "\tTOBLOB ('aGVsbG8A/wE=',MIME64)\r\n);\r\n"
        "INSERT INTO " +
        N +
        " VALUES (\r\n\t9,\r\n\tNULL,\r\n\t'x',\r\n\t2.5,\r\n\tNULL,\r\n"
        "\tNULL,\r\n\tNULL\r\n);\r\n";
    // The order matters to a script that is run from the top: drop, create, indexes, rows, and the
    // foreign key last. N stands in each statement, but the referenced table stays a plain P even
    // when N is "MEMORY T". No line break follows the last statement.
    return "DROP TABLE " + N +
           " CASCADE;\r\n\r\n"
           "CREATE TABLE " +
           N +
           " (\r\n"
           "\tID AUTOINC (AUTOINCINTEGER INITIALVALUE 5 INCREMENT 2 MINVALUE 5 MAXVALUE 1000 "
           "NOCYCLED),\r\n"
           "\tPID INTEGER,\r\n"
           "\tNAME STRING (20) DEFAULT 'it''s' NOT NULL,\r\n"
           "\tAMOUNT FLOAT MINVALUE 0 MAXVALUE 1000.5,\r\n"
           "\tWHEN DATETIME,\r\n"
           "\tW WIDESTRING (10),\r\n"
           "\tDATA BLOB BLOBBLOCKSIZE 512 BLOBCOMPRESSIONALGORITHM ZLIB BLOBCOMPRESSIONMODE 6,\r\n"
           "PRIMARY KEY PK_T (ID)\r\n"
           ") COMMENT 'Bob''s table';\r\n"
           "DROP INDEX IF EXISTS " +
           N +
           ".IX_NAME;\r\n"
           "CREATE INDEX IX_NAME ON " +
           N +
           " (\r\n\tNAME DESC NOCASE,\r\n\tAMOUNT\r\n);\r\n"
           "DROP INDEX IF EXISTS " +
           N +
           ".UX_W;\r\n"
           "CREATE UNIQUE INDEX UX_W ON " +
           N + " (\r\n\tW\r\n);\r\n" + rows + "ALTER TABLE " + N +
           " ADD FOREIGN KEY FK_P (PID) REFERENCES P MATCH FULL ON DELETE "
           "CASCADE ON UPDATE SET NULL;";
}

// Exports the cursor's table with everything on and checks the text and its Base64 values.
void CheckExport(TQVLCursor& T, const std::string& ObjectName) {
    // Kept to show that the export leaves the cursor's table name as it found it.
    const WideString name = T.FTableName;
    const WideString text = T.ExportTableToSQL(true, true, true, true, true, true, false, true);
    EXPECT_EQ(WideToUtf8(text), Expected(ObjectName));
    EXPECT_EQ(WideToUtf8(T.FTableName), WideToUtf8(name));
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's file.
    const std::string file = testing::TempDir() + "/export_" + std::to_string(getpid()) + ".sql";
    // Binary mode keeps the CR LF pairs exactly as exported on every platform.
    std::ofstream(file, std::ios::binary) << WideToUtf8(text);
    // The hex argument is the first row's BLOB: "hello", then 00, ff and 01. The script's exit
    // status decides, so python3 must be on the path.
    EXPECT_EQ(
        std::system(("python3 " QVL_TEST_DATA_DIR "/check_mime64.py " + file + " 68656c6c6f00ff01")
                        .c_str()),
        0);
    std::remove(file.c_str());

    // Without BLOB fields: a column list, and no BLOB value; without data and structure, only
    // the indexes; the cursor still reads where it stood.
    const std::string noBlobs =
        WideToUtf8(T.ExportTableToSQL(false, false, false, false, true, false, true, false));
    // The date value does not disturb this search, since TODATE does not contain "DATA".
    EXPECT_EQ(noBlobs.find("DATA"), std::string::npos);
    // With the seventh argument on, names come in brackets, while the word MEMORY stays outside
    // them. The 7 after VALUES shows that the first row is written first.
    EXPECT_NE(noBlobs.find("INSERT INTO " +
                           std::string(ObjectName.rfind("MEMORY ", 0) == 0 ? "MEMORY [T]" : "[T]") +
                           " ([ID], [PID], [NAME], [AMOUNT], [WHEN], [W]) VALUES (\r\n\t7,"),
              std::string::npos)
        << noBlobs;
    // Position 0 means that nothing precedes the statement, not even the DROP INDEX of the full
    // export.
    EXPECT_EQ(WideToUtf8(T.ExportTableToSQL(false, false, true, false, false, false, false, false))
                  .find("CREATE INDEX IX_NAME"),
              0u);
}

TEST(SQLExport, MemoryTableGoldenText) {
    testkit::MemoryTableWorld w; // starts the engines; its own table is not used
    TQVLLocalSession s;
    s.FInMemory = true;
    const AnsiString dbName = testkit::UniqueDatabaseName();
    s.FDatabaseName = dbName;
    s.FDatabaseFileName = dbName;
    s.SetConnected(true);
    {
        auto t = MakeTables(s);
        CheckExport(*t, "MEMORY T");
        Free(*t);
        // The session's export: every table, views only when asked, the foreign keys last.
        auto view = std::make_unique<TQVLViewDef>();
        view->SetName(u"V");
        view->FSelectStatement = u"SELECT K FROM P";
        view->FWithCheckOption = true;
        view->FComment = u"it's V";
        // release gives up the test's ownership of the definition as it passes to CreateView.
        s.GetDatabaseData()->CreateView(&s, u"V", view.release());
        const std::string all = WideToUtf8(s.ExportDatabaseToSQL(true, false, false, false, false,
                                                                 false, false, true, false, false));
        // The middle part is cut out of the single table's text, from CREATE TABLE up to the
        // comment, which leaves out the drop, the indexes and the rows. The comment is added again
        // by hand because a blank line and the foreign key follow it here.
        EXPECT_EQ(all,
                  "CREATE TABLE MEMORY P (\r\n\tK INTEGER,\r\nPRIMARY KEY PK_P (K)\r\n);\r\n\r\n" +
                      Expected("MEMORY T")
                          .substr(Expected("MEMORY T").find("CREATE TABLE"),
                                  Expected("MEMORY T").find(" COMMENT") -
                                      Expected("MEMORY T").find("CREATE TABLE")) +
                      " COMMENT 'Bob''s table';\r\n\r\nALTER TABLE MEMORY T ADD FOREIGN KEY FK_P "
                      "(PID) REFERENCES P MATCH FULL ON DELETE CASCADE ON UPDATE SET NULL;");
        // With views: an SQL layer stand-in opens the view's query.
        SetViewQueryFactory([](TQVLLocalSession&, const WideString&, bool) {
            TQVLViewQuery q;
            q.Cursor = std::make_unique<testkit::StubCursor>();
            return q;
        });
        const std::string withViews = WideToUtf8(
            s.ExportDatabaseToSQL(true, true, false, false, true, false, true, false, false, true));
        // The factory is set for the whole process, so it is emptied again before other tests can
        // meet the stub.
        SetViewQueryFactory({});
        const std::string viewText = "DROP VIEW [V] CASCADE;\r\n\r\nCREATE VIEW [V] AS\r\n"
                                     "SELECT K FROM P\r\nWITH CHECK OPTION COMMENT 'it''s "
                                     "V';\r\n";
        // Must stop the test here: with a shorter text the subtraction below would wrap around and
        // substr would throw.
        ASSERT_GE(withViews.size(), viewText.size());
        // Comparing the tail also proves that the view comes after the tables.
        EXPECT_EQ(withViews.substr(withViews.size() - viewText.size()), viewText);
        EXPECT_EQ(withViews.find("INSERT INTO [V]"), std::string::npos);
    }
    s.SetConnected(false);
    // The memory database is still there after its session disconnects, so the test deletes it
    // itself, and only after the disconnect.
    delete s.GetDatabaseData();
}

TEST(SQLExport, DiskTableGoldenText) {
    // Declared before the cursor so that it is destroyed after it; the session belongs to this
    // object.
    testkit::DiskWorld w;
    TQVLLocalSession& s = w.NewSession();
    auto t = MakeTables(s);
    CheckExport(*t, "T");
    Free(*t);
}

} // namespace
} // namespace qvl
