// Routine calls, variables, procedural statements and the routine statements, run through the
// query component on the memory and the disk database of the DML fixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "dataset/components/qvl_query.h"
#include "sql/routines/routine_nodes.h"
#include "sql/routines/sql_stored_function_manager.h"
#include "sql/routines/stored_function.h"
#include "sql/statements/dml_kit.h"
#include "storage/table/database_data.h"

namespace qvl {
namespace {

using difftest::Row;
using difftest::Value;

class RoutineRun : public dmltest::DMLTest {
protected:
    // The first column of the first row of Sql, "NULL" for a NULL.
    std::string One(const std::string& Sql, bool OnDisk) {
        std::vector<Row> rows = Ours(Sql, OnDisk);
        if (rows.empty() || rows[0].empty()) return "<no row>";
        return rows[0][0] ? *rows[0][0] : "NULL";
    }
    int32_t CodeOf(const std::string& Sql, bool OnDisk) { return Code(Utf8ToWide(Sql), OnDisk); }
    TQVLSQLStoredFunctionManager& Catalogue(bool OnDisk) {
        return *StoredFunctionCatalogue(Session(OnDisk));
    }
};


// Arguments bind by position, defaults fill the rest, and the argument count is checked where
// the call is parsed; calls run in SELECT lists, WHERE clauses and INSERT values.
TEST_F(RoutineRun, CallsBindArgumentsAndDefaults) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("CREATE FUNCTION F(X: INTEGER, Y: INTEGER = 2): INTEGER;\n"
                         "BEGIN\n RESULT := X * 3 + Y;\nEND;", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("CREATE FUNCTION NoResult(S: VARCHAR(5)): VARCHAR(10);\n"
                         "BEGIN\n @seen := S;\nEND;", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("CREATE FUNCTION Cut(S: VARCHAR(5)): VARCHAR(10);\n"
                         "BEGIN\n RESULT := S || '!';\nEND;", d), 0) << LastMessage;
        struct Case { const char* Sql; const char* Value; int32_t Code; } cases[] = {
            {"SELECT F(K) FROM T WHERE K = 2", "8", 0},
            {"SELECT F(K, 10) FROM T WHERE K = 2", "16", 0},
            {"SELECT K FROM T WHERE F(K) = 11", "3", 0},
            {"SELECT F(F(1)) FROM T WHERE K = 1", "17", 0},
            {"SELECT NoResult('abcdefgh') FROM T WHERE K = 1", "NULL", 0},
            {"SELECT @seen FROM T WHERE K = 1", "abcde", 0},
            {"SELECT Cut('abcdefgh') FROM T WHERE K = 1", "abcde!", 0},
            {"SELECT F() FROM T", "", 12097},
            {"SELECT F(1, 2, 3) FROM T", "", 12119},
        };
        for (const Case& c : cases) {
            if (c.Code != 0) {
                EXPECT_EQ(CodeOf(c.Sql, d), c.Code) << c.Sql << LastMessage;
                continue;
            }
            EXPECT_EQ(One(c.Sql, d), c.Value) << c.Sql;
        }
        // The inline expression gives the same rows, here and in SQLite.
        const std::vector<Row> lite = LiteRows("SELECT K, I * 3 + 2 FROM T ORDER BY K");
        EXPECT_EQ(difftest::Compare(Ours("SELECT K, F(I) FROM T ORDER BY K", d), lite, {}), "");
        EXPECT_EQ(difftest::Compare(Ours("SELECT K, I * 3 + 2 FROM T ORDER BY K", d), lite, {}),
                  "");
    }
}

// EXECUTE runs procedures with and without parentheses; a function needs a result cell.
TEST_F(RoutineRun, ExecuteRunsProcedures) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("CREATE PROCEDURE P(A: INTEGER = 40, S: VARCHAR(5) = 'x');\n"
                         "BEGIN\n INSERT INTO N (K, I) VALUES (A, A + 1);\n @s := S;\nEND;", d), 0)
            << LastMessage;
        ASSERT_EQ(CodeOf("CREATE FUNCTION F: INTEGER;\nBEGIN\n RESULT := 1;\nEND;", d), 0);
        struct Case { const char* Sql; int32_t Code; } cases[] = {
            {"EXECUTE PROCEDURE P(1, 'abcdefg')", 0}, {"EXECUTE PROCEDURE P", 0},
            {"EXECUTE FUNCTION P()", 0},              {"EXECUTE PROCEDURE P(1, 'a', 3)", 12119},
            {"EXECUTE FUNCTION F", 12118},            {"EXECUTE PROCEDURE Nothing", 12180},
            {"EXECUTE PROCEDURE P(1) extra", 50621},  {"EXECUTE PROCEDURE", 12178},
        };
        for (const Case& c : cases) EXPECT_EQ(CodeOf(c.Sql, d), c.Code) << c.Sql << LastMessage;
        EXPECT_EQ(Count("N", d), 3);
        EXPECT_EQ(One("SELECT I FROM N WHERE K = 1", d), "2");
        EXPECT_EQ(One("SELECT @s FROM T WHERE K = 1", d), "x");
    }
}

