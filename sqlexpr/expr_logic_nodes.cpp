/*
 * Evaluates the conditional part of an expression tree: logical and comparison tests, null
 * replacement, and the choice among alternatives. A Boolean node answers in two ways: GetDataValue
 * can yield NULL for NOT, AND and OR, while GetBooleanValue gives a plain true or false. The nodes
 * that choose a result pull values from their children and return their own cell. COALESCE and
 * CASE share one lazy step that settles the result type and size from the alternatives and caches
 * them, and CASE steers it by naming the children that are not results.
 */
#include "sqlexpr/expr_logic_nodes.h"

#include <algorithm>
#include <cstring>

#include "core/field_types.h"
#include "core/like_match.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/type_conversion.h"
#include "sqlexpr/expr_leaf_nodes.h"

namespace qvl {

namespace {

// The text of a cell as UTF-16 units into Out, bounded by the cell's data size.
void LoadWideText(const TQVLVariant& V, std::u16string& Out) {
    // The length counts UTF-16 units while the copy counts bytes, hence the factor 2.
    if (IsWideBaseType(V.GetDataType())) {
        const int32_t n = WideDataTextLength(V.GetPData(), V.GetDataSize());
        Out.resize(static_cast<size_t>(n));
        if (n > 0) std::memcpy(Out.data(), V.GetPData(), static_cast<size_t>(n) * 2);
        return;
    }
    const std::string_view a = AnsiDataText(V.GetPData(), V.GetDataSize());
    Out.resize(a.size());
    // Going through unsigned char keeps bytes above 127 positive: 0xE9 becomes unit 0x00E9, where
    // a signed char would give 0xFFE9.
    for (size_t i = 0; i < a.size(); ++i)
        Out[i] = static_cast<unsigned char>(a[i]);
}

// The escape character of a LIKE: its code, or -1 (with Null set) for a NULL escape.
int32_t LikeEscapeCharacter(const TQVLVariant& V, bool& Null) {
    Null = V.GetIsNull();
    if (Null) return -1;
    std::u16string text;
    if (IsStringOrClobBaseType(V.GetDataType()))
        LoadWideText(V, text);
    else
        text = V.GetAsWideString();
    if (text.size() != 1) throw EQVLException(30401, msg::ExprInvalidLikeEscape, {text, "LIKE"});
    return text[0];
}

// The value of child Index of Node; 12384 when the node lacks it.
const TQVLVariant& ChildValue(TQVLExprNode& Node, int32_t Index) {
    TQVLExprNode* child = Index < Node.GetChildrenCount() ? Node.Child(Index) : nullptr;
    const TQVLVariant* v = child != nullptr ? child->GetDataValue() : nullptr;
    if (v == nullptr) throw EQVLException(12384, msg::ExprNilPointer);
    return *v;
}

} // namespace

// ---- Boolean node -----------------------------------------------------------------------------

bool TQVLExprNodeBoolean::LikeTest() {
    const TQVLVariant& text = ChildValue(*this, 0);
    const TQVLVariant& pattern = ChildValue(*this, 1);
    // NULL is settled before the types are checked, so a NULL operand gives False even when its
    // type would be refused below.
    if (text.GetIsNull() || pattern.GetIsNull()) return false;
    // Both operands are taken as text: a number, date or Boolean by its text form, so that
    // 42 LIKE '4%' holds; kinds without a text form (bytes, BLOBs) are refused.
    const auto textual = [](TQVLBaseFieldType t) {
        return IsStringOrClobBaseType(t) || IsNumericBaseType(t) || IsDateTimeBaseType(t) ||
               t == bftLogical;
    };
    if (!textual(text.GetDataType()) || !textual(pattern.GetDataType()))
        throw EQVLException(30120, msg::ExprNotStringArgument, {"LIKE"});
    int32_t escape = NoLikeEscape;
    // The third child is optional; without it the pattern has no escape character at all.
    if (Children.size() > 2 && Children[2]) {
        bool null = false;
        escape = LikeEscapeCharacter(ChildValue(*this, 2), null);
        if (null) return false;
    }
    // One wide operand is enough to compare both as UTF-16, because wide text might not fit into
    // ANSI.
    if (IsWideBaseType(text.GetDataType()) || IsWideBaseType(pattern.GetDataType())) {
        const auto load = [](const TQVLVariant& V, std::u16string& Out) {
            if (IsStringOrClobBaseType(V.GetDataType()))
                LoadWideText(V, Out);
            else
                Out = V.GetAsWideString();
        };
        load(text, FWideText);
        load(pattern, FWidePattern);
        return LikeMatchWide(FWideText, FWidePattern, FCaseInsensitive, escape);
    }
    // An escape outside the ANSI range cannot occur in ANSI text: the pattern has none.
    if (escape > 0xFF) escape = NoLikeEscape;
    // These strings own the converted text that the views below point into. They must outlive the
    // match, and there are two because both views are in use at the same time.
    std::string textForm, patternForm;
    const auto view = [](const TQVLVariant& V, std::string& Form) -> std::string_view {
        if (IsStringOrClobBaseType(V.GetDataType()))
            return AnsiDataText(V.GetPData(), V.GetDataSize());
        Form = V.GetAsString();
        return Form;
    };
    return LikeMatchAnsi(view(text, textForm), view(pattern, patternForm), FCaseInsensitive,
                         escape);
}

// Child 0 is the value sought and the rest are the candidates. The search stops at the first equal
// one, so later candidates are not evaluated.
bool TQVLExprNodeBoolean::InListTest() {
    const TQVLVariant& value = ChildValue(*this, 0);
    if (value.GetIsNull()) return false;
    for (size_t i = 1; i < Children.size(); ++i) {
        if (!Children[i]) continue;
        if (value.Compare(*Children[i]->GetDataValue(), false, false, false) == cmprEqual)
            return true;
    }
    return false;
}

// Both bounds are inclusive: 5 BETWEEN 5 AND 10 compares equal, then lower, and holds. Swapped
// bounds are not reordered, so 7 BETWEEN 10 AND 5 fails at the first comparison. Any comparison
// result other than those named here counts as outside the range.
bool TQVLExprNodeBoolean::BetweenTest() {
    const TQVLVariant& value = ChildValue(*this, 0);
    const TQVLVariant& lower = ChildValue(*this, 1);
    const TQVLVariant& upper = ChildValue(*this, 2);
    if (value.GetIsNull() || lower.GetIsNull() || upper.GetIsNull()) return false;
    const TQVLCompareResult a = value.Compare(lower, false, FCaseInsensitive, false);
    if (a != cmprEqual && a != cmprGreater) return false;
    const TQVLCompareResult b = value.Compare(upper, false, FCaseInsensitive, false);
    return b == cmprEqual || b == cmprLower;
}

TQVLVariant* TQVLExprNodeBoolean::GetDataValue() {
    // Starting from a NULL of Boolean type lets the cases below express NULL by simply not setting
    // a value.
    SetNullOfType(Value, bftLogical);
    switch (Operator) {
    case doNOT: {
        const TQVLVariant& v = ChildValue(*this, 0);
        if (!v.GetIsNull()) Value.SetAsBoolean(!v.GetAsBoolean());
        break;
    }
    case doAND:
    case doOR: {
        // AND: any False gives False, else any NULL gives NULL; OR the same with True.
        const bool decider = Operator == doOR;
        bool anyNull = false, decided = false;
        for (auto& c : Children) {
            if (!c) continue;
            const TQVLVariant& v = *c->GetDataValue();
            if (v.GetIsNull()) {
                anyNull = true;
            } else if (v.GetAsBoolean() == decider) {
                decided = true;
                // The remaining operands cannot change the outcome and are not evaluated.
                break;
            }
        }
        if (decided)
            Value.SetAsBoolean(decider);
        else if (!anyNull)
            Value.SetAsBoolean(!decider);
        break;
    }
    // These operators are worked out in GetBooleanValue, whose switch has to cover each one listed
    // here, or evaluation ends in 30116.
    case doIN:
    case doNOTIN:
    case doBETWEEN:
    case doNOTBETWEEN:
    case doLIKE:
    case doNOTLIKE:
    case doISNULL:
    case doISNOTNULL:
        Value.SetAsBoolean(GetBooleanValue());
        break;
    default:
        throw EQVLException(30116, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    }
    return &Value;
}

// AND and OR stop at the first operand that settles them, so the order of the children decides
// which ones are evaluated. Nil children are ignored; with none left AND is true and OR false.
bool TQVLExprNodeBoolean::GetBooleanValue() {
    switch (Operator) {
    case doNOT:
        if (Children.empty() || !Children[0]) throw EQVLException(12384, msg::ExprNilPointer);
        return !Children[0]->GetBooleanValue();
    case doAND:
        for (auto& c : Children)
            if (c && !c->GetBooleanValue()) return false;
        return true;
    case doOR:
        for (auto& c : Children)
            if (c && c->GetBooleanValue()) return true;
        return false;
    case doIN:
        return InListTest();
    case doNOTIN:
        return !InListTest();
    case doBETWEEN:
        return BetweenTest();
    case doNOTBETWEEN:
        return !BetweenTest();
    case doLIKE:
        return LikeTest();
    case doNOTLIKE:
        return !LikeTest();
    case doISNULL:
        return ChildValue(*this, 0).GetIsNull();
    case doISNOTNULL:
        return !ChildValue(*this, 0).GetIsNull();
    default:
        throw EQVLException(30116, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    }
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeBoolean::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeBoolean>(aParentExpr, false, false);
}

// ---- ISNULL -----------------------------------------------------------------------------------

TQVLExprNodeIsNullFunction::TQVLExprNodeIsNullFunction(TQVLExpression* aParentExpr,
                                                       TQVLDataOperator Op, TQVLExprNode* Node1,
                                                       TQVLExprNode* Node2)
    : TQVLExprNode(aParentExpr, Op, Node1, Node2, false, false) {}

// The number of children selects the form: one asks whether the operand is NULL and gives a
// Boolean, two replace a NULL first operand by the second.
TQVLVariant* TQVLExprNodeIsNullFunction::GetDataValue() {
    if (Children.size() == 1) {
        Value.SetAsBoolean(Children[0]->GetDataValue()->GetIsNull());
    } else if (Children.size() == 2) {
        Value.Assign(Children[0]->GetDataValue(), true, true);
        if (!Value.GetIsNull()) return &Value;
        // The types are looked up on the first NULL only, then kept for later rows. A type
        // mismatch is therefore not reported as long as the first operand has a value.
        if (FType1 == aftUnknown) FType1 = Children[0]->GetDataType();
        if (FType2 == aftUnknown) FType2 = Children[1]->GetDataType();
        // Different types are accepted when both are scalar, since one can then be converted to
        // the other.
        if (FType1 != FType2 && !(IsScalarAdvancedType(FType1) && IsScalarAdvancedType(FType2)))
            throw EQVLException(11600, msg::ExprTypesMismatch,
                                {GetOperatorName(doISNULLFUNCTION), static_cast<int32_t>(FType1),
                                 static_cast<int32_t>(FType2)});
        Value.Assign(Children[1]->GetDataValue(), false, true);
        // The replacement takes the first operand's type: with a text column first and the number
        // 5 second, a NULL row yields the text form of 5.
        Value.Cast(AdvancedFieldTypeToBaseFieldType(FType1));
    }
    return &Value;
}

// Either operand may become the result, so the larger size is reported. The one-operand form is
// Boolean and needs none.
int32_t TQVLExprNodeIsNullFunction::GetDataSize() {
    if (Children.size() != 2) return 0;
    return std::max(Children[0]->GetDataSize(), Children[1]->GetDataSize());
}

TQVLAdvancedFieldType TQVLExprNodeIsNullFunction::GetDataType() {
    if (Children.size() == 1) return aftBoolean;
    if (Children.size() == 2)
        return PromoteAdvancedFieldTypes(Children[0]->GetDataType(), Children[1]->GetDataType());
    return aftUnknown;
}

// The one-operand form always has an answer. With two operands a NULL can only come through the
// second one.
bool TQVLExprNodeIsNullFunction::HasNullValues() {
    return Children.size() == 2 && Children[1]->HasNullValues();
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeIsNullFunction::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeIsNullFunction>(aParentExpr, doISNULLFUNCTION, nullptr,
                                                        nullptr);
}

void TQVLExprNodeIsNullFunction::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeIsNullFunction*>(Source);
    FType1 = s->FType1;
    FType2 = s->FType2;
}

// ---- NULLIF -----------------------------------------------------------------------------------

TQVLExprNodeNullIfFunction::TQVLExprNodeNullIfFunction(TQVLExpression* aParentExpr,
                                                       TQVLDataOperator Op, TQVLExprNode* Node1,
                                                       TQVLExprNode* Node2)
    : TQVLExprNode(aParentExpr, Op, Node1, Node2, false, false) {}

// NULLIF(5, 5) gives NULL and NULLIF(5, 3) gives 5.
TQVLVariant* TQVLExprNodeNullIfFunction::GetDataValue() {
    if (Children.size() != 2) return &Value;
    // A copy is taken because SetNull below must change this node's cell and not the operand's.
    Value.Assign(Children[0]->GetDataValue(), true, true);
    if (Value.Compare(*Children[1]->GetDataValue(), false, FCaseInsensitive, FPartialKey) ==
        cmprEqual)
        Value.SetNull();
    return &Value;
}

// Size and type come from the first operand alone, as the result is either that operand or NULL.
int32_t TQVLExprNodeNullIfFunction::GetDataSize() {
    return Children.empty() ? 0 : Children[0]->GetDataSize();
}

TQVLAdvancedFieldType TQVLExprNodeNullIfFunction::GetDataType() {
    return Children.empty() ? aftUnknown : Children[0]->GetDataType();
}

bool TQVLExprNodeNullIfFunction::HasNullValues() {
    return !Children.empty() && Children[0]->HasNullValues();
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeNullIfFunction::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeNullIfFunction>(aParentExpr, doNULLIFFUNCTION, nullptr,
                                                        nullptr);
}

// ---- Result type from alternatives ------------------------------------------------------------

TQVLExprNodeVarcharResultFunction::TQVLExprNodeVarcharResultFunction(
    TQVLExpression* aParentExpr, TQVLOwnedExprNodes NodeList)
    : TQVLExprNode(aParentExpr, false, false) {
    // Ownership of the alternatives passes to this node.
    Children = std::move(NodeList);
}

// The settled type and size travel with the copy, so it does not have to work them out again.
void TQVLExprNodeVarcharResultFunction::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeVarcharResultFunction*>(Source);
    FBaseType = s->FBaseType;
    FType = s->FType;
    FSize = s->FSize;
}

// By default each child is a possible result; CASE overrides this to leave out its WHEN parts.
bool TQVLExprNodeVarcharResultFunction::SkipChildForResultType(int32_t) {
    return false;
}

// An unknown FType marks the work as still to be done. Once settled, the result is not revised if
// the children change later.
void TQVLExprNodeVarcharResultFunction::DetectResultType() {
    if (FType != aftUnknown) return;
    // The type promotes over the alternatives; a text result is as wide as the widest of them,
    // each text alternative by its size and each other one by its text width, so that no
    // alternative is cut. NULL constants carry neither a type nor a size.
    int32_t size = 0;
    // Stays true until an alternative with a usable type turns up, so it also tells afterwards
    // that there was none.
    bool first = true;
    for (int32_t i = 0; i < GetChildrenCount(); ++i) {
        TQVLExprNode* c = Child(i);
        if (c == nullptr || SkipChildForResultType(i)) continue;
        const auto* constant = dynamic_cast<const TQVLExprNodeConst*>(c);
        if (constant != nullptr && constant->Value.GetIsNull()) continue;
        const TQVLAdvancedFieldType t = c->GetDataType();
        int32_t width = TextWidthOfType(t);
        if (IsStringType(t)) {
            width = c->GetDataSize();
            // A text of unknown size (0) is taken at the default size; a constant's 0 is exact.
            if (width <= 0 && constant == nullptr) width = DefaultTextResultSize;
        }
        // The width grows with each alternative, text or not, because a later one may still turn
        // the result into text. A constant 'abc' with a text column of size 10 gives 10.
        size = std::max(size, width);
        FType = first ? t : PromoteAdvancedFieldTypes(FType, t);
        first = false;
    }
    if (first) {
        // Only NULL constants: the type of the first alternative, as before.
        for (int32_t i = 0; i < GetChildrenCount() && first; ++i) {
            TQVLExprNode* c = Child(i);
            if (c == nullptr || SkipChildForResultType(i)) continue;
            FType = c->GetDataType();
            first = false;
        }
    }
    FBaseType = AdvancedFieldTypeToBaseFieldType(FType);
    // A width of 0 remains when the only texts are empty constants or NULLs; the default size then
    // stands in for it. Results that are not text have size 0.
    FSize = IsStringType(FType) ? (size > 0 ? size : DefaultTextResultSize) : 0;
}

// ---- COALESCE ---------------------------------------------------------------------------------

TQVLVariant* TQVLExprNodeCoalesceFunction::GetDataValue() {
    // The base type and size used in the loop are set by this call.
    DetectResultType();
    for (auto& c : Children) {
        if (!c) continue;
        // A copy, since the cast and the cut below alter the cell and must not reach into the
        // child's data.
        Value.Assign(c->GetDataValue(), true, true);
        if (Value.GetIsNull()) continue;
        if (FBaseType != bftUnknown) Value.Cast(FBaseType);
        // The cut follows the cast, because only then is the length of the final text known. With
        // a size of 5, 'abcdefg' becomes 'abcde'.
        if (FSize > 0 && IsStringType(FBaseType) && Value.StrLen() > FSize) {
            if (IsWideBaseType(FBaseType))
                Value.SetAsWideString(Value.GetAsWideString().substr(0, static_cast<size_t>(FSize)));
            else
                Value.SetAsString(Value.GetAsString().substr(0, static_cast<size_t>(FSize)));
        }
        return &Value;
    }
    // No alternative had a value, so the cell still holds the NULL taken from the last one
    // evaluated.
    return &Value;
}

int32_t TQVLExprNodeCoalesceFunction::GetDataSize() {
    DetectResultType();
    return FSize;
}

TQVLAdvancedFieldType TQVLExprNodeCoalesceFunction::GetDataType() {
    DetectResultType();
    return FType;
}

// Evaluates the whole node, so the answer holds for the current row only and the fields below must
// already be bound.
bool TQVLExprNodeCoalesceFunction::HasNullValues() {
    return GetDataValue()->GetIsNull();
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeCoalesceFunction::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeCoalesceFunction>(aParentExpr, TQVLOwnedExprNodes{});
}

// ---- CASE -------------------------------------------------------------------------------------

TQVLExprNodeCase::TQVLExprNodeCase(TQVLExpression* aParentExpr, bool aSimpleForm,
                                   int32_t aNumWhen, TQVLOwnedExprNodes NodeList)
    : TQVLExprNodeVarcharResultFunction(aParentExpr, std::move(NodeList)),
      FSimpleForm(aSimpleForm), FNumWhen(aNumWhen) {}

TQVLVariant* TQVLExprNodeCase::GetDataValue() {
    // This NULL is what remains when no branch applies and there is no ELSE.
    SetNullOfType(Value, FBaseType);
    const int32_t count = GetChildrenCount();
    // Links the chosen result instead of copying it, so the value depends on that child's cell. An
    // index past the end or a nil child leaves the NULL in place.
    const auto take = [this, count](int32_t i) {
        if (i < count && Child(i) != nullptr) Value.Assign(Child(i)->GetDataValue(), false, true);
    };
    if (FSimpleForm) {
        if (count == 0 || Child(0) == nullptr) return &Value;
        const TQVLVariant& operand = *Child(0)->GetDataValue();
        // The operand is child 0, followed by WHEN and THEN pairs, then the ELSE. With two WHENs
        // the pairs are (1, 2) and (3, 4), and i reaches 5, which is 2 * 2 + 1, for the ELSE. The
        // operand is evaluated once, before the loop.
        for (int32_t i = 1; i < count; i += 2) {
            if (i >= 2 * FNumWhen + 1) {
                take(i);
                break;
            }
            if (Child(i) == nullptr) continue;
            if (operand.Compare(*Child(i)->GetDataValue(), false, FCaseInsensitive, false) ==
                cmprEqual) {
                take(i + 1);
                break;
            }
        }
    } else {
        // Without an operand the pairs begin at 0: two WHENs give (0, 1) and (2, 3), and i = 4 is
        // the ELSE. Conditions after the first true one are not evaluated, nor are the results not
        // chosen.
        for (int32_t i = 0; i < count; i += 2) {
            if (i >= 2 * FNumWhen) {
                take(i);
                break;
            }
            if (Child(i) != nullptr && Child(i)->GetBooleanValue()) {
                take(i + 1);
                break;
            }
        }
    }
    return &Value;
}

int32_t TQVLExprNodeCase::GetDataSize() {
    DetectResultType();
    return FSize;
}

TQVLAdvancedFieldType TQVLExprNodeCase::GetDataType() {
    DetectResultType();
    return FType;
}

bool TQVLExprNodeCase::HasNullValues() {
    return GetDataValue()->GetIsNull();
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeCase::CreateEmptyNode(TQVLExpression* aParentExpr) {
    // The form and the WHEN count are placeholders that Assign replaces.
    return std::make_unique<TQVLExprNodeCase>(aParentExpr, false, 0, TQVLOwnedExprNodes{});
}

// The form and the WHEN count decide how child indexes are read, so the copy must take both along
// with the rest.
void TQVLExprNodeCase::Assign(const TQVLExprNode* Source) {
    TQVLExprNodeVarcharResultFunction::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeCase*>(Source);
    FSimpleForm = s->FSimpleForm;
    FElseExists = s->FElseExists;
    FNumWhen = s->FNumWhen;
}

// A WHEN part only selects a branch; letting its type or width in could change the type of the
// result.
bool TQVLExprNodeCase::SkipChildForResultType(int32_t Index) {
    if (FSimpleForm) return Index % 2 == 1 && Index <= 2 * FNumWhen;
    // With two WHENs this leaves out 0 and 2, so the results at 1 and 3 and the ELSE at 4 are
    // counted.
    return Index % 2 == 0 && Index < 2 * FNumWhen;
}

} // namespace qvl
