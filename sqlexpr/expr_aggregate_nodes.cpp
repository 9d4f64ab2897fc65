/*
 * Computes SQL aggregates group by group, and reads a table's last autoinc value. Accumulate takes
 * in one row at a time and starts a group through Init if none is running; GetDataValue turns what
 * has been gathered into the result and raises an error before the start. Plain SUM, AVG, MIN, MAX
 * and COUNT need only running values and a counter, while DISTINCT, GROUP_CONCAT and STDDEV also
 * prepare a table of values. The system node gathers no rows: it opens a table reader when built
 * or copied and asks it on evaluation.
 */
#include "sqlexpr/expr_aggregate_nodes.h"

#include <cmath>
#include <limits>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "sqlexpr/expr_leaf_nodes.h"

namespace qvl {

namespace {

bool IsFloatKind(TQVLAdvancedFieldType T) noexcept {
    return T == aftSingle || T == aftDouble || T == aftExtended || T == aftCurrency;
}

bool IsStringKind(TQVLAdvancedFieldType T) noexcept {
    return T != aftUnknown && IsStringOrClobBaseType(AdvancedFieldTypeToBaseFieldType(T));
}

} // namespace

// ---- Aggregates -------------------------------------------------------------------------------

TQVLExprNodeAggregated::TQVLExprNodeAggregated(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                                               TQVLExprNode* Node, TQVLExprNode* Separator,
                                               bool Distinct, bool Descending)
    : TQVLExprNode(aParentExpr, Op, Node, Separator, false, false), FDistinct(Distinct),
      FDescending(Descending) {}

void TQVLExprNodeAggregated::Init() {
    // Clears what the last group left behind. Resetting FKindChecked makes Accumulate look at the
    // operand's class again, so a child replaced between groups is not taken for the old one.
    Started() = true;
    FKindChecked = nullptr;
    Counter() = 0;
    SetNullOfType(Running(), bftUnknown);
    FConcatPending = false;
    FConcatAny = false;
    if (Operator == doAVG) Sum().Clear(bftUnknown);
    // The separator is worked out only while both forms are empty, so a non-empty one serves all
    // later groups. Without a second child it is a comma; a NULL separator joins the values with
    // nothing between them.
    if (Operator == doGROUP_CONCAT && FGroupConcatSeparatorAnsi.empty() &&
        FGroupConcatSeparatorWide.empty()) {
        FGroupConcatSeparatorAnsi.assign(1, ',');
        FGroupConcatSeparatorWide.assign(1, u',');
        if (GetChildrenCount() > 1 && Child(1) != nullptr) {
            if (TQVLVariant* sep = Child(1)->GetDataValue()) {
                FGroupConcatSeparatorWide = sep->GetIsNull() ? u"" : sep->GetAsWideString();
                FGroupConcatSeparatorAnsi = sep->GetIsNull() ? "" : sep->GetAsString();
            }
        }
    }
    // The rest prepares the value table, which the plain aggregates do without.
    if (!FDistinct && Operator != doGROUP_CONCAT && Operator != doSTDDEV) return;
    if (GetChildrenCount() == 0 || Child(0) == nullptr)
        throw EQVLException(11338, msg::ExprNoChildren);
    TQVLAdvancedFieldType type = Child(0)->GetDataType();
    int32_t size = Child(0)->GetDataSize();
    if (Operator == doSTDDEV) {
        // STDDEV stores doubles whatever the operand's type, and Accumulate casts each value to
        // match. xm is the sum of the values, from which StdDev gets the mean.
        type = aftDouble;
        size = 0;
        xm = 0;
    }
    // One table for the node's life, emptied for each group.
    if (FTempTable == nullptr) FTempTable = MakeExprValueTable();
    FTempTable->Prepare(type, size, FDescending);
}

bool TQVLExprNodeAggregated::SetAggregateState(TQVLAggregateState* State) noexcept {
    // The value table belongs to the node and not to the state, so a node that uses one refuses a
    // state. Passing nullptr is always accepted and detaches the current state.
    if (State != nullptr && UsesValueTable()) return false;
    FState = State;
    return true;
}

void TQVLExprNodeAggregated::AddCount(int32_t Increment) {
    // Adds in 64 bits and tests the range before storing, so 2147483647 plus 1 raises 50603 and
    // leaves the counter as it was.
    int32_t& counter = Counter();
    const int64_t n = static_cast<int64_t>(counter) + Increment;
    if (n > std::numeric_limits<int32_t>::max() || n < std::numeric_limits<int32_t>::min())
        throw EQVLException(50603, msg::ExprAggregateCountOverflow,
                            {std::string(GetOperatorName(Operator))});
    counter = static_cast<int32_t>(n);
}

bool TQVLExprNodeAggregated::AddIfNew(TQVLVariant& V) {
    // True means that the value was new and is now stored, so callers add to their totals only
    // then. FTempTable must exist, which Init sees to for DISTINCT.
    if (!FTempTable->IsEmpty() && FTempTable->Contains(V)) return false;
    FTempTable->Add(V);
    return true;
}

void TQVLExprNodeAggregated::Accumulate(int32_t Increment) {
    // The first row starts the group. For a group without rows Init has to be called separately,
    // or GetDataValue raises 50401.
    if (!Started()) Init();
    // COUNT(*) reads nothing of the row.
    if (Operator == doCOUNTALL && GetChildrenCount() == 0) {
        AddCount(Increment);
        return;
    }
    TQVLVariant& running = Running();
    TQVLVariant& avgSum = Sum();
    if (GetChildrenCount() > 0 && Child(0) != nullptr) {
        TQVLExprNode* child = Child(0);
        // Remembers the operand's class, so the dynamic_cast runs once per group and not for each
        // row.
        if (child != FKindChecked) {
            FKindChecked = child;
            FChildIsField = dynamic_cast<TQVLExprNodeField*>(child) != nullptr;
        }
        // DISTINCT stays out of this shortcut because its values must pass through the table
        // first.
        if (FChildIsField && !FDistinct && (Operator == doSUM || Operator == doCOUNT)) {
            // A whole-number column counted or summed: its value is read where the row lies and
            // the running 64-bit sum grows in place (a NULL, another type and an overflow go the
            // general way, which reports the overflow).
            int64_t x = 0;
            if (static_cast<TQVLExprNodeField*>(child)->ReadInteger(x)) {
                if (Operator == doCOUNT) {
                    AddCount(Increment);
                    return;
                }
                int64_t sum = 0;
                if (running.GetIsNull()) {
                    running.SetAsInt64(x);
                    return;
                }
                // On overflow running keeps its old value, so the general way can add the same x
                // without counting it twice.
                if (running.GetDataType() == bftSignedInt64 &&
                    !__builtin_add_overflow(running.GetAsInt64(), x, &sum)) {
                    running.SetAsInt64(sum);
                    return;
                }
            }
        }
    }
    // The general way (no value is made for the whole-number way above).
    TQVLVariant v;
    if (GetChildrenCount() > 0 && Child(0) != nullptr) {
        TQVLExprNode* child = Child(0);
        if (FChildIsField) {
            // A column has a NULL only in its own value: it is read once.
            TQVLVariant* value = child->GetDataValue();
            if (value != nullptr && !value->GetIsNull()) v.Assign(value, false);
        } else if (!child->HasNullValues()) {
            if (TQVLVariant* value = child->GetDataValue()) v.Assign(value, false);
        }
        // The NULL takes the operand's type: SUM chooses a whole or a floating zero by it, and MIN
        // and MAX may take it over as their first running value.
        if (v.GetIsNull()) SetNullOfType(v, AdvancedFieldTypeToBaseFieldType(child->GetDataType()));
    }
    const bool isNull = v.GetIsNull();
    switch (Operator) {
    case doSUM:
        if (!isNull && !v.IsNumericDataType())
            throw EQVLException(30132, msg::ExprNotNumericArgument, {"SUM"});
        if (isNull) {
            // A NULL ahead of the first value starts the sum at 0, so a group of NULLs alone sums
            // to 0. Later NULLs change nothing.
            if (running.GetIsNull()) {
                if (v.IsIntegerDataType())
                    running.SetAsInt64(0);
                else
                    running.SetAsExtended(0);
            }
        } else if (!FDistinct || AddIfNew(v)) {
            // A sum of whole numbers runs in 64 bits, the type it declares, whatever the
            // width of the column: two INTEGERs may add up past 32 bits.
            if (running.GetIsNull() && v.IsIntegerDataType())
                running.SetAsInt64(v.GetAsInt64());
            else if (running.GetIsNull())
                running.Assign(&v);
            else
                running.Add(v);
        }
        break;
    case doAVG:
        if (!isNull && !v.IsNumericDataType())
            throw EQVLException(30133, msg::ExprNotNumericArgument, {"AVG"});
        // NULLs enter neither the sum nor the count: 4, NULL and 8 average to 12 / 2 = 6. With
        // DISTINCT a repeated value is left out of both.
        if (!isNull && (!FDistinct || AddIfNew(v))) {
            AddCount(Increment);
            // Whole numbers add up in 64 bits, as SUM does: the column's width would overflow.
            if (avgSum.GetIsNull() && v.IsIntegerDataType())
                avgSum.SetAsInt64(v.GetAsInt64());
            else if (avgSum.GetIsNull())
                avgSum.Assign(&v);
            else
                avgSum.Add(v);
        }
        break;
    case doMIN:
    case doMAX:
        // The first value is taken even if it is NULL, and the next real value replaces it. From
        // then on NULLs are skipped, and of equal values the earliest stays.
        if (running.GetIsNull()) {
            running.Assign(&v);
        } else if (!isNull) {
            const TQVLCompareResult r = v.Compare(running, false, FCaseInsensitive, false);
            if ((Operator == doMIN && r == cmprLower) || (Operator == doMAX && r == cmprGreater))
                running.Assign(&v);
        }
        break;
    case doCOUNT:
        if (!isNull && (!FDistinct || AddIfNew(v))) AddCount(Increment);
        break;
    case doCOUNTALL:
        AddCount(Increment);
        break;
    case doGROUP_CONCAT:
        // Values are only stored here and joined on demand, so the text is not rebuilt for each
        // row. NULLs leave neither a gap nor a separator.
        if (!isNull) {
            bool added = true;
            if (FDistinct)
                added = AddIfNew(v);
            else
                FTempTable->Add(v);
            if (added) {
                if (!FConcatAny) {
                    FConcatAny = true;
                    // The result keeps a string operand's kind; any other joins as wide text.
                    FConcatWide = !v.IsStringDataType() || v.IsWideStringDataType();
                }
                FConcatPending = true;
            }
        }
        break;
    case doSTDDEV:
        if (!isNull) {
            // The cast has to come before the lookup and the insert, as Init prepared the table
            // for doubles.
            if (v.GetDataType() != bftDouble) {
                TQVLVariant d;
                d.Assign(&v);
                d.Cast(bftDouble);
                v.Assign(&d);
            }
            // Values are stored even without DISTINCT, because StdDev goes over them a second time
            // once the mean is known.
            if (!FDistinct || !(!FTempTable->IsEmpty() && FTempTable->Contains(v))) {
                FTempTable->Add(v);
                xm += v.GetAsDouble();
                AddCount(1);
            }
        }
        break;
    default:
        throw EQVLException(30134, msg::ExprUnknownOperator,
                            {std::string(GetOperatorName(Operator))});
    }
}

void TQVLExprNodeAggregated::BuildGroupConcat() {
    // Joins the stored values in the order the table hands them out. The text stays in Value and
    // is reused until a new value sets FConcatPending. A group without any non-NULL value gives
    // NULL, not an empty text.
    FConcatPending = false;
    if (!FConcatAny || FTempTable == nullptr) {
        SetNullOfType(Value, bftUnknown);
        return;
    }
    bool first = true;
    if (FConcatWide) {
        std::u16string text;
        FTempTable->ForEach([&](TQVLVariant& item) {
            if (!first) text += FGroupConcatSeparatorWide;
            first = false;
            text += item.GetAsWideString();
        });
        Value.Clear(bftWideVarchar);
        Value.SetAsWideString(text);
    } else {
        std::string text;
        FTempTable->ForEach([&](TQVLVariant& item) {
            if (!first) text += FGroupConcatSeparatorAnsi;
            first = false;
            text += item.GetAsString();
        });
        Value.Clear(bftVarchar);
        Value.SetAsString(text);
    }
}

double TQVLExprNodeAggregated::StdDev() {
    // Sample deviation with the divisor count - 1, so the caller must handle counts 0 and 1
    // itself. For 2, 4 and 6, xm is 12 and m is 4, the squares add up to 4 + 0 + 4 = 8, and the
    // root of 8 / 2 is 2.
    const double m = xm / count;
    double sum = 0;
    FTempTable->ForEach([&](TQVLVariant& item) {
        const double d = item.GetAsDouble() - m;
        sum += d * d;
    });
    return std::sqrt(sum / (count - 1));
}

TQVLVariant* TQVLExprNodeAggregated::GetDataValue() {
    // The pointer returned leads to the node's working values, not to a copy, so a later row or
    // evaluation can change what it shows.
    if (!Started()) throw EQVLException(50401, msg::ExprNoValueHere, {GetOperatorName(Operator)});
    switch (Operator) {
    case doSUM:
    case doMIN:
    case doMAX:
        return &Running();
    case doGROUP_CONCAT:
        if (FConcatPending || !FConcatAny) BuildGroupConcat();
        return &Value;
    case doAVG:
        if (Counter() == 0) {
            Value.Clear(bftExtended);
            return &Value;
        }
        {
            // The block ends the scope of divisor before the next case label, since C++ forbids a
            // jump past its initialisation. The sum is copied to Value before the division, so
            // more rows can still be added to it.
            TQVLVariant divisor;
            divisor.SetAsInt64(Counter());
            Value.Assign(&Sum());
            Value.Division(divisor);
        }
        return &Value;
    case doCOUNT:
    case doCOUNTALL:
        Value.SetAsInteger(Counter());
        return &Value;
    case doSTDDEV:
        if (count == 0)
            Value.Clear(bftDouble);
        else if (count == 1)
            Value.SetAsDouble(0);
        else
            Value.SetAsDouble(StdDev());
        return &Value;
    default:
        return &Value;
    }
}

TQVLAdvancedFieldType TQVLExprNodeAggregated::GetDataType() {
    const bool hasChild = GetChildrenCount() > 0 && Child(0) != nullptr;
    const TQVLAdvancedFieldType child = hasChild ? Child(0)->GetDataType() : aftUnknown;
    switch (Operator) {
    case doSUM:
        if (!hasChild) return aftUnknown;
        return IsFloatKind(child) ? child : aftLargeint;
    case doAVG:
    case doSTDDEV:
        return aftDouble;
    case doMIN:
    case doMAX:
        return child;
    case doCOUNT:
    case doCOUNTALL:
        return aftInteger;
    case doGROUP_CONCAT:
        if (!hasChild) return aftUnknown;
        // Agrees with FConcatWide: an operand that is no string is joined as wide text.
        return IsStringKind(child) ? child : aftWideChar;
    default:
        return aftUnknown;
    }
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeAggregated::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeAggregated>(aParentExpr, Operator, nullptr, nullptr,
                                                    FDistinct, FDescending);
}

void TQVLExprNodeAggregated::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    // The cast is not checked at run time, so Source must be an aggregate node.
    const auto* s = static_cast<const TQVLExprNodeAggregated*>(Source);
    count = s->count;
    xm = s->xm;
    FDistinct = s->FDistinct;
    FDescending = s->FDescending;
    AvgSum.Assign(&s->AvgSum);
    FGroupConcatSeparatorAnsi = s->FGroupConcatSeparatorAnsi;
    FGroupConcatSeparatorWide = s->FGroupConcatSeparatorWide;
    // A copy starts without a value table.
    FTempTable.reset();
    FKindChecked = nullptr;
    // Copied totals are not continued: the next Accumulate finds no started group and calls Init,
    // which also makes a new table where one is needed.
    FStarted = false;
    FConcatPending = false;
    FConcatAny = false;
}

