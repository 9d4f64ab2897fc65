#include "sql/statements/sql_insert.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/field_types.h"
#include "core/integer_data.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/row_copy.h"
#include "dataset/framework/fields.h"
#include "engines/local/local_cursor.h"
#include "sql/statements/field_value_helpers.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "sql/operators/relational_operator.h"
#include "sql/operators/fields.h"
#include "sql/statements/query_expression.h"
#include "sql/statements/sql_select.h"
#include "sqlexpr/expr_arithmetic_nodes.h"
#include "sqlexpr/expr_comparison_nodes.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expr_logic_nodes.h"
#include "sqlexpr/expression.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/base_session.h"
#include "storage/table/advanced_table_data.h"
#include "storage/table/transaction.h"

namespace qvl {

namespace {

// Closes and frees the table component when the statement's run ends, in every case.
struct TTableHold {
    std::unique_ptr<TQVLTable>& Table;
    ~TTableHold() {
        if (Table == nullptr) return;
        try {
            Table->Close();
        } catch (...) {
        }
        Table.reset();
    }
};

// Whether a condition reads nothing but the row in hand: columns, constants, parameters,
// comparisons, AND / OR / NOT and arithmetic. A sub-query or a function could read another
// table (the target among them) while the rows are copied.
bool ReadsOnlyTheRow(const TQVLExprNode* Node) {
    if (Node == nullptr) return true;
    if (dynamic_cast<const TQVLExprNodeField*>(Node) == nullptr &&
        dynamic_cast<const TQVLExprNodeConst*>(Node) == nullptr &&
        dynamic_cast<const TQVLExprNodeComparison*>(Node) == nullptr &&
        dynamic_cast<const TQVLExprNodeBoolean*>(Node) == nullptr &&
        dynamic_cast<const TQVLExprNodeArithmetic*>(Node) == nullptr)
        return false;
    for (int32_t i = 0; i < Node->GetChildrenCount(); ++i)
        if (!ReadsOnlyTheRow(Node->Child(i))) return false;
    return true;
}

// The table store a local cursor reads; nil for any other cursor.
const TQVLTableData* StoreOf(const TQVLCursor* Cursor) {
    const auto* local = dynamic_cast<const TQVLLocalCursor*>(Cursor);
    return local != nullptr ? local->GetTableData() : nullptr;
}

// The kind of value a stored field holds: two fields of the same kind and size store a value as
// the same bytes, so that copying the bytes is what converting the value would store. 0 for a
// field whose value is converted on its way (dates, times, single and extended floats, unsigned
// and one-byte integers, BLOBs).
int32_t StoredKind(TQVLAdvancedFieldType Type) noexcept {
    switch (Type) {
    case aftChar: return 1;
    case aftString: return 2;
    case aftWideChar: return 3;
    case aftWideString: return 4;
    case aftSmallint: case aftAutoIncSmallint: return 5;
    case aftInteger: case aftAutoInc: case aftAutoIncInteger: return 6;
    case aftLargeint: case aftAutoIncLargeint: return 7;
    case aftBoolean: return 8;
    case aftDouble: return 9;
    default: return 0;
    }
}

// The stored definition of visible field No of a cursor; nil when it has none.
const TQVLFieldDef* StoredDefOf(const TQVLCursor& Cursor, int32_t No) {
    if (No < 0 || No >= Cursor.FVisibleFieldDefs.Count()) return nullptr;
    const int32_t physical = Cursor.FVisibleFieldDefs.GetDef(No)->FFieldNoReference;
    if (physical < 0 || physical >= Cursor.FFieldDefs.Count()) return nullptr;
    return Cursor.FFieldDefs.GetDef(physical);
}

// The physical number of visible field No (StoredDefOf found its definition).
int32_t StoredNoOf(const TQVLCursor& Cursor, int32_t No) {
    return Cursor.FVisibleFieldDefs.GetDef(No)->FFieldNoReference;
}

const WideString CRLF = u"\r\n";

// The rows of Source appended to Target record buffer to record buffer, without the datasets'
// editing: each row starts as a new record of Target (its defaults), takes the value of each
// source column in the field it goes to, and is posted through Target's cursor, which applies
// autoincrement values, constraints and indexes as for any insert. Only where every column goes
// to a field of the same stored kind and size (its bytes are the value the field-by-field copy
// stores), both datasets are local cursors, and no record event of the database component is
// to see the rows; otherwise false before anything is read or written. A refused row and a
// failed read are logged as the field-by-field copy logs them (CopyDataSetRows), and the copy
// goes on or stops as it does.
bool MoveRows(TQVLDataSet& Source, TQVLTable& Target, const TQVLWideStringList* FieldNames,
              WideString& Log) {
    auto* source = dynamic_cast<TQVLLocalCursor*>(Source.Handle());
    auto* target = dynamic_cast<TQVLLocalCursor*>(Target.Handle());
    if (source == nullptr || target == nullptr || source->GetTableData() == nullptr ||
        target->GetTableData() == nullptr || target->FTemporary || target->FDirectSetAutoInc ||
        target->FIsView ||
        Target.IsBeforeInsertRecordAssigned() || Target.IsAfterInsertRecordAssigned() ||
        Source.State() != dsBrowse || Target.State() != dsBrowse)
        return false;
    struct TMove {
        int32_t From; // physical field numbers of the cursors
        int32_t To;
        int32_t FromOffset;
        int32_t ToOffset;
        int32_t Size;
        int32_t Unit; // of a text: 1 or 2 bytes a character; 0 for any other value
    };
    std::vector<TMove> moves;
    for (int32_t i = 0; i < Source.FieldCount(); ++i) {
        int32_t index = i;
        if (FieldNames != nullptr && FieldNames->Count() > 0 && i < FieldNames->Count())
            index = Target.FieldDefs().IndexOf(FieldNames->GetStrings(i));
        if (index < 0 || index >= Target.FieldCount()) continue;
        const TField* from = Source.Fields(i);
        const TField* to = Target.Fields(index);
        if (from->FieldKind != fkData || to->FieldKind != fkData || from->FieldNo() <= 0 ||
            to->FieldNo() <= 0)
            return false;
        const TQVLFieldDef* fromDef = StoredDefOf(*source, from->FieldNo() - 1);
        const TQVLFieldDef* toDef = StoredDefOf(*target, to->FieldNo() - 1);
        if (fromDef == nullptr || toDef == nullptr || fromDef->FMemoryDataSize <= 0 ||
            fromDef->FMemoryDataSize != toDef->FMemoryDataSize ||
            StoredKind(fromDef->FAdvancedFieldType) == 0 ||
            StoredKind(fromDef->FAdvancedFieldType) != StoredKind(toDef->FAdvancedFieldType))
            return false;
        const int32_t kind = StoredKind(fromDef->FAdvancedFieldType);
        const int32_t unit = kind == 1 || kind == 2 ? 1 : kind == 3 || kind == 4 ? 2 : 0;
        const int32_t size = fromDef->FMemoryDataSize;
        // Both places lie inside their record buffers, after their null bitmaps.
        const auto inside = [size](const TQVLCursor& C, const TQVLFieldDef& D) {
            const int64_t bitmap = NullBitmapSize(C.FFieldDefs.Count());
            return D.FMemoryOffset >= bitmap &&
                   int64_t(D.FMemoryOffset) + size <= int64_t(C.FRecordBufferSize);
        };
        if (!inside(*source, *fromDef) || !inside(*target, *toDef) || size < 2 * std::max(unit, 1))
            return false;
        moves.push_back({StoredNoOf(*source, from->FieldNo() - 1),
                         StoredNoOf(*target, to->FieldNo() - 1), fromDef->FMemoryOffset,
                         toDef->FMemoryOffset, size, unit});
    }
    // The cursors' own buffers are theirs again afterwards; the source stands before its first
    // row, as after a copy that went back to its start.
    struct TBuffers {
        TQVLLocalCursor& Source;
        TQVLLocalCursor& Target;
        uint8_t* const SourceSaved;
        uint8_t* const TargetSaved;
        uint8_t* const TargetEditSaved;
        uint8_t* From = nullptr;
        uint8_t* To = nullptr;
        ~TBuffers() {
            Source.FCurrentRecordBuffer = SourceSaved;
            Target.FCurrentRecordBuffer = TargetSaved;
            Target.FEditRecordBuffer = TargetEditSaved;
            Source.InternalFirst();
            if (From != nullptr) Source.FreeRecordBuffer(From);
            if (To != nullptr) Target.FreeRecordBuffer(To);
        }
    } buffers{*source, *target, source->FCurrentRecordBuffer, target->FCurrentRecordBuffer,
              target->FEditRecordBuffer};
    buffers.From = source->AllocateRecordBuffer();
    buffers.To = target->AllocateRecordBuffer();
    source->InternalFirst();
    for (int64_t n = 1;; ++n) {
        TQVLGetRecordResult read = grrError;
        source->FCurrentRecordBuffer = buffers.From;
        try {
            read = source->GetRecordBuffer(grmNext);
        } catch (const std::exception&) {
            read = grrError;
        }
        if (read == grrEOF || read == grrBOF) break;
        if (read != grrOK) {
            if (n == 1)
                Log += u"Cannot retrieve first record";
            else
                Log += RowCopyAbortedText(n);
            break;
        }
        // A new record: its field values zeroed, then its NULLs and defaults.
        target->InternalInitRecord(buffers.To, true);
        for (const TMove& m : moves) {
            source->NoteFieldRead(buffers.From, m.From);
            if (NullBitOf(buffers.From, m.From)) {
                SetNullBitOf(buffers.To, m.To, true);
                continue;
            }
            const uint8_t* from = buffers.From + m.FromOffset;
            uint8_t* to = buffers.To + m.ToOffset;
            if (m.Unit == 0) {
                std::memcpy(to, from, static_cast<size_t>(m.Size));
                SetNullBitOf(buffers.To, m.To, false);
                continue;
            }
            // A text: its characters up to its terminator, no more than the field less one
            // character; the rest of the field zeroed. An empty text is stored as NULL.
            const int32_t room = (m.Size / m.Unit - 1) * m.Unit;
            int32_t length = 0;
            if (m.Unit == 1) {
                const void* end = std::memchr(from, 0, static_cast<size_t>(room));
                length = end != nullptr ? int32_t(static_cast<const uint8_t*>(end) - from) : room;
            } else {
                while (length < room && (from[length] != 0 || from[length + 1] != 0)) length += 2;
            }
            std::memcpy(to, from, static_cast<size_t>(length));
            std::memset(to + length, 0, static_cast<size_t>(m.Size - length));
            SetNullBitOf(buffers.To, m.To, length == 0);
        }
        target->FCurrentRecordBuffer = buffers.To;
        target->FEditRecordBuffer = nullptr;
        std::string failure;
        try {
            target->InternalPost(true);
            if (target->GetErrorCode() != 0) failure = WideToUtf8(target->GetErrorMessage());
        } catch (const EDatabaseError& e) {
            failure = e.what();
        } catch (const std::exception& e) {
            failure = std::string(msg::DSErrorInserting) + e.what();
        }
        if (failure.empty()) continue;
        Log += AnsiToWide(Format("Error copying table. Record #%d was not imported due to "
                                 "error: %s",
                                 {n, failure})) +
               CRLF;
        try {
            target->FCurrentRecordBuffer = buffers.To;
            target->InternalCancel(true);
        } catch (const std::exception&) {
        }
    }
    return true;
}

} // namespace

TQVLSQLInsert::TQVLSQLInsert(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                             void* aStoredFunction)
    : TQVLSQLCommand(Lexer, aDatabaseParams, aStoredFunction),
      FieldNames(std::make_unique<TQVLWideStringList>()),
      FieldValues(std::make_unique<TQVLExpressions>()) {}

TQVLSQLInsert::~TQVLSQLInsert() {
    ReleaseTable();
}

void TQVLSQLInsert::ReleaseTable() noexcept {
    ForgetValuePlan();
    if (FKeptIn != nullptr) {
        FKeptIn->RemoveEndHook(this);
        FKeptIn = nullptr;
    }
    FKeptCursor = nullptr;
    FKeptTable = nullptr;
    TTableHold hold{FTable};
}

bool TQVLSQLInsert::KeepForTransaction() {
    TQVLCursor* cursor = FTable != nullptr ? FTable->Handle() : nullptr;
    // Kept in this transaction and open since: the cursor and table found when it was kept
    // stand, unless the transaction ended or the table is no longer the cursor's.
    if (FKeptIn != nullptr && FKeptCursor != nullptr && cursor == FKeptCursor &&
        FKeptCursor->GetTableData() == FKeptTable) {
        TQVLBaseSession* session = FKeptCursor->FSession;
        if (session != nullptr && session->GetTransaction() == FKeptIn &&
            !FKeptIn->GetIsFinished() && FKeptTable->IsTransactionWriter(session->GetSessionID()))
            return true;
    }
    // Outside a transaction (every autocommit run) nothing is kept: asked before any cast.
    TQVLBaseSession* session = cursor != nullptr ? cursor->FSession : nullptr;
    TQVLTransaction* transaction = session != nullptr ? session->GetTransaction() : nullptr;
    if (transaction == nullptr || transaction->GetIsFinished()) return false;
    auto* local = dynamic_cast<TQVLLocalCursor*>(cursor);
    if (local == nullptr || local->FSession != session) return false;
    auto* table = dynamic_cast<TQVLAdvancedTableData*>(local->GetTableData());
    if (table == nullptr || !table->IsTransactionWriter(session->GetSessionID())) return false;
    FKeptCursor = local;
    FKeptTable = table;
    if (FKeptIn == transaction) return true;
    if (FKeptIn != nullptr) FKeptIn->RemoveEndHook(this);
    // At the transaction's end the table component parks as after a run outside one, so that
    // the next transaction's first run joins the table still loaded instead of opening it anew.
    transaction->AddEndHook(this, [this] {
        FKeptIn = nullptr; // the transaction forgets the hook itself
        ParkOrReleaseTable(true);
    });
    FKeptIn = transaction;
    return true;
}

void TQVLSQLInsert::Parse() {
    LParamExprNodes.clear();
    if (!GetCurrentToken()) throw EQVLException(30204, msg::SQLBlankCommand);
    if (!GetNextToken()) RaiseEndOfCommand(30205);
    if (!IsReservedWord(Token, rwINTO))
        throw EQVLException(30206, msg::SQLExpectedToken,
                            {std::string("INTO"), WideToUtf8(Token.Text), Token.LineNum,
                             Token.ColumnNum});
    if (!GetNextToken()) RaiseEndOfCommand(30205);
    ParseTableName();
    if (GetCurrentToken() && Token.TokenType == tktLeftParenthesis) {
        for (;;) {
            if (!GetNextToken()) RaiseEndOfCommand(30213);
            if ((tsNamesOrKeyword & (TTokenTypes{1} << Token.TokenType)) == 0)
                RaiseAtToken(2156, msg::SQLFieldNameExpected);
            FieldNames->Add(Token.Text);
            if (!GetNextToken()) RaiseEndOfCommand(30213);
            if (Token.TokenType == tktRightParenthesis) break;
            if (Token.TokenType != tktComma) RaiseAtToken(30212, msg::DMLParenOrCommaExpected);
        }
        if (!GetNextToken()) RaiseEndOfCommand(30213);
    }
    if (!GetCurrentToken()) return; // a row of defaults
    if (IsReservedWord(Token, rwVALUES)) {
        if (!GetNextToken() || Token.TokenType != tktLeftParenthesis) {
            if (Token.TokenType == tktNone) RaiseEndOfCommand(30203);
            RaiseAtToken(30214, msg::DMLLeftParenExpected);
        }
        while (Token.TokenType != tktRightParenthesis) {
            if (!GetNextToken()) RaiseEndOfCommand(30203);
            TQVLExpression* e = FieldValues->AddCreated(FDatabaseParams.Session, LParams);
            e->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
            e->FInMemory = GetInMemory();
            e->FDatabaseName = Utf8ToWide(GetDatabaseName());
            e->FSessionName = Utf8ToWide(GetSessionName());
            e->FCaseInsensitive = FDatabaseParams.CaseInsensitive;
            const TToken first = Token;
            e->ParseForValueExpression(LLex);
            if (e->IsEmpty()) {
                Token = first;
                RaiseAtToken(30357, msg::DMLErrorParsingParameter);
            }
            if (!GetCurrentToken()) RaiseEndOfCommand(30203);
            if (Token.TokenType != tktComma && Token.TokenType != tktRightParenthesis)
                RaiseAtToken(30212, msg::DMLParenOrCommaExpected);
        }
        // Nothing may follow the closing parenthesis: a second row list would be lost.
        GetNextToken();
        CheckNoTokenLeft();
        if (FieldNames->Count() > 0 && FieldNames->Count() != FieldValues->Count())
            throw EQVLException(50820, msg::DMLFieldValueCount,
                                {FieldNames->Count(), FieldValues->Count()});
        CollectParamNodes();
        return;
    }
    if (IsReservedWord(Token, rwSELECT) || Token.TokenType == tktLeftParenthesis) {
        // The query reads the rest of the command and refuses a token left after it.
        InternalSelecter = std::make_unique<TQVLSQLUnion>(LLex, FDatabaseParams, LStoredFunction);
        InternalSelecter->Parse();
        return;
    }
    // Neither VALUES nor a query: the word would be dropped unseen.
    CheckNoTokenLeft();
}

void TQVLSQLInsert::CollectParamNodes() {
    FValueSubQueries = TValueSubQueries::Unknown;
    LParamExprNodes.clear();
    for (int32_t i = 0; i < FieldValues->Count(); ++i) {
        TQVLExprNodeList nodes;
        FieldValues->GetValue(i)->ExtractAllParameterNodes(nodes);
        for (TQVLExprNode* n : nodes)
            if (auto* c = dynamic_cast<TQVLExprNodeConst*>(n)) LParamExprNodes.push_back(c);
    }
}

void TQVLSQLInsert::UpdateParams(TQVLSQLParams* SQLParams) {
    TQVLSQLCommand::UpdateParams(SQLParams);
    if (InternalSelecter != nullptr) InternalSelecter->UpdateParams(SQLParams);
}

void TQVLSQLInsert::ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) {
    (void)RequestLive;
    RowsAffected = 0;
    // Outside a transaction the statement holds its table's write lock from its first row to
    // its end: taken once for all its rows.
    TQVLStatementWrites writes(FDatabaseParams.Session);
    // A table kept from the last run is open only while that run's transaction goes on; one
    // parked after the last run joins its table again when the table is there as it was.
    bool kept = FKeptIn != nullptr && FTable != nullptr && FTable->Active();
    const bool parked = !kept && FTable != nullptr && FTable->Active() &&
                        FTable->Handle() != nullptr && FTable->Handle()->IsParked();
    if (!kept && !parked) {
        ReleaseTable();
        FTable = CreateTableDataset();
    }
    bool keep = false;
    bool done = false;
    struct TRunEnd {
        TQVLSQLInsert& S;
        TQVLStatementWrites& Writes;
        bool& Keep;
        bool& Done;
        ~TRunEnd() {
            // The write lock goes back while the cursor still has the table open (which is why
            // the scope needs no pin of it), then the cursor parks or closes.
            Writes.End();
            if (!Keep) S.ParkOrReleaseTable(Done);
            // The sub-queries of the values are run anew by the next run: meanwhile their
            // tables are free for other sessions' DDL.
            S.ReleaseValueSubQueries();
        }
    } end{*this, writes, keep, done};
    WithNativeCode([&] {
        if (parked) {
            // A refused open raises as the open of a new component does; a table gone or
            // changed since is opened anew.
            if (!FTable->Handle()->Resume()) {
                ReleaseTable();
                FTable = CreateTableDataset();
                FTable->Open();
            }
        } else if (!kept) {
            FTable->Open();
        }
        // Inside a transaction the statement's mark undoes a failed statement whole: its rows
        // take no marks of their own.
        TQVLCursor* target = FTable->Handle();
        // The plan's cursor is a local one: the cast is asked only of another.
        auto* local = target != nullptr && target == FPlanCursor
                          ? FPlanCursor
                          : dynamic_cast<TQVLLocalCursor*>(target);
        // A cursor that opened its table itself holds it (IS, and on disk its pin) until it
        // parks or closes, after the scope's End.
        if (local != nullptr && local->FIsOpen && !local->FDoNotCloseTableData)
            writes.SetHeldOpen(local->GetTableData());
        TQVLStatementInserts rows(local != nullptr ? local->GetTableData() : nullptr,
                                  target != nullptr ? target->FSession : nullptr,
                                  InternalSelecter != nullptr);
        if (InternalSelecter != nullptr) {
            ExecSelect(IsRoot, ReadOnly);
        } else {
            ExecValues();
        }
        rows.Finish();
        if (InternalSelecter == nullptr) keep = KeepForTransaction();
    });
    done = true;
}

