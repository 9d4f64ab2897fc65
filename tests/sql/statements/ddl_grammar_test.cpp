/*
 * Feeds SQL text to the parser and looks at the statement objects it builds, or at the native code
 * it raises. Nothing is executed and no database is opened, so table names such as t, u or t2 need
 * not exist. Parsed returns a statement as the expected class for its fields to be checked, while
 * ParseCode reduces a faulty text to its code.
 */
#include <gtest/gtest.h>

#include "sql/statements/ddl_statements.h"
#include "sql/statements/ddl_kit.h"

namespace qvl::ddltest {
namespace {

// Derives from the plain test class, not from DDLFixture, because parsing needs no database.
class DDLGrammarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The same order as in SQLQueryTest::StartRunner, only without the dataset layer in
        // between.
        InstallExpressionServices();
        StartSQL();
    }
    // The first column of CREATE TABLE t (<Column>).
    std::unique_ptr<TQVLDDLCreateTable> Column(const std::u16string& Column) {
        // Returns the whole statement, so a caller takes the column from SQLFieldDefs, and a text
        // with commas yields several columns.
        return Parsed<TQVLDDLCreateTable>(u"CREATE TABLE t (" + Column + u")");
    }
};

TEST_F(DDLGrammarTest, TypesMapToDeclaredTypesAndLengths) {
    // Without a fraction, NUMERIC and DECIMAL become an integer type picked by precision: 2 gives
    // Shortint, 4 Smallint, 9 Integer and 10 Largeint, and no precision at all gives Integer. A
    // scale of 0 counts as no fraction, while (12,2) gives Extended. Type names are accepted in
    // lower case and in brackets, and a guid column is declared as 38 characters.
    const struct {
        const char16_t* Column;
        TQVLAdvancedFieldType Type;
        int32_t Length;
    } cases[] = {
        {u"a NUMERIC(12,2)", aftExtended, 0}, {u"a NUMERIC(4)", aftSmallint, 0},
        {u"a NUMERIC(2)", aftShortint, 0},    {u"a DECIMAL(9, 0)", aftInteger, 0},
        {u"a NUMERIC(10)", aftLargeint, 0},   {u"a DECIMAL", aftInteger, 0},
        {u"a guid", aftChar, 38},             {u"a VARCHAR(20)", aftString, 20},
        {u"a INT", aftInteger, 0},            {u"a int NOT NULL", aftInteger, 0},
        {u"a WIDECHAR(3)", aftWideChar, 3},   {u"a VARBYTES(9)", aftVarBytes, 9},
        {u"a [LARGEINT]", aftLargeint, 0},    {u"a AUTOINC(LARGEINT)", aftAutoIncLargeint, 0},
        {u"a AUTOINC(INT)", aftAutoInc, 0},   {u"a AUTOINC(AUTOINCWORD)", aftAutoIncWord, 0},
        {u"a AUTOINC(BYTE, CYCLED)", aftAutoIncByte, 0},
    };
    for (const auto& c : cases) {
        auto s = Column(c.Column);
        ASSERT_TRUE(s);
        const TSQLFieldDef& d = *s->SQLFieldDefs->GetDef(0);
        EXPECT_EQ(d.FieldType, c.Type) << WideToUtf8(c.Column);
        EXPECT_EQ(d.Length, c.Length) << WideToUtf8(c.Column);
    }
}

