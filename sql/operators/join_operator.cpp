#include "sql/operators/join_operator.h"

#include <algorithm>
#include <limits>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/qvl_dataset.h"
#include "platform/unicode.h"
#include "sql/operators/fields.h"
#include "sql/operators/table_operator.h"
#include "sqlexpr/expr_logic_nodes.h"
#include "sqlexpr/expr_comparison_nodes.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expression.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

bool SameName(const WideString& A, const WideString& B) {
    return WideUpperCase(A) == WideUpperCase(B);
}

// a * b for counts, saturating instead of overflowing.
int64_t SaturatingProduct(int64_t A, int64_t B) noexcept {
    if (A <= 0 || B <= 0) return 0;
    if (A > std::numeric_limits<int64_t>::max() / B) return std::numeric_limits<int64_t>::max();
    return A * B;
}

} // namespace

bool HasIndexOnJoinField(TQVLDataSet* Dataset, const std::vector<WideString>& Names) {
    if (Dataset == nullptr || Dataset->Handle() == nullptr) return false;
    TQVLCursor* cursor = Dataset->Handle();
    TQVLIndexDefs* defs = cursor->GetIndexDefs();
    if (defs == nullptr) return false;
    for (int32_t i = 0; i < defs->Count(); ++i) {
        TQVLIndexDef* index = defs->GetIndexDef(i);
        if (index == nullptr || index->GetColumnCount() < 1) continue;
        const TQVLIndexColumn& first = index->GetIndexColumn(0);
        for (const WideString& name : Names) {
            if (!SameName(first.GetFieldName(), name)) continue;
            bool text = false;
            for (int32_t f = 0; f < cursor->FFieldDefs.Count(); ++f) {
                const TQVLFieldDef* d = cursor->FFieldDefs.GetDef(f);
                if (SameName(d->GetName(), name)) text = IsStringType(d->FBaseFieldType);
            }
            if (text && first.FCaseInsensitive) continue;
            return true;
        }
    }
    return false;
}