// A failing body statement stops the routine. In autocommit what ran before stays; inside a
// transaction the EXECUTE (or the statement whose call failed) is undone whole and the
// transaction goes on.
TEST_F(RoutineRun, FailingBodyStatementStopsTheRoutine) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("CREATE PROCEDURE Two(A: INTEGER);\nBEGIN\n"
                         " INSERT INTO T (K) VALUES (A);\n INSERT INTO T (K) VALUES (1);\n"
                         " INSERT INTO T (K) VALUES (A + 1);\nEND;", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("CREATE FUNCTION G(A: INTEGER): INTEGER;\nBEGIN\n"
                         " EXECUTE PROCEDURE Two(A);\n RESULT := A;\nEND;", d), 0) << LastMessage;
        EXPECT_NE(CodeOf("EXECUTE PROCEDURE Two(50)", d), 0);
        EXPECT_EQ(Count("T", d), 11);
        EXPECT_EQ(Ours("SELECT K FROM T WHERE K = 51", d).size(), 0u);
        ASSERT_EQ(CodeOf("START TRANSACTION", d), 0);
        EXPECT_NE(CodeOf("EXECUTE PROCEDURE Two(60)", d), 0);
        EXPECT_NE(CodeOf("INSERT INTO N (K, I) VALUES (70, G(70))", d), 0);
        ASSERT_EQ(CodeOf("INSERT INTO T (K) VALUES (80)", d), 0);
        ASSERT_EQ(CodeOf("COMMIT", d), 0);
        EXPECT_EQ(Count("T", d), 12);
        EXPECT_EQ(Count("N", d), 0);
        EXPECT_EQ(Ours("SELECT K FROM T WHERE K = 60 OR K = 70", d).size(), 0u);
    }
}

// A function calling itself: depth 12 works; without a base case, or two routines calling each
// other, the depth limit stops it cleanly and the session goes on.
TEST_F(RoutineRun, RecursionIsBounded) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("CREATE FUNCTION Fact(N: INTEGER): INTEGER;\nBEGIN\n"
                         " IF N <= 1 THEN RESULT := 1 ELSE RESULT := N * Fact(N - 1);\nEND;", d), 0)
            << LastMessage;
        EXPECT_EQ(One("SELECT Fact(12) FROM T WHERE K = 1", d), "479001600");
        EXPECT_EQ(One("SELECT Fact(K) FROM T WHERE K = 5", d), "120");
        ASSERT_EQ(CodeOf("CREATE FUNCTION Loop(N: INTEGER): INTEGER;\nBEGIN\n"
                         " RESULT := Loop(N + 1);\nEND;", d), 0);
        EXPECT_EQ(CodeOf("SELECT Loop(1) FROM T WHERE K = 1", d), 50890) << LastMessage;
        // Ping is created first calling nothing, then altered to call Pong.
        ASSERT_EQ(CodeOf("CREATE FUNCTION Ping(N: INTEGER): INTEGER;\nBEGIN\n RESULT := N;\nEND;", d),
                  0);
        ASSERT_EQ(CodeOf("CREATE FUNCTION Pong(N: INTEGER): INTEGER;\nBEGIN\n"
                         " RESULT := Ping(N + 1);\nEND;", d), 0);
        ASSERT_EQ(CodeOf("ALTER FUNCTION Ping 'CREATE FUNCTION Ping(N: INTEGER): INTEGER;\n"
                         "BEGIN\n RESULT := Pong(N + 1);\nEND;'", d), 0) << LastMessage;
        EXPECT_EQ(CodeOf("SELECT Ping(1) FROM T WHERE K = 1", d), 50890);
        EXPECT_EQ(TQVLStoredFunction::CallDepth(), 0);
        EXPECT_EQ(One("SELECT Fact(3) FROM T WHERE K = 1", d), "6");
    }
}