void TQVLSQLInsert::ReleaseValueSubQueries() noexcept {
    // The values keep their shape from their parse (or Assign) on: whether any of them holds
    // a sub-query is asked once.
    if (FValueSubQueries == TValueSubQueries::Unknown) {
        bool any = false;
        try {
            for (int32_t i = 0; i < FieldValues->Count() && !any; ++i)
                if (TQVLExpression* e = FieldValues->GetValue(i); e != nullptr && e->GetRoot())
                    any = e->GetRoot()->HoldsSubQuery();
        } catch (...) {
            any = true;
        }
        FValueSubQueries = any ? TValueSubQueries::Some : TValueSubQueries::None;
    }
    if (FValueSubQueries == TValueSubQueries::None) return;
    for (int32_t i = 0; i < FieldValues->Count(); ++i)
        if (TQVLExpression* e = FieldValues->GetValue(i); e != nullptr && e->GetRoot())
            e->GetRoot()->ReleaseSubQueries();
}

void TQVLSQLInsert::ParkOrReleaseTable(bool Done) noexcept {
    // After a run of INSERT ... VALUES that succeeded, the table component stays for the next
    // run with its cursor parked: it leaves the table, so that other sessions' DDL meets no
    // open cursor of the statement.
    bool parked = false;
    if (Done && InternalSelecter == nullptr && FKeptIn == nullptr && FTable != nullptr &&
        FTable->Active() && FTable->State() == dsBrowse && FTable->Handle() != nullptr) {
        try {
            parked = FTable->Handle()->Park();
        } catch (...) {
            parked = false;
        }
    }
    if (!parked) ReleaseTable();
}