TEST_F(DDLGrammarTest, AutoincOptionsSetTheirValues) {
    // Commas between the options are optional: here they stand only after INTEGER, after the
    // increment and nowhere else.
    auto s = Column(u"a AUTOINC(INTEGER, INCREMENT 2, INITIALVALUE 100 NOMAXVALUE MINVALUE 5 "
                    u"CYCLED)");
    const TSQLFieldDef& d = *s->SQLFieldDefs->GetDef(0);
    EXPECT_EQ(d.FieldType, aftAutoInc);
    // The new... flags record that an option was given, which the values alone could not show.
    EXPECT_TRUE(d.newAutoincIncrement && d.newAutoincLastValue && d.newAutoincMaxValue &&
                d.newAutoincMinValue && d.newAutoincCycled);
    EXPECT_EQ(d.AutoincIncrement, 2);
    // INITIALVALUE is stored as the last value.
    EXPECT_EQ(d.AutoincLastValue, 100);
    // NOMAXVALUE stores the largest 64-bit number even though the column itself is an INTEGER
    // autoinc.
    EXPECT_EQ(d.AutoincMaxValue, INT64_MAX);
    EXPECT_EQ(d.AutoincMinValue, 5);
    EXPECT_TRUE(d.AutoincCycled);
    EXPECT_FALSE(d.newRequired); // not given: left to the definition's default
}

TEST_F(DDLGrammarTest, ColumnClauses) {
    // One column carries nearly every clause, in an order of its own, and ends in a word the
    // parser does not know, which must not disturb the clauses before it.
    auto s = Column(u"a INTEGER CONSTRAINT c1 NOT NULL DEFAULT 1+2 MINVALUE 0 MAXVALUE 9 "
                    u"BLOBBLOCKSIZE 4096 BLOBCOMPRESSIONMODE 9 BLOBCOMPRESSIONALGORITHM bzip "
                    u"whatever, b VARCHAR(5) NULL DEFAULT NULL NOMAXVALUE UNIQUE, "
                    u"c INTEGER CONSTRAINT c2 UNIQUE");
    ASSERT_EQ(s->SQLFieldDefs->GetCount(), 3);
    const TSQLFieldDef& a = *s->SQLFieldDefs->GetDef(0);
    // The name c1 before NOT NULL is accepted and the clause after it still takes effect.
    EXPECT_TRUE(a.newRequired && a.Required);
    ASSERT_TRUE(a.newDefaultValue);
    EXPECT_EQ(a.DefaultValue.GetAsInteger(), 3); // evaluated once, at parse
    // The sum of two small literals stays a 32-bit integer.
    EXPECT_EQ(a.DefaultValue.GetDataType(), bftSignedInt32);
    EXPECT_EQ(a.MinValue.GetAsInt64(), 0);
    EXPECT_EQ(a.MaxValue.GetAsInt64(), 9);
    EXPECT_EQ(a.BlobBlockSize, 4096);
    EXPECT_EQ(a.BlobCompressionMode, 9);
    EXPECT_EQ(a.BlobCompressionAlgorithm, 2);
    const TSQLFieldDef& b = *s->SQLFieldDefs->GetDef(1);
    // An explicit NULL sets the flag with Required false; a column that says nothing leaves the
    // flag itself false, as in the test above.
    EXPECT_TRUE(b.newRequired && !b.Required);
    // DEFAULT NULL is a default that was given and is null, not a missing one.
    EXPECT_TRUE(b.newDefaultValue && b.DefaultValue.GetIsNull());
    // For an ordinary column NOMAXVALUE means a null limit, unlike the INT64_MAX of an autoinc
    // column.
    EXPECT_TRUE(b.newMaxValue && b.MaxValue.GetIsNull());
    // A CONSTRAINT that leads to no NULL clause passes its name over as an unknown word.
    ASSERT_EQ(s->UniqueFields->Count(), 2);
    // UNIQUE on a column is collected by name in the statement, in column order.
    EXPECT_EQ(s->UniqueFields->GetStrings(0), u"b");
    EXPECT_EQ(s->UniqueFields->GetStrings(1), u"c");
}