// The stack one level of routine calls takes, measured by a recursion whose depth grows: the
// deepest nesting must fit a quarter of a program's 8 MiB main-thread stack.
TEST_F(RoutineRun, CallDepthFitsTheStack) {
    ASSERT_EQ(CodeOf("CREATE FUNCTION Down(N: INTEGER): INTEGER;\nBEGIN\n"
                     " IF N <= 0 THEN RESULT := @probe ELSE RESULT := Down(N - 1);\nEND;", false), 0);
    auto lowestAt = [&](int Depth) {
        TQVLStoredFunction::ResetStackProbe();
        EXPECT_EQ(One("SELECT Down(" + std::to_string(Depth) + ") FROM T WHERE K = 1", false),
                  "NULL");
        return TQVLStoredFunction::LowestStackAddress();
    };
    const uintptr_t shallow = lowestAt(0);
    const uintptr_t deep = lowestAt(20);
    ASSERT_LT(deep, shallow);
    const uintptr_t perLevel = (shallow - deep) / 20;
    RecordProperty("StackPerCallLevel", std::to_string(perLevel));
    EXPECT_LE(perLevel * QVLMaxRoutineCallDepth, uintptr_t{8} * 1024 * 1024 / 4) << perLevel;
    EXPECT_EQ(CodeOf("SELECT Down(" + std::to_string(QVLMaxRoutineCallDepth) +
                     ") FROM T WHERE K = 1", false), 50890);
}

// Session variables: made NULL on first use, typed by each assignment, names case-insensitive;
// routine variables: only inside a body, cut to their size; '@x' in a body is the session's.
TEST_F(RoutineRun, VariablesAndAssignments) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        EXPECT_EQ(One("SELECT @A FROM T WHERE K = 1", d), "NULL");
        TQVLSQLParams* vars = Session(d)->FSessionVariables.get();
        ASSERT_NE(vars, nullptr);
        EXPECT_EQ(WideToUtf8(vars->GetValue(vars->GetCount() - 1)->GetName()), "@A");
        ASSERT_EQ(CodeOf("@A := 'x'", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("@a := 3", d), 0);
        EXPECT_EQ(One("SELECT @a + 1 FROM T WHERE K = 1", d), "4");
        EXPECT_TRUE(IsIntegerBaseType(vars->GetParamByName(u"@A")->GetDataType()));
        ASSERT_EQ(CodeOf("@L := 'ab'", d), 0);
        ASSERT_EQ(CodeOf("@L := 'abcdefgh'", d), 0);
        EXPECT_EQ(One("SELECT @L FROM T WHERE K = 1", d), "abcdefgh");
        ASSERT_EQ(CodeOf("CREATE FUNCTION V(X: INTEGER): VARCHAR(20);\nVAR S: VARCHAR(3);\n"
                         "BEGIN\n S := 'abcdef';\n @X := X * 2;\n RESULT := S;\nEND;", d), 0)
            << LastMessage;
        EXPECT_EQ(One("SELECT V(5) FROM T WHERE K = 1", d), "abc");
        EXPECT_EQ(One("SELECT @x FROM T WHERE K = 1", d), "10");
        struct Case { const char* Sql; int32_t Code; } errors[] = {
            {"X := 1", 12055},
            {"CREATE PROCEDURE R1;\nBEGIN\n RESULT := 1;\nEND;", 12103},
            {"@A = 1", 30154},
            {"@A :=", 12060},
            {"CREATE PROCEDURE R2;\nBEGIN\n @v := :p;\nEND;", 12103},
        };
        for (const Case& c : errors) EXPECT_EQ(CodeOf(c.Sql, d), c.Code) << c.Sql << LastMessage;
        EXPECT_NE(LastMessage.find("Native error: 50892"), std::string::npos) << LastMessage;
        // A routine name shadows a column of the same name (kept).
        ASSERT_EQ(CodeOf("CREATE FUNCTION I: INTEGER;\nBEGIN\n RESULT := 99;\nEND;", d), 0);
        EXPECT_EQ(One("SELECT I FROM T WHERE K = 1", d), "99");
    }
}

