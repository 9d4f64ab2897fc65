// INSERT, UPDATE and DELETE whose conditions hold sub-queries, compared with SQLite.
#include "tests/sql/statements/dml_kit.h"

#include <gtest/gtest.h>

namespace qvl::dmltest {
namespace {

TEST_F(DMLTest, DeleteWithAnInSubQueryAgreesWithSQLite) {
    Same("INSERT INTO A (K) VALUES (2)");
    Same("INSERT INTO A (K) VALUES (7)");
    Same("DELETE FROM T WHERE K IN (SELECT K FROM A)");
    Same("UPDATE T SET I = 0 WHERE K NOT IN (SELECT K + 1 FROM A)");
    Same("INSERT INTO A SELECT * FROM T WHERE K IN (SELECT K + 2 FROM A)");
}

// A condition that reads the target sees the rows as they were before the statement.
TEST_F(DMLTest, ConditionsOnTheTargetSeeTheRowsBeforeTheStatement) {
    Same("DELETE FROM T WHERE I > (SELECT AVG(I) FROM T)");
    Same("UPDATE T SET I = I + 100 WHERE I < (SELECT AVG(I) FROM T)");
    // SQLite evaluates this one row by row and sees its own changes; the rows before the
    // statement are what a snapshot of the matches gives it.
    Same("UPDATE T SET I = 0 WHERE EXISTS (SELECT * FROM T X WHERE X.K = T.K - 1 AND X.I > 0)",
         "CREATE TEMP TABLE M AS SELECT K FROM T WHERE EXISTS (SELECT * FROM T X WHERE "
         "X.K = T.K - 1 AND X.I > 0); UPDATE T SET I = 0 WHERE K IN (SELECT K FROM M); "
         "DROP TABLE M");
    // A correlated name of the target outside the alias of the inner table.
    Same("DELETE FROM T WHERE EXISTS (SELECT * FROM A T2 WHERE T2.K = T.K)");
    Same("DELETE FROM T WHERE EXISTS (SELECT * FROM T X WHERE X.K = T.K + 1)");
}

} // namespace
} // namespace qvl::dmltest
