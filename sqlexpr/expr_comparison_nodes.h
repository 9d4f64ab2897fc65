// The comparison node: =, <>, <, >, <=, >= and IS [NOT] NULL between two operands, by the value
// cell's rules for mixed types, character case, partial keys and NULL. It also answers what the
// condition extraction asks: can an index serve it (and as which scan condition), is it a join
// condition between two operators, can it never be true.
#pragma once

#include <cstdint>

#include "core/scan_conditions.h"
#include "sqlexpr/expr_node.h"

namespace qvl {

class TQVLIndexDef;
class TQVLExprNodeField;

class TQVLExprNodeComparison : public TQVLExprNode {
public:
    // For doEQ the field operand (when Node1 is none and Node2 is one) becomes FNode1.
    TQVLExprNodeComparison(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node1,
                           TQVLExprNode* Node2, bool TrueFalseNullLogic, bool CaseInsensitive,
                           bool PartialKey);

    // Casts a wide constant compared with an ANSI string field to bftVarchar.
    void AdjustConstantTypes() override;
    // The outcome written into the node's Boolean cell, which is never NULL.
    TQVLVariant* GetDataValue() override;
    bool GetBooleanValue() override;
    TQVLAdvancedFieldType GetDataType() override { return aftBoolean; }
    int32_t GetDataSize() override { return 0; }
    bool IsJoinCondition(TQVLExprRowSource* AO1, TQVLExprRowSource* AO2) override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    TQVLExprNode* FindComaprisonEQWithField(uint32_t FieldNameCRC, TQVLExprNode*& Node1,
                                            TQVLExprNode*& Node2) override;
    TQVLExprNode* GetParameterNode() override { return FNode2; }
    TQVLExprNode* GetFieldNode() override { return FNode1; }
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeComparison"; }

    // Whether the index can serve the comparison through its first column.
    bool CanUseIndex(const TQVLIndexDef* IndexDef);
    // The first index of IndexDefs that CanUseIndex accepts, nil when none. What does not
    // depend on the value (the column, the index's first column, the case rule) is found once
    // and kept while the definitions, the field and the comparison stay as they were; the
    // value (NULL, a number the key cannot hold) is asked every time.
    const TQVLIndexDef* ServingIndex(const TQVLIndexDefs* IndexDefs);
    // Adds the comparison as an index scan condition with a key buffer of the field's cursor
    // and records it in ExtractedConditionsInfo (which then owns the key buffer and, once the
    // caller has taken the node out of Expression, the node).
    void AddAsIndexScanCondition(TQVLScanSearchConditionArray& ScanConditions,
                                 const TQVLIndexDef* IndexDef, TQVLSearchExpression* Expression,
                                 TQVLExtractedConditionsInfo& ExtractedConditionsInfo);
    // An equality served by the index (CanUseIndex) written as its key into Cursor's
    // EqualityKeyBuffer, and as the index condition over it; False when the field belongs to
    // another cursor than Cursor or the comparison is no equality.
    bool WriteEqualityKey(const TQVLIndexDef* IndexDef, TQVLCursor* Cursor,
                          TQVLScanSearchCondition& Condition);
    // The conditions AddAsIndexScanCondition adds, with their keys written into Cursor's key
    // buffers from slot Slot on (Slot is moved past those used), and the node left in its
    // expression; False, with nothing added, when the field belongs to another cursor or the
    // slots run out.
    bool AddKeptIndexScanCondition(TQVLScanSearchConditionArray& ScanConditions,
                                   const TQVLIndexDef* IndexDef, TQVLCursor* Cursor,
                                   int32_t& Slot);
    // An equality of a text field with a constant longer than the field can hold.
    bool IsIncompatible();

    // Test only: < answers as <= while set, a wrong comparison that the SQL conformance
    // corpus must find.
    static void SetLessAnswersLessOrEqualForTests(bool On) noexcept;

    bool F3ValueLogic = false;

private:
    // The scan condition over Key (the value written into it) and, where it needs one, the
    // bound past the NULL keys over the key NullKey makes; True when NullBound was set.
    template <typename TNullKey>
    bool WriteIndexScanCondition(const TQVLIndexDef* IndexDef, TQVLCursor* Cursor, uint8_t* Key,
                                 TNullKey&& NullKey, TQVLScanSearchCondition& Scan,
                                 TQVLScanSearchCondition& NullBound);

public:
    TQVLExprNode* FNode1 = nullptr; // a child, not owned a second time
    TQVLExprNode* FNode2 = nullptr; // a child, not owned a second time

private:
    bool Evaluate();
    // The answer of the operator to the order of the two operands.
    bool Answer(TQVLCompareResult Result) const;
    TQVLExprNodeField* LastFieldChild() const;
    // FNode1 as a field node (nil for any other node), looked up again when FNode1 changes.
    TQVLExprNode* FFieldChecked = nullptr;
    TQVLExprNodeField* FFieldNode1 = nullptr;
    TQVLExprNode* LastValueChild() const;
    // CanUseIndex in two parts: what the index and the field decide, and what the value does.
    bool IndexServesField(const TQVLIndexDef* IndexDef, const TQVLExprNodeField* Field) const;
    bool ValueFitsKey(const TQVLExprNodeField& Field, TQVLExprNode& Value) const;
    // ServingIndex's last answer and what it was found for.
    struct TQVLServingIndex {
        // What the answer was found for.
        struct TFor {
            const TQVLIndexDefs* Defs = nullptr; // nil: nothing found yet
            int32_t Count = 0;
            const TQVLExprNodeField* Field = nullptr;
            TQVLBaseFieldType FieldType{};
            TQVLDataOperator Operator{};
            bool CaseInsensitive = false;
            bool PartialKey = false;
            bool operator==(const TFor&) const = default;
        } For;
        int32_t Position = -1; // of Def in For.Defs; -1 when no index serves
        const TQVLIndexDef* Def = nullptr;
        int64_t DefID = 0;
    } FServing;
};

} // namespace qvl