TQVLAOJoin::TQVLAOJoin(TQVLBaseSession* aSession, TQVLSQLParams* aParams,
                       std::unique_ptr<TQVLAO> LeftChild, std::unique_ptr<TQVLAO> RightChild,
                       TQVLJoinType JoinType, bool IsNatural, bool IsUsing,
                       const TQVLFields* FieldList1, const TQVLFields* FieldList2,
                       bool CaseInsensitive)
    : TQVLAO(aSession, aParams, std::move(LeftChild), std::move(RightChild), WideString(),
             WideString()) {
    FCaseInsensitive = CaseInsensitive;
    FIsJoin = true;
    FJoinType = JoinType;
    FIsNatural = IsNatural;
    FUsing = IsUsing;
    FInnerJoin = JoinType == ajtInner;
    FDekart = JoinType == ajtCross;
    FOuterJoin = JoinType == ajtLeftOuter || JoinType == ajtRightOuter || JoinType == ajtFullOuter;
    const int32_t n1 = FieldList1 != nullptr ? FieldList1->ItemCount() : 0;
    const int32_t n2 = FieldList2 != nullptr ? FieldList2->ItemCount() : 0;
    if (!FDekart && !FIsNatural && n1 != n2)
        throw EQVLException(10330, msg::SQLJoinListsLength, {n1, n2});

    TQVLAO* inputs[2] = {Left(), Right()};
    for (TQVLAO* input : inputs)
        for (int32_t i = 0; i < input->FieldCount(); ++i)
            FFieldLinks.push_back(ChildFieldLink(input, i));
    const int32_t leftCount = Left()->FieldCount();
    if (FDekart) {
        NameFieldsFromChildren();
        return;
    }
    if (FIsNatural) {
        for (int32_t r = leftCount; r < FieldCount(); ++r)
            for (int32_t l = 0; l < leftCount; ++l) {
                if (!SameName(FFieldLinks[static_cast<size_t>(l)].FieldName,
                              FFieldLinks[static_cast<size_t>(r)].FieldName))
                    continue;
                FFields1.push_back(l);
                FFields2.push_back(r);
                FFieldLinks[static_cast<size_t>(l)].Hidden = false;
                FFieldLinks[static_cast<size_t>(r)].Hidden = false;
                const WideString& name = FFieldLinks[static_cast<size_t>(l)].FieldName;
                std::vector<int32_t> ignored;
                Left()->FieldExists(name, u"", true, ignored, false);
                ignored.clear();
                Right()->FieldExists(name, u"", true, ignored, false);
            }
    } else {
        auto resolve = [&](const TQVLFields* List, std::vector<int32_t>& Into, int32_t Code) {
            for (int32_t i = 0; i < List->ItemCount(); ++i) {
                const TQVLSelectListItem& item = List->Items[static_cast<size_t>(i)];
                // Each pair keeps its own column, even one another pair names too.
                std::vector<int32_t> one;
                const int32_t found = FieldExists(item.FFieldName, item.FTableName, true, one, false);
                if (found < 1 || one.empty())
                    throw EQVLException(Code, msg::SQLInvalidJoinField,
                                        {WideToUtf8(item.FTableName), WideToUtf8(item.FFieldName),
                                         i, found});
                Into.push_back(one[0]);
            }
        };
        if (FieldList1 != nullptr) resolve(FieldList1, FFields1, 10331);
        if (FieldList2 != nullptr) resolve(FieldList2, FFields2, 10332);
        const size_t pairs = std::min(FFields1.size(), FFields2.size());
        FFields1.resize(pairs);
        FFields2.resize(pairs);
    }
    if (FFields1.empty()) throw EQVLException(10333, msg::SQLEmptyJoinFieldList, {0});
    for (size_t i = 0; i < FFields1.size(); ++i) {
        const TQVLFieldLink& a = FFieldLinks[static_cast<size_t>(FFields1[i])];
        const TQVLFieldLink& b = FFieldLinks[static_cast<size_t>(FFields2[i])];
        if (a.AO == b.AO)
            throw EQVLException(10334, msg::SQLJoinFieldsSameTable,
                                {WideToUtf8(a.FieldName), WideToUtf8(b.FieldName), FFields1[i],
                                 FFields2[i]});
        if (a.AO == Right()) std::swap(FFields1[i], FFields2[i]);
    }
    NameFieldsFromChildren();

    // Index planning: the input that will be filtered should carry an index that starts with
    // a key column.
    auto tableHasIndex = [&](TQVLAO* Input, const std::vector<int32_t>& Fields) {
        auto* table = dynamic_cast<TQVLAOTable*>(Input);
        if (table == nullptr || table->SourceDataset() == nullptr) return false;
        std::vector<WideString> names;
        for (int32_t f : Fields)
            names.push_back(Input->FieldLinks()[static_cast<size_t>(
                                FFieldLinks[static_cast<size_t>(f)].FieldNo)].FieldName);
        return HasIndexOnJoinField(table->SourceDataset(), names);
    };
    auto requestIndex = [&](TQVLAO* Input, const std::vector<int32_t>& Fields) {
        std::vector<int32_t> links;
        for (int32_t f : Fields) {
            // No index holds a BLOB kind: such a key is matched by the filter alone.
            const TQVLAdvancedFieldType type = FFieldLinks[static_cast<size_t>(f)].FieldType;
            if (IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(type))) return;
            const int32_t link = FFieldLinks[static_cast<size_t>(f)].FieldNo;
            if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
        }
        Input->RequestResultIndex(links, false);
    };
    switch (JoinType) {
    case ajtInner:
    case ajtFullOuter:
        if (!tableHasIndex(Left(), FFields1) && !tableHasIndex(Right(), FFields2))
            requestIndex(Left(), FFields1);
        break;
    case ajtLeftOuter:
        if (!tableHasIndex(Right(), FFields2)) requestIndex(Right(), FFields2);
        break;
    case ajtRightOuter:
        if (!tableHasIndex(Left(), FFields1)) requestIndex(Left(), FFields1);
        break;
    default:
        break;
    }
}