// Text parameters hold no stored type until a call gives them a value: "||" between them joins
// text (as in SQLite), never ORs, whatever the call passes, and LENGTH agrees.
TEST_F(RoutineRun, BarsBetweenUntypedEntriesConcatenate) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("CREATE FUNCTION C1(X: VARCHAR(10)): VARCHAR(20);\n"
                         "BEGIN\n RESULT := X || X;\nEND;", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("CREATE FUNCTION C2(X, Y: VARCHAR(10)): VARCHAR(20);\n"
                         "BEGIN\n RESULT := X || Y;\nEND;", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("CREATE FUNCTION L1(X: VARCHAR(10)): INTEGER;\n"
                         "BEGIN\n RESULT := LENGTH(X || X);\nEND;", d), 0) << LastMessage;
        const struct { const char* Call; const char* Lite; } cases[] = {
            {"C1('abc')", "'abc' || 'abc'"}, {"C1(12)", "12 || 12"},
            {"C2('ab', 7)", "'ab' || 7"},    {"C2(3, 4)", "3 || 4"},
            {"L1('abc')", "LENGTH('abc' || 'abc')"}, {"L1(12)", "LENGTH(12 || 12)"},
        };
        for (const auto& c : cases) {
            const std::vector<Row> lite = LiteRows(std::string("SELECT ") + c.Lite);
            ASSERT_EQ(lite.size(), 1u);
            EXPECT_EQ(One(std::string("SELECT ") + c.Call + " FROM T WHERE K = 1", d),
                      *lite[0][0]) << c.Call;
        }
    }
}