void TQVLSQLInsert::ExecValues() {
    const int32_t values = FieldValues->Count();
    if (values > FTable->FieldCount())
        throw EQVLException(50821, msg::DMLTooManyValues,
                            {values, WideToUtf8(FTable->GetTableName()), FTable->FieldCount()});
    if (!ExecValuesDirect()) {
        std::vector<TQVLVariant*> none;
        AppendThroughFields(none);
    }
    RowsAffected = 1;
}

void TQVLSQLInsert::AppendThroughFields(std::vector<TQVLVariant*>& Values) {
    const int32_t values = FieldValues->Count();
    const bool byName = FieldNames->Count() > 0 && FieldNames->Count() == values;
    FTable->Append();
    try {
        for (int32_t i = 0; i < values; ++i) {
            TField* field = FTable->Fields(i);
            if (byName && !FieldNames->GetStrings(i).empty())
                field = FTable->FieldByName(FieldNames->GetStrings(i));
            // The values the direct write evaluated before it handed the row over.
            TQVLVariant* value = i < int32_t(Values.size())
                                     ? Values[static_cast<size_t>(i)]
                                     : FieldValues->GetValue(i)->GetValue(true);
            if (value == nullptr)
                throw EQVLException(
                    30356, msg::DMLParameterValueUndefined,
                    {WideToUtf8(field->FieldName),
                     std::string(AdvancedFieldTypeToSqlName(
                         FieldTypeToAdvancedFieldType(field->DataType())))});
            AssignVariantToField(value, field);
        }
        FTable->Post();
    } catch (...) {
        try {
            FTable->Cancel();
        } catch (...) {
        }
        throw;
    }
}

