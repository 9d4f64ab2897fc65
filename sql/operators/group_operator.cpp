#include "sql/operators/group_operator.h"

#include <algorithm>
#include <limits>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/qvl_dataset.h"
#include "platform/unicode.h"
#include "sql/operators/fields.h"
#include "sqlexpr/expr_aggregate_nodes.h"
#include "sqlexpr/expression.h"

namespace qvl {

namespace {

bool SameName(const WideString& A, const WideString& B) {
    return WideUpperCase(A) == WideUpperCase(B);
}

// Whether every aggregate under Node is COUNT(*) (and there is at least one).
bool OnlyCountAll(TQVLExprNode* Node, bool& Any) {
    if (Node == nullptr) return true;
    if (dynamic_cast<TQVLExprNodeAggregated*>(Node) != nullptr) {
        Any = true;
        return Node->IsCountAll();
    }
    for (int32_t i = 0; i < Node->GetChildrenCount(); ++i)
        if (!OnlyCountAll(Node->Child(i), Any)) return false;
    return true;
}

} // namespace

TQVLAOGroupBy::TQVLAOGroupBy(TQVLBaseSession* aSession, TQVLSQLParams* aParams,
                             std::unique_ptr<TQVLAO> Child, const TQVLFields* FieldList,
                             bool CaseInsensitive)
    : TQVLAO(aSession, aParams, std::move(Child), nullptr, WideString(), WideString()) {
    FCaseInsensitive = CaseInsensitive;
    FIsAOGroupBy = true;
    FAllFields = FieldList == nullptr || FieldList->ItemCount() == 0;
    TQVLAO* input = Left();
    for (int32_t i = 0; i < input->FieldCount(); ++i) {
        TQVLFieldLink l = ChildFieldLink(input, i);
        l.Hidden = true;
        FFieldLinks.push_back(std::move(l));
    }
    if (FAllFields) return;
    std::vector<int32_t> inputKeys;
    for (int32_t i = 0; i < FieldList->ItemCount(); ++i) {
        const TQVLSelectListItem& item = FieldList->Items[static_cast<size_t>(i)];
        std::vector<int32_t> found;
        const int32_t count = FieldExists(item.FFieldName, item.FTableName, true, found, false);
        if (count != 1 || found.empty())
            throw EQVLException(10343, msg::SQLInvalidJoinField,
                                {WideToUtf8(item.FTableName), WideToUtf8(item.FFieldName), i,
                                 count});
        FFields.push_back(found[0]);
        inputKeys.push_back(FFieldLinks[static_cast<size_t>(found[0])].FieldNo);
    }
    FValues = std::vector<TQVLVariant>(FFields.size());
    input->RequestResultIndex(inputKeys, true);
}

TQVLAOGroupBy::~TQVLAOGroupBy() = default;

int64_t TQVLAOGroupBy::InternalGetRecordCount() { return Left()->GetRecordCount(); }

void TQVLAOGroupBy::CheckGroupField(const TQVLSelectListItem& Item) {
    for (int32_t f : FFields) {
        if (Item.AllFields || Item.FFieldName.empty()) break;
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(f)];
        if (!SameName(l.FieldName, Item.FFieldName) && !SameName(l.DisplayName, Item.FFieldName))
            continue;
        if (Item.FTableName.empty() || SameName(Item.FTableName, l.TableName) ||
            SameName(Item.FTableName, l.TableAlias))
            return;
    }
    throw EQVLException(10342, msg::SQLFieldNotInGroupBy,
                        {WideToUtf8(Item.FTableName),
                         WideToUtf8(Item.AllFields ? WideString(u"*") : Item.FFieldName)});
}

void TQVLAOGroupBy::SetResultFields(std::vector<TQVLSelectListItem>& FieldRefs, bool /*bDistinct*/) {
    // The shortcut needs one item whose aggregates are all COUNT(*): the input's record count
    // is then the whole answer.
    FRecordCountOnly = false;
    if (FAllFields && FieldRefs.size() == 1 && FieldRefs[0].FIsExpression && FieldRefs[0].ValueExpr) {
        bool any = false;
        FRecordCountOnly = OnlyCountAll(FieldRefs[0].ValueExpr->GetRoot(), any) && any;
    }
    for (const TQVLSelectListItem& item : FieldRefs)
        if (!(item.FIsExpression && item.ValueExpr)) CheckGroupField(item);
    if (FieldRefs.empty())
        throw EQVLException(10342, msg::SQLFieldNotInGroupBy, {std::string(), std::string("*")});
    TQVLAO::SetResultFields(FieldRefs, false);
    if (FRecordCountOnly) {
        std::vector<int32_t> all;
        FieldExists(u"*", u"", true, all, false);
    }
}

