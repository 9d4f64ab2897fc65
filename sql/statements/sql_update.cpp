#include "sql/statements/sql_update.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_dataset.h"
#include "dataset/framework/fields.h"
#include "sql/statements/field_value_helpers.h"
#include "sql/statements/query_expression.h"
#include "sql/statements/sql_select.h"
#include "sql/statements/subquery_node.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expression.h"
#include "storage/session/cursor.h"
#include "storage/table/advanced_table_data.h"

namespace qvl {

namespace {

void AddParamNodes(TQVLExpression* E, std::vector<TQVLExprNodeConst*>& List) {
    if (E == nullptr) return;
    TQVLExprNodeList nodes;
    E->ExtractAllParameterNodes(nodes);
    for (TQVLExprNode* n : nodes)
        if (auto* c = dynamic_cast<TQVLExprNodeConst*>(n)) List.push_back(c);
}

void AddReferenceParamNodes(TQVLTableReference* Ref, std::vector<TQVLExprNodeConst*>& List) {
    if (Ref == nullptr) return;
    AddParamNodes(Ref->SearchCondition.get(), List);
    AddReferenceParamNodes(Ref->LeftTable.get(), List);
    AddReferenceParamNodes(Ref->RightTable.get(), List);
}

// The bookmarks of every row the live result shows, taken before the first change, so that
// each row is changed once whatever the changes do to the order or the condition.
std::vector<TBookmark> RowBookmarks(TQVLDataSet& Rows) {
    std::vector<TBookmark> marks;
    for (Rows.First(); !Rows.Eof(); Rows.Next()) marks.push_back(Rows.GetBookmark());
    return marks;
}

// The sub-queries of the condition read the rows as they were before the statement: their
// results are copies, never live views of a table the statement is changing (the engine tests
// the condition again on each changed row, and a live result would then be read mid-change).
void CopySubQueryResults(TQVLExprNode* Node) {
    if (Node == nullptr) return;
    if (auto* sub = dynamic_cast<TQVLExprNodeSubQuery*>(Node); sub != nullptr && sub->FQuery)
        sub->FQuery->FRequestLive = false;
    for (int32_t i = 0; i < Node->GetChildrenCount(); ++i) CopySubQueryResults(Node->Child(i));
}

TToken NewToken(TTokenType Type, TReservedWord Word, const char16_t* Text, const TToken& Place) {
    TToken t;
    t.TokenType = Type;
    t.ReservedWord = Word;
    t.Text = Text;
    t.LineNum = Place.LineNum;
    t.ColumnNum = Place.ColumnNum;
    return t;
}

} // namespace

// ---- Shared part -------------------------------------------------------------------------------

TQVLSQLRowChange::TQVLSQLRowChange(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                                   void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction) {}

TQVLSQLRowChange::~TQVLSQLRowChange() = default;

void TQVLSQLRowChange::ParseInternalQuery() {
    InternalSelecter = std::make_unique<TQVLSQLSelect>(LLex, FDatabaseParams, LStoredFunction,
                                                       false, false);
    InternalSelecter->LParams = LParams;
    InternalSelecter->Parse();
    // A misspelt WHERE would otherwise become an alias and the condition would be dropped.
    InternalSelecter->CheckNoTokenLeft();
    if (InternalSelecter->SearchCondition != nullptr)
        CopySubQueryResults(InternalSelecter->SearchCondition->GetRoot());
}

void TQVLSQLRowChange::CollectParamNodes() {
    if (InternalSelecter == nullptr) return;
    AddParamNodes(InternalSelecter->SearchCondition.get(), LParamExprNodes);
    for (auto& ref : InternalSelecter->FromTables) AddReferenceParamNodes(ref.get(), LParamExprNodes);
}

void TQVLSQLRowChange::UpdateParams(TQVLSQLParams* SQLParams) {
    TQVLSQLCommand::UpdateParams(SQLParams);
    if (InternalSelecter != nullptr && InternalSelecter->RootAO != nullptr)
        InternalSelecter->UpdateParams(SQLParams);
}

TQVLDataSet* TQVLSQLRowChange::RunInternalQuery(bool IsRoot, bool& ReadOnly,
                                                int32_t ReadOnlyCode, const char* Statement) {
    if (InternalSelecter == nullptr) throw EQVLException(12424, msg::NilPointerOccured);
    // A tree kept from the last run runs again (the query rescans it) once its table is back as
    // it was; otherwise it is built anew and meets the table as a new statement does.
    InternalSelecter->FReopen = InternalSelecter->RootAO != nullptr;
    InternalSelecter->FLockTablesInWriteMode = true;
    InternalSelecter->ExecSQL(IsRoot, true, ReadOnly);
    TQVLDataSet* rows = InternalSelecter->GetResultDataset();
    TQVLCursor* cursor = rows != nullptr ? rows->Handle() : nullptr;
    // Only a live cursor on the target changes the table: a materialised copy (a join,
    // DISTINCT, TOP, an ORDER BY without an index) is never changed in its place.
    if (cursor == nullptr || cursor->IsTemporaryTable() || (IsRoot && ReadOnly))
        throw EQVLException(ReadOnlyCode, msg::DMLReadOnlyDataset,
                            {std::string(Statement), WideToUtf8(TableName)});
    cursor->FReadOnly = false;
    return rows;
}

void TQVLSQLRowChange::ReleaseResult(bool Keep) noexcept {
    if (InternalSelecter == nullptr || InternalSelecter->RootAO == nullptr) return;
    // Only a tree made for re-runs (parameters, saved links) is kept, and only when its
    // sources leave their tables until the next run.
    if (!Keep || !InternalSelecter->RootAO->Close()) InternalSelecter->RootAO.reset();
}

void TQVLSQLRowChange::CopyInternalQuery(const TQVLSQLRowChange& Source) {
    TableAlias = Source.TableAlias;
    InternalSelecter.reset();
    if (Source.InternalSelecter != nullptr) {
        InternalSelecter = std::make_unique<TQVLSQLSelect>(nullptr, FDatabaseParams,
                                                           LStoredFunction, false, false);
        InternalSelecter->LParams = LParams;
        InternalSelecter->Assign(Source.InternalSelecter.get());
    }
}

// ---- UPDATE ------------------------------------------------------------------------------------

TQVLSQLUpdate::TQVLSQLUpdate(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                             void* aStoredFunction)
    : TQVLSQLRowChange(Lexer, aDatabaseParams, aStoredFunction),
      FieldNames(std::make_unique<TQVLWideStringList>()),
      FieldValues(std::make_unique<TQVLExpressions>()) {}

TQVLSQLUpdate::~TQVLSQLUpdate() = default;

void TQVLSQLUpdate::Clear() {
    FieldNames->Clear();
    FieldValues->Clear();
    FSetNames.clear();
}

const std::vector<WideString>& TQVLSQLUpdate::SetNames() {
    if (static_cast<int32_t>(FSetNames.size()) != FieldNames->Count()) {
        FSetNames.clear();
        for (int32_t i = 0; i < FieldNames->Count(); ++i) FSetNames.push_back(FieldNames->GetStrings(i));
    }
    return FSetNames;
}

void TQVLSQLUpdate::Parse() {
    LParamExprNodes.clear();
    FSetNames.clear();
    if (!GetCurrentToken()) throw EQVLException(30216, msg::SQLBlankCommand);
    if (!GetNextToken() || (tsNamesOrKeyword & (TTokenTypes{1} << Token.TokenType)) == 0)
        RaiseAtToken(30217, msg::SQLTableNameExpected);
    const int32_t nameStart = LLex->GetCurrentTokenNo();
    ParseTableName();
    const int32_t nameEnd = LLex->GetCurrentTokenNo();
    auto expected = [&](const char* What) {
        throw EQVLException(What[0] == 'S' ? 30220 : What[0] == '=' ? 30221 : 30222,
                            msg::SQLExpectedToken,
                            {std::string(What), WideToUtf8(Token.Text), Token.LineNum,
                             Token.ColumnNum});
    };
    if (!GetCurrentToken() || !IsReservedWord(Token, rwSET)) expected("SET");
    for (;;) {
        if (!GetNextToken()) RaiseEndOfCommand(30223);
        FieldNames->Add(Token.Text);
        if (!GetNextToken() || Token.Text != u"=") expected("=");
        if (!GetNextToken()) RaiseEndOfCommand(30223);
        TQVLExpression* e = FieldValues->AddCreated(FDatabaseParams.Session, LParams);
        e->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
        e->FInMemory = GetInMemory();
        e->FDatabaseName = Utf8ToWide(GetDatabaseName());
        e->FSessionName = Utf8ToWide(GetSessionName());
        e->FCaseInsensitive = FDatabaseParams.CaseInsensitive;
        e->ParseForValueExpression(LLex);
        if (e->IsEmpty()) RaiseAtToken(30221, msg::SQLExpressionExpected);
        if (!GetCurrentToken() || IsReservedWord(Token, rwWHERE)) break;
        if (Token.TokenType != tktComma) expected(",");
    }
    // The command becomes select * from <the table as written> followed by its WHERE part.
    const int32_t whereNo = GetCurrentToken() ? LLex->GetCurrentTokenNo() : LLex->GetNumTokens();
    TToken first;
    LLex->SetCurrentTokenNo(0, first);
    std::vector<TToken> head;
    head.push_back(NewToken(tktReservedWord, rwSELECT, u"select", first));
    head.push_back(NewToken(tktString, rwNone, u"*", first));
    head.push_back(NewToken(tktReservedWord, rwFROM, u"from", first));
    for (int32_t i = nameStart; i < nameEnd; ++i) {
        TToken t;
        LLex->SetCurrentTokenNo(i, t);
        head.push_back(t);
    }
    LLex->ReplaceTokensInCurrentCommand(0, whereNo, std::move(head));
    if (!GetCurrentToken()) RaiseEndOfCommand(30223);
    ParseInternalQuery();
    CollectParamNodes();
}

void TQVLSQLUpdate::CollectParamNodes() {
    LParamExprNodes.clear();
    for (int32_t i = 0; i < FieldValues->Count(); ++i)
        AddParamNodes(FieldValues->GetValue(i), LParamExprNodes);
    TQVLSQLRowChange::CollectParamNodes();
}

void TQVLSQLUpdate::ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) {
    (void)RequestLive;
    RowsAffected = 0;
    // Outside a transaction the statement holds its table's write lock from its first write
    // lock to its end: taken once, before any row's lock.
    TQVLStatementWrites writes(FDatabaseParams.Session);
    ReadOnly = false;
    struct TRelease {
        TQVLSQLUpdate* S;
        bool Done = false;
        ~TRelease() { S->ReleaseResult(Done); }
    } release{this};
    WithNativeCode([&] { Change(IsRoot, ReadOnly); });
    release.Done = true;
}