// Blocks flatten inner BEGIN ... END, IF runs ELSE for a NULL condition, and an ELSE may follow
// an END but not a ';'.
TEST_F(RoutineRun, BlocksAndConditions) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("BEGIN @X := 1; BEGIN @Y := @X + 1; END; @Z := @Y + 1; END;", d), 0)
            << LastMessage;
        EXPECT_EQ(One("SELECT @Z FROM T WHERE K = 1", d), "3");
        ASSERT_EQ(CodeOf("IF @nothing > 0 THEN @R := 1 ELSE @R := 2", d), 0) << LastMessage;
        EXPECT_EQ(One("SELECT @R FROM T WHERE K = 1", d), "2");
        ASSERT_EQ(CodeOf("IF @X = 1 THEN BEGIN @R := 10; INSERT INTO N (K) VALUES (1); END "
                         "ELSE BEGIN @R := 20; END;", d), 0) << LastMessage;
        EXPECT_EQ(One("SELECT @R FROM T WHERE K = 1", d), "10");
        ASSERT_EQ(CodeOf("IF @X = 2 THEN IF @Y = 2 THEN @R := 1 ELSE @R := 2 ELSE @R := 3", d), 0)
            << LastMessage;
        EXPECT_EQ(One("SELECT @R FROM T WHERE K = 1", d), "3");
        ASSERT_EQ(CodeOf("IF @X = 1 THEN INSERT INTO N (K) VALUES (2) ELSE INSERT INTO N (K) "
                         "VALUES (3)", d), 0) << LastMessage;
        EXPECT_EQ(Count("N", d), 2);
        // Statements that rewrite their own command (UPDATE, DELETE) work after THEN and ELSE.
        ASSERT_EQ(CodeOf("IF @X = 2 THEN UPDATE T SET I = 5 WHERE K = 1 ELSE UPDATE T SET I = 6 "
                         "WHERE K = 1", d), 0) << LastMessage;
        EXPECT_EQ(One("SELECT I FROM T WHERE K = 1", d), "6");
        ASSERT_EQ(CodeOf("IF @X = 1 THEN DELETE FROM N WHERE K = 1 ELSE DELETE FROM N", d), 0)
            << LastMessage;
        EXPECT_EQ(Count("N", d), 1);
        ASSERT_EQ(CodeOf("BEGIN DELETE FROM N WHERE K = 2; END", d), 0) << LastMessage;
        EXPECT_EQ(Count("N", d), 0);
        ASSERT_EQ(CodeOf("IF @X = 1 THEN UPDATE T SET I = 7 WHERE K = 2 ELSE @R := 0; "
                         "IF @X = 2 THEN @R := 0 ELSE UPDATE T SET I = 8 WHERE K = 3", d), 0)
            << LastMessage;
        EXPECT_EQ(Ours("SELECT I FROM T WHERE K = 2 OR K = 3 ORDER BY K", d),
                  (std::vector<Row>{{Value("7")}, {Value("8")}}));
        struct Case { const char* Sql; int32_t Code; } errors[] = {
            {"IF @X = 1 THEN BEGIN @R := 1; END; ELSE BEGIN @R := 2; END;", 30153},
            {"BEGIN @R := 1;", 12245},
            {"IF @X = 1 @R := 1", 12234},
            {"IF @X = 1 THEN @R := 1 ELSE @R := 2 ELSE @R := 3", 50621},
            {"BEGIN @R := 1; END extra;", 50621},
        };
        for (const Case& c : errors) EXPECT_EQ(CodeOf(c.Sql, d), c.Code) << c.Sql << LastMessage;
    }
}

// IF inside IF and blocks inside IF recurse: deep nesting stops at the SQL nesting guard,
// BEGIN ... END written inside a block at the same limit; what fits runs.
TEST_F(RoutineRun, NestingIsBounded) {
    auto ifs = [](int Depth) {
        std::string sql;
        for (int i = 0; i < Depth; ++i) sql += "IF 1 = 1 THEN ";
        return sql + "@deep := " + std::to_string(Depth);
    };
    auto blocks = [](int Depth) {
        std::string sql;
        for (int i = 0; i < Depth; ++i) sql += "BEGIN ";
        sql += "@deep := " + std::to_string(Depth);
        for (int i = 0; i < Depth; ++i) sql += "; END";
        return sql;
    };
    auto thenBlocks = [](int Depth) {
        std::string sql;
        for (int i = 0; i < Depth; ++i) sql += "IF 1 = 1 THEN BEGIN ";
        sql += "@deep := " + std::to_string(Depth);
        for (int i = 0; i < Depth; ++i) sql += "; END";
        return sql;
    };
    EXPECT_EQ(CodeOf(ifs(20), false), 0) << LastMessage;
    EXPECT_EQ(One("SELECT @deep FROM T WHERE K = 1", false), "20");
    EXPECT_EQ(CodeOf(blocks(20), false), 0) << LastMessage;
    EXPECT_EQ(CodeOf(thenBlocks(20), false), 0) << LastMessage;
    EXPECT_EQ(One("SELECT @deep FROM T WHERE K = 1", false), "20");
    EXPECT_EQ(CodeOf(ifs(5000), false), 50620);
    EXPECT_EQ(CodeOf(blocks(5000), false), 50620);
    EXPECT_EQ(CodeOf(thenBlocks(5000), false), 50620);
}

