#include "sql/statements/sql_cursor_command.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/qvl_dataset.h"
#include "sql/statements/nesting_guard.h"
#include "storage/session/cursor.h"

namespace qvl {

TQVLSQLCursorCommand::TQVLSQLCursorCommand(TQVLLexer* Lexer,
                                           const TQVLSQLDatabaseParams& aDatabaseParams,
                                           void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction),
      FRequestLive(aDatabaseParams.RequestLive) {}

TQVLSQLCursorCommand::~TQVLSQLCursorCommand() = default;

void TQVLSQLCursorCommand::UpdateParams(TQVLSQLParams* SQLParams) {
    TQVLSQLCommand::UpdateParams(SQLParams);
}

void TQVLSQLCursorCommand::ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) {
    RowsAffected = 0;
    FRequestLive = RequestLive;
    TQVLSQLNestingGuard level;
    if (FReopen && RootAO != nullptr) {
        RootAO->SetRestartMaterialization(true);
    } else {
        RootAO.reset();
        RootAO = BuildAOTree(FDatabaseParams.Session, LParams);
        if (RootAO == nullptr) throw EQVLException(12424, msg::NilPointerOccured);
    }
    try {
        RootAO->LockTable(FLockTablesInWriteMode);
    } catch (...) {
        RootAO.reset();
        throw;
    }
    try {
        if (!IntoTable.empty()) {
            if (IntoDatabase.empty()) IntoDatabase = IntoMemory ? AnsiString("MEMORY") : GetDatabaseName();
            RootAO->SetResultTable(IntoMemory, IntoTable, IntoDatabase);
        }
        RootAO->Execute(IsRoot);
        if (IsRoot) {
            TQVLCursor* cursor = GetResultCursor();
            ReadOnly = !RequestLive || cursor == nullptr || cursor->IsTemporaryTable();
            if (cursor != nullptr) cursor->FReadOnly = ReadOnly;
        }
    } catch (...) {
        RootAO->UnlockTable();
        throw;
    }
    RootAO->UnlockTable();
}

TQVLCursor* TQVLSQLCursorCommand::GetResultCursor() {
    TQVLDataSet* ds = GetResultDataset();
    return ds != nullptr ? ds->Handle() : nullptr;
}

TQVLDataSet* TQVLSQLCursorCommand::GetResultDataset() {
    return RootAO != nullptr ? RootAO->GetResultDataset() : nullptr;
}

std::unique_ptr<TQVLSQLCommand> TQVLSQLCursorCommand::CreateCopy() {
    return std::make_unique<TQVLSQLCursorCommand>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLSQLCursorCommand::Assign(const TQVLSQLCommand* Source) {
    if (Source == nullptr) return;
    TQVLSQLCommand::Assign(Source);
    RootAO.reset();
    const auto* source = static_cast<const TQVLSQLCursorCommand*>(Source);
    FRequestLive = source->FRequestLive;
    AssignOrderBy(source);
}

void TQVLSQLCursorCommand::AssignOrderBy(const TQVLSQLCursorCommand* Source) {
    if (Source == nullptr || Source->OrderBySpecs.empty()) return;
    OrderBySpecs = Source->OrderBySpecs;
    OrderByIndex = Source->OrderByIndex;
}

void TQVLSQLCursorCommand::GetTableNames(TQVLBaseSession* Session, TQVLWideStringList* TableNames) {
    if (RootAO != nullptr) RootAO->GetTableNames(Session, TableNames);
}

std::unique_ptr<TQVLCursor> TQVLSQLCursorCommand::TakeResultCursor() {
    return RootAO != nullptr ? RootAO->ResetRootAOCursorInResultDataset() : nullptr;
}

std::unique_ptr<TQVLAO> TQVLSQLCursorCommand::BuildAOTree(TQVLBaseSession*, TQVLSQLParams*) {
    return nullptr;
}

} // namespace qvl