void TQVLSQLInsert::ForgetValuePlan() noexcept {
    if (FPlanBuffer != nullptr) {
        TQVLCursor* cursor = FTable != nullptr ? FTable->Handle() : nullptr;
        if (cursor != nullptr && cursor == FPlanCursor)
            cursor->FreeRecordBuffer(FPlanBuffer);
        else
            SharedMemoryManager().FreeAndNilMem(FPlanBuffer);
    }
    FPlanBuffer = nullptr;
    FPlanCursor = nullptr;
    FPlanRecordSize = 0;
    FPlanLayoutSerial = 0;
    FPlan.clear();
    FPlanState = TPlanState::Unknown;
}

void TQVLSQLInsert::MakeValuePlan() {
    ForgetValuePlan();
    FPlanState = TPlanState::None;
    auto* cursor = dynamic_cast<TQVLLocalCursor*>(FTable->Handle());
    if (cursor == nullptr || cursor->GetTableData() == nullptr || cursor->FTemporary ||
        cursor->FDirectSetAutoInc || cursor->FIsView)
        return;
    const int32_t values = FieldValues->Count();
    const bool byName = FieldNames->Count() > 0 && FieldNames->Count() == values;
    const int64_t bitmap = NullBitmapSize(cursor->FFieldDefs.Count());
    std::vector<TValuePlace> plan;
    for (int32_t i = 0; i < values; ++i) {
        TField* field = FTable->Fields(i);
        if (byName && !FieldNames->GetStrings(i).empty())
            field = FTable->FindField(FieldNames->GetStrings(i));
        // A field named twice takes its last value through the component's own writes.
        if (field == nullptr || field->FieldKind != fkData || field->FieldNo() <= 0 ||
            field->ReadOnly ||
            std::any_of(plan.begin(), plan.end(),
                        [field](const TValuePlace& P) { return P.Field == field; }))
            return;
        const TQVLFieldDef* def = StoredDefOf(*cursor, field->FieldNo() - 1);
        if (def == nullptr) return;
        const int32_t size = def->FMemoryDataSize;
        int32_t room = 0;
        const TFieldType type = field->DataType();
        switch (def->FAdvancedFieldType) {
        case aftSmallint:
            if (type != ftSmallint || size != 2) return;
            break;
        case aftInteger:
            if (type != ftInteger || size != 4) return;
            break;
        case aftLargeint:
            if (type != ftLargeint || size != 8) return;
            break;
        case aftString:
            // The field's text is cut to its size as the field stores it, and to what the
            // stored value holds before its terminator.
            room = std::min({field->Size(), field->DataSize(), size - 1});
            if (type != ftString || room < 1) return;
            break;
        default:
            return;
        }
        if (def->FMemoryOffset < bitmap ||
            int64_t(def->FMemoryOffset) + size > int64_t(cursor->FRecordBufferSize))
            return;
        plan.push_back({field, StoredNoOf(*cursor, field->FieldNo() - 1), def->FMemoryOffset,
                        size, room});
    }
    FPlan = std::move(plan);
    FRowValues.assign(FPlan.size(), nullptr);
    FPlanBuffer = cursor->AllocateRecordBuffer();
    FPlanCursor = cursor;
    FPlanRecordSize = cursor->FRecordBufferSize;
    FPlanLayoutSerial = cursor->FFieldDefs.GetLayoutSerial();
    FPlanState = TPlanState::Direct;
}