void TQVLSQLUpdate::Change(bool IsRoot, bool& ReadOnly) {
    TQVLDataSet* rows = RunInternalQuery(IsRoot, ReadOnly, 12431, "UPDATE");
    bool rowByRow = rows->IsBeforeUpdateRecordAssigned() || rows->IsAfterUpdateRecordAssigned();
    const std::vector<WideString>& names = SetNames();
    FSetFields.clear();
    for (int32_t i = 0; i < FieldValues->Count(); ++i) {
        TQVLExpression* e = FieldValues->GetValue(i);
        if (e->CorrelatedSubQueriesExists())
            e->AssignAO(InternalSelecter->RootAO.get());
        else
            e->AssignCursor(rows->Handle());
        if (rowByRow) continue;
        if (!e->IsConst()) {
            rowByRow = true;
            continue;
        }
        TField* field = rows->FindField(names[static_cast<size_t>(i)]);
        if (field == nullptr)
            throw EQVLException(11590, msg::DMLCannotFindField,
                                {WideToUtf8(names[static_cast<size_t>(i)]), WideToUtf8(TableName)});
        if (!e->IsNullConst() && IsBlobFieldType(field->DataType())) rowByRow = true;
        FSetFields.push_back(field);
    }
    if (rowByRow)
        UpdateRowByRow(*rows);
    else
        UpdateAllAtOnce(*rows);
}

