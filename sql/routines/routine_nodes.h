// The expression nodes of variables and routine calls.
//
// TQVLExprNodeVariable reads a session variable ('@name', made NULL on first use, typed by each
// assignment), a parameter, local variable or RESULT of the routine whose body holds the
// expression (by its position in the call's list), or, without a name, entry i of the
// expression's parameter list (the prepared Locate). Its value cell is the variable itself, so
// that an assignment writes through it.
//
// TQVLExprNodeStoredFunction calls a routine by the name it was called by: at each evaluation
// the routine is looked up and pinned in one step, the arguments are evaluated with the
// caller's variables and the routine runs once (TQVLStoredFunction::Call).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "sql/routines/stored_function.h"
#include "sqlexpr/expr_node.h"
#include "sqlexpr/expression.h"

namespace qvl {

class TQVLBaseSession;
class TQVLSQLStoredFunctionManager;

// The SQL catalogue of the session's database, nil for a session that is not in-process or a
// database without one.
TQVLSQLStoredFunctionManager* StoredFunctionCatalogue(TQVLBaseSession* Session);
// The routine of that name pinned through the session's catalogue; empty when none.
TQVLStoredFunctionPin PinStoredFunction(TQVLBaseSession* Session, const WideString& Name);

// A name beginning with '@': a session variable.
inline bool IsSessionVariableName(const WideString& Name) noexcept {
    return !Name.empty() && Name[0] == u'@';
}

class TQVLExprNodeVariable : public TQVLExprNode {
public:
    TQVLExprNodeVariable(TQVLExpression* ParentExpr, int32_t ParamIndex,
                         TQVLStoredFunction* StoredFunction, const WideString& Name);
    ~TQVLExprNodeVariable() override;

    // The variable's own cell: 12120 without a parent expression; 12123 without a parameter
    // list and 12121 for a position outside it.
    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override;
    int32_t GetDataSize() override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeVariable"; }
    bool IsScanKeyValueNode() const noexcept override { return true; }
    bool AddReadFields(const TQVLCursor*, std::vector<int32_t>&) override { return true; }

    // The cell as GetDataValue finds it, typed as the list entry it is.
    TQVLSQLParam* Variable();

    WideString FName;
    bool FIsSessionVar = false;
    TQVLStoredFunction* LStoredFunction = nullptr; // not owned
    int32_t FParamIndex = -1;
};

class TQVLExprNodeStoredFunction : public TQVLExprNode {
public:
    // Takes the argument list (nil for none).
    TQVLExprNodeStoredFunction(TQVLExpression* ParentExpr, std::unique_ptr<TQVLExpressions> Params,
                               const WideString& StoredFunctionName);
    ~TQVLExprNodeStoredFunction() override;

    // Runs the routine once: 12122 without a parent expression, 12472 when no routine has the
    // name now; the routine's failures pass through.
    TQVLVariant* GetDataValue() override;
    void AssignAO(TQVLExprRowSource* AO) override;
    void AssignCursor(TQVLCursor* Cursor) override;
    void AssignCursorBuffer(uint8_t* Buffer) override;
    // The routine's result type and size (12473, 12474 when none has the name).
    TQVLAdvancedFieldType GetDataType() override;
    int32_t GetDataSize() override;
    // Evaluable where its arguments are.
    bool CanBeAssigned(TQVLExprRowSource* AO) override;
    // A call runs statements: never inside a table's own filter.
    bool AllFieldsInSourceDataset(TQVLExprRowSource* AO) override;
    void ExtractAllParameterNodes(TQVLExprNodeList& NodeList) override;
    void CheckInvalidFieldNames() override;
    void UpdateExpressionParams() override;
    bool AddReadFields(const TQVLCursor* Cursor, std::vector<int32_t>& Fields) override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeStoredFunction"; }

    std::unique_ptr<TQVLExpressions> FParams; // nil or empty for none
    WideString FStoredFunctionName;
    // Where the call stands, for the message of a parameter left out.
    int32_t FLine = 0;
    int32_t FColumn = 0;

private:
    TQVLStoredFunctionPin LookupFunction(int32_t MissingCode);
};

} // namespace qvl
