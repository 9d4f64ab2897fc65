/*
 * Evaluates the numeric operators and functions of an expression tree. GetDataValue usually loads
 * the first child's value into the node's own Value cell, lets that cell carry out the operation
 * in place and returns a pointer to it, so the next evaluation overwrites the result. Second
 * operands are passed either as the child's own cell or as a copy in FArgument. CUMSUM and CUMPROD
 * differ: their total stays in Value from one call to the next, with FPriorValue marking that it
 * has begun, so each evaluation counts as a step. GetDataType and GetDataSize declare the result
 * without evaluating an operand.
 */
#include "sqlexpr/expr_arithmetic_nodes.h"

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

namespace {

// The value of child Index; 12384 when the node lacks it.
const TQVLVariant& ChildValue(TQVLExprNode& Node, int32_t Index) {
    // An index past the last child, an empty child slot and a child that returns no cell all end
    // in the same 12384. The reference returned is to the child's cell, not to a copy.
    TQVLExprNode* child = Index < Node.GetChildrenCount() ? Node.Child(Index) : nullptr;
    const TQVLVariant* v = child != nullptr ? child->GetDataValue() : nullptr;
    if (v == nullptr) throw EQVLException(12384, msg::ExprNilPointer);
    return *v;
}

// The child-count check of the functions that need at least Expected operands.
void CheckChildCount(const TQVLExprNode& Node, int32_t Code, int32_t Expected) {
    // Sets a minimum only, so extra operands pass. ATAN2 with one operand raises 12500 with the
    // operator's name, 1 and 2.
    if (Node.GetChildrenCount() >= Expected) return;
    throw EQVLException(Code, msg::ExprInvalidParamCount,
                        {GetOperatorName(Node.Operator), Node.GetChildrenCount(), Expected});
}

// The code under which a function with a minimum child count reports too few; 0 for none.
int32_t ChildCountCode(TQVLDataOperator Op) noexcept {
    // Operators answered with 0 skip the count check in GetDataValue; if they lack an operand,
    // ChildValue reports it as 12384 when the operand is read.
    switch (Op) {
    case doEXP:
        return 12485;
    case doLOG:
        return 12486;
    case doLOG10:
        return 12487;
    case doCOS:
        return 12493;
    case doSIN:
        return 12494;
    case doACOS:
        return 12497;
    case doASIN:
        return 12498;
    case doATAN:
        return 12499;
    case doATAN2:
        return 12500;
    case doCOT:
        return 12504;
    case doTAN:
        return 12505;
    case doSQR:
        return 12509;
    case doSQRT:
        return 12510;
    case doDEGREES:
        return 12515;
    case doRADIANS:
        return 12516;
    case doCUMSUM:
        return 11766;
    case doCUMPROD:
        return 11767;
    default:
        return 0;
    }
}

// Arithmetic takes numbers, dates and text, never a Boolean: 50400 with the operator's symbol.
void RefuseBoolean(const TQVLVariant& V, std::string_view Symbol) {
    // Looks at the type alone, so a NULL in a cell typed as Boolean is refused as well.
    if (V.GetDataType() == bftLogical)
        throw EQVLException(50400, msg::ExprBooleanArithmetic, {Symbol});
}

} // namespace

TQVLExprNodeArithmetic::TQVLExprNodeArithmetic(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                                               TQVLExprNode* Node)
    : TQVLExprNode(aParentExpr, Op, Node, false, false) {}

// The node has a single FArgument, so a second call overwrites what the first returned; an
// operation can hold only one copied operand at a time.
TQVLVariant& TQVLExprNodeArithmetic::ArgumentCopy(int32_t Index) {
    FArgument.Assign(&ChildValue(*this, Index), true, false);
    return FArgument;
}

// The first call seeds the total and later calls step it. CUMSUM over 5, NULL, 7 gives 5, 5, 12;
// CUMPROD over NULL, 4, 3 gives 1, 4, 12.
void TQVLExprNodeArithmetic::RunningAggregate() {
    const bool sum = Operator == doCUMSUM;
    const TQVLVariant& v = ChildValue(*this, 0);
    // A NULL passes whatever its type; only a value that is present must be numeric.
    if (!v.GetIsNull() && !v.IsNumericDataType())
        throw EQVLException(sum ? 11765 : 11768, msg::ExprNotNumericArgument,
                            {sum ? "CUMSUM" : "CUMPROD"});
    // Integer kinds run as 64-bit values, the type the node declares.
    const TQVLBaseFieldType runType = v.IsIntegerDataType() ? bftSignedInt64 : v.GetDataType();
    // A missing FPriorValue means no row has been taken yet. It is set on the first row even when
    // that operand is NULL, so the seeding happens once.
    if (!FPriorValue) {
        auto prior = std::make_unique<TQVLVariant>();
        prior->Assign(&v, true, false);
        if (!v.GetIsNull()) {
            Value.Clear(bftUnknown);
            Value.Assign(&v, true, false);
            Value.Cast(runType);
        } else {
            // A leading NULL starts from the neutral element, 0 for a sum and 1 for a product, so
            // the first result is a number and not NULL.
            Value.Clear(v.IsIntegerDataType() ? bftSignedInt64 : bftExtended);
            if (v.IsIntegerDataType())
                Value.SetAsInt64(sum ? 0 : 1);
            else
                Value.SetAsExtended(sum ? 0 : 1);
        }
        // Stored last: if seeding Value throws, the node still counts as not started and the next
        // call seeds again.
        FPriorValue = std::move(prior);
        return;
    }
    // A later NULL leaves both the total and FPriorValue alone, so the row shows the previous
    // total again.
    if (v.GetIsNull()) return;
    // The step is computed aside, so that a failed step leaves the running value as it was.
    FStep.Assign(&Value, true, false);
    if (sum)
        FStep.Add(v);
    else
        FStep.Mul(v);
    FPriorValue->Assign(&v, true, false);
    Value.Assign(&FStep, true, false);
}