bool TQVLSQLInsert::ExecValuesDirect() {
    // A plan serves the cursor and record layout it was made for.
    if (FPlanState == TPlanState::Direct &&
        (FTable->Handle() != FPlanCursor || FPlanCursor->FRecordBufferSize != FPlanRecordSize ||
         FPlanCursor->FFieldDefs.GetLayoutSerial() != FPlanLayoutSerial))
        ForgetValuePlan();
    if (FPlanState == TPlanState::Unknown) MakeValuePlan();
    if (FPlanState != TPlanState::Direct) return false;
    // What the component's append and post would refuse or report goes through them.
    auto* cursor = static_cast<TQVLLocalCursor*>(FTable->Handle());
    if (FTable->State() != dsBrowse || FTable->GetReadOnly() || !FTable->CanModify() ||
        cursor == nullptr || cursor->GetTableData() == nullptr ||
        FTable->IsBeforeInsertRecordAssigned() || FTable->IsAfterInsertRecordAssigned())
        return false;
    struct TBuffers {
        TQVLLocalCursor& Cursor;
        uint8_t* const Current;
        uint8_t* const Edit;
        ~TBuffers() {
            Cursor.FCurrentRecordBuffer = Current;
            Cursor.FEditRecordBuffer = Edit;
        }
    } buffers{*cursor, cursor->FCurrentRecordBuffer, cursor->FEditRecordBuffer};
    uint8_t* const record = FPlanBuffer;
    // A new record: its values zeroed, then its NULLs and defaults, as an append starts it.
    cursor->InternalInitRecord(record, true);
    const int32_t values = static_cast<int32_t>(FPlan.size());
    int32_t handOver = -1; // the value the plan cannot store, when one is met
    try {
        for (int32_t i = 0; i < values; ++i) {
            const TValuePlace& p = FPlan[static_cast<size_t>(i)];
            TQVLVariant* value = FieldValues->GetValue(i)->GetValue(true);
            FRowValues[static_cast<size_t>(i)] = value;
            if (value == nullptr || !StoreValueInRecord(*value, *p.Field, p.Physical, p.Offset,
                                                        p.Size, p.Room, record)) {
                handOver = i;
                break;
            }
        }
        if (handOver < 0) {
            cursor->FCurrentRecordBuffer = record;
            cursor->FEditRecordBuffer = nullptr;
            try {
                cursor->InternalPost(true);
            } catch (const EDatabaseError&) {
                throw;
            } catch (const std::exception& e) {
                throw EDatabaseError(std::string(msg::DSErrorInserting) + e.what());
            }
            if (cursor->GetErrorCode() != 0)
                throw EDatabaseError(WideToUtf8(cursor->GetErrorMessage()));
        }
    } catch (...) {
        try {
            cursor->FCurrentRecordBuffer = record;
            cursor->InternalCancel(true);
        } catch (...) {
        }
        throw;
    }
    if (handOver >= 0) {
        // A value of another kind (or none): the component takes the row from here, with the
        // values evaluated so far, which are not evaluated again.
        std::vector<TQVLVariant*> evaluated(FRowValues.begin(),
                                            FRowValues.begin() + handOver + 1);
        cursor->FCurrentRecordBuffer = buffers.Current;
        cursor->FEditRecordBuffer = buffers.Edit;
        AppendThroughFields(evaluated);
    }
    return true;
}

