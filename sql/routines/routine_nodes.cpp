/*
 * Evaluates variables and routine calls inside SQL expressions. A variable node finds its cell at
 * each access, either by name in the session's list or by position in the parameter list of its
 * parent expression. A call node finds its routine by name through the catalogue, evaluates its
 * arguments and keeps the result in a cell of its own. Both take session and parameter list from
 * the parent expression, so that must be bound to the current run before a value is read. A copy
 * takes two steps: CreateEmptyNode, then Assign.
 */
#include "sql/routines/routine_nodes.h"

#include <algorithm>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "engines/local/local_session.h"
#include "sql/routines/sql_stored_function_manager.h"
#include "storage/table/database_data.h"

namespace qvl {

// A null session, one of another class, a session without database data and a manager of another
// class all end in nil, without an error.
TQVLSQLStoredFunctionManager* StoredFunctionCatalogue(TQVLBaseSession* Session) {
    auto* local = dynamic_cast<TQVLLocalSession*>(Session);
    if (local == nullptr) return nullptr;
    TQVLDatabaseData* database = local->GetDatabaseData();
    if (database == nullptr) return nullptr;
    return dynamic_cast<TQVLSQLStoredFunctionManager*>(database->GetStoredFunctionsManager());
}

// A missing catalogue gives the same empty pin as an unknown name, so callers need a single test
// for both.
TQVLStoredFunctionPin PinStoredFunction(TQVLBaseSession* Session, const WideString& Name) {
    TQVLSQLStoredFunctionManager* catalogue = StoredFunctionCatalogue(Session);
    if (catalogue == nullptr) return TQVLStoredFunctionPin();
    return catalogue->AcquireStoredFunction(Name, Session);
}

// ---- Variables -------------------------------------------------------------------------------

namespace {
// A variable never assigned is NULL without a type: a result column reading it takes the type
// of the NULL constant.
TQVLAdvancedFieldType VariableType(TQVLBaseFieldType Type) {
    // The unknown type is replaced before the conversion, so an entry that Variable() has just
    // created reports the advanced type of a signed 32-bit integer.
    return BaseFieldTypeToAdvancedFieldType(Type == bftUnknown ? bftSignedInt32 : Type);
}
// A parameter or local variable declared without a type has none until a call gives it a
// value: the parser then reads "||" between such entries as a concatenation, never as OR.
TQVLAdvancedFieldType RoutineEntryType(TQVLBaseFieldType Type) {
    return Type == bftUnknown ? aftUnknown : BaseFieldTypeToAdvancedFieldType(Type);
}
} // namespace

// The '@' counts only when no routine is given: '@x' without a routine is looked up by name in the
// session, while '@x' with a routine is entry ParamIndex of the call's list.
TQVLExprNodeVariable::TQVLExprNodeVariable(TQVLExpression* ParentExpr, int32_t ParamIndex,
                                           TQVLStoredFunction* StoredFunction,
                                           const WideString& Name)
    : TQVLExprNode(ParentExpr, true, false), FName(Name),
      FIsSessionVar(StoredFunction == nullptr && IsSessionVariableName(Name)),
      LStoredFunction(StoredFunction), FParamIndex(ParamIndex) {}

TQVLExprNodeVariable::~TQVLExprNodeVariable() {
    // The characters are overwritten first because clear() alone resets the length and leaves them
    // in the buffer.
    std::fill(FName.begin(), FName.end(), u'\xFFFF');
    FName.clear();
}

// Nothing is cached between calls, so a node whose parent expression is bound to another session
// or list reads from the new one at once.
TQVLSQLParam* TQVLExprNodeVariable::Variable() {
    if (LParentExpr == nullptr) throw EQVLException(12120, msg::NilPointerOccured);
    if (FIsSessionVar) {
        TQVLBaseSession* session = LParentExpr->LSession;
        if (session == nullptr) throw EQVLException(12120, msg::NilPointerOccured);
        if (session->FSessionVariables == nullptr)
            session->FSessionVariables = std::make_unique<TQVLSQLParams>();
        TQVLSQLParam* entry = session->FSessionVariables->GetParamByName(FName);
        // Even a mere read creates the entry. It has to be given its name here, or the next
        // GetParamByName would miss it and add a second one.
        if (entry == nullptr) {
            entry = session->FSessionVariables->AddCreated();
            entry->Clear(bftUnknown);
            entry->SetName(FName);
        }
        return entry;
    }
    TQVLSQLParams* params = LParentExpr->LParams;
    if (params == nullptr) throw EQVLException(12123, msg::NilPointerOccured);
    // With three entries the positions 0, 1 and 2 pass, while -1 and 3 raise 12121 with the name,
    // the position and the count.
    if (FParamIndex < 0 || FParamIndex >= params->GetCount())
        throw EQVLException(12121, msg::SFMInvalidParamIndex,
                            {FName, FParamIndex, params->GetCount()});
    return params->GetValue(FParamIndex);
}

TQVLVariant* TQVLExprNodeVariable::GetDataValue() { return Variable(); }

TQVLAdvancedFieldType TQVLExprNodeVariable::GetDataType() {
    if (LParentExpr == nullptr) throw EQVLException(12124, msg::NilPointerOccured);
    // Goes through Variable(), so asking for the type of an unknown session variable already
    // creates it.
    if (FIsSessionVar) return VariableType(Variable()->GetDataType());
    TQVLSQLParams* params = LParentExpr->LParams;
    if (params == nullptr || FParamIndex < 0 || FParamIndex >= params->GetCount()) {
        // Planning of a body statement happens before it is bound to a call: the routine's
        // own list tells the type.
        if (LStoredFunction != nullptr && LStoredFunction->FParams != nullptr &&
            FParamIndex >= 0 && FParamIndex < LStoredFunction->FParams->GetCount())
            return RoutineEntryType(
                LStoredFunction->FParams->GetValue(FParamIndex)->GetDataType());
        // Neither list covers the position. The type is left open here, whereas Variable() raises
        // an error for the same position.
        return aftUnknown;
    }
    const TQVLBaseFieldType type = params->GetValue(FParamIndex)->GetDataType();
    // An untyped entry stays aftUnknown inside a routine; without a routine it is reported like an
    // untyped session variable.
    return LStoredFunction != nullptr ? RoutineEntryType(type) : VariableType(type);
}

// Unlike GetDataType this does not fall back on the routine's own list: except for session
// variables, the parent expression must already have its parameter list.
int32_t TQVLExprNodeVariable::GetDataSize() {
    if (LParentExpr == nullptr) throw EQVLException(12125, msg::NilPointerOccured);
    if (FIsSessionVar) return Variable()->GetMaxStrLen();
    TQVLSQLParams* params = LParentExpr->LParams;
    if (params == nullptr) throw EQVLException(12128, msg::NilPointerOccured);
    if (FParamIndex < 0 || FParamIndex >= params->GetCount())
        throw EQVLException(12129, msg::SFMInvalidParamIndex,
                            {FName, FParamIndex, params->GetCount()});
    return params->GetValue(FParamIndex)->GetMaxStrLen();
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeVariable::CreateEmptyNode(TQVLExpression* aParentExpr) {
    // Position, routine and name are placeholders for Assign. Until it has run, the node would
    // read entry 0 of its parent's list.
    return std::make_unique<TQVLExprNodeVariable>(aParentExpr, 0, nullptr, WideString());
}

void TQVLExprNodeVariable::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* source = static_cast<const TQVLExprNodeVariable*>(Source);
    FName = source->FName;
    // Copied, not worked out again: the constructor saw an empty name in CreateEmptyNode and set
    // the flag to false.
    FIsSessionVar = source->FIsSessionVar;
    FParamIndex = source->FParamIndex;
    LStoredFunction = source->LStoredFunction;
}

// ---- Calls -----------------------------------------------------------------------------------

TQVLExprNodeStoredFunction::TQVLExprNodeStoredFunction(TQVLExpression* ParentExpr,
                                                       std::unique_ptr<TQVLExpressions> Params,
                                                       const WideString& StoredFunctionName)
    : TQVLExprNode(ParentExpr, true, false), FParams(std::move(Params)),
      FStoredFunctionName(StoredFunctionName) {}

TQVLExprNodeStoredFunction::~TQVLExprNodeStoredFunction() {
    // An exception leaving a destructor would end the program, so one raised while the arguments
    // are freed stops here.
    try {
        FParams.reset();
    } catch (...) {
    }
}

// A missing parent expression, a missing catalogue and an unknown name all give the same message;
// MissingCode tells which method asked.
TQVLStoredFunctionPin TQVLExprNodeStoredFunction::LookupFunction(int32_t MissingCode) {
    TQVLStoredFunctionPin pin;
    if (LParentExpr != nullptr) pin = PinStoredFunction(LParentExpr->LSession, FStoredFunctionName);
    if (!pin) throw EQVLException(MissingCode, msg::SFMCannotFind, {FStoredFunctionName});
    return pin;
}

TQVLVariant* TQVLExprNodeStoredFunction::GetDataValue() {
    if (LParentExpr == nullptr) throw EQVLException(12122, msg::NilPointerOccured);
    // Comes before the arguments, so a missing routine raises 12472 before any of them is
    // evaluated. The pin is a local and lasts until the call has returned.
    TQVLStoredFunctionPin routine = LookupFunction(12472);
    const int32_t count = FParams == nullptr ? 0 : FParams->Count();
    // Up to eight argument pointers stay on the stack. With nine, the vector is sized to nine and
    // args points to it instead.
    const TQVLVariant* small[8];
    std::vector<const TQVLVariant*> large;
    const TQVLVariant** args = small;
    if (count > 8) {
        large.resize(static_cast<size_t>(count));
        args = large.data();
    }
    for (int32_t i = 0; i < count; ++i) {
        TQVLExpression* e = FParams->GetValue(i);
        // Arguments written inside a body read the caller's variables.
        e->LParams = LParentExpr->LParams;
        e->LSession = LParentExpr->LSession;
        // In f(g(1)) this step runs g to its end before f starts. Only the pointer is kept, so the
        // argument's expression must stay alive until Call returns.
        args[i] = e->GetValue(true);
    }
    // The result goes into this node's own cell, so the next evaluation of the same node
    // overwrites what an earlier returned pointer shows.
    routine->Call(LParentExpr->LSession, args, count, &Value, true, FLine, FColumn);
    return &Value;
}

// The arguments are expressions with trees of their own, held by this class alone, so the base
// method cannot reach them and the row source is passed on here.
void TQVLExprNodeStoredFunction::AssignAO(TQVLExprRowSource* AO) {
    TQVLExprNode::AssignAO(AO);
    if (FParams != nullptr)
        for (int32_t i = 0; i < FParams->Count(); ++i) FParams->GetValue(i)->AssignAO(AO);
}

void TQVLExprNodeStoredFunction::AssignCursor(TQVLCursor* Cursor) {
    TQVLExprNode::AssignCursor(Cursor);
    if (FParams != nullptr)
        for (int32_t i = 0; i < FParams->Count(); ++i) FParams->GetValue(i)->AssignCursor(Cursor);
}

// The arguments must follow each change of buffer together with this node, or their fields would
// be read from another record than the rest of the expression.
void TQVLExprNodeStoredFunction::AssignCursorBuffer(uint8_t* Buffer) {
    TQVLExprNode::AssignCursorBuffer(Buffer);
    if (FParams != nullptr)
        for (int32_t i = 0; i < FParams->Count(); ++i)
            FParams->GetValue(i)->AssignCursorBuffer(Buffer);
}

TQVLAdvancedFieldType TQVLExprNodeStoredFunction::GetDataType() {
    // While a body is parsed, its own routine (and any being built further out) is not in the
    // catalogue yet: its header tells the type.
    if (TQVLStoredFunction* building =
            TQVLSQLStoredFunctionManager::RoutineUnderConstruction(FStoredFunctionName))
        return building->IsFunction() ? BaseFieldTypeToAdvancedFieldType(building->FResultType)
                                      : aftUnknown;
    // A procedure has no result, so it gives aftUnknown here as it does while under construction.
    TQVLStoredFunctionPin routine = LookupFunction(12473);
    return routine->IsFunction() ? BaseFieldTypeToAdvancedFieldType(routine->FResultType)
                                 : aftUnknown;
}

int32_t TQVLExprNodeStoredFunction::GetDataSize() {
    // Tried first as in GetDataType, because the catalogue lookup would raise 12474 for a routine
    // still being built.
    if (TQVLStoredFunction* building =
            TQVLSQLStoredFunctionManager::RoutineUnderConstruction(FStoredFunctionName))
        return building->FResultTypeSize;
    // The temporary pin lives to the end of the statement, long enough for the size to be copied
    // out.
    return LookupFunction(12474)->FResultTypeSize;
}

bool TQVLExprNodeStoredFunction::CanBeAssigned(TQVLExprRowSource* AO) {
    if (FParams != nullptr)
        for (int32_t i = 0; i < FParams->Count(); ++i) {
            TQVLExprNode* root = FParams->GetValue(i)->GetRoot();
            // An argument without a root does not stand in the way, and a call without arguments
            // can be evaluated anywhere.
            if (root != nullptr && !root->CanBeAssigned(AO)) return false;
        }
    return true;
}

bool TQVLExprNodeStoredFunction::AllFieldsInSourceDataset(TQVLExprRowSource*) { return false; }

// The call adds no node for itself, only the parameters found in its arguments.
void TQVLExprNodeStoredFunction::ExtractAllParameterNodes(TQVLExprNodeList& NodeList) {
    if (FParams != nullptr)
        for (int32_t i = 0; i < FParams->Count(); ++i)
            FParams->GetValue(i)->ExtractAllParameterNodes(NodeList);
}

void TQVLExprNodeStoredFunction::CheckInvalidFieldNames() {
    if (FParams != nullptr)
        for (int32_t i = 0; i < FParams->Count(); ++i) FParams->GetValue(i)->CheckInvalidFieldNames();
}

void TQVLExprNodeStoredFunction::UpdateExpressionParams() {
    if (FParams == nullptr || LParentExpr == nullptr) return;
    for (int32_t i = 0; i < FParams->Count(); ++i) {
        TQVLExpression* e = FParams->GetValue(i);
        // Set before the recursive update, since a call nested in the argument takes the same
        // three values from this expression: in f(g(x)), g binds x from what f sets here.
        e->LStoredFunction = LParentExpr->LStoredFunction;
        e->LSession = LParentExpr->LSession;
        e->LParams = LParentExpr->LParams;
        e->UpdateExpressionParams();
    }
}

bool TQVLExprNodeStoredFunction::AddReadFields(const TQVLCursor* Cursor,
                                               std::vector<int32_t>& Fields) {
    // Stops at the first argument that cannot list its fields. Fields may then already hold those
    // of earlier arguments, so after false the list is not complete.
    if (FParams != nullptr)
        for (int32_t i = 0; i < FParams->Count(); ++i)
            if (!FParams->GetValue(i)->GetReadFields(Cursor, Fields)) return false;
    return true;
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeStoredFunction::CreateEmptyNode(
    TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeStoredFunction>(
        aParentExpr, std::make_unique<TQVLExpressions>(), WideString());
}

void TQVLExprNodeStoredFunction::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* source = static_cast<const TQVLExprNodeStoredFunction*>(Source);
    // A source without a list leaves this node's list as it is, which is the empty one when the
    // node comes from CreateEmptyNode.
    if (source->FParams != nullptr) {
        if (FParams == nullptr) FParams = std::make_unique<TQVLExpressions>();
        FParams->Assign(source->FParams.get());
    }
    FStoredFunctionName = source->FStoredFunctionName;
    FLine = source->FLine;
    FColumn = source->FColumn;
}

} // namespace qvl
