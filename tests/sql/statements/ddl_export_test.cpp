/*
 * Checks that the SQL script a table exports rebuilds the same table. One test creates a table
 * with many kinds of column options, keys and indexes, writes its definition out as text, runs the
 * exported script over it and compares the new text with the old. It does so for the memory and
 * then the disk database.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dataset/framework/fields.h"
#include "dataset/framework/index_defs.h"
#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

class DDLExportTest : public DDLFixture {
protected:
    // A null value gets a word of its own, so that a missing default or limit shows in the text
    // and differs from an empty string.
    static std::string ValueText(const TQVLVariant& V) {
        return V.GetIsNull() ? "null" : WideToUtf8(V.GetAsWideString());
    }
    // Everything the table's definition holds, as one text.
    std::string Definition(const std::u16string& Name, bool D) {
        // The definitions are read from the opened table, and the index definitions are refreshed
        // first so that the text shows what is stored.
        auto t = Table(Name, D);
        t->Open();
        t->IndexDefs().Update();
        std::string out = "comment " + WideToUtf8(t->GetComment()) + "\n";
        for (int32_t i = 0; i < t->AdvFieldDefs().Count(); ++i) {
            const TQVLAdvFieldDef& f = *t->AdvFieldDefs().GetDef(i);
            // Numbers and flags go in by position, so a column line starts with name, type, size
            // and required: "name 2 20 1" is the NOT NULL VARCHAR(20) column.
            out += WideToUtf8(f.Name) + " " + std::to_string(f.DataType) + " " +
                   std::to_string(f.Size) + " " + std::to_string(f.Required) + " " +
                   std::to_string(f.AutoincIncrement) + " " +
                   std::to_string(f.AutoincInitialValue) + " " +
                   std::to_string(f.AutoincMinValue) + " " + std::to_string(f.AutoincMaxValue) +
                   " " + std::to_string(f.AutoincCycled) + " " +
                   std::to_string(f.BlobBlockSize) + " " +
                   std::to_string(f.BlobCompressionAlgorithm) + " " +
                   std::to_string(f.BlobCompressionMode) + " " + ValueText(f.DefaultValue()) +
                   " " + ValueText(f.MinValue()) + " " + ValueText(f.MaxValue()) + "\n";
        }
        for (int32_t i = 0; i < t->IndexDefs().Count(); ++i) {
            const TIndexDef& x = *t->IndexDefs().Items(i);
            out += "index " + WideToUtf8(x.Name) + " " + WideToUtf8(x.Fields) + " " +
                   WideToUtf8(x.DescFields) + " " + WideToUtf8(x.CaseInsFields) + " " +
                   std::to_string(x.Options) + "\n";
        }
        for (int32_t i = 0; i < t->ForeignKeyDefs().Count(); ++i) {
            const TQVLForeignKeyDef& k = *t->ForeignKeyDefs().GetDef(i);
            out += "fk " + WideToUtf8(k.Name) + " " + WideToUtf8(k.Columns) + " " +
                   WideToUtf8(k.ReferencedTableName) + " " + std::to_string(k.DeleteAction) +
                   " " + std::to_string(k.UpdateAction) + "\n";
        }
        t->Close();
        return out;
    }
};

TEST_F(DDLExportTest, ExportScriptsRunBackToEqualDefinitions) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(Code(u"CREATE TABLE p (k INT PRIMARY KEY)", d), 0);
        ASSERT_EQ(Code(u"CREATE TABLE t (id AUTOINC(LARGEINT, INCREMENT 2, INITIALVALUE 10, "
                       u"MINVALUE 3, MAXVALUE 900, CYCLED), "
                       u"name VARCHAR(20) NOT NULL DEFAULT 'none', w WIDESTRING(7), "
                       u"n NUMERIC(12,2) MINVALUE 0 MAXVALUE 1000, g GUID, "
                       u"s SMALLINT DEFAULT 4, k INT, "
                       u"m BLOB BLOBBLOCKSIZE 4096 BLOBCOMPRESSIONALGORITHM ZLIB "
                       u"BLOBCOMPRESSIONMODE 5, dt DATETIME, "
                       u"CONSTRAINT pkt PRIMARY KEY (id DESC, name NOCASE), "
                       u"FOREIGN KEY fk (k) REFERENCES p ON DELETE CASCADE) COMMENT 'rich'",
                       d),
                  0)
            << LastMessage;
        ASSERT_EQ(Code(u"CREATE UNIQUE INDEX ui ON t (w DESC, s)", d), 0) << LastMessage;
        const std::string before = Definition(u"t", d);
        // Guards the comparison below: two texts that both lacked a key or an option would still
        // be equal. In "index pkt id;name id name" the parts after the index name are all columns,
        // the descending ones and the case-insensitive ones.
        for (const char* part : {"index pkt id;name id name", "index ui w;s w", "fk fk k p",
                                 "comment rich", "name 2 20 1"})
            EXPECT_NE(before.find(part), std::string::npos) << part << "\n" << before;
        const WideString script =
            Table(u"t", d)->ExportTableToSQL(true, true, true, true, false, false, true, true);
        // Table t still exists here, so the script itself has to cope with the old table before it
        // creates the new one.
        ASSERT_EQ(Code(script, d), 0) << LastMessage << "\n" << WideToUtf8(script);
        EXPECT_EQ(Definition(u"t", d), before) << WideToUtf8(script);
    }
}

} // namespace
} // namespace qvl::ddltest