bool TQVLSQLInsert::SourceMayStream() const {
    const TQVLSQLSelect* leaf = InternalSelecter->Leaf();
    if (leaf == nullptr || InternalSelecter->IsUnion() || !InternalSelecter->IntoTable.empty() ||
        !InternalSelecter->OrderBySpecs.empty() || !InternalSelecter->OrderByIndex.empty())
        return false;
    if (leaf->Distinct || leaf->TopRowCount >= 0 || !leaf->IntoTable.empty() ||
        leaf->HavingCondition != nullptr || !leaf->OrderBySpecs.empty() ||
        !leaf->OrderByIndex.empty() ||
        (leaf->GroupByFields != nullptr && leaf->GroupByFields->ItemCount() > 0) ||
        leaf->FromTables.size() != 1)
        return false;
    const TQVLTableReference& from = *leaf->FromTables[0];
    if (from.TableType != attTable || from.SystemTable || from.LeftTable || from.RightTable)
        return false;
    // The target itself (by name, in any database): the copy keeps it apart from its reads.
    if (CompareWide(from.TableName, TableName, true) == 0) return false;
    for (const TQVLSelectListItem& item : leaf->SelectList)
        if (item.FIsExpression || item.ValueExpr != nullptr) return false;
    return leaf->SearchCondition == nullptr || ReadsOnlyTheRow(leaf->SearchCondition->GetRoot());
}