TQVLAOJoin::~TQVLAOJoin() { ReleaseJoinData(); }

void TQVLAOJoin::ReleaseJoinData() noexcept { RemoveJoinFilter(); }

void TQVLAOJoin::SetJoinCondition(std::unique_ptr<TQVLExpression> Condition) {
    FJoinCondition = std::move(Condition);
}

void TQVLAOJoin::GetTreeExpressions(std::vector<TQVLExpression*>& List, bool InChild,
                                    std::vector<TQVLAO*>* Owners) {
    if (FJoinCondition) {
        List.push_back(FJoinCondition.get());
        if (Owners != nullptr) Owners->push_back(this);
    }
    TQVLAO::GetTreeExpressions(List, InChild, Owners);
}

void TQVLAOJoin::Execute(bool IsRootAO) {
    // Binding the conditions may show more input columns: bind them first, then give every
    // visible column of an input a display name, under which a live input shows it.
    if (!(FParametrized && FMaterializationDataSaved)) {
        if (FJoinCondition) FJoinCondition->AssignAO(this);
        if (FFilterExpr) FFilterExpr->AssignAO(this);
    }
    for (TQVLAO* input : {Left(), Right()})
        if (input != nullptr) input->NameVisibleFields();
    TQVLAO::Execute(IsRootAO);
}

int32_t TQVLAOJoin::FieldExists(const WideString& FieldName, const WideString& TableName,
                                bool Unhide, std::vector<int32_t>& FieldNumbers,
                                bool UnhideChildrenOnly) {
    if (!(FIsNatural || FUsing) || FieldName != u"*" || Left() == nullptr)
        return TQVLAO::FieldExists(FieldName, TableName, Unhide, FieldNumbers, UnhideChildrenOnly);
    // "*" over NATURAL or USING: each key column once, from the left input.
    const bool show = Unhide && !UnhideChildrenOnly;
    int32_t count = 0;
    auto append = [&](int32_t j) {
        if (std::find(FieldNumbers.begin(), FieldNumbers.end(), j) == FieldNumbers.end())
            FieldNumbers.push_back(j);
        if (show) FFieldLinks[static_cast<size_t>(j)].Hidden = false;
        ++count;
    };
    std::vector<int32_t> leftMatches, rightMatches;
    Left()->FieldExists(u"*", TableName, Unhide, leftMatches, false);
    Right()->FieldExists(u"*", TableName, Unhide, rightMatches, false);
    for (int32_t j = 0; j < FieldCount(); ++j) {
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(j)];
        if (l.IsExpression) {
            if (!TableName.empty() && SameName(TableName, FTableName)) append(j);
            continue;
        }
        if (l.AO == Left()) {
            if (std::find(leftMatches.begin(), leftMatches.end(), l.FieldNo) != leftMatches.end())
                append(j);
        } else if (l.AO == Right()) {
            if (std::find(FFields2.begin(), FFields2.end(), j) != FFields2.end()) continue;
            if (std::find(rightMatches.begin(), rightMatches.end(), l.FieldNo) !=
                rightMatches.end())
                append(j);
        }
    }
    return count;
}

// ---- Scanning ----------------------------------------------------------------------------

WideString TQVLAOJoin::InputFieldName(TQVLAO* Input, int32_t FieldNo) {
    const TQVLFieldLink& l = Input->FieldLinks()[static_cast<size_t>(FieldNo)];
    if (l.Dataset != nullptr && l.Dataset == Input->GetResultDataset() && l.FieldNo >= 0 &&
        l.FieldNo < l.Dataset->FieldDefs().Count())
        return l.Dataset->FieldDefs().Items(l.FieldNo)->Name;
    return l.DisplayName.empty() ? l.FieldName : l.DisplayName;
}