void TQVLSQLUpdate::UpdateAllAtOnce(TQVLDataSet& Rows) {
    const size_t n = static_cast<size_t>(FieldValues->Count());
    while (FSetValues.size() < n) FSetValues.push_back(std::make_unique<TQVLVariant>());
    FSetValuePointers.clear();
    // The cells go back to new ones after the change: no value of a run stays held.
    struct TEmpty {
        std::vector<std::unique_ptr<TQVLVariant>>& Cells;
        ~TEmpty() {
            for (auto& cell : Cells) cell->Reset();
        }
    } empty{FSetValues};
    for (size_t i = 0; i < n; ++i) {
        TQVLVariant* v = FieldValues->GetValue(static_cast<int32_t>(i))->GetValue(true);
        if (v == nullptr) throw EQVLException(30359, msg::ValueIsNull);
        TQVLVariant& value = *FSetValues[i];
        value.Assign(v);
        // Every value's field was found by the run (Change), or the run stopped there.
        TField* field = FSetFields[i];
        if (IsIntegerFieldType(field->DataType())) PrepareIntegerValue(value, *field);
        // An empty text is NULL, as the fields store it on every other path: the engine would
        // write an empty value that is not NULL, which no reader takes.
        if (value.IsStringDataType() && value.StrLen() == 0) value.SetNull();
        FSetValuePointers.push_back(&value);
    }
    const int32_t count = Rows.RecordCount();
    Rows.UpdateVisibleRecords(SetNames(), FSetValuePointers);
    RowsAffected = count;
}