void TQVLSQLInsert::ExecSelect(bool IsRoot, bool& ReadOnly) {
    // A query of one table other than the target, with no sort, grouping or sub-query, is read
    // as its rows come (a live cursor on its table, its condition as the cursor's filter)
    // instead of being copied into a result table first. Anything else, and above all a query
    // that reads the target, is copied first: the rows it reads are then those before the
    // statement (INSERT INTO t SELECT * FROM t copies t once).
    bool stream = SourceMayStream();
    InternalSelecter->FReopen = FReopen && InternalSelecter->RootAO != nullptr;
    InternalSelecter->ExecSQL(IsRoot, stream, ReadOnly);
    TQVLDataSet* result = InternalSelecter->GetResultDataset();
    TQVLCursor* cursor = result != nullptr ? result->Handle() : nullptr;
    if (stream) {
        stream = cursor != nullptr && !cursor->IsTemporaryTable();
        // A view (whose query may read the target) or another name of the target: copied.
        if (stream && (cursor->FIsView || StoreOf(cursor) == nullptr ||
                       StoreOf(cursor) == StoreOf(FTable->Handle()))) {
            InternalSelecter->RootAO.reset();
            InternalSelecter->FReopen = false;
            InternalSelecter->ExecSQL(IsRoot, false, ReadOnly);
            result = InternalSelecter->GetResultDataset();
            stream = false;
        } else if (stream) {
            cursor->FReadOnly = true;
        }
    }
    ReadOnly = true;
    if (result == nullptr) throw EQVLException(12427, msg::SQLSubQueryNilPointer);
    // A streamed source stays locked for reading while its rows are copied, as the copy of a
    // query's result is made under that lock: the rows are one state of the table. Afterwards,
    // streamed or copied, nothing of the run holds the table: a tree kept for re-runs parks
    // its sources, any other is freed.
    struct TStreamEnd {
        TQVLSQLUnion* Query;
        bool Locked = false;
        ~TStreamEnd() {
            if (Query == nullptr || Query->RootAO == nullptr) return;
            TQVLAO& root = *Query->RootAO;
            if (Locked) root.UnlockTable();
            if (!root.Close()) Query->RootAO.reset();
        }
    } streamEnd{InternalSelecter.get()};
    if (stream && InternalSelecter->RootAO != nullptr) {
        InternalSelecter->RootAO->LockTable(false);
        streamEnd.Locked = true;
    }
    const int32_t columns = result->FieldCount();
    if (FieldNames->Count() > 0 && FieldNames->Count() != columns)
        throw EQVLException(50822, msg::DMLFieldColumnCount, {FieldNames->Count(), columns});
    if (columns > FTable->FieldCount())
        throw EQVLException(50823, msg::DMLTooManyColumns,
                            {columns, WideToUtf8(FTable->GetTableName()), FTable->FieldCount()});
    const int64_t before = FTable->RecordCount();
    WideString log;
    const TQVLWideStringList* names = FieldNames->Count() > 0 ? FieldNames.get() : nullptr;
    if (!MoveRows(*result, *FTable, names, log))
        CopyDataSetRows(result, FTable.get(), false, log, names, false, tbopCopy);
    const int64_t appended = FTable->RecordCount() - before;
    RowsAffected = static_cast<int32_t>(appended);
    if (!log.empty()) {
        const int64_t rows = result->RecordCount();
        const std::string counts =
            Format(msg::DMLInsertFromSelectCounts, {appended, rows - appended});
        throw EQVLException(11350, msg::DMLInsertFromSelectFailed,
                            {WideToUtf8(FTable->GetTableName()), counts + WideToUtf8(log)});
    }
}

