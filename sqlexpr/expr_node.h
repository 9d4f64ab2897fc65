// The base of every expression node. A parsed expression is a tree of nodes; a node owns its
// children (the operands, in order), its operator and its result cell. Evaluation is pull-style:
// asking a node for its value makes it ask its children for theirs. Every node has two
// readings: the value (GetDataValue, which may be NULL) and the Boolean (GetBooleanValue,
// whether a row qualifies, NULL counting as False).
//
// GetDataValue returns the node's own cell, valid until the node is evaluated again or freed.
// Parents that only read a child's value at once link it instead of copying, so evaluation
// allocates nothing in the common path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/expression.h"
#include "core/variant.h"
#include "sqlexpr/data_operator.h"
#include "sqlexpr/relational_operator.h"

namespace qvl {

class TQVLCursor;
class TQVLExprNode;
class TQVLExprNodeField;
class TQVLExpression;

using TQVLExprNodeList = std::vector<TQVLExprNode*>; // not owning

class TQVLExprNode : public TQVLSearchExpressionNode {
public:
    TQVLExprNode(TQVLExpression* aParentExpr, bool CaseInsensitive, bool PartialKey);
    TQVLExprNode(TQVLExpression* aParentExpr, TQVLDataOperator Op, bool CaseInsensitive,
                 bool PartialKey);
    // Children are appended in argument order; a nil node is not appended. The node takes
    // ownership of the children.
    TQVLExprNode(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node,
                 bool CaseInsensitive, bool PartialKey);
    TQVLExprNode(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node1,
                 TQVLExprNode* Node2, bool CaseInsensitive, bool PartialKey);
    TQVLExprNode(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node1,
                 TQVLExprNode* Node2, TQVLExprNode* Node3, bool CaseInsensitive, bool PartialKey);
    ~TQVLExprNode() override;
    TQVLExprNode(const TQVLExprNode&) = delete;
    TQVLExprNode& operator=(const TQVLExprNode&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    virtual void AdjustConstantTypes();
    virtual bool AllFieldsInSourceDataset(TQVLExprRowSource* AO);
    virtual bool AnyFieldAssignableToAO(TQVLExprRowSource* AO);
    virtual TQVLVariant* GetDataValue() = 0;
    // NULL reads as False, any non-zero value as True; 12384 when there is no cell.
    virtual bool GetBooleanValue();
    virtual bool IsAggregated();
    virtual bool IsCountAll();
    virtual void Init();
    virtual void Accumulate(int32_t Increment);
    virtual void AssignAO(TQVLExprRowSource* AO);
    // Takes the cursor's case flag, then binds the children.
    virtual void AssignCursor(TQVLCursor* Cursor);
    virtual void AssignCursorBuffer(uint8_t* Buffer);
    // The first child's type promoted in turn with each further child's; aftUnknown without.
    virtual TQVLAdvancedFieldType GetDataType();
    // The declared size of a string result built from the children's sizes; 0 for none.
    // EIntOverflow when a sum passes 32 bits.
    virtual int32_t GetDataSize();
    virtual int32_t GetPrecision();
    virtual bool CanBeAssigned(TQVLExprRowSource* AO);
    virtual bool IsJoinCondition(TQVLExprRowSource* AO1, TQVLExprRowSource* AO2);
    virtual void ReplacePseudonyms(const TQVLExprSelectList& SelectList);
    virtual void ExtractAllParameterNodes(TQVLExprNodeList& NodeList);
    // Each child that answers True and stands in FieldNodeList at position i is replaced by the
    // constant at position i of ConstNodeList, which the tree now owns; the field node leaves
    // the tree and belongs to the caller through FieldNodeList.
    virtual bool ExtractAllExternalFieldNodes(TQVLExprNodeList& FieldNodeList,
                                              TQVLExprNodeList& ConstNodeList, TQVLExprRowSource* AO);
    virtual void CheckInvalidFieldNames();
    virtual bool HasNullValues();
    virtual std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr);
    // Copies Source's children (as copies for this node's parent expression), operator, value
    // and flags. 12191 without a source, 12192 for a source of another class.
    virtual void Assign(const TQVLExprNode* Source);
    // Frees every child and empties the list; a failure freeing one child is ignored.
    virtual void Clear();
    virtual TQVLExprNode* FindComaprisonEQWithField(uint32_t FieldNameCRC, TQVLExprNode*& Node1,
                                                    TQVLExprNode*& Node2);
    virtual TQVLExprNode* GetParameterNode();
    virtual TQVLExprNode* GetFieldNode();
    virtual void UpdateExpressionParams();
    // Adds the numbers of the fields of Cursor's record buffer that evaluating the node reads;
    // False when it cannot tell. The base asks the children (a correlated sub-query cannot
    // tell): a node that reads the record other than through its children must answer itself.
    virtual bool AddReadFields(const TQVLCursor* Cursor, std::vector<int32_t>& Fields);

