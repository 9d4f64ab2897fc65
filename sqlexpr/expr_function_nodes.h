// The nodes that produce or take apart dates and times (the current date and time, TODATE,
// TOSTRING, the date parts, DATEADD, DATEDIFF), convert a value to a declared type (CAST) and
// turn a literal text into a BLOB value (TOBLOB). Calendar steps are the value cell's, date
// patterns the date formatter's.
#pragma once

#include <memory>
#include <string>

#include "sqlexpr/date_formater.h"
#include "sqlexpr/expr_node.h"

namespace qvl {

class TQVLExprNodeDateFunction : public TQVLExprNode {
public:
    // FormatStr is the pattern of TODATE and TOSTRING (empty for the other operators).
    TQVLExprNodeDateFunction(TQVLExpression* aParentExpr, TQVLDataOperator Op, TQVLExprNode* Node,
                             const std::u16string& FormatStr);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override;
    int32_t GetDataSize() override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    // The base copy, then the pattern.
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeDateFunction"; }

    std::unique_ptr<TDateFormater> DateFormater;
};

class TQVLExprNodeDateAddFunction : public TQVLExprNode {
public:
    // Children: Date, then Number (nil ones left out).
    TQVLExprNodeDateAddFunction(TQVLExpression* aParentExpr, TQVLDatePart DatePart,
                                TQVLExprNode* Number, TQVLExprNode* Date);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override;
    int32_t GetDataSize() override { return 0; }
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    // The base copy of operator, value and flags; the operands as copies of the source's.
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeDateAddFunction"; }

    TQVLDatePart FDatePart = dpUNDEFINED;
    TQVLExprNode* FNumber = nullptr; // owned through the child list
    TQVLExprNode* FDate = nullptr;   // owned through the child list
};

class TQVLExprNodeDateDiffFunction : public TQVLExprNode {
public:
    // Children: StartDate, then EndDate (nil ones left out).
    TQVLExprNodeDateDiffFunction(TQVLExpression* aParentExpr, TQVLDatePart DatePart,
                                 TQVLExprNode* StartDate, TQVLExprNode* EndDate);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override { return aftInteger; }
    int32_t GetDataSize() override { return 0; }
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeDateDiffFunction"; }

    TQVLDatePart FDatePart = dpUNDEFINED;
    TQVLExprNode* FStartDate = nullptr; // owned through the child list
    TQVLExprNode* FEndDate = nullptr;   // owned through the child list

private:
    TQVLVariant FStart, FEnd; // the operands, converted here rather than in their nodes
};

class TQVLExprNodeCast : public TQVLExprNode {
public:
    // Children: Node and, when given, SizeNode (the largest number of characters).
    TQVLExprNodeCast(TQVLExpression* aParentExpr, TQVLExprNode* Node,
                     TQVLAdvancedFieldType CastType, TQVLExprNode* SizeNode);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override { return FCastType; }
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeCast"; }

    TQVLAdvancedFieldType FCastType = aftUnknown;
};

enum TQVLBLOBValueFormat : uint8_t { bvfMIME64, bvfHEX };

class TQVLExprNodeBLOBFunction : public TQVLExprNode {
public:
    // Decodes BLOBValue at once; text that does not decode raises 11344.
    TQVLExprNodeBLOBFunction(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                             const std::string& BLOBValue, TQVLBLOBValueFormat BLOBValueFormat);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override { return aftBlob; }
    int32_t GetDataSize() override { return 0; }
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeBLOBFunction"; }
};

// The largest text a value cell holds, in bytes with its terminator.
inline constexpr int64_t MaxCellTextBytes = INT32_MAX;

} // namespace qvl