void TQVLSQLUpdate::UpdateRowByRow(TQVLDataSet& Rows) {
    const std::vector<TBookmark> marks = RowBookmarks(Rows);
    const int32_t n = FieldValues->Count();
    std::vector<TField*> fields(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) fields[static_cast<size_t>(i)] = Rows.FieldByName(FieldNames->GetStrings(i));
    std::vector<std::unique_ptr<TQVLVariant>> values;
    for (int32_t i = 0; i < n; ++i) values.push_back(std::make_unique<TQVLVariant>());
    for (const TBookmark& mark : marks) {
        // A row a cascade, an event handler or another session removed on the way is passed
        // over, and so is one another session changed so that it no longer meets the condition.
        if (!Rows.GotoBookmarkIfVisible(mark)) continue;
        Rows.Edit();
        try {
            // The row's lock is held now: another session may have changed the row since the
            // scan read it. It is read again as it stands; one that no longer meets the
            // condition (or is gone) is passed over, any other is changed from its values now.
            if (!Rows.RereadEditedRecord()) {
                Rows.Cancel();
                continue;
            }
            // Every value reads the row as it was before this statement changed it.
            for (int32_t i = 0; i < n; ++i) {
                TQVLExpression* e = FieldValues->GetValue(i);
                e->AssignCursorBuffer(Rows.ActiveBuffer());
                TQVLVariant* v = e->GetValue(true);
                if (v == nullptr) throw EQVLException(30359, msg::ValueIsNull);
                values[static_cast<size_t>(i)]->Assign(v);
            }
            for (int32_t i = 0; i < n; ++i)
                AssignVariantToField(values[static_cast<size_t>(i)].get(),
                                     fields[static_cast<size_t>(i)]);
            Rows.Post();
        } catch (...) {
            try {
                Rows.Cancel();
            } catch (...) {
            }
            throw;
        }
        ++RowsAffected;
    }
}

void TQVLSQLUpdate::UpdateExpressionParams() {
    for (int32_t i = 0; i < FieldValues->Count(); ++i) {
        TQVLExpression* e = FieldValues->GetValue(i);
        e->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
        e->LParams = LParams;
        e->LSession = FDatabaseParams.Session;
    }
    if (InternalSelecter != nullptr) {
        InternalSelecter->LParams = LParams;
        InternalSelecter->UpdateExpressionParams();
    }
    CollectParamNodes();
}

