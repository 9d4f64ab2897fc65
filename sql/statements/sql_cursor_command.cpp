#include "sql/statements/sql_cursor_command.h"

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "dataset/components/qvl_dataset.h"
#include "sql/statements/nesting_guard.h"
#include "sql/statements/subquery_node.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "storage/session/cursor.h"

namespace qvl {

TQVLSQLCursorCommand::TQVLSQLCursorCommand(TQVLLexer* Lexer,
                                           const TQVLSQLDatabaseParams& aDatabaseParams,
                                           void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction),
      FRequestLive(aDatabaseParams.RequestLive) {}

TQVLSQLCursorCommand::~TQVLSQLCursorCommand() = default;

void TQVLSQLCursorCommand::UpdateParams(TQVLSQLParams* SQLParams) {
    // The parameter nodes belong to the current tree: look them up on it each time, so that a
    // rebuilt tree is reached too (a kept tree's list is the one of the last run: its
    // constants are taken as they were).
    if (RootAO != nullptr && RootAO->ParamNodes() != nullptr &&
        *RootAO->ParamNodes() != FTreeParamNodes) {
        FTreeParamNodes = *RootAO->ParamNodes();
        LParamExprNodes.clear();
        for (TQVLExprNode* n : FTreeParamNodes)
            if (auto* c = dynamic_cast<TQVLExprNodeConst*>(n)) LParamExprNodes.push_back(c);
    }
    TQVLSQLCommand::UpdateParams(SQLParams);
    if (SQLParams == nullptr) return;
    if (!FParsedParamNodesKnown) {
        FParsedParamNodes.clear();
        CollectParsedParamNodes(FParsedParamNodes);
        FParsedParamNodesKnown = true;
    }
    PassParams(FParsedParamNodes, FParsedParamSlots, *SQLParams);
}

void TQVLSQLCursorCommand::EndRun() noexcept {
    if (RootAO == nullptr) return;
    // Between two runs nothing of the statement holds a table: a tree kept for re-runs
    // (parameters, saved links) parks its sources and those of its sub-queries; any other
    // tree, and one whose sources cannot all park (a join keeps what it built over its
    // inputs' cursors, a FROM sub-query its own query), is freed and built anew at the next
    // run, so that other sessions' DDL never meets it.
    if (!RootAO->Close()) RootAO.reset();
}

void TQVLSQLCursorCommand::ParseOrderBy() {
    auto expectedBy = [&] {
        throw EQVLException(30188, msg::SQLExpectedToken,
                            {std::string("BY"), WideToUtf8(Token.Text), Token.LineNum,
                             Token.ColumnNum});
    };
    if (!GetNextToken()) RaiseEndOfCommand(30161);
    if (!IsReservedWord(Token, rwBY)) expectedBy();
    if (!GetNextToken()) RaiseEndOfCommand(30161);
    if (IsReservedWord(Token, rwINDEX)) {
        ExpectNextToken(tsNames, 11244, msg::SQLUnexpectedToken);
        OrderByIndex = Token.Text;
        GetNextToken();
        return;
    }
    for (;;) {
        ParseSortSpecification();
        if (!GetCurrentToken() || Token.TokenType != tktComma) return;
        ExpectNextToken(tsNamesIntOrKeyword, 30189, msg::SQLUnexpectedToken);
    }
}

void TQVLSQLCursorCommand::ParseSortSpecification() {
    TQVLSortSpecification item;
    if (Token.TokenType == tktInt) {
        int64_t v = 0;
        for (char16_t c : Token.Text) {
            if (c < u'0' || c > u'9' || v > 0x7FFFFFFF) RaiseAtToken(30187, msg::SQLFieldNameExpected);
            v = v * 10 + (c - u'0');
        }
        if (v > 0x7FFFFFFF) RaiseAtToken(30187, msg::SQLFieldNameExpected);
        item.ColumnNumber = static_cast<int32_t>(v);
    } else if ((tsNamesOrKeyword & (TTokenTypes{1} << Token.TokenType)) != 0) {
        item.ColumnName = Token.Text;
        item.ColumnNumber = -1;
    } else {
        RaiseAtToken(30187, msg::SQLFieldNameExpected);
    }
    if (GetNextToken() && Token.TokenType == tktDot) {
        ExpectNextToken(tsNamesOrKeyword, 30186, msg::SQLUnexpectedToken);
        item.TableName = item.ColumnName;
        item.ColumnName = Token.Text;
        item.ColumnNumber = -1;
        GetNextToken();
    }
    if (IsReservedWord(Token, rwASC) || IsReservedWord(Token, rwDESC)) {
        item.Descending = IsReservedWord(Token, rwDESC);
        if (GetNextToken() && IsReservedWord(Token, rwNOCASE)) {
            item.CaseInsensitive = true;
            GetNextToken();
        }
    } else if (IsReservedWord(Token, rwNOCASE)) {
        item.CaseInsensitive = true;
        GetNextToken();
    }
    OrderBySpecs.push_back(item);
}

void TQVLSQLCursorCommand::ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) {
    RowsAffected = 0;
    FRequestLive = RequestLive;
    TQVLSQLNestingGuard level;
    if (IsRoot) AdvanceSubQueryRunEpoch();
    if (FReopen && RootAO != nullptr) {
        // A kept tree runs again once its tables are back as they were; otherwise it is built
        // anew and meets the tables as a new statement does.
        bool again = false;
        try {
            again = RootAO->Rescan();
        } catch (...) {
            RootAO.reset();
            throw;
        }
        if (!again) RootAO.reset();
    }
    if (!FReopen || RootAO == nullptr) {
        RootAO.reset();
        RootAO = BuildAOTree(FDatabaseParams.Session, LParams);
        if (RootAO == nullptr) throw EQVLException(12424, msg::NilPointerOccured);
    }
    RootAO->FRowsResultAllowed = IsRoot && FResultAsCursor && !RequestLive;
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

bool TQVLSQLCursorCommand::PrepareSubQuery(bool bIn) {
    RootAO.reset();
    RootAO = BuildAOTree(FDatabaseParams.Session, LParams);
    if (RootAO == nullptr) throw EQVLException(12424, msg::SQLSubQueryNilPointer);
    RootAO->SetupSubQuery();
    const bool correlated = RootAO->FindExternalFieldNodes();
    if (!IntoTable.empty()) {
        if (IntoDatabase.empty()) IntoDatabase = IntoMemory ? AnsiString("MEMORY") : GetDatabaseName();
        RootAO->SetResultTable(IntoMemory, IntoTable, IntoDatabase);
    }
    // IN searches its result by key, so the result is ordered on its first column; a BLOB kind
    // has no key order (its rows are compared one by one) and keeps the rows as they come.
    const int32_t firstColumn = RootAO->GetFirstResultFieldNo();
    if (bIn && firstColumn >= 0 &&
        !IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(RootAO->GetFieldType(firstColumn)))) {
        TQVLSortSpecification first;
        first.ColumnNumber = 1;
        RootAO->SetOrderBy({first}, WideString());
    }
    return correlated;
}

void TQVLSQLCursorCommand::ExecuteSubQuery() {
    if (RootAO == nullptr) throw EQVLException(12426, msg::SQLSubQueryNilPointer);
    TQVLSQLNestingGuard level;
    RootAO->LockTable(false);
    try {
        RootAO->SetExternalFieldValues();
        if (RootAO->IsMaterialized()) RootAO->SetRestartMaterialization(true);
        RootAO->Execute(true);
        if (RootAO->GetResultDataset() == nullptr)
            throw EQVLException(12427, msg::SQLSubQueryNilPointer);
    } catch (...) {
        RootAO->UnlockTable();
        throw;
    }
    RootAO->UnlockTable();
}

TQVLCursor* TQVLSQLCursorCommand::GetResultCursor() {
    return RootAO != nullptr ? RootAO->ResultCursor() : nullptr;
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
    FParsedParamNodes.clear();
    FParsedParamNodesKnown = false;
    FParsedParamSlots = {};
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