TEST_F(DDLGrammarTest, PrimaryKeysAndForeignKeys) {
    auto cols = Parsed<TQVLDDLCreateTable>(
        u"CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY DESC NOCASE)");
    // PRIMARY KEY on two columns does not raise an error: they form one key of two parts, in the
    // order of the columns.
    ASSERT_EQ(cols->PrimaryKeyFields.size(), 2u);
    EXPECT_EQ(cols->PrimaryKeyFields[0].FieldName, u"a");
    EXPECT_FALSE(cols->PrimaryKeyFields[0].desc);
    EXPECT_TRUE(cols->PrimaryKeyFields[1].desc && cols->PrimaryKeyFields[1].nocase);
    // Only the constraint form can name the key, as pk does below; the column form leaves the name
    // empty.
    EXPECT_TRUE(cols->PrimaryIndexName.empty());

    auto cons = Parsed<TQVLDDLCreateTable>(
        u"CREATE TABLE t (a INT, b VARCHAR(9), x INT, CONSTRAINT pk PRIMARY KEY (a, b NOCASE), "
        u"CONSTRAINT fk FOREIGN KEY (x) REFERENCES t2 ON DELETE CASCADE ON UPDATE SET NULL, "
        u"FOREIGN KEY fk2 (x, a) REFERENCES t3 MATCH PARTIAL ON UPDATE NO ACTION) "
        u"COMMENT 'the t'");
    EXPECT_EQ(cons->PrimaryIndexName, u"pk");
    ASSERT_EQ(cons->PrimaryKeyFields.size(), 2u);
    EXPECT_TRUE(cons->PrimaryKeyFields[1].nocase);
    // The list is created only when a foreign key is parsed, so it is tested before use.
    ASSERT_TRUE(cons->FForeignKeyDefs);
    ASSERT_EQ(cons->FForeignKeyDefs->Count(), 2);
    const TQVLForeignKeyDef& fk = *cons->FForeignKeyDefs->GetDef(0);
    // The name may come from CONSTRAINT, as here, or stand after FOREIGN KEY, as fk2 does.
    EXPECT_EQ(fk.Name, u"fk");
    EXPECT_EQ(fk.Columns, u"x");
    EXPECT_EQ(fk.ReferencedTableName, u"t2");
    EXPECT_EQ(fk.DeleteAction, fkaCascade);
    EXPECT_EQ(fk.UpdateAction, fkaSetNull);
    const TQVLForeignKeyDef& fk2 = *cons->FForeignKeyDefs->GetDef(1);
    EXPECT_EQ(fk2.Name, u"fk2");
    // Several columns are joined with semicolons, in the order written.
    EXPECT_EQ(fk2.Columns, u"x;a");
    EXPECT_EQ(fk2.MatchType, fkmtPartial);
    EXPECT_EQ(fk2.UpdateAction, fkaNoAction);
    // A missing ON DELETE is kept apart from a written NO ACTION, which has its own value.
    EXPECT_EQ(fk2.DeleteAction, fkaDefault);
    EXPECT_EQ(cons->FComment, u"the t");

    // COMMENT NULL parses and leaves the same empty text as no comment would.
    EXPECT_TRUE(Parsed<TQVLDDLCreateTable>(u"CREATE TABLE t (a INT) COMMENT NULL")
                    ->FComment.empty());
}

