#include "sql/processor/dml_factories.h"

#include <memory>

#include "sql/processor/sql_processors.h"
#include "sql/statements/sql_insert.h"
#include "sql/statements/sql_update.h"

namespace qvl {

namespace {

template <typename TStatement> void Install(TQVLStatementKind Kind) {
    SetStatementFactory(Kind, [](TQVLLexer& Lexer, const TQVLSQLDatabaseParams& Params,
                                 void* StoredFunction) {
        return TQVLSQLCommand::Build(std::make_unique<TStatement>(&Lexer, Params, StoredFunction));
    });
}

} // namespace

void RegisterDMLStatements() {
    Install<TQVLSQLInsert>(skInsert);
    Install<TQVLSQLUpdate>(skUpdate);
    Install<TQVLSQLDelete>(skDelete);
}

} // namespace qvl
