/*
 * Binds fourteen statement kinds, for tables, indexes, views, databases and transaction control,
 * to the classes that parse them. Each line replaces whatever factory its kind had, so running the
 * function twice leaves the same table. A kind left without a factory is still recognised by the
 * dispatcher but refused with error 50622.
 */
#include "sql/processor/ddl_factories.h"

#include <memory>

#include "sql/processor/sql_processors.h"
#include "sql/statements/ddl_statements.h"

namespace qvl {

void RegisterDDLStatements() {
    InstallStatementFactory<TQVLDDLCreateTable>(skCreateTable);
    InstallStatementFactory<TQVLDDLDropTable>(skDropTable);
    InstallStatementFactory<TQVLDDLEmptyTable>(skEmptyTable);
    InstallStatementFactory<TQVLDDLAlterTable>(skAlterTable);
    InstallStatementFactory<TQVLDDLRenameTable>(skRenameTable);
    InstallStatementFactory<TQVLDDLCreateIndex>(skCreateIndex);
    InstallStatementFactory<TQVLDDLDropIndex>(skDropIndex);
    InstallStatementFactory<TQVLStartTransaction>(skStartTransaction);
    InstallStatementFactory<TQVLCommit>(skCommit);
    InstallStatementFactory<TQVLRollback>(skRollback);
    InstallStatementFactory<TQVLCreateDatabase>(skCreateDatabase);
    InstallStatementFactory<TQVLDropDatabase>(skDropDatabase);
    InstallStatementFactory<TQVLDDLCreateView>(skCreateView);
    InstallStatementFactory<TQVLDDLDropView>(skDropView);
}

} // namespace qvl