TQVLVariant* TQVLExprNodeArithmetic::GetDataValue() {
    const int32_t count = GetChildrenCount();
    if (const int32_t code = ChildCountCode(Operator); code != 0)
        CheckChildCount(*this, code, Operator == doATAN2 ? 2 : 1);
    // Value is reused from one evaluation to the next, so the maximum string length set on it is
    // reset before the new operand goes in.
    auto load = [this] {
        Value.SetMaxStrLen(0);
        Value.Assign(&ChildValue(*this, 0), false, false);
    };
    switch (Operator) {
    case doADD: {
        load();
        // A Boolean may join text (concatenation), never a sum.
        bool anyString = Value.IsStringDataType(), anyNull = Value.GetIsNull();
        bool anyBoolean = Value.GetDataType() == bftLogical;
        // The flags are gathered over all operands because text may come last: whether a Boolean
        // is allowed, or a NULL decides the result, is known only after the loop.
        for (int32_t i = 1; i < count; ++i) {
            const TQVLVariant& v = ChildValue(*this, i);
            anyString = anyString || v.IsStringDataType();
            anyNull = anyNull || v.GetIsNull();
            anyBoolean = anyBoolean || v.GetDataType() == bftLogical;
            Value.SetMaxStrLen(0);
            Value.Add(v);
        }
        Value.SetMaxStrLen(0);
        if (anyBoolean && !anyString) throw EQVLException(50400, msg::ExprBooleanArithmetic, {"+"});
        // Without text one NULL makes the whole sum NULL, as in 1 + NULL + 2. With text among the
        // operands, whatever Add produced stands. The Boolean check comes first, so TRUE + NULL
        // without text raises 50400.
        if (!anyString && anyNull) Value.SetNull();
        break;
    }
    case doSUB:
        load();
        RefuseBoolean(Value, "-");
        // A single child means unary minus. Otherwise two operands are read, while + and * fold
        // all their children from left to right.
        if (count == 1) {
            Value.InvertValue();
        } else {
            const TQVLVariant& v = ChildValue(*this, 1);
            RefuseBoolean(v, "-");
            Value.Sub(v);
        }
        break;
    case doMUL:
        load();
        RefuseBoolean(Value, "*");
        for (int32_t i = 1; i < count; ++i) {
            const TQVLVariant& v = ChildValue(*this, i);
            // Checked before each step, and text among the operands does not excuse a Boolean here
            // as it does for +.
            RefuseBoolean(v, "*");
            Value.Mul(v);
        }
        break;
    case doDIV: {
        load();
        RefuseBoolean(Value, "/");
        const TQVLVariant& v = ChildValue(*this, 1);
        RefuseBoolean(v, "/");
        Value.Division(v);
        break;
    }
    case doABS:
        load();
        Value.AbsData();
        break;
    case doCEILING:
        load();
        Value.CeilingData();
        break;
    case doFLOOR:
        load();
        Value.FloorData();
        break;
    case doSIGN:
        load();
        Value.SignData();
        break;
    case doMOD:
        load();
        RefuseBoolean(Value, "%");
        // ArgumentCopy fills FArgument, which the next line passes on, so this check must stay
        // ahead of ModData.
        RefuseBoolean(ArgumentCopy(1), "%");
        Value.ModData(FArgument);
        break;
    case doPOWER:
        load();
        Value.PowerData(ArgumentCopy(1));
        break;
    case doRANDOM:
        if (count == 0) {
            Value.RandomData(nullptr);
        } else {
            // A typed, non-NULL cell asks for the integer form from the first row on.
            Value.Clear(bftSignedInt32);
            Value.SetAsInteger(0);
            Value.RandomData(&ArgumentCopy(0));
        }
        break;
    case doROUND:
    case doTRUNCATE: {
        load();
        // A null pointer tells the cell that no number of decimals was given.
        TQVLVariant* decimals = count >= 2 ? &ArgumentCopy(1) : nullptr;
        if (Operator == doROUND)
            Value.RoundData(decimals);
        else
            Value.TruncateData(decimals);
        break;
    }
    case doBitwiseNOT:
        load();
        Value.NotData();
        break;
    case doBitwiseAND:
        load();
        Value.AndData(ChildValue(*this, 1));
        break;
    case doBitwiseOR:
        load();
        Value.OrData(ChildValue(*this, 1));
        break;
    case doXOR:
        load();
        Value.XorData(ChildValue(*this, 1));
        break;
    case doSHL:
        load();
        Value.ShlData(ChildValue(*this, 1));
        break;
    case doSHR:
        load();
        Value.ShrData(ChildValue(*this, 1));
        break;
    case doHEX: {
        // Only 1 and 2 select a special form; any other number, such as 0 or 3, gives the default
        // form without an error.
        int32_t format = 0;
        if (count >= 2) format = ChildValue(*this, 1).GetAsInteger();
        load();
        Value.HexData(format == 1   ? ahexfDollar
                      : format == 2 ? ahexfZeroX
                                    : ahexfDefault);
        break;
    }
    case doEXP:
        load();
        Value.ExpData();
        break;
    case doLOG10:
        load();
        Value.Log10Data();
        break;
    case doCOS:
        load();
        Value.CosData();
        break;
    case doSIN:
        load();
        Value.SinData();
        break;
    case doACOS:
        load();
        Value.AcosData();
        break;
    case doASIN:
        load();
        Value.AsinData();
        break;
    case doATAN:
        load();
        Value.AtanData();
        break;
    case doCOT:
        load();
        Value.CotData();
        break;
    case doTAN:
        load();
        Value.TanData();
        break;
    case doSQR:
        load();
        Value.SqrData();
        break;
    case doSQRT:
        load();
        Value.SqrtData();
        break;
    case doDEGREES:
        load();
        Value.DegreesData();
        break;
    case doRADIANS:
        load();
        Value.RadiansData();
        break;
    case doLOG:
        load();
        // The second operand is optional, and a null pointer stands for its absence; the count
        // check above asks for one operand only.
        Value.LogData(count >= 2 ? &ChildValue(*this, 1) : nullptr);
        break;
    case doATAN2:
        load();
        Value.Atan2Data(&ChildValue(*this, 1));
        break;
    case doPI:
        // No operand is loaded, so the cell is given its type here, matching the aftExtended that
        // GetDataType declares.
        Value.Clear(bftExtended);
        Value.PiData();
        break;
    case doCUMSUM:
    case doCUMPROD:
        // Reading the value is not repeatable: two reads on a first row holding 5 give 5 and then
        // 10.
        RunningAggregate();
        break;
    default:
        // A node fresh from CreateEmptyNode, still doUNDEFINED, ends here if it is evaluated.
        throw EQVLException(30121, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    }
    return &Value;
}

TQVLAdvancedFieldType TQVLExprNodeArithmetic::GetDataType() {
    const int32_t count = GetChildrenCount();
    switch (Operator) {
    case doMOD:
        return aftLargeint;
    case doHEX:
        return aftString;
    case doROUND:
    case doTRUNCATE:
        // The declared type follows the operand count, not the value; the two-operand form is
        // text, and GetDataSize gives the size that goes with it.
        return count == 1 ? aftLargeint : aftString;
    case doRANDOM:
        return count == 0 ? aftExtended : aftInteger;
    case doCEILING:
    case doFLOOR:
        return aftInteger;
    case doPOWER: {
        const TQVLAdvancedFieldType t = count > 0 && Child(0) ? Child(0)->GetDataType() : aftUnknown;
        // Only the first operand's type decides; the exponent's type is not consulted.
        return IsIntegerBaseType(AdvancedFieldTypeToBaseFieldType(t)) ? aftLargeint : aftExtended;
    }
    case doCUMSUM:
    case doCUMPROD: {
        if (count == 0 || !Child(0)) return aftUnknown;
        const TQVLAdvancedFieldType t = Child(0)->GetDataType();
        // These four types are kept; any other operand type is declared 64-bit, in step with the
        // cast RunningAggregate applies to integers.
        if (t == aftSingle || t == aftDouble || t == aftExtended || t == aftCurrency) return t;
        return aftLargeint;
    }
    case doPI:
        return aftExtended;
    default:
        return TQVLExprNode::GetDataType();
    }
}

int32_t TQVLExprNodeArithmetic::GetDataSize() {
    // A fixed size that does not depend on the operands; the condition must stay in step with the
    // text case of GetDataType.
    if ((Operator == doROUND || Operator == doTRUNCATE) && GetChildrenCount() >= 2) return 324;
    return TQVLExprNode::GetDataSize();
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeArithmetic::CreateEmptyNode(TQVLExpression* aParentExpr) {
    // The node has neither operator nor child yet; Assign is meant to fill it from a source node.
    return std::make_unique<TQVLExprNodeArithmetic>(aParentExpr, doUNDEFINED, nullptr);
}

void TQVLExprNodeArithmetic::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    // Dropping the marker is enough to restart: the next RunningAggregate call clears Value before
    // seeding it. If the source stood at 12 and the copy first reads 5, the copy gives 5.
    FPriorValue.reset();
}

} // namespace qvl