    // ---- Run-time class ---------------------------------------------------------------------
    virtual std::string_view ClassName() const noexcept { return "TQVLExprNode"; }
    // Whether the node can give the key value of an index scan: constants, and the variable
    // nodes of the SQL processor.
    virtual bool IsScanKeyValueNode() const noexcept { return false; }
    // The node as a field node; nil for any other kind (without a cast's look-up).
    virtual TQVLExprNodeField* AsFieldNode() noexcept { return nullptr; }
    // A sub-query node whose query refers to an outer query.
    virtual bool IsCorrelatedSubQuery() { return false; }
    // Between two runs of a kept statement the trees of the sub-queries in this node and below
    // it leave their tables (ParkSources) and join them again (ResumeSources). False when a
    // sub-query's tree cannot leave them, or when a table is gone or changed since.
    virtual bool ParkSources();
    virtual bool ResumeSources();
    // Whether a sub-query stands in this node or below it.
    virtual bool HoldsSubQuery() const;
    // Frees the trees of the uncorrelated sub-queries in this node and below it (they are
    // built anew when next evaluated), so that they hold no table between two runs.
    virtual void ReleaseSubQueries() noexcept;

    // ---- Non-virtual --------------------------------------------------------------------------
    // A deep copy for aParentExpr; 12193 for a class that makes no empty node.
    std::unique_ptr<TQVLExprNode> MakeCopy(TQVLExpression* aParentExpr) const;
    bool CorrelatedSubQueriesExists();
    int32_t GetChildrenCount() const noexcept { return static_cast<int32_t>(Children.size()); }
    TQVLExprNode* Child(int32_t Index) const noexcept {
        return Children[static_cast<size_t>(Index)].get();
    }
    // Appends a child (owned); nil is appended as an empty place.
    void AddChild(std::unique_ptr<TQVLExprNode> Node) { Children.push_back(std::move(Node)); }

    bool GetIsParameter() const noexcept { return FIsParameter; }
    void SetIsParameter(bool Value) noexcept { FIsParameter = Value; }
    uint32_t GetParamCRC() const noexcept { return FParamCRC; }
    void SetParamCRC(uint32_t Value) noexcept { FParamCRC = Value; }
    TQVLExpression* GetParentExpr() const noexcept { return LParentExpr; }
    void SetParentExpr(TQVLExpression* Value) noexcept { LParentExpr = Value; }
    bool GetDoNotReassign() const noexcept { return FDoNotReassign; }
    void SetDoNotReassign(bool Value) noexcept { FDoNotReassign = Value; }

    // ---- Fields, in declaration order ---------------------------------------------------------
    std::vector<std::unique_ptr<TQVLExprNode>> Children;
    TQVLDataOperator Operator = doUNDEFINED;
    TQVLVariant Value;
    bool FCaseInsensitive = false;
    bool FPartialKey = false;
    bool FIsParameter = false;
    uint32_t FParamCRC = 0;
    TQVLExpression* LParentExpr = nullptr; // not owned
    bool FDoNotReassign = false;
    // The height of the subtree as the parser built it (1 for a leaf), kept so that the parser
    // bounds the depth of the trees it makes without walking them.
    int32_t FTreeHeight = 1;

protected:
    // Raises 12192 unless Source is of this node's class.
    void CheckAssignSource(const TQVLExprNode* Source) const;
};

// Marks Cell NULL of Type; its buffer stays for the next value.
inline void SetNullOfType(TQVLVariant& Cell, TQVLBaseFieldType Type) noexcept {
    Cell.SetNull();
    Cell.FDataType = Type;
    Cell.FIsBLOB = IsBLOBBaseType(Type);
}

// One-line rendering of a node for parser messages: "nil" for none; a field node as
// "Class(table.field)", a constant as "Class(value)", any other as "Class(operator,children)".
std::string ExprNodeToText(const TQVLExprNode* Node);

} // namespace qvl
