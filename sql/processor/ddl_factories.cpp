#include "sql/processor/ddl_factories.h"

#include <memory>

#include "sql/processor/sql_processors.h"
#include "sql/statements/ddl_statements.h"

namespace qvl {

namespace {

template <typename TStatement> void Install(TQVLStatementKind Kind) {
    SetStatementFactory(Kind, [](TQVLLexer& Lexer, const TQVLSQLDatabaseParams& Params,
                                 void* StoredFunction) {
        return TQVLSQLCommand::Build(std::make_unique<TStatement>(&Lexer, Params, StoredFunction));
    });
}

} // namespace

void RegisterDDLStatements() {
    Install<TQVLDDLCreateTable>(skCreateTable);
    Install<TQVLDDLDropTable>(skDropTable);
    Install<TQVLDDLEmptyTable>(skEmptyTable);
    Install<TQVLDDLAlterTable>(skAlterTable);
    Install<TQVLDDLRenameTable>(skRenameTable);
    Install<TQVLDDLCreateIndex>(skCreateIndex);
    Install<TQVLDDLDropIndex>(skDropIndex);
    Install<TQVLStartTransaction>(skStartTransaction);
    Install<TQVLCommit>(skCommit);
    Install<TQVLRollback>(skRollback);
    Install<TQVLCreateDatabase>(skCreateDatabase);
    Install<TQVLDropDatabase>(skDropDatabase);
    Install<TQVLDDLCreateView>(skCreateView);
    Install<TQVLDDLDropView>(skDropView);
}

} // namespace qvl
