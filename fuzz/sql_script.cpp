// The fuzz target of SQL text: the input (one byte a character) is a script that the local SQL
// processor runs on a small memory database made for this input, with one parameter bound. Every
// token sequence must give statements or a clean EQVLException.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "fuzz/readers.h"
#include "sql/processor/sql_processors.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "storage/session/database_path_policy.h"

namespace qvl::fuzz {

namespace {

// Scripts longer than this add nothing a shorter one does not reach.
constexpr size_t MaxScript = 16 * 1024;

// Makes an open in-memory database that holds one closed table T. The caller owns the result and
// must close it. Each call fills the table afresh, so a script does not meet rows that an earlier
// input changed.
std::unique_ptr<TQVLDatabase> SmallDatabase() {
    // The counter outlives the call, so the first database is FUZZSQL1, the next FUZZSQL2 and so
    // on. Being atomic, it gives two threads different names, which matters because the table
    // below is tied to its database by name.
    static std::atomic<int32_t> next{0};
    auto db = std::make_unique<TQVLDatabase>(nullptr);
    db->SetInMemory(true);
    db->SetDatabaseName("FUZZSQL" + std::to_string(++next));
    db->Open();
    TQVLTable t(nullptr);
    t.SetInMemory(true);
    t.SetDatabaseName(db->GetDatabaseName());
    t.SetTableName(u"T");
    t.FieldDefs().Add(u"A", ftInteger, 0, false);
    t.FieldDefs().Add(u"B", ftString, 20, false);
    t.CreateTable();
    t.Open();
    // The value 2 comes twice, and both of its rows get the empty string, so the two are equal in
    // A and B. That gives DISTINCT, GROUP BY and the ALL forms of the set operators something to
    // act on: SELECT DISTINCT A, B gives three rows out of four.
    for (int a : {1, 2, 2, 3}) {
        t.Append();
        t.FieldByName(u"A")->SetAsInteger(a);
        t.FieldByName(u"B")->SetAsString(a == 2 ? "" : "x");
        t.Post();
    }
    t.Close();
    return db;
}

} // namespace

// Prepares the script once and opens it twice on a fresh database, with a different parameter
// value each time. What Guarded returns is dropped, so the result is true for wrong SQL and for an
// empty input as well; a failure shows only through a crash or an exception that Guarded lets out.
bool RunSQLScript(const uint8_t* Data, size_t Size) {
    InstallExpressionServices();
    StartDatasets();
    StartSQL();
    // The iterator constructor widens each byte by itself to one UTF-16 unit, with no UTF-8
    // decoding: the byte 0xD0 becomes U+00D0, and nothing above U+00FF is in the script. An input
    // of 20,000 bytes is cut to its first 16,384, which may end it inside a statement or a quoted
    // string.
    std::u16string script(Data, Data + std::min(Size, MaxScript));
    std::unique_ptr<TQVLDatabase> db = SmallDatabase();
    // Scripts may name any file (CREATE or DROP DATABASE FILE): no file is touched while
    // fuzzing.
    struct TNoFiles {
        // The setter hands back the policy it replaces, and Old keeps that for the destructor. The
        // swap comes after SmallDatabase has opened its database, so that opening is not subject
        // to the refusal.
        TQVLDatabasePathPolicy Old = SetDatabasePathPolicy(
            [](TQVLDatabasePathOperation, const std::string&, TQVLBaseSession*) {
                // The lambda looks at none of its arguments, so it refuses whatever operation or
                // path it is asked about. It throws the exception type that scripts may end with,
                // so refusing a file such as 'fz.qvl' from the seeds counts as a clean end.
                throw EQVLException(12167, msg::OperationNotSupported);
            });
        // Runs also when an exception leaves RunSQLScript, so the refusing policy does not stay
        // behind for other code in the process.
        ~TNoFiles() { SetDatabasePathPolicy(Old); }
    } noFiles;
    // A clean EQVLException is the right answer to most scripts (a statement of the text may
    // not exist yet, or the text is wrong SQL), so every input that ends cleanly reads through.
    Guarded([&] {
        // The processor lives inside the lambda, so it is gone before db->Close() even when a
        // statement throws. It is given the session handle of that database and must not outlive
        // it.
        TQVLLocalSQLProcessor p(nullptr, false);
        p.FDefaultDatabaseParams.Session = db->GetHandle();
        p.FDefaultDatabaseParams.ParamsSet = true;
        p.FDefaultDatabaseParams.InMemory = true;
        p.FDefaultDatabaseParams.DatabaseName = db->GetDatabaseName();
        // Added before the script is prepared, so that :A already has a value by then. The pointer
        // is used again after the first run, so neither preparing nor opening may replace or free
        // the parameter.
        TQVLSQLParam* a = p.GetSQLParams().AddCreated();
        a->SetName(u"A");
        a->SetAsInteger(2);
        p.PrepareStatement(script);
        p.OpenQuery(nullptr);
        // The second run reuses the prepared statements with a new value and works on what the
        // first one left. In the first seed, A = 2 matches two rows and the DELETE takes the row
        // with 1; now A = 3 matches one row and the DELETE has nothing to find. If the first run
        // throws, this one does not take place.
        a->SetAsInteger(3);
        p.OpenQuery(nullptr);
    });
    db->Close();
    return true;
}

// Well-formed statements stand beside broken ones, such as a text that stops after a comma, so
// that inputs start on both sides of the grammar. Many lean on T, its columns A and B and the
// parameter A; renaming one of these above would make them end early at an unknown name.
std::vector<Bytes> SeedSQLScript() {
    auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    // Some numbers lie past a limit: 4294967296 is 2^32, 70000 exceeds the 32767 of a 16-bit
    // SMALLINT, and SUM(I) over 9, NULL and 2147483647 is 2147483656, more than a signed 32-bit
    // integer holds. The function F tests recursion: F(1) gives 2, F(2) computes 4 and calls F(1),
    // but F(3) computes 6 and calls F(3) again. Only a limit outside the function can end that,
    // and T has a row with 3.
    return {bytes("SELECT A FROM T WHERE A = :A;; DELETE FROM T WHERE A = 1"),
            bytes("SELECT DISTINCT TOP 2,1 A, B FROM T ORDER BY 2 DESC, A"),
            bytes("x := 1; RESULT := 2; RESULT 1"),
            bytes("CREATE; DROP; ALTER VIEW v; EXECUTE x; EMPTY; RENAME; COMMENT x; foo 1"),
            bytes("((((SELECT 1))))"),
            bytes("START TRANSACTION; UPDATE T SET A = A + 1; ROLLBACK"),
            bytes("SELECT * FROM T INTO MEMORY R; SELECT A FROM R ORDER BY 3"),
            bytes("GET TABLES 2; GET TABLES 9; GET FIELDS; SELECT * FROM TABLES ORDER BY 1 DESC"),
            bytes("SELECT A AS x, A + 1, T.* INTO R2 FROM T WHERE x > 1 AND B LIKE 'x%' "
                  "ORDER BY 1 DESC NOCASE, T.B"),
            bytes("SELECT * FROM (SELECT [A] FROM T WHERE B = 'it''s' OR A IN (1, :A)) s "
                  "WHERE A BETWEEN 1 AND 3"),
            bytes("SELECT * FROM T a LEFT OUTER JOIN T b ON a.A = b.A; SELECT * FROM T OUTER JOIN "
                  "T; SELECT * FROM T, T x; SELECT A FROM T HAVING A > 1"),
            bytes("SELECT TOP 4294967296 * FROM T; SELECT TOP 1, 99999999999 A FROM T; "
                  "SELECT * FROM ((((T)))) WHER A = 1"),
            bytes("SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT A FROM T) a) b) c "
                  "ORDER BY INDEX nope"),
            bytes("CREATE TABLE U (a INT PRIMARY KEY DESC, b VARCHAR(5) NOT NULL DEFAULT 'x' "
                  "UNIQUE, c AUTOINC(LARGEINT, INCREMENT 2), FOREIGN KEY f (a) REFERENCES T "
                  "ON DELETE CASCADE) COMMENT 'u'; ALTER TABLE U ADD (d NUMERIC(12,2)); "
                  "ALTER TABLE U MODIFY (b VARCHAR(9)); ALTER TABLE U RENAME d TO e; "
                  "CREATE UNIQUE INDEX i ON U (b NOCASE); DROP INDEX U.i; RENAME U TO V; "
                  "EMPTY TABLE V; ALTER TABLE V ADD CONSTRAINT p PRIMARY KEY (c); DROP TABLE V"),
            bytes("CREATE VIEW W (x) AS SELECT A FROM T WITH CHECK OPTION; DROP VIEW W; "
                  "CREATE DATABASE FILE 'fz.qvl' PAGESIZE 8192; DROP DATABASE FILE 'fz.qvl'; "
                  "START TRANSACTION; COMMIT FLUSH; ROLLBACK WORK"),
            bytes("CREATE TABLE Z (a CHAR(99999999999), b BLOB BLOBBLOCKSIZE 0 "
                  "BLOBCOMPRESSIONMODE 300, c AUTOINC(DOUBLE))"),
            bytes("SELECT A FROM T UNION SELECT B FROM T ORDER BY 1 DESC; SELECT A, B FROM T "
                  "EXCEPT ALL SELECT B, A FROM T; SELECT A FROM T INTERSECT ALL SELECT A FROM T"),
            bytes("(SELECT A FROM T INTERSECT CORRESPONDING BY (A) SELECT A, B FROM T) MINUS "
                  "SELECT A INTO R3 FROM T; SELECT A FROM T UNION CORRESPONDING BY A SELECT A "
                  "FROM T"),
            bytes("SELECT A FROM T UNION ((SELECT B FROM T) EXCEPT SELECT A FROM T UNION ALL "
                  "CORRESPONDING SELECT B AS A FROM T) ORDER BY A; SELECT A INTO R4 FROM T "
                  "UNION SELECT A INTO R5 FROM T"),
            bytes("SELECT A FROM T WHERE A IN (SELECT B FROM T WHERE B > :A) AND NOT EXISTS "
                  "(SELECT * FROM T x WHERE x.A = T.B); SELECT (SELECT MAX(A) FROM T x WHERE "
                  "x.B = T.B) AS m FROM T; SELECT A FROM T WHERE A > ALL (SELECT A FROM T "
                  "WHERE A IN (SELECT B FROM T))"),
            bytes("SELECT A FROM T WHERE A <= NOT SOME (SELECT A FROM T UNION SELECT B FROM T) "
                  "OR A NOT IN (SELECT A FROM T x WHERE x.A = T.Z; SELECT A FROM T WHERE "
                  "EXISTS (SELECT A FROM T ORDER BY A)); SELECT A, COUNT(*) FROM T GROUP BY A "
                  "HAVING A IN (SELECT A FROM T)"),
            bytes("INSERT INTO T (B, A) VALUES ('y', :A + 1); INSERT INTO T VALUES (4), (5); "
                  "INSERT INTO T; INSERT INTO T (A) SELECT A * 2 FROM T WHERE A = :A; "
                  "INSERT INTO T SELECT * FROM T WHER A = 1; INSERT T VALUES (1); "
                  "INSERT INTO T (A, VALUES (1)); CREATE TABLE U (a INT PRIMARY KEY, b SMALLINT); "
                  "INSERT INTO U VALUES (1, 70000); INSERT INTO U VALUES (1, 2.5); "
                  "UPDATE U SET a = a + 1, b = b * 3; INSERT INTO U SELECT * FROM U"),
            bytes("UPDATE T SET A = A + 10, B = 'z' WHERE A >= :A; UPDATE T x SET B = NULL "
                  "WHERE x.A = 2; UPDATE T SET nofield = 1; UPDATE T SET A 1; UPDATE MEMORY "
                  "T SET A = 1 ORDER BY B; UPDATE T SET A = 1,"),
            bytes("DELETE FROM T WHERE A = :A; DELETE FROM T WHER A = 1; DELETE T; "
                  "DELETE FROM T, T x; DELETE FROM T ORDER BY B; DELETE FROM T"),
            // Scripts in the form of the differential SQL corpus: its schemas, data, queries
            // and changes, the statements it found wrong among them.
            bytes("CREATE TABLE T0 (K INTEGER, I INTEGER, S VARCHAR(8), F FLOAT, D DATE); "
                  "CREATE UNIQUE INDEX T0_U ON T0 (K); CREATE TABLE T1 (K INTEGER, S VARCHAR(8), "
                  "J INTEGER, F FLOAT); CREATE INDEX T1_P ON T1 (S); CREATE INDEX T1_X ON T1 (K, F); "
                  "INSERT INTO T0 VALUES (0, 9, 'b', -2.25, '1999-12-31'); INSERT INTO T0 VALUES "
                  "(1, NULL, 'o''k', 0.125, NULL); INSERT INTO T0 VALUES (2, 2147483647, 'ab', 3, "
                  "'2020-02-29'); INSERT INTO T1 VALUES (NULL, 'a', 3, 1.5); INSERT INTO T1 VALUES "
                  "(1, '', NULL, NULL); INSERT INTO T1 VALUES (9, 'b', 1, 0); "
                  "SELECT TOP 2 a.K, a.S FROM T0 a WHERE (NOT (a.I <> 3)) ORDER BY a.K, a.S DESC; "
                  "SELECT a.K, b.J FROM T0 a LEFT OUTER JOIN T1 b ON (a.K = b.K) AND "
                  "(b.S LIKE 'a%') WHERE b.K IS NULL; SELECT a.K, b.K FROM T0 a CROSS JOIN T1 b; "
                  "SELECT S, COUNT(*), COUNT(S), MIN(D), MAX(S), SUM(I) FROM T0 WHERE (K BETWEEN "
                  "0 AND 5) GROUP BY S HAVING COUNT(*) > 1; SELECT SUM(I) FROM T0 WHERE I > 0; "
                  "SELECT K, S FROM T0 UNION SELECT K, S FROM T1 ORDER BY 1; SELECT K FROM T0 "
                  "EXCEPT SELECT J FROM T1; SELECT K FROM T0 INTERSECT SELECT K FROM T1; "
                  "SELECT a.K, (SELECT COUNT(s.K) FROM T1 s WHERE (s.J = a.I)) AS X2 FROM T0 a "
                  "WHERE (a.I IN (SELECT s1.K FROM T1 s1 WHERE (s1.S < 'c'))); SELECT DISTINCT "
                  "a.S, a.D FROM T0 a WHERE EXISTS (SELECT * FROM T1 s0 WHERE (s0.J = a.K))"),
            bytes("CREATE TABLE T0 (K INTEGER, I INTEGER, S VARCHAR(8), F FLOAT); CREATE TABLE "
                  "T1 (K INTEGER, S VARCHAR(8), J INTEGER); CREATE INDEX T1_P ON T1 (S); "
                  "INSERT INTO T0 VALUES (5, 1, 'a', 1.5); INSERT INTO T1 VALUES (3, 'a', 4); "
                  "INSERT INTO T1 VALUES (8, 'b', NULL); START TRANSACTION; INSERT INTO T0 (K, S) "
                  "VALUES (100, ''); UPDATE T0 SET S = '', F = F * 2 WHERE (K > 0); DELETE FROM "
                  "T1 WHERE (S IN (SELECT s1.S FROM T1 s1 WHERE (s1.K <= 8))); ROLLBACK; "
                  "UPDATE T1 SET K = -3 WHERE (S IN (SELECT s1.S FROM T1 s1 WHERE (s1.K <= 8))); "
                  "CREATE INDEX T1_X0 ON T1 (J, S); INSERT INTO T1 (K, S, J) SELECT K, S, I FROM "
                  "T0 WHERE (NOT EXISTS (SELECT * FROM T1 s0 WHERE (s0.J = T0.K))); DROP INDEX "
                  "T1.T1_X0; START TRANSACTION; UPDATE T1 SET J = J + 1 WHERE (J IN (SELECT K FROM "
                  "T0)); DELETE FROM T0 WHERE (F NOT BETWEEN 0 AND 2); COMMIT; SELECT a.S, a.K "
                  "FROM T0 a, T1 b WHERE (a.K = b.K) AND (a.S <> '')"),
            bytes("CREATE FUNCTION F(X: INTEGER, Y: VARCHAR(3) = 'ab'): INTEGER;\nVAR Z: INTEGER;\n"
                  "BEGIN\n Z := X * 2;\n IF Z > 2 THEN RESULT := F(Z - 3) ELSE RESULT := Z;\n"
                  "END;\nSELECT F(A), F(A, B) FROM T WHERE F(A) > :A; SELECT F() FROM T; "
                  "SELECT F(1, 2, 3) FROM T; SELECT F(1 FROM T; SELECT F(1,"),
            bytes("CREATE PROCEDURE P(A: INTEGER = 1);\nBEGIN\n INSERT INTO T (A) VALUES (A);\n"
                  " @last := A;\nEND;\nEXECUTE PROCEDURE P(:A); EXECUTE PROCEDURE P; "
                  "EXECUTE FUNCTION P(1, 2); EXECUTE PROCEDURE Q; EXECUTE PROCEDURE P(1) x; "
                  "ALTER PROCEDURE P 'CREATE PROCEDURE P; BEGIN @x := P; END;'; EXECUTE "
                  "PROCEDURE P; ALTER FUNCTION P RENAME TO Q; ALTER FUNCTION Q RENAME R; "
                  "ALTER FUNCTION Q MODIFY 'x'; DROP FUNCTION Q, R; DROP PROCEDURE Q"),
            bytes("CREATE FUNCTION L(N: INTEGER): INTEGER;\nBEGIN\n RESULT := L(N + 1);\nEND;\n"
                  "SELECT L(1) FROM T; CREATE FUNCTION M: INTEGER;\nBEGIN\n CREATE FUNCTION N; "
                  "BEGIN END;\nEND;\nCREATE FUNCTION O(: INTEGER;\nBEGIN\nEND;"),
            bytes("@a := :A; @b := @a || 'x'; BEGIN @c := 1; BEGIN @d := @c + 1; END; END; "
                  "IF @a > 2 THEN BEGIN UPDATE T SET A = @a; END ELSE @e := NULL; IF @z THEN "
                  "IF @a THEN @f := 1 ELSE @f := 2 ELSE @f := 3; SELECT @a, @b, @c, @d, @f FROM T; "
                  "x := 1; IF 1 THEN BEGIN @g := 1; END; ELSE @g := 2; BEGIN @h := 1; "
                  "IF @a THEN; BEGIN END END; @ := 1")};
}

} // namespace qvl::fuzz