// A block with an UPDATE and an INSERT in a parameterised script runs fully on each opening,
// with each opening's values.
TEST_F(RoutineRun, BlockInParameterisedScriptRunsEveryTime) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        TQVLQuery q(nullptr);
        q.SetInMemory(!d);
        q.SetDatabaseName(d ? DiskName : MemName);
        q.SetSQL(u"BEGIN UPDATE T SET I = :v WHERE K = :k; INSERT INTO N (K, I) VALUES (:k, :v); "
                 u"IF :v > 101 THEN @big := :v; END;");
        q.Prepare();
        for (int run = 1; run <= 2; ++run) {
            q.ParamByName(u"v")->SetAsInteger(100 + run);
            q.ParamByName(u"k")->SetAsInteger(run);
            q.ExecSQL();
        }
        q.UnPrepare();
        EXPECT_EQ(Ours("SELECT K, I FROM N ORDER BY K", d),
                  (std::vector<Row>{{Value("1"), Value("101")}, {Value("2"), Value("102")}}));
        EXPECT_EQ(One("SELECT I FROM T WHERE K = 2", d), "102");
        EXPECT_EQ(One("SELECT @big FROM T WHERE K = 1", d), "102");
    }
}

// CREATE, DROP, ALTER: the catalogue's codes, rename and call by the new name, a failed alter
// keeps the old routine, and trailing tokens are refused.
TEST_F(RoutineRun, RoutineStatements) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        const std::string f = "CREATE FUNCTION F: INTEGER;\nBEGIN\n RESULT := 1;\nEND;";
        ASSERT_EQ(CodeOf(f, d), 0) << LastMessage;
        EXPECT_EQ(CodeOf(f, d), 12175);
        EXPECT_EQ(CodeOf("ALTER FUNCTION F 'CREATE FUNCTION F: INTEGER; BEGIN RESULT := 2; END;'", d),
                  0) << LastMessage;
        EXPECT_EQ(One("SELECT F FROM T WHERE K = 1", d), "2");
        EXPECT_EQ(CodeOf("ALTER PROCEDURE F MODIFY 'CREATE FUNCTION F: INTEGER; BEGIN RESULT := 3; "
                         "END;'", d), 0) << LastMessage;
        EXPECT_EQ(One("SELECT F() FROM T WHERE K = 1", d), "3");
        EXPECT_EQ(CodeOf("ALTER FUNCTION F 'CREATE FUNCTION F: INTEGER; BEGIN RESULT := ; END;'", d),
                  12207);
        EXPECT_EQ(One("SELECT F FROM T WHERE K = 1", d), "3");
        struct Case { const char* Sql; int32_t Code; } errors[] = {
            {"ALTER FUNCTION F RENAME G", 12213},
            {"ALTER FUNCTION F DROP", 12214},
            {"ALTER FUNCTION F", 12212},
            {"ALTER FUNCTION F 'CREATE FUNCTION F: INTEGER; BEGIN END;' extra", 50621},
            {"DROP FUNCTION F, G", 50621},
            {"DROP FUNCTION", 12165},
            {"DROP FUNCTION 12", 12162},
            {"DROP FUNCTION Nothing", 12085},
        };
        for (const Case& c : errors) EXPECT_EQ(CodeOf(c.Sql, d), c.Code) << c.Sql << LastMessage;
        ASSERT_EQ(CodeOf("ALTER FUNCTION F RENAME TO G", d), 0) << LastMessage;
        EXPECT_EQ(One("SELECT G FROM T WHERE K = 1", d), "3");
        EXPECT_EQ(CodeOf("DROP PROCEDURE G", d), 0);
        EXPECT_EQ(Catalogue(d).FunctionCount(), 0);
    }
}