void TQVLSQLInsert::UpdateExpressionParams() {
    for (int32_t i = 0; i < FieldValues->Count(); ++i) {
        TQVLExpression* e = FieldValues->GetValue(i);
        e->LStoredFunction = static_cast<TQVLStoredFunction*>(LStoredFunction);
        e->LParams = LParams;
        e->LSession = FDatabaseParams.Session;
    }
    CollectParamNodes();
    if (InternalSelecter != nullptr) InternalSelecter->UpdateExpressionParams();
}

std::unique_ptr<TQVLSQLCommand> TQVLSQLInsert::CreateCopy() {
    return std::make_unique<TQVLSQLInsert>(nullptr, FDatabaseParams, LStoredFunction);
}

void TQVLSQLInsert::Assign(const TQVLSQLCommand* Source) {
    TQVLSQLCommand::Assign(Source);
    const auto* source = static_cast<const TQVLSQLInsert*>(Source);
    TableAlias = source->TableAlias;
    FieldNames->Assign(source->FieldNames.get());
    FieldValues->Assign(source->FieldValues.get());
    InternalSelecter.reset();
    if (source->InternalSelecter != nullptr) {
        InternalSelecter =
            std::make_unique<TQVLSQLUnion>(nullptr, FDatabaseParams, LStoredFunction);
        InternalSelecter->LParams = LParams;
        InternalSelecter->Assign(source->InternalSelecter.get());
    }
    ReleaseTable();
    CollectParamNodes();
}

} // namespace qvl
