/*
 * Fills the dispatcher's slots for the three row-changing statements; while a slot is empty, its
 * statement raises error 50622.
 */
#include "sql/processor/dml_factories.h"

#include <memory>

#include "sql/processor/sql_processors.h"
#include "sql/statements/sql_insert.h"
#include "sql/statements/sql_update.h"

namespace qvl {

void RegisterDMLStatements() {
    InstallStatementFactory<TQVLSQLInsert>(skInsert);
    InstallStatementFactory<TQVLSQLUpdate>(skUpdate);
    InstallStatementFactory<TQVLSQLDelete>(skDelete);
}

} // namespace qvl
