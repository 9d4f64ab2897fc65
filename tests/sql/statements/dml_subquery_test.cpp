// INSERT, UPDATE and DELETE whose conditions hold sub-queries, compared with SQLite.
#include "tests/sql/statements/dml_kit.h"

#include <gtest/gtest.h>

namespace qvl::dmltest {
namespace {

// These run once sub-queries exist.
TEST_F(DMLTest, DISABLED_DeleteWithAnInSubQueryAgreesWithSQLite) {
    Same("INSERT INTO A (K) VALUES (2)");
    Same("INSERT INTO A (K) VALUES (7)");
    Same("DELETE FROM T WHERE K IN (SELECT K FROM A)");
    Same("UPDATE T SET I = 0 WHERE K NOT IN (SELECT K + 1 FROM A)");
    Same("INSERT INTO A SELECT * FROM T WHERE K IN (SELECT K + 2 FROM A)");
}

// A condition that reads the target sees the rows as they were before the statement.
TEST_F(DMLTest, DISABLED_ConditionsOnTheTargetSeeTheRowsBeforeTheStatement) {
    Same("DELETE FROM T WHERE I > (SELECT AVG(I) FROM T)");
    Same("UPDATE T SET I = I + 100 WHERE I < (SELECT AVG(I) FROM T)");
    Same("UPDATE T SET I = 0 WHERE EXISTS (SELECT * FROM T X WHERE X.K = T.K - 1 AND X.I > 0)");
    Same("DELETE FROM T WHERE EXISTS (SELECT * FROM T X WHERE X.K = T.K + 1)");
}

} // namespace
} // namespace qvl::dmltest
