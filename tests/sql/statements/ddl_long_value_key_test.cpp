// Unique and primary indexes over BLOB, memo and wide memo fields: their keys order such a field
// by where the value is stored, so they could not refuse a second equal value. Every way of
// making one is refused; non-unique indexes stay; a stored table that has one keeps working.
#include <gtest/gtest.h>

#include <string>

#include "core/variant.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/index_defs.h"
#include "sql/statements/ddl_kit.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/table/constraint_manager.h"

namespace qvl::ddltest {
namespace {

class DDLLongValueKeyTest : public DDLFixture {
protected:
    int32_t Rows(const std::u16string& Sql, bool D) {
        TQVLQuery q(nullptr);
        q.SetInMemory(!D);
        q.SetDatabaseName(D ? DiskName : MemName);
        q.SetSQL(Sql);
        q.Open();
        int32_t n = 0;
        for (q.First(); !q.Eof(); q.Next())
            ++n;
        return n;
    }
};

TEST_F(DDLLongValueKeyTest, UniqueAndPrimaryIndexesOverLongValuesAreRefused) {
    struct Case {
        const char16_t* Setup; // run first when not null
        const char16_t* Sql;
        int32_t Code;  // CREATE TABLE and ALTER TABLE carry the refusal in their own error
        int32_t Inner; // the refusal's code in the error's text, 0 for none
    };
    const Case cases[] = {
        {nullptr, u"CREATE TABLE t (a INT, m MEMO UNIQUE)", 30248, 11450},
        {nullptr, u"CREATE TABLE t (a INT, m WIDEMEMO, PRIMARY KEY (m))", 30248, 11450},
        {nullptr, u"CREATE TABLE t (a INT, b BLOB, PRIMARY KEY (a, b))", 30248, 11450},
        {nullptr, u"CREATE TABLE t (a INT, m CLOB, b BLOB UNIQUE)", 30248, 11450},
        {u"CREATE TABLE t (a INT, m MEMO)", u"CREATE UNIQUE INDEX u ON t (m)", 11451, 0},
        {u"CREATE TABLE t (a INT, m WIDEMEMO)", u"CREATE UNIQUE INDEX u ON t (a, m DESC)", 11451,
         0},
        // ALTER TABLE makes the table again.
        {u"CREATE TABLE t (a INT, m MEMO)", u"ALTER TABLE t ADD CONSTRAINT pk PRIMARY KEY (m)",
         30265, 11450},
        {u"CREATE TABLE t (a INT)", u"ALTER TABLE t ADD COLUMN (m MEMO UNIQUE)", 30265, 11450},
        // Not unique: allowed.
        {u"CREATE TABLE t (a INT, m MEMO)", u"CREATE INDEX i ON t (m)", 0, 0},
        {nullptr, u"CREATE TABLE t (a INT PRIMARY KEY, m MEMO, b BLOB)", 0, 0},
    };
    for (bool d : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(d ? "disk: " : "memory: ") + WideToUtf8(c.Sql));
            if (c.Setup != nullptr) ASSERT_EQ(Code(c.Setup, d), 0) << LastMessage;
            EXPECT_EQ(Code(c.Sql, d), c.Code) << LastMessage;
            if (c.Code == 30265) EXPECT_EQ(LastMessage.find("TEMP_TABLE"), std::string::npos);
            if (c.Inner != 0)
                EXPECT_NE(LastMessage.find("Native error: " + std::to_string(c.Inner)),
                          std::string::npos);
            if (c.Code != 0) {
                // Nothing of the refused index is left: equal long values go in.
                if (c.Setup == nullptr) {
                    EXPECT_NE(Code(u"SELECT * FROM t", d), 0);
                } else {
                    EXPECT_EQ(Code(u"INSERT INTO t (a) VALUES (1)", d), 0) << LastMessage;
                    EXPECT_EQ(Code(u"INSERT INTO t (a) VALUES (2)", d), 0) << LastMessage;
                }
            }
            Code(u"DROP TABLE t", d);
        }
    }
}