// Prepared statements meet a catalogue that changed: a call parsed before a drop fails
// cleanly; a call altered to fewer parameters refuses the extra argument; a CREATE kept by a
// parameterised script parses its text anew on the next run.
TEST_F(RoutineRun, PreparedStatementsSeeTheCatalogueAsItIs) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("CREATE PROCEDURE P(A: INTEGER);\nBEGIN\n @p := A;\nEND;", d), 0);
        auto prepared = [&](const std::u16string& Sql) {
            auto q = std::make_unique<TQVLQuery>(nullptr);
            q->SetInMemory(!d);
            q->SetDatabaseName(d ? DiskName : MemName);
            q->SetSQL(Sql);
            q->Prepare();
            return q;
        };
        auto exec = prepared(u"EXECUTE PROCEDURE P(:a)");
        for (int run = 5; run <= 6; ++run) {
            exec->ParamByName(u"a")->SetAsInteger(run);
            exec->ExecSQL();
            EXPECT_EQ(One("SELECT @p FROM T WHERE K = 1", d), std::to_string(run));
        }
        ASSERT_EQ(CodeOf("DROP PROCEDURE P", d), 0);
        EXPECT_EQ(testkit::CodeOf([&] { exec->ExecSQL(); }), 12182);
        exec.reset();
        ASSERT_EQ(CodeOf("CREATE PROCEDURE P(A: INTEGER);\nBEGIN\n @p := A;\nEND;", d), 0);
        exec = prepared(u"EXECUTE PROCEDURE P(:a)");
        exec->ParamByName(u"a")->SetAsInteger(7);
        exec->ExecSQL();
        ASSERT_EQ(CodeOf("ALTER PROCEDURE P 'CREATE PROCEDURE P; BEGIN @p := 0; END;'", d), 0);
        EXPECT_EQ(testkit::CodeOf([&] { exec->ExecSQL(); }), 12119);
        EXPECT_EQ(One("SELECT @p FROM T WHERE K = 1", d), "7");
        exec.reset();

        auto create = prepared(u"CREATE FUNCTION C(X: INTEGER): INTEGER;\nBEGIN\n RESULT := X;\n"
                               u"END;\n@u := :unused");
        create->ParamByName(u"unused")->SetAsInteger(1);
        create->ExecSQL();
        EXPECT_EQ(testkit::CodeOf([&] { create->ExecSQL(); }), 12175);
        ASSERT_EQ(CodeOf("DROP FUNCTION C", d), 0);
        create = prepared(u"CREATE FUNCTION C(X: INTEGER): INTEGER;\nBEGIN\n RESULT := X;\n"
                          u"END;\n@u := :unused");
        create->ParamByName(u"unused")->SetAsInteger(1);
        create->ExecSQL();
        ASSERT_EQ(CodeOf("DROP FUNCTION C", d), 0);
        create->ExecSQL();
        create.reset();
        EXPECT_EQ(One("SELECT C(4) FROM T WHERE K = 1", d), "4");
    }
}

// A body calling itself is parsed once, whether created or parsed on first use after a reload.
TEST_F(RoutineRun, SelfCallingRoutineParsesOnce) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        TQVLSQLStoredFunctionManager& m = Catalogue(d);
        const int64_t before = m.ParseCount();
        ASSERT_EQ(CodeOf("CREATE FUNCTION Total(N: INTEGER): INTEGER;\nBEGIN\n"
                         " IF N <= 0 THEN RESULT := 0 ELSE RESULT := N + Total(N - 1);\nEND;", d), 0)
            << LastMessage;
        EXPECT_EQ(m.ParseCount(), before);
        EXPECT_EQ(One("SELECT Total(4) FROM T WHERE K = 1", d), "10");
        TQVLMemoryStream s;
        m.Save(s, false);
        s.GetMemory()[8 + 20] ^= 1; // another text hash: parsed again on first use
        s.SetPosition(0);
        m.Lock(true);
        m.Load(s, false);
        m.Unlock();
        EXPECT_EQ(One("SELECT Total(5) FROM T WHERE K = 1", d), "15");
        EXPECT_EQ(m.ParseCount(), before + 1);
    }
}

} // namespace
} // namespace qvl
namespace qvl {
namespace {

// A routine dropped while it runs finishes that run; the object goes with its last pin. Blocks
// and IF inside a body run from their copies.
TEST_F(RoutineRun, DroppedWhileRunningFinishesTheRun) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("CREATE PROCEDURE Once(A: INTEGER);\nBEGIN\n DROP PROCEDURE Once;\n"
                         " IF A > 0 THEN BEGIN @after := A; @more := A + 1; END ELSE @after := 0;\n"
                         "END;", d), 0) << LastMessage;
        ASSERT_EQ(CodeOf("EXECUTE PROCEDURE Once(4)", d), 0) << LastMessage;
        EXPECT_EQ(One("SELECT @after + @more FROM T WHERE K = 1", d), "9");
        EXPECT_EQ(Catalogue(d).FunctionCount(), 0);
        EXPECT_EQ(CodeOf("EXECUTE PROCEDURE Once(4)", d), 12180);
    }
}

