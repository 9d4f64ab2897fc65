/*
 * Gives statement classes their common ground: reading tokens, raising errors with positions,
 * parsing table names and field lists, passing parameter values, and copying. Build parses a
 * statement that has a lexer, while MakeCopy fills a new one from a statement already parsed. The
 * parsing helpers read through LLex into the shared Token member, so each one starts where the
 * previous one stopped.
 */
#include "sql/statements/sql_command.h"

#include <cstring>
#include <typeinfo>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_table.h"
#include "sql/statements/nesting_guard.h"
#include "sqlexpr/expr_leaf_nodes.h"

namespace qvl {

namespace {
// Kept per thread, so that CheckNoTokenLeft sees it however deep the statement is nested, without
// a parameter through each Parse.
thread_local bool tElseMayFollow = false;
}

// Remembers the outer setting and restores it on destruction, so scopes must end in reverse order:
// a false scope inside a true one gives back true.
TQVLElseMayFollow::TQVLElseMayFollow(bool Allowed) noexcept : FPrevious(tElseMayFollow) {
    tElseMayFollow = Allowed;
}
TQVLElseMayFollow::~TQVLElseMayFollow() { tElseMayFollow = FPrevious; }
bool TQVLElseMayFollow::Allowed() noexcept { return tElseMayFollow; }

TQVLSQLCommand::TQVLSQLCommand(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                               void* aStoredFunction)
    : LLex(Lexer), LStoredFunction(aStoredFunction), FDatabaseParams(aDatabaseParams) {}

TQVLSQLCommand::~TQVLSQLCommand() = default;

std::unique_ptr<TQVLSQLCommand> TQVLSQLCommand::Build(std::unique_ptr<TQVLSQLCommand> Statement) {
    // A statement without a lexer, or none at all, is handed back unparsed. Parsing takes a
    // nesting level, since statements may contain statements.
    if (Statement != nullptr && Statement->LLex != nullptr) {
        TQVLSQLNestingGuard level;
        Statement->Parse();
    }
    return Statement;
}

void TQVLSQLCommand::ReExecSQL(bool RequestLive, bool& ReadOnly) {
    // Tells ExecSQL that this is a repeat run. Both ways out clear it, otherwise a failed run
    // would make the next ordinary one look like a reopening.
    FReopen = true;
    try {
        ExecSQL(true, RequestLive, ReadOnly);
    } catch (...) {
        FReopen = false;
        throw;
    }
    FReopen = false;
}

void TQVLSQLCommand::UpdateParams(TQVLSQLParams* SQLParams) {
    if (SQLParams != nullptr) PassParams(LParamExprNodes, LParamSlots, *SQLParams);
}

// Copies parameter values into the constants that stand for them, matching by name CRC. Each slot
// remembers the index found last time, so that repeated runs skip the search.
void TQVLSQLCommand::PassParams(const std::vector<TQVLExprNodeConst*>& Nodes, TParamSlots& Where,
                                TQVLSQLParams& SQLParams) {
    const int32_t count = SQLParams.GetCount();
    // Remembered indexes count only for the same list object with the same number of parameters.
    if (&SQLParams != Where.List || count != Where.Count) {
        Where.Slots.clear();
        Where.List = &SQLParams;
        Where.Count = count;
    }
    Where.Slots.resize(Nodes.size());
    for (size_t k = 0; k < Nodes.size(); ++k) {
        TQVLExprNodeConst* node = Nodes[k];
        TParamSlot& slot = Where.Slots[k];
        TQVLSQLParam* param = nullptr;
        // The index is only a hint: the slot must belong to this node and the parameter there must
        // still have its CRC, so a reordered list falls through to the search.
        if (slot.Node == node && slot.Index >= 0 && slot.Index < count) {
            param = SQLParams.ValueAt(slot.Index);
            if (param->GetNameCRC() != node->GetParamCRC()) param = nullptr;
        }
        if (param == nullptr) {
            slot.Node = node;
            slot.Index = SQLParams.FindByNameCRC(node->GetParamCRC());
            if (slot.Index >= 0) param = SQLParams.GetValue(slot.Index);
        }
        // A constant whose parameter is not in the list keeps its value, and its negative index
        // makes the next call search again.
        if (param != nullptr) PassParamValue(*node, *param);
    }
}

void TQVLSQLCommand::PassParamValue(TQVLExprNodeConst& Node, const TQVLSQLParam& Param) {
    // A fixed-size value of up to eight bytes (an integer, a float, a date) over one the
    // constant holds in itself is written over it in place: what the copy would leave, without
    // its clearing and general steps. Texts, BLOBs, NULLs and other shapes are copied whole.
    TQVLVariant& v = Node.Value;
    const int32_t size = Param.FDataSize;
    if (Param.FIsNull == 0 && Param.FPData != nullptr && !Param.FIsBLOB &&
        !IsStringOrClobBaseType(Param.FDataType) && v.IsDataInline() && v.FIsDataLinked == 0 &&
        !v.FIsBLOB && v.FMaxStrLen == 0 && Param.FMaxStrLen == 0) {
        // The argument serves only for its type, which sets the width. A double, for example,
        // travels as the bits of a uint64_t, and FDataType says how to read them.
        const auto replace = [&](auto Bits) {
            std::memcpy(&Bits, Param.FPData, sizeof(Bits));
            v.ReplaceInlineData(Bits, Param.FDataType);
        };
        switch (size) {
        case 2: replace(uint16_t{}); return;
        case 4: replace(uint32_t{}); return;
        case 8: replace(uint64_t{}); return;
        // Other sizes, such as a single byte, take the general copy below.
        default: break;
        }
    }
    Node.SetDataValue(&Param, true);
}

std::unique_ptr<TQVLTable> TQVLSQLCommand::CreateTableDataset() {
    auto table = std::make_unique<TQVLTable>(nullptr);
    table->SetInMemory(GetInMemory() || IntoMemory);
    // An explicit database wins; otherwise the statement's own is used, except for a memory table,
    // which is given none.
    if (!DatabaseName.empty())
        table->SetDatabaseName(DatabaseName);
    else if (!IntoMemory)
        table->SetDatabaseName(GetDatabaseName());
    table->SetTableName(TableName);
    table->SetSessionName(GetSessionName());
    return table;
}

// Copies the table names and memory flag but not the parameter list or database settings, which
// MakeCopy has already given the copy.
void TQVLSQLCommand::Assign(const TQVLSQLCommand* Source) {
    if (Source == nullptr) throw EQVLException(12184, msg::NilPointerOccured);
    // typeid also catches a derived class that does not override ClassName.
    if (Source->ClassName() != ClassName() || typeid(*Source) != typeid(*this))
        throw EQVLException(12185, msg::SQLInvalidAssignSource,
                            {std::string(ClassName()), std::string(Source->ClassName())});
    IntoMemory = Source->IntoMemory;
    IntoDatabase = Source->IntoDatabase;
    IntoTable = Source->IntoTable;
    DatabaseName = Source->DatabaseName;
    TableName = Source->TableName;
}

std::unique_ptr<TQVLSQLCommand> TQVLSQLCommand::MakeCopy(TQVLBaseSession* aSession,
                                                          TQVLSQLParams* LocalParams) {
    std::unique_ptr<TQVLSQLCommand> copy = CreateCopy();
    if (copy == nullptr) throw EQVLException(12184, msg::NilPointerOccured);
    // Parameters and settings go in before Assign, because overrides read them:
    // TQVLSQLUnion::Assign hands its settings to its blocks. UpdateExpressionParams comes last, as
    // the expressions it updates exist only after Assign.
    copy->LParams = LocalParams;
    if (aSession != nullptr) aSession->SetDatabaseParams(copy->FDatabaseParams);
    copy->Assign(this);
    copy->UpdateExpressionParams();
    return copy;
}

bool TQVLSQLCommand::GetInMemory() const noexcept {
    return FDatabaseParams.ParamsSet && FDatabaseParams.InMemory;
}

AnsiString TQVLSQLCommand::GetDatabaseName() const {
    // The name written in the statement wins over the settings; the result may be empty when
    // neither gives one.
    if (!FDatabaseParams.ParamsSet || !DatabaseName.empty()) return DatabaseName;
    return FDatabaseParams.DatabaseName;
}

AnsiString TQVLSQLCommand::GetSessionName() const {
    return FDatabaseParams.ParamsSet ? FDatabaseParams.SessionName : AnsiString();
}

// ---- Parsing helpers ---------------------------------------------------------------------------

bool TQVLSQLCommand::GetCurrentToken() { return LLex != nullptr && LLex->GetCurrentToken(Token); }

bool TQVLSQLCommand::GetNextToken() { return LLex != nullptr && LLex->GetNextToken(Token); }

void TQVLSQLCommand::RaiseAtToken(int32_t NativeCode, std::string_view Message) const {
    throw EQVLException(NativeCode, Message,
                        {WideToUtf8(Token.Text), Token.LineNum, Token.ColumnNum});
}

void TQVLSQLCommand::RaiseEndOfCommand(int32_t NativeCode) const {
    throw EQVLException(NativeCode, msg::SQLUnexpectedEnd, {Token.LineNum, Token.ColumnNum});
}

// With NativeCode -1 a mismatch or the end of the text returns false instead of raising; the token
// read stays consumed either way. AllowedTypes has one bit per token type, so type 3 is tested
// with 1 << 3 = 8, and 0 accepts any token.
bool TQVLSQLCommand::ExpectNextToken(TTokenTypes AllowedTypes, int32_t NativeCode,
                                     std::string_view Message) {
    if (!GetNextToken()) {
        if (NativeCode == -1) return false;
        RaiseEndOfCommand(30161);
    }
    if (AllowedTypes == 0 || (AllowedTypes & (TTokenTypes{1} << Token.TokenType)) != 0)
        return true;
    if (NativeCode == -1) return false;
    RaiseAtToken(NativeCode, Message);
}

// Reads [MEMORY] [database.]table [[AS] alias], starting at the current token.
void TQVLSQLCommand::ParseTableName() {
    auto isName = [](const TToken& t) {
        return (tsNames & (TTokenTypes{1} << t.TokenType)) != 0;
    };
    if (!GetCurrentToken() || (tsNamesOrKeyword & (TTokenTypes{1} << Token.TokenType)) == 0)
        RaiseAtToken(30230, msg::SQLTableNameExpected);
    if (IsReservedWord(Token, rwMEMORY)) {
        IntoMemory = true;
        ExpectNextToken(tsNamesOrKeyword, 30231, msg::SQLTableNameExpected);
    }
    TableName = Token.Text;
    TToken next;
    // The first name is taken as the table until a dot proves otherwise: for db.t, TableName is
    // first db, which then moves to DatabaseName while t replaces it.
    if (LLex->LookNextToken(next) && next.TokenType == tktDot) {
        GetNextToken(); // the dot
        TToken after;
        if (LLex->LookNextToken(after) && (isName(after) || after.TokenType == tktReservedWord)) {
            DatabaseName = WideToUtf8(TableName);
            GetNextToken();
            TableName = Token.Text;
        }
    }
    if (GetNextToken()) {
        if (IsReservedWord(Token, rwAS)) {
            ExpectNextToken(tsNames, 12430, msg::SQLPseudonymExpected);
            TableAlias = Token.Text;
            GetNextToken();
        } else if (isName(Token)) {
            TableAlias = Token.Text;
            GetNextToken();
        }
    }
    if (GetInMemory()) IntoMemory = true;
    // The default database applies only where the table lives as the settings say. With disk
    // settings and MEMORY t the two flags differ, so DatabaseName stays empty.
    if (GetInMemory() == IntoMemory && DatabaseName.empty()) DatabaseName = GetDatabaseName();
}

// Appends to a list that already exists. For a, b) it adds a and b and stops with Token on the
// parenthesis, which the caller handles.
void TQVLSQLCommand::ParseFieldNameList(std::unique_ptr<TQVLWideStringList>& List) {
    if (List == nullptr) List = std::make_unique<TQVLWideStringList>();
    if (!GetCurrentToken() || (tsNames & (TTokenTypes{1} << Token.TokenType)) == 0)
        RaiseAtToken(10408, msg::SQLFieldNameExpected);
    List->Add(Token.Text);
    while (GetNextToken() && Token.TokenType == tktComma) {
        if (!GetNextToken() || (tsNames & (TTokenTypes{1} << Token.TokenType)) == 0)
            RaiseAtToken(10406, msg::SQLUnexpectedToken);
        List->Add(Token.Text);
    }
}

void TQVLSQLCommand::CheckNoTokenLeft() {
    TToken left;
    if (LLex == nullptr || LLex->GetCurrentTokenNo() >= LLex->GetNumTokens()) return;
    if (!LLex->GetCurrentToken(left)) return;
    // ELSE is left unread for the enclosing statement when a TQVLElseMayFollow scope permits it.
    if (tElseMayFollow && IsReservedWord(left, rwELSE)) return;
    throw EQVLException(50621, msg::SQLTokenLeft, {WideToUtf8(left.Text), left.LineNum,
                                                   left.ColumnNum});
}

} // namespace qvl