TEST_F(DDLLongValueKeyTest, TheTableComponentRefusesOnEveryEngine) {
    for (int engine = 0; engine < 3; ++engine) {
        SCOPED_TRACE(engine);
        auto make = [&] {
            auto t = Table(u"tc", engine == 1);
            if (engine == 2) {
                t->SetDatabaseName("");
                t->SetTemporary(true);
            }
            t->FieldDefs().Add(u"ID", ftInteger, 0, true);
            t->FieldDefs().Add(u"M", ftMemo, 0, false);
            return t;
        };
        auto t = make();
        t->IndexDefs().Add(u"PK", u"ID;M", ixPrimary | ixUnique);
        try {
            t->CreateTable();
            ADD_FAILURE() << "made";
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 11450);
            EXPECT_NE(std::string(e.what()).find("field 'M'"), std::string::npos) << e.what();
        }
        t = make();
        t->CreateTable();
        try {
            t->AddIndex(u"UM", u"M", ixUnique);
            ADD_FAILURE() << "added";
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 11451);
        }
        t->AddIndex(u"IM", u"M", 0);
        t->Open();
        t->IndexDefs().Update();
        EXPECT_LT(t->IndexDefs().IndexOf(u"UM"), 0);
        EXPECT_GE(t->IndexDefs().IndexOf(u"IM"), 0);
        t->Close();
        t->DeleteTable(false);
    }
}

// A table stored before the refusal, with a unique index over a memo field, made here through
// the engine with the index named as one carried over from a stored table.
TEST_F(DDLLongValueKeyTest, AStoredTableWithSuchAnIndexKeepsOpeningAndWorking) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        {
            TQVLFieldDefs fields;
            TQVLFieldDef* id = fields.AddCreated();
            id->SetName(u"ID");
            id->SetFieldDefDataType(aftInteger, 0);
            TQVLFieldDef* m = fields.AddCreated();
            m->SetName(u"M");
            m->SetFieldDefDataType(aftMemo, 0);
            m->FBLOBBlockSize = 512;
            TQVLIndexDefs indexes;
            TQVLIndexDef* um = indexes.AddCreated();
            um->SetName(u"UM");
            um->SetColumnCount(1);
            um->GetIndexColumn(0).SetFieldName(u"M");
            um->FUnique = true;
            TQVLConstraintDefs constraints;
            IndexDefToConstraintDef(*um, constraints);
            auto c = Session(d)->CreateCursor(u"OLD", false);
            c->FInMemory = !d;
            try {
                c->CreateTable(&fields, &indexes, &constraints);
                ADD_FAILURE() << "made without being carried over";
            } catch (const EQVLException& e) {
                EXPECT_EQ(e.NativeError(), 11450);
            }
            c = Session(d)->CreateCursor(u"OLD", false);
            c->FInMemory = !d;
            c->FKeptIndexNames.push_back(u"UM");
            c->CreateTable(&fields, &indexes, &constraints);
        }
        if (d) {
            // Opened again from the file.
            Disk->Close();
            Disk->Open();
        }
        ASSERT_EQ(Code(u"INSERT INTO OLD (ID, M) VALUES (1, 'x')", d), 0) << LastMessage;
        ASSERT_EQ(Code(u"INSERT INTO OLD (ID, M) VALUES (2, 'y')", d), 0) << LastMessage;
        // ALTER TABLE makes the table again and keeps the index it had.
        ASSERT_EQ(Code(u"ALTER TABLE OLD ADD COLUMN (N INT)", d), 0) << LastMessage;
        EXPECT_EQ(Rows(u"SELECT ID, M, N FROM OLD ORDER BY ID", d), 2);
        auto t = Table(u"OLD", d);
        t->Open();
        t->IndexDefs().Update();
        const int32_t i = t->IndexDefs().IndexOf(u"UM");
        ASSERT_GE(i, 0);
        EXPECT_TRUE(t->IndexDefs().Items(i)->Options & ixUnique);
        t->Close();
        // A new unique index over the memo field is still refused.
        EXPECT_EQ(Code(u"CREATE UNIQUE INDEX UM2 ON OLD (M)", d), 11451);
        if (!d) {
            // A saved memory table with the index loads again, index and rows.
            const std::string file = Dir.File("old.tbl");
            t->SaveTableToFile(file, caNone, 1, 65536);
            ASSERT_EQ(Code(u"DROP TABLE OLD", d), 0) << LastMessage;
            auto loader = Table(u"", d);
            loader->LoadTableFromFile(file);
            EXPECT_EQ(Rows(u"SELECT ID FROM OLD", d), 2);
            auto u = Table(u"OLD", d);
            u->Open();
            u->IndexDefs().Update();
            EXPECT_GE(u->IndexDefs().IndexOf(u"UM"), 0);
            u->Close();
        }
        EXPECT_EQ(Code(u"DROP TABLE OLD", d), 0) << LastMessage;
    }
}

} // namespace
} // namespace qvl::ddltest