TQVLCursor* TQVLAOJoin::FilterCursor() const {
    if (FFilterAO == nullptr || FFilterAO->GetResultDataset() == nullptr) return nullptr;
    return FFilterAO->GetResultDataset()->Handle();
}

void TQVLAOJoin::ChooseScanSide() {
    auto names = [&](TQVLAO* Input, const std::vector<int32_t>& Fields) {
        std::vector<WideString> out;
        for (int32_t f : Fields)
            out.push_back(InputFieldName(Input, FFieldLinks[static_cast<size_t>(f)].FieldNo));
        return out;
    };
    if (FJoinType == ajtLeftOuter) {
        FScanLeft = true;
    } else if (FJoinType == ajtRightOuter) {
        FScanLeft = false;
    } else {
        const bool l = HasIndexOnJoinField(Left()->GetResultDataset(), names(Left(), FFields1));
        const bool r = HasIndexOnJoinField(Right()->GetResultDataset(), names(Right(), FFields2));
        if (l != r) {
            FScanLeft = r;
        } else {
            auto weight = [](TQVLAO* Input) -> int64_t {
                TQVLDataSet* ds = Input->GetResultDataset();
                TQVLCursor* c = ds != nullptr ? ds->Handle() : nullptr;
                if (c == nullptr) return 0;
                int64_t count = c->GetRecordCount();
                bool varchar = false;
                for (int32_t f = 0; f < c->FFieldDefs.Count() && !varchar; ++f)
                    varchar = IsVarcharBaseType(c->FFieldDefs.GetDef(f)->FBaseFieldType);
                if (!c->IsMemoryTable() && !c->IsTemporaryTable() && varchar)
                    count = SaturatingProduct(count, 5);
                return count;
            };
            FScanLeft = weight(Left()) <= weight(Right());
        }
    }
    FScanAO = FScanLeft ? Left() : Right();
    FFilterAO = FScanLeft ? Right() : Left();
}

bool TQVLAOJoin::FilteredKeyIsUnique() const {
    if (FFields1.size() != 1) return false;
    const int32_t link = FScanLeft ? FFields2[0] : FFields1[0];
    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(link)];
    // Text could match several rows under the join's case-insensitivity.
    if (!IsIntegerBaseType(AdvancedFieldTypeToBaseFieldType(l.FieldType))) return false;
    TQVLCursor* cursor = FilterCursor();
    TQVLIndexDefs* defs = cursor != nullptr ? cursor->GetIndexDefs() : nullptr;
    if (defs == nullptr) return false;
    const WideString name = InputFieldName(FFilterAO, l.FieldNo);
    for (int32_t i = 0; i < defs->Count(); ++i) {
        TQVLIndexDef* index = defs->GetIndexDef(i);
        if (index != nullptr && index->FUnique && index->GetColumnCount() == 1 &&
            SameName(index->GetIndexColumn(0).GetFieldName(), name))
            return true;
    }
    return false;
}