void TQVLAOGroupBy::Execute(bool IsRootAO) {
    // Binding HAVING may show more input columns: bind it before naming them.
    if (FFilterExpr && !(FParametrized && FMaterializationDataSaved)) FFilterExpr->AssignAO(this);
    if (Left() != nullptr) Left()->NameVisibleFields();
    TQVLAO::Execute(IsRootAO);
}

void TQVLAOGroupBy::InitAggregates() {
    for (TQVLFieldLink& l : FFieldLinks)
        if (l.Aggregate && l.Expr) l.Expr->Init();
    if (FFilterAggregated) FFilterExpr->Init();
}

void TQVLAOGroupBy::AccumulateAggregates(int64_t Increment) {
    while (Increment > 0) {
        const int32_t step =
            static_cast<int32_t>(std::min<int64_t>(Increment, std::numeric_limits<int32_t>::max()));
        for (TQVLFieldLink& l : FFieldLinks)
            if (l.Aggregate && l.Expr) l.Expr->Accumulate(step);
        if (FFilterAggregated) FFilterExpr->Accumulate(step);
        Increment -= step;
    }
}

bool TQVLAOGroupBy::ReadGroupKey(bool First) {
    bool differs = false;
    TQVLAO* input = Left();
    for (size_t i = 0; i < FFields.size(); ++i) {
        TQVLVariant v;
        input->GetFieldValue(v, FFieldLinks[static_cast<size_t>(FFields[i])].FieldNo, true, true);
        if (!First && !differs) {
            const TQVLVariant& old = FValues[i];
            if (old.GetIsNull() || v.GetIsNull())
                differs = old.GetIsNull() != v.GetIsNull();
            else
                differs = old.Compare(v, false, false, false) != cmprEqual;
        }
        FValues[i].SetNull();
        FValues[i].Assign(&v, true);
    }
    return differs;
}

void TQVLAOGroupBy::ReadGroup() {
    TQVLAO* input = Left();
    InitAggregates();
    ReadGroupKey(true);
    AccumulateAggregates(1);
    input->Next();
    while (!input->GetEof()) {
        if (ReadGroupKey(false)) {
            // The group ends on the row before: step back so the group row reads it.
            input->GetResultDataset()->Prior();
            return;
        }
        AccumulateAggregates(1);
        input->Next();
    }
}

void TQVLAOGroupBy::InternalFirst() {
    TQVLAO* input = Left();
    FFilterAggregated = FFilterExpr && FFilterExpr->IsAggregated();
    bool shortcut = FRecordCountOnly;
    if (shortcut && FFilterAggregated) {
        bool any = false;
        shortcut = OnlyCountAll(FFilterExpr->GetRoot(), any);
    }
    FEof = false;
    if (shortcut) {
        // No row of the input is read: its count feeds every COUNT(*) once.
        FAllFieldsNull = false;
        InitAggregates();
        AccumulateAggregates(input->GetRecordCount());
        return;
    }
    input->First();
    if (input->GetEof()) {
        if (FAggregateExpressionsExists) {
            FAllFieldsNull = true;
            InitAggregates();
        } else {
            FEof = true;
        }
        return;
    }
    FAllFieldsNull = false;
    if (FAllFields) {
        InitAggregates();
        for (; !input->GetEof(); input->Next()) AccumulateAggregates(1);
        return;
    }
    ReadGroup();
}

void TQVLAOGroupBy::InternalNext() {
    if (FAllFields || FAllFieldsNull) {
        FEof = true;
        return;
    }
    TQVLAO* input = Left();
    input->Next();
    FEof = input->GetEof();
    if (!FEof) ReadGroup();
}

} // namespace qvl