TEST_F(DDLGrammarTest, ParseErrorsRaiseTheirCodes) {
    // Each text goes wrong at one point, and the code tells which: IF x gives 12464, but IF NOT x
    // gives 12465. Numbers too large to read share a code with numbers just out of range: a CHAR
    // length of 99999999999 or of 16777217, which is 2^24 + 1, gives 50740. An increment that is
    // no number (30292) is told from one that does not fit 64 bits (30291). Clauses given twice,
    // such as DEFAULT or ON DELETE, are errors too.
    const struct {
        const char16_t* Sql;
        int32_t Code;
    } cases[] = {
        {u"CREATE TABLE", 30249},
        {u"CREATE TABLE IF x t (a INT)", 12464},
        {u"CREATE TABLE IF NOT x t (a INT)", 12465},
        {u"CREATE TABLE t a INT", 30226},
        {u"CREATE TABLE t (1 INT)", 30227},
        {u"CREATE TABLE t (a 1)", 30228},
        {u"CREATE TABLE t (a FOO)", 30232},
        {u"CREATE TABLE t (a CHAR)", 30233},
        {u"CREATE TABLE t (a CHAR(x))", 30235},
        {u"CREATE TABLE t (a CHAR(5 x))", 30236},
        {u"CREATE TABLE t (a CHAR(99999999999))", 50740},
        {u"CREATE TABLE t (a CHAR(16777217))", 50740},
        {u"CREATE TABLE t (a NUMERIC(x))", 12517},
        {u"CREATE TABLE t (a NUMERIC(4 x))", 12518},
        {u"CREATE TABLE t (a NUMERIC(4, x))", 12519},
        {u"CREATE TABLE t (a NUMERIC(4, 2 x))", 12520},
        {u"CREATE TABLE t (a AUTOINC(DOUBLE))", 30295},
        {u"CREATE TABLE t (a AUTOINCINTEGER(FOO))", 30294},
        {u"CREATE TABLE t (a AUTOINCINTEGER(INTEGER))", 30294},
        {u"CREATE TABLE t (a AUTOINC(INCREMENT x))", 30292},
        {u"CREATE TABLE t (a AUTOINC(INCREMENT 99999999999999999999))", 30291},
        {u"CREATE TABLE t (a INT NOT 5)", 30237},
        {u"CREATE TABLE t (a INT NOT DEFAULT)", 2011},
        {u"CREATE TABLE t (a INT DEFAULT 1 DEFAULT 2)", 30299},
        {u"CREATE TABLE t (a INT foo 5)", 30229},
        {u"CREATE TABLE t (a BLOB BLOBBLOCKSIZE 0)", 50741},
        {u"CREATE TABLE t (a BLOB BLOBBLOCKSIZE 99999999999)", 50741},
        {u"CREATE TABLE t (a BLOB BLOBBLOCKSIZE 67108865)", 50741},
        {u"CREATE TABLE t (a BLOB BLOBCOMPRESSIONMODE 256)", 50742},
        {u"CREATE TABLE t (a INT, PRIMARY KEY p q)", 30327},
        {u"CREATE TABLE t (a INT, PRIMARY KEY (1))", 30244},
        {u"CREATE TABLE t (a INT, PRIMARY KEY (a b))", 30245},
        {u"CREATE TABLE t (a INT, FOREIGN (a) REFERENCES u)", 11467},
        {u"CREATE TABLE t (a INT, FOREIGN KEY f g)", 11468},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (1))", 11469},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a b))", 11470},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a) u)", 11477},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES 1)", 11478},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u MATCH x)", 11471},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON x CASCADE)", 11472},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE CASCADE "
         u"ON DELETE NO ACTION)",
         11473},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE SET x)", 11474},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE NO x)", 11475},
        {u"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE x)", 11476},
        // A constraint that is neither key is read as a column named CONSTRAINT of type c.
        {u"CREATE TABLE t (a INT, CONSTRAINT c UNIQUE (a))", 30232},
        {u"CREATE TABLE t (a INT) COMMENT", 30161},
        {u"CREATE TABLE t (a INT) COMMENT 5", 11963},
        {u"CREATE TABLE t (a INT) x", 30246},
        {u"CREATE TABLE t (a INT) COMMENT 'c' x", 30246},
        {u"DROP TABLE", 30251},
        {u"DROP TABLE IF x t", 12463},
        {u"DROP TABLE t CASCADE x", 30246},
        {u"EMPTY TABLE", 12461},
        {u"EMPTY TABLE IF x t", 12462},
        {u"EMPTY TABLE t AS x y", 30246},
    };
    // A failed row does not stop the loop, and its SQL text is printed to identify it.
    for (const auto& c : cases) EXPECT_EQ(ParseCode(c.Sql), c.Code) << WideToUtf8(c.Sql);
}

