// Nodes that combine conditions and choose between values: the boolean node (NOT, AND, OR and
// the predicates IN, BETWEEN, LIKE, IS NULL), the ISNULL and NULLIF functions, and the nodes
// whose result type comes from several alternative values: COALESCE and CASE.
#pragma once

#include <cstdint>
#include <string>

#include "sqlexpr/expr_node.h"

namespace qvl {

using TQVLOwnedExprNodes = std::vector<std::unique_ptr<TQVLExprNode>>;

// Both readings: the value carries three-valued logic (NULL possible), the Boolean reading
// counts NULL as False throughout.
class TQVLExprNodeBoolean : public TQVLExprNode {
public:
    using TQVLExprNode::TQVLExprNode;

    TQVLVariant* GetDataValue() override;
    bool GetBooleanValue() override;
    TQVLAdvancedFieldType GetDataType() override { return aftBoolean; }
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeBoolean"; }

    // The predicate tests; never NULL. A NULL tested value makes each False.
    // LIKE: child 0 the text, child 1 the pattern, an optional child 2 the escape character
    // (NULL makes the test False; not one character raises 30401).
    bool LikeTest();
    // IN: child 0 the value, the others the list, compared case-sensitively.
    bool InListTest();
    // BETWEEN: value, lower bound, upper bound; bounds are not swapped.
    bool BetweenTest();

private:
    // Reused for wide text, so that matching allocates only while the texts grow.
    std::u16string FWideText, FWidePattern;
};

class TQVLExprNodeIsNullFunction : public TQVLExprNode {
public:
    // Node1 the value, Node2 the replacement (none: the one-argument test).
    TQVLExprNodeIsNullFunction(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                               TQVLExprNode* Node1, TQVLExprNode* Node2);

    TQVLVariant* GetDataValue() override;
    int32_t GetDataSize() override;
    TQVLAdvancedFieldType GetDataType() override;
    bool HasNullValues() override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeIsNullFunction"; }

    TQVLAdvancedFieldType FType1 = aftUnknown;
    TQVLAdvancedFieldType FType2 = aftUnknown;
};

class TQVLExprNodeNullIfFunction : public TQVLExprNode {
public:
    TQVLExprNodeNullIfFunction(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                               TQVLExprNode* Node1, TQVLExprNode* Node2);

    TQVLVariant* GetDataValue() override;
    int32_t GetDataSize() override;
    TQVLAdvancedFieldType GetDataType() override;
    bool HasNullValues() override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeNullIfFunction"; }
};

// A node whose result type is detected once from the children that give its value.
// The size of a text result whose alternatives give no size.
inline constexpr int32_t DefaultTextResultSize = 1024;

class TQVLExprNodeVarcharResultFunction : public TQVLExprNode {
public:
    // Takes NodeList as the children.
    TQVLExprNodeVarcharResultFunction(TQVLExpression* aParentExpr, TQVLOwnedExprNodes NodeList);

    void Assign(const TQVLExprNode* Source) override;
    // Whether child Index takes no part in the result type.
    virtual bool SkipChildForResultType(int32_t Index);
    void DetectResultType();

    TQVLBaseFieldType FBaseType = bftUnknown;
    TQVLAdvancedFieldType FType = aftUnknown;
    int32_t FSize = 0;
};

class TQVLExprNodeCoalesceFunction : public TQVLExprNodeVarcharResultFunction {
public:
    using TQVLExprNodeVarcharResultFunction::TQVLExprNodeVarcharResultFunction;

    TQVLVariant* GetDataValue() override;
    int32_t GetDataSize() override;
    TQVLAdvancedFieldType GetDataType() override;
    bool HasNullValues() override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    std::string_view ClassName() const noexcept override {
        return "TQVLExprNodeCoalesceFunction";
    }
};

// Simple form: the operand, then WHEN value and THEN value per branch, then the optional ELSE.
// Searched form: condition and THEN value per branch, then the optional ELSE.
class TQVLExprNodeCase : public TQVLExprNodeVarcharResultFunction {
public:
    TQVLExprNodeCase(TQVLExpression* aParentExpr, bool aSimpleForm, int32_t aNumWhen,
                     TQVLOwnedExprNodes NodeList);

    // The chosen branch's value, linked: the result keeps that branch's type.
    TQVLVariant* GetDataValue() override;
    int32_t GetDataSize() override;
    TQVLAdvancedFieldType GetDataType() override;
    bool HasNullValues() override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    // Copies the form and the branch count with the rest.
    void Assign(const TQVLExprNode* Source) override;
    bool SkipChildForResultType(int32_t Index) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeCase"; }

    bool FSimpleForm = false;
    bool FElseExists = false;
    int32_t FNumWhen = 0;
};

} // namespace qvl