// ---- System node ------------------------------------------------------------------------------

TQVLExprNodeSystem::TQVLExprNodeSystem(TQVLExpression* aParentExpr, TQVLDataOperator Op,
                                       const WideString& DatabaseName,
                                       const WideString& SessionName, bool InMemory,
                                       const WideString& TableName, const WideString& FieldName)
    : TQVLExprNode(aParentExpr, Op, false, false), FDatabaseName(DatabaseName),
      FSessionName(SessionName), FInMemory(InMemory), FTableName(TableName),
      FFieldName(FieldName) {
    Value.Clear(bftSignedInt64);
    // An unknown column thus fails with 30337 while the node is being built, not at its first
    // evaluation.
    OpenTable();
}

// Opens nothing and leaves the names empty for CreateEmptyNode; Assign fills them in later.
TQVLExprNodeSystem::TQVLExprNodeSystem(TQVLExpression* aParentExpr, TQVLDataOperator Op, TEmpty)
    : TQVLExprNode(aParentExpr, Op, false, false) {}

void TQVLExprNodeSystem::OpenTable() {
    // The old reader goes first, and the new one is stored only after its column is found, so an
    // exception on the way leaves FTable null.
    FTable.reset();
    std::unique_ptr<TQVLExprTableReader> table;
    try {
        table = MakeExprTableReader();
    } catch (const EQVLException&) {
        return; // no reader installed: evaluation says so
    }
    table->Open(FSessionName, FDatabaseName, FTableName, FInMemory);
    TQVLAdvancedFieldType type = aftUnknown;
    if (!table->FindColumn(FFieldName, type))
        throw EQVLException(30337, msg::ExprFieldNotFound, {FFieldName});
    FFieldType = type;
    FTable = std::move(table);
}