std::unique_ptr<TQVLSQLCommand> TQVLSQLUpdate::CreateCopy() {
    return std::make_unique<TQVLSQLUpdate>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLSQLUpdate::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* source = static_cast<const TQVLSQLUpdate*>(Source);
    FieldNames->Assign(source->FieldNames.get());
    FieldValues->Assign(source->FieldValues.get());
    FSetNames.clear();
    CopyInternalQuery(*source);
    CollectParamNodes();
}

// ---- DELETE ------------------------------------------------------------------------------------

TQVLSQLDelete::TQVLSQLDelete(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                             void* aStoredFunction)
    : TQVLSQLRowChange(Lexer, aDatabaseParams, aStoredFunction) {}

TQVLSQLDelete::~TQVLSQLDelete() = default;

void TQVLSQLDelete::Parse() {
    LParamExprNodes.clear();
    TToken first;
    if (!GetCurrentToken()) throw EQVLException(30224, msg::SQLBlankCommand);
    first = Token;
    // DELETE FROM t WHERE c reads select * FROM t WHERE c. Tokens before DELETE in its command
    // (IF ... THEN, BEGIN) belong to a statement that has read them already.
    const int32_t deleteNo = LLex->GetCurrentTokenNo();
    std::vector<TToken> head;
    head.push_back(NewToken(tktReservedWord, rwSELECT, u"select", first));
    head.push_back(NewToken(tktString, rwNone, u"*", first));
    LLex->ReplaceTokensInCurrentCommand(0, deleteNo + 1, std::move(head));
    if (!GetCurrentToken()) RaiseEndOfCommand(30224);
    ParseInternalQuery();
    if (InternalSelecter->FromTables.size() == 1 && InternalSelecter->FromTables[0] != nullptr) {
        TableName = InternalSelecter->FromTables[0]->TableName;
        DatabaseName = InternalSelecter->FromTables[0]->DatabaseName;
    }
    FullDelete = InternalSelecter->SearchCondition == nullptr ||
                 InternalSelecter->SearchCondition->IsEmpty();
    CollectParamNodes();
}

void TQVLSQLDelete::ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) {
    (void)RequestLive;
    RowsAffected = 0;
    // Outside a transaction the statement holds its table's write lock from its first write
    // lock to its end: taken once, before any row's lock.
    TQVLStatementWrites writes(FDatabaseParams.Session);
    struct TRelease {
        TQVLSQLDelete* S;
        bool Done = false;
        ~TRelease() { S->ReleaseResult(Done); }
    } release{this};
    WithNativeCode([&] { Change(IsRoot, ReadOnly); });
    release.Done = true;
}

void TQVLSQLDelete::Change(bool IsRoot, bool& ReadOnly) {
    TQVLDataSet* rows = RunInternalQuery(IsRoot, ReadOnly, 50824, "DELETE");
    if (rows->IsBeforeDeleteRecordAssigned() || rows->IsAfterDeleteRecordAssigned()) {
        for (const TBookmark& mark : RowBookmarks(*rows)) {
            // A row a cascade, an event handler or another session removed on the way is passed
            // over, and so is one that no longer meets the condition.
            if (!rows->GotoBookmarkIfVisible(mark)) continue;
            // Read again as it stands: a row that another session changed so that it no longer
            // meets the condition, or deleted, is passed over; the delete then takes the row's
            // lock and deletes it as just read.
            if (!rows->RereadEditedRecord()) continue;
            rows->Delete();
            ++RowsAffected;
        }
        return;
    }
    const int32_t count = rows->RecordCount();
    rows->DeleteVisibleRecords();
    RowsAffected = count;
}

std::unique_ptr<TQVLSQLCommand> TQVLSQLDelete::CreateCopy() {
    return std::make_unique<TQVLSQLDelete>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLSQLDelete::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* source = static_cast<const TQVLSQLDelete*>(Source);
    FullDelete = source->FullDelete;
    CopyInternalQuery(*source);
    LParamExprNodes.clear();
    CollectParamNodes();
}

} // namespace qvl