TEST_F(DDLGrammarTest, TheEndCheckNamesTheStrayWord) {
    try {
        // The call must throw; if it returns, FAIL ends the test as failed.
        ParseOne(u"CREATE TABLE t (a INT) stray");
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 30246);
        // Besides the code, the message must quote the word that was left over, since the same
        // code serves many statements.
        EXPECT_NE(std::string(e.what()).find("'stray'"), std::string::npos) << e.what();
    }
}

TEST_F(DDLGrammarTest, AlterActionsParse) {
    auto add = Parsed<TQVLDDLAlterTable>(u"ALTER TABLE t ADD (c INT, d VARCHAR(4) UNIQUE)");
    EXPECT_EQ(add->AlterType, atAdd);
    EXPECT_EQ(add->SQLFieldDefs->GetCount(), 2);
    // The word COLUMN is optional and changes nothing in the result.
    EXPECT_EQ(Parsed<TQVLDDLAlterTable>(u"ALTER TABLE t ADD COLUMN (c INT)")->AlterType, atAdd);
    auto pk = Parsed<TQVLDDLAlterTable>(u"ALTER TABLE t ADD CONSTRAINT pk1 PRIMARY KEY (a)");
    // Adding a constraint has an action of its own for each kind of key, apart from atAdd for
    // columns.
    EXPECT_EQ(pk->AlterType, atAddConstraintPrimaryKey);
    EXPECT_EQ(pk->PrimaryIndexName, u"pk1");
    // The pointer stays null for a primary key, so code that reads foreign keys has to check it.
    EXPECT_FALSE(pk->FForeignKeyDefs);
    auto fk = Parsed<TQVLDDLAlterTable>(
        u"ALTER TABLE t ADD CONSTRAINT fk1 FOREIGN KEY (a) REFERENCES u");
    EXPECT_EQ(fk->AlterType, atAddConstraintForeignKey);
    ASSERT_EQ(fk->FForeignKeyDefs->Count(), 1);
    EXPECT_EQ(fk->FForeignKeyDefs->GetDef(0)->Name, u"fk1");
    auto drop = Parsed<TQVLDDLAlterTable>(u"ALTER TABLE t DROP (a, b)");
    EXPECT_EQ(drop->AlterType, atDrop);
    EXPECT_EQ(drop->DropColumnNamesList->Count(), 2);
    // The list of columns to drop may be written with or without parentheses.
    EXPECT_EQ(Parsed<TQVLDDLAlterTable>(u"ALTER TABLE t DROP COLUMN a, b")
                  ->DropColumnNamesList->Count(),
              2);
    auto dc = Parsed<TQVLDDLAlterTable>(u"ALTER TABLE t DROP CONSTRAINT fk1 CASCADE");
    EXPECT_EQ(dc->AlterType, atDropConstraint);
    EXPECT_TRUE(dc->DropConstraintCascade);
    auto rc = Parsed<TQVLDDLAlterTable>(u"ALTER TABLE t RENAME COLUMN a TO b");
    EXPECT_EQ(rc->AlterType, atRenameColumn);
    // Old and new column names are kept apart; this list holds the new ones.
    EXPECT_EQ(rc->RenameColumnNewNamesList->GetStrings(0), u"b");
    // RENAME TABLE yields a class of its own, yet reports its action through the same AlterType
    // field. The old name is in TableName and the new one in NewTableName.
    auto rt = Parsed<TQVLDDLRenameTable>(u"RENAME TABLE t TO u");
    EXPECT_EQ(rt->AlterType, atRenameTable);
    EXPECT_EQ(rt->TableName, u"t");
    EXPECT_EQ(rt->NewTableName, u"u");
    auto mc = Parsed<TQVLDDLAlterTable>(u"ALTER TABLE t MODIFY COMMENT NULL");
    // The flag is what separates clearing the comment from a statement that does not mention it,
    // because FComment is empty in both cases.
    EXPECT_TRUE(mc->FModifyComment);
    EXPECT_TRUE(mc->FComment.empty());

    // MODIFY needs a type after the column name, so in (a NOT NULL) the word NOT is taken for an
    // unknown type and gives 30232. ADD CONSTRAINT raises 50743 both for a kind it does not take
    // and for a missing one. A missing new name has a separate code for each form of rename, and a
    // second rename after a comma is left over for the end check, 30246.
    const struct {
        const char16_t* Sql;
        int32_t Code;
    } errors[] = {
        {u"ALTER TABLE", 30261},
        {u"ALTER TABLE t 5", 30253},
        {u"ALTER TABLE t SELECT", 30252},
        {u"ALTER TABLE t ADD c INT", 30226},
        {u"ALTER TABLE t MODIFY (a NOT NULL)", 30232},
        {u"ALTER TABLE t DROP CONSTRAINT 5", 11495},
        {u"ALTER TABLE t DROP CONSTRAINT fk1 x", 11496},
        {u"ALTER TABLE t RENAME a b", 30352},
        {u"ALTER TABLE t ADD CONSTRAINT c UNIQUE (a)", 50743},
        {u"ALTER TABLE t ADD CONSTRAINT c", 50743},
        {u"RENAME t TO", 50744},
        {u"RENAME t u", 30355},
        {u"ALTER TABLE t RENAME TO", 50745},
        {u"ALTER TABLE t RENAME a TO", 50746},
        {u"ALTER TABLE t RENAME a TO b, c TO d", 30246},
        {u"ALTER TABLE t RENAME TO u v", 30246},
        {u"RENAME t TO u v", 30246},
        {u"ALTER TABLE t DROP (a, b) c", 30246},
    };
    for (const auto& c : errors) EXPECT_EQ(ParseCode(c.Sql), c.Code) << WideToUtf8(c.Sql);
}