void TQVLAOJoin::BuildJoinFilter() {
    RemoveJoinFilter();
    FTempFilterExpr.reset();
    FConstList.clear();
    TQVLCursor* cursor = FilterCursor();
    const std::vector<int32_t>& filtered = FScanLeft ? FFields2 : FFields1;
    auto expr = std::make_unique<TQVLExpression>(LSession, LParams);
    expr->FCaseInsensitive = FCaseInsensitive;
    expr->F3ValueLogic = true;
    auto root = std::make_unique<TQVLExprNodeBoolean>(expr.get(), doAND, FCaseInsensitive, false);
    for (int32_t f : filtered) {
        const WideString name = InputFieldName(FFilterAO, FFieldLinks[static_cast<size_t>(f)].FieldNo);
        auto field = std::make_unique<TQVLExprNodeField>(expr.get(), cursor, name,
                                                         cursor != nullptr ? cursor->FTableName
                                                                           : WideString());
        auto value = std::make_unique<TQVLExprNodeConst>(expr.get(), FCaseInsensitive, false);
        FConstList.push_back(value.get());
        root->AddChild(std::unique_ptr<TQVLExprNode>(new TQVLExprNodeComparison(
            expr.get(), doEQ, field.release(), value.release(), false, FCaseInsensitive, false)));
    }
    expr->SetRoot(std::move(root));
    FTempFilterExpr = std::move(expr);
    FKeyValues = std::vector<TQVLVariant>(filtered.size());
    FProbedKeys = std::vector<TQVLVariant>(filtered.size());
    FProbedKeysValid = false;
}

void TQVLAOJoin::RemoveJoinFilter() noexcept {
    FProbedKeysValid = false;
    if (FInstalledFilter == nullptr) return;
    TQVLCursor* cursor = FInstalledOn;
    if (cursor != nullptr && cursor->FFilterExpression.get() == FInstalledFilter) {
        FTempFilterExpr.reset(static_cast<TQVLExpression*>(cursor->FFilterExpression.release()));
        try {
            cursor->DisableRecordBitmap();
            if (FFilterAO != nullptr && FFilterAO->GetResultDataset() != nullptr)
                FFilterAO->GetResultDataset()->First();
        } catch (...) {
        }
    }
    FInstalledFilter = nullptr;
    FInstalledOn = nullptr;
}

bool TQVLAOJoin::FindCorrespondingRecords() {
    if (FFilterTableEmpty || (!FTempFilterExpr && FInstalledFilter == nullptr)) return false;
    const std::vector<int32_t>& scanned = FScanLeft ? FFields1 : FFields2;
    FLeftAONull = false;
    FRightAONull = false;
    bool sameKeys = FProbedKeysValid;
    for (size_t i = 0; i < scanned.size(); ++i) {
        TQVLVariant& v = FKeyValues[i];
        v.SetNull();
        GetFieldValue(v, scanned[i], true, true);
        // A NULL key equals nothing: no probe.
        if (v.GetIsNull()) return false;
        // The same value, byte for byte as the comparison sees it: the same rows match.
        const TQVLVariant& old = FProbedKeys[i];
        sameKeys = sameKeys && !old.GetIsNull() && old.GetDataType() == v.GetDataType() &&
                   old.Compare(v, false, false, false) == cmprEqual;
    }
    TQVLCursor* cursor = FilterCursor();
    if (cursor == nullptr) return false;
    if (sameKeys && FInstalledFilter != nullptr && FInstalledOn == cursor) {
        // Nothing of the filtered input changes during the join: the visible rows of the last
        // probe are still those of these keys.
        FFilterAO->GetResultDataset()->First();
        return NextPassingFilterRecord();
    }
    FProbedKeysValid = false;
    for (size_t i = 0; i < scanned.size(); ++i) {
        FConstList[i]->SetDataValue(&FKeyValues[i], true);
        FProbedKeys[i].SetNull();
        FProbedKeys[i].Assign(&FKeyValues[i], true);
    }
    if (FInstalledFilter == nullptr) {
        FInstalledFilter = FTempFilterExpr.get();
        FInstalledOn = cursor;
        cursor->FFilterExpression.reset(FTempFilterExpr.release());
        cursor->FRandomOrder = true;
    }
    cursor->DisableRecordBitmap();
    FFilterAO->GetResultDataset()->First();
    FProbedKeysValid = true;
    return NextPassingFilterRecord();
}