TQVLVariant* TQVLExprNodeSystem::GetDataValue() {
    if (Operator != doLASTAUTOINC)
        throw EQVLException(30338, msg::ExprUnknownOperator,
                            {std::string(GetOperatorName(Operator))});
    // Called only for its exception. If a reader has been installed since the node was built, the
    // call returns and the next line raises 50401.
    if (FTable == nullptr) MakeExprTableReader(); // raises 50602
    if (FTable == nullptr) throw EQVLException(50401, msg::ExprNoValueHere, {"LAST_AUTOINC"});
    const TQVLBaseFieldType base = AdvancedFieldTypeToBaseFieldType(FFieldType);
    // The reader delivers an Int64, which is then cast to the column's own type unless that is
    // unknown or already Int64.
    Value.Clear(base);
    TQVLVariant last;
    last.SetAsInt64(FTable->LastAutoincValue(FFieldName));
    Value.Assign(&last);
    if (base != bftUnknown && base != bftSignedInt64) Value.Cast(base);
    return &Value;
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeSystem::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::unique_ptr<TQVLExprNode>(new TQVLExprNodeSystem(aParentExpr, Operator, TEmpty{}));
}

void TQVLExprNodeSystem::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeSystem*>(Source);
    FDatabaseName = s->FDatabaseName;
    FSessionName = s->FSessionName;
    FInMemory = s->FInMemory;
    FTableName = s->FTableName;
    FFieldName = s->FFieldName;
    FFieldType = s->FFieldType;
    // Has to come last, as OpenTable reads the names copied above. The copy opens a reader of its
    // own because FTable has a single owner.
    if (s->FTable != nullptr) OpenTable();
}

} // namespace qvl