TEST_F(DDLGrammarTest, CopiesCarryEverything) {
    auto s = Parsed<TQVLDDLCreateTable>(
        u"CREATE TABLE IF NOT EXISTS t (a INT DEFAULT 4 PRIMARY KEY DESC, b INT UNIQUE, "
        u"FOREIGN KEY f (b) REFERENCES u) COMMENT x");
    // The copy comes back as the base class, so the cast also proves that the statement kept its
    // own type.
    std::unique_ptr<TQVLSQLCommand> copy = s->MakeCopy(nullptr, nullptr);
    auto* c = dynamic_cast<TQVLDDLCreateTable*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->FIfNotExists);
    // The default is carried over as the value that was computed at parse.
    EXPECT_EQ(c->SQLFieldDefs->GetDef(0)->DefaultValue.GetAsInteger(), 4);
    ASSERT_EQ(c->PrimaryKeyFields.size(), 1u);
    // Flags inside the lists must be copied too, not just the column names.
    EXPECT_TRUE(c->PrimaryKeyFields[0].desc);
    EXPECT_EQ(c->UniqueFields->Count(), 1);
    ASSERT_TRUE(c->FForeignKeyDefs);
    EXPECT_EQ(c->FForeignKeyDefs->GetDef(0)->ReferencedTableName, u"u");
    // An unquoted word is accepted as the comment, while a number is refused with 11963 in the
    // error table above.
    EXPECT_EQ(c->FComment, u"x");
    EXPECT_EQ(c->TableName, u"t");
    TSQLFieldDef d;
    // Assigning from nothing raises a code instead of leaving the definition half filled.
    EXPECT_EQ(testkit::CodeOf([&] { d.Assign(nullptr); }), 12187);
}

TEST_F(DDLGrammarTest, ManyColumnsParse) {
    std::u16string sql = u"CREATE TABLE t (";
    // Builds "c0 INT, c1 INT, ..." with the comma before each column but the first.
    for (int i = 0; i < 5000; ++i) sql += (i ? u", c" : u"c") + Utf8ToWide(std::to_string(i)) + u" INT";
    auto s = Parsed<TQVLDDLCreateTable>(sql + u")");
    EXPECT_EQ(s->SQLFieldDefs->GetCount(), 5000);
}

} // namespace
} // namespace qvl::ddltest