// The planning of a result column asks a call for its type and size; the runner's own checks
// guard a call list that does not fit the routine.
TEST_F(RoutineRun, CallTypesAndRunnerChecks) {
    ASSERT_EQ(CodeOf("CREATE PROCEDURE P;\nBEGIN\nEND;", false), 0);
    ASSERT_EQ(CodeOf("CREATE FUNCTION S(X: INTEGER): VARCHAR;\nBEGIN\n RESULT := 'abc';\nEND;",
                     false), 0);
    auto typed = [&](const std::u16string& Text, int32_t& Size) {
        TQVLLexer lexer(Text, nullptr);
        lexer.GetNextCommand();
        TQVLExpression e(Session(false), nullptr);
        e.ParseForValueExpression(&lexer);
        Size = e.GetDataSize();
        return e.GetDataType();
    };
    int32_t size = 0;
    EXPECT_EQ(typed(u"S(1)", size), BaseFieldTypeToAdvancedFieldType(bftVarchar));
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(typed(u"P", size), aftUnknown);
    TQVLStoredFunctionPin s = PinStoredFunction(Session(false), u"s");
    ASSERT_TRUE(s);
    TQVLVariant result;
    EXPECT_EQ(testkit::CodeOf([&] { s->Execute(Session(false), nullptr, &result); }), 12114);
    std::unique_ptr<TQVLSQLParams> call = s->GetParams();
    EXPECT_EQ(testkit::CodeOf([&] { s->Execute(Session(false), call.get(), nullptr); }), 12118);
    s->Execute(Session(false), call.get(), &result);
    EXPECT_EQ(WideToUtf8(result.GetAsWideString()), "abc");
    EXPECT_EQ(s->GetUseCount(), 1);
}

// Queries in a body run on copies too, and read the call's variables: a SELECT (its result is
// dropped) and a sub-query in an assignment, run again on every call.
TEST_F(RoutineRun, QueriesInBodies) {
    for (bool d : {false, true}) {
        SCOPED_TRACE(d ? "disk" : "memory");
        ASSERT_EQ(CodeOf("CREATE FUNCTION Above(X: INTEGER): INTEGER;\nBEGIN\n"
                         " SELECT K FROM T WHERE K > X;\n"
                         " RESULT := (SELECT COUNT(*) FROM T WHERE K > X);\nEND;", d), 0)
            << LastMessage;
        EXPECT_EQ(One("SELECT Above(7) FROM T WHERE K = 1", d), "3");
        EXPECT_EQ(Ours("SELECT K, Above(K) FROM T WHERE K >= 9 ORDER BY K", d),
                  (std::vector<Row>{{Value("9"), Value("1")}, {Value("10"), Value("0")}}));
        ASSERT_EQ(CodeOf("INSERT INTO T (K) VALUES (11)", d), 0);
        EXPECT_EQ(One("SELECT Above(7) FROM T WHERE K = 1", d), "4");
    }
}

// A call that fails while a live query filters its rows stops the query with an error; no row
// is skipped in silence.
TEST_F(RoutineRun, FailingCallInALiveFilterIsReported) {
    ASSERT_EQ(CodeOf("CREATE FUNCTION Bad(X: INTEGER): INTEGER;\nBEGIN\n"
                     " IF X = 5 THEN INSERT INTO T (K) VALUES (1);\n RESULT := X;\nEND;", true), 0);
    TQVLQuery q(nullptr);
    q.SetDatabaseName(DiskName);
    q.SetRequestLive(true);
    q.SetSQL(u"SELECT K FROM T WHERE Bad(K) = K");
    int rows = 0;
    const int32_t code = testkit::CodeOf([&] {
        q.Open();
        for (q.First(); !q.Eof(); q.Next()) ++rows;
    });
    EXPECT_NE(code, 0) << rows;
}

} // namespace
} // namespace qvl