bool TQVLAOJoin::NextPassingFilterRecord() {
    TQVLDataSet* ds = FFilterAO->GetResultDataset();
    while (!ds->Eof()) {
        FLeftAONull = false;
        FRightAONull = false;
        if (!FJoinCondition || FJoinCondition->GetResult()) {
            if (FJoinType == ajtFullOuter) FScannedRecords.insert(ds->GetBookmark());
            return true;
        }
        ds->Next();
    }
    return false;
}

void TQVLAOJoin::DeliverPair() {
    FMatching = true;
    FLeftAONull = false;
    FRightAONull = false;
}

void TQVLAOJoin::SeekScanned() {
    while (true) {
        if (FScanAO->GetEof()) {
            FMatching = false;
            if (FJoinType == ajtFullOuter) {
                StartScanningRestRecords();
                NextRestRecord();
            } else {
                FEof = true;
            }
            return;
        }
        if (FindCorrespondingRecords()) {
            DeliverPair();
            return;
        }
        FMatching = false;
        if (FOuterJoin) {
            // The scanned input is the preserved one: its row with the other side NULL.
            FLeftAONull = !FScanLeft;
            FRightAONull = FScanLeft;
            return;
        }
        FScanAO->Next();
    }
}

void TQVLAOJoin::StartScanningRestRecords() {
    RemoveJoinFilter();
    FScanningRestRecords = true;
    FLeftAONull = FScanLeft;
    FRightAONull = !FScanLeft;
    FFilterAO->GetResultDataset()->First();
}

void TQVLAOJoin::NextRestRecord() {
    TQVLDataSet* ds = FFilterAO->GetResultDataset();
    while (!ds->Eof()) {
        if (FScannedRecords.count(ds->GetBookmark()) == 0) return;
        ds->Next();
    }
    FEof = true;
}

void TQVLAOJoin::InternalFirst() {
    FEof = false;
    FMatching = false;
    FScanningRestRecords = false;
    FLeftAONull = false;
    FRightAONull = false;
    if (FDekart) {
        Left()->First();
        Right()->First();
        FEof = Left()->GetEof() || Right()->GetEof();
        return;
    }
    ChooseScanSide();
    FUniqueKey = FilteredKeyIsUnique();
    BuildJoinFilter();
    FScannedRecords.clear();
    FScanAO->First();
    FFilterAO->First();
    FFilterTableEmpty = FFilterAO->GetEof();
    if (FInnerJoin && FFilterTableEmpty) {
        FEof = true;
        return;
    }
    SeekScanned();
}

void TQVLAOJoin::InternalNext() {
    if (FEof) return;
    if (FDekart) {
        Right()->Next();
        if (Right()->GetEof()) {
            Left()->Next();
            if (!Left()->GetEof()) Right()->First();
        }
        FEof = Left()->GetEof() || Right()->GetEof();
        return;
    }
    if (FScanningRestRecords) {
        FFilterAO->GetResultDataset()->Next();
        NextRestRecord();
        return;
    }
    // With a unique key the partner delivered was the only row of its key.
    if (FMatching && !FUniqueKey) {
        FFilterAO->GetResultDataset()->Next();
        if (NextPassingFilterRecord()) {
            DeliverPair();
            return;
        }
    }
    FMatching = false;
    FScanAO->Next();
    SeekScanned();
}

bool TQVLAOJoin::InternalEof() { return FEof; }

int64_t TQVLAOJoin::InternalGetRecordCount() {
    if (FIsMaterialized) return TQVLAO::InternalGetRecordCount();
    const int64_t a = std::max<int64_t>(Left()->GetRecordCount(), 0);
    const int64_t b = std::max<int64_t>(Right()->GetRecordCount(), 0);
    if (FDekart) return SaturatingProduct(a, b);
    if (FInnerJoin) return a == 0 || b == 0 ? 0 : std::max(a, b);
    return std::max(a, b);
}

void TQVLAOJoin::FinishMaterialization() noexcept {
    RemoveJoinFilter();
    TQVLAO::FinishMaterialization();
}

} // namespace qvl
