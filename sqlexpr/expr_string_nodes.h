// The string operators and functions: concatenation, UPPER, LOWER, the TRIM forms, LENGTH, POS,
// SUBSTRING, ASCII, CHR, REPEAT and REPLACE. Each works on UTF-16 text when its operand is of a
// wide kind and on ANSI text otherwise, and returns text of the same width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sqlexpr/expr_node.h"

namespace qvl {

enum TQVLTrimType : uint8_t { attLeading, attTrailing, attBoth };

class TQVLExprNodeStringFunction : public TQVLExprNode {
public:
    // Base creation with Op and the nodes (nil ones left out); further operands of a
    // concatenation are appended by the parser.
    TQVLExprNodeStringFunction(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                               TQVLExprNode* Node1, TQVLExprNode* Node2, TQVLTrimType aTrimType,
                               bool CaseInsensitive, bool PartialKey);

    TQVLVariant* GetDataValue() override;
    TQVLAdvancedFieldType GetDataType() override;
    int32_t GetDataSize() override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    // The base copy and the trim type; the concatenation type is detected again.
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeStringFunction"; }

    // The declared type and size of a concatenation. Detection runs over every child when
    // forced; otherwise it takes in only the children appended since it last ran, so building a
    // concatenation one operand at a time stays linear. Operands that are not strings are
    // wrapped in cast nodes to the detected string type.
    void DetectConcatResultType(bool bForceDetect);

    TQVLTrimType FTrimType = attBoth;
    int32_t FConcatDataSize = 0;
    TQVLAdvancedFieldType FConcatDataType = aftUnknown;

private:
    // Loads the operand text into the cell (child 1 for TRIM with a trim character).
    void LoadText();
    void Concatenate();
    void ChangeCase(bool Upper);
    void TrimBlanks(bool Leading, bool Trailing);
    void TrimByCharacter();
    void Length();
    void Position();
    void Substring();
    void Ascii();
    void Chr();
    void Repeat();
    void Replace();

    int32_t FDetectedCount = 0;       // children taken into the concatenation type
    int64_t FConcatStringSize = 0;    // sum of the string children's sizes
    bool FConcatHasOthers = false;    // some child was not a string
    std::vector<int32_t> FPendingCasts; // non-string children waiting for a known type
    TQVLVariant FArgument;            // an operand converted here rather than in its node
};

} // namespace qvl
