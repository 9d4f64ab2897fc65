#include "sql/operators/group_operator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant_compare.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_dataset.h"
#include "dataset/components/qvl_table.h"
#include "platform/unicode.h"
#include "sql/operators/fields.h"
#include "sql/operators/join_operator.h"
#include "sql/operators/table_operator.h"
#include "sqlexpr/expr_aggregate_nodes.h"
#include "sqlexpr/expr_leaf_nodes.h"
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

std::atomic<bool> gHashGroupingAllowed{true};

// Group values whose equality and order the key comparison decides exactly, with a hash that
// equal values share: numbers, dates and times, logical values, and the long values (BLOB,
// MEMO, WIDEMEMO). Short text is left to the sorted input (its order follows the index's
// collation). A long value has no index order at all: an index key holds its stored handle,
// not its content, so the sorted input would put equal values apart.
bool HashableKeyType(TQVLAdvancedFieldType T) noexcept {
    const TQVLBaseFieldType b = AdvancedFieldTypeToBaseFieldType(T);
    return IsNumericBaseType(b) || IsDateTimeBaseType(b) || b == bftLogical || IsBLOBBaseType(b);
}

bool HasLongValueKey(const std::vector<TQVLAdvancedFieldType>& Types) noexcept {
    for (TQVLAdvancedFieldType t : Types)
        if (IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(t))) return true;
    return false;
}


uint64_t MixBits(uint64_t X) noexcept {
    X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
    X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
    return X ^ (X >> 31);
}

uint64_t KeyHash(const TQVLVariant& V) noexcept {
    if (V.GetIsNull()) return 0x9E3779B97F4A7C15ull;
    const TQVLBaseFieldType t = V.GetDataType();
    uint64_t bits;
    if (IsBLOBBaseType(t)) {
        bits = LongValueContentHash(V);
    } else if (IsIntegerBaseType(t)) {
        bits = static_cast<uint64_t>(V.GetAsInt64());
    } else if (t == bftLogical) {
        bits = V.GetAsBoolean() ? 1 : 0;
    } else {
        double d = V.GetAsDouble();
        if (d == 0) d = 0; // -0 equals 0
        std::memcpy(&bits, &d, sizeof bits);
    }
    return MixBits(bits + 0x632BE59BD9B4E019ull);
}

// Group values are equal as the sorted input compares them: two NULLs are equal.
bool SameKey(const TQVLVariant& A, const TQVLVariant& B) {
    if (A.GetIsNull() || B.GetIsNull()) return A.GetIsNull() && B.GetIsNull();
    return A.Compare(B, false, false, false) == cmprEqual;
}

// Ascending, NULL first, as the input's index orders them.
int CompareKey(const TQVLVariant& A, const TQVLVariant& B) {
    if (A.GetIsNull() || B.GetIsNull()) return B.GetIsNull() - A.GetIsNull();
    const TQVLCompareResult c = A.Compare(B, false, false, false);
    return c == cmprLower ? -1 : c == cmprGreater ? 1 : 0;
}

// Whether the aggregates under Node give the same value whatever order their rows come in:
// counts, and sums, averages, minima and maxima of whole numbers. (Float sums round by order;
// equal texts or -0 and 0 may differ in what the first of them leaves.)
bool OrderFree(TQVLExprNode* Node) {
    if (Node == nullptr) return true;
    if (auto* agg = dynamic_cast<TQVLExprNodeAggregated*>(Node)) {
        const TQVLDataOperator op = agg->Operator;
        if (op == doCOUNT || op == doCOUNTALL) return true;
        if (op != doSUM && op != doAVG && op != doMIN && op != doMAX) return false;
        TQVLExprNode* arg = agg->GetChildrenCount() > 0 ? agg->Child(0) : nullptr;
        return arg != nullptr &&
               IsIntegerBaseType(AdvancedFieldTypeToBaseFieldType(arg->GetDataType()));
    }
    for (int32_t i = 0; i < Node->GetChildrenCount(); ++i)
        if (!OrderFree(Node->Child(i))) return false;
    return true;
}

} // namespace

struct TQVLAOGroupBy::TGroup {
    std::unique_ptr<TQVLVariant[]> Keys;
    std::unique_ptr<TQVLAggregateState[]> States;
};

void TQVLAOGroupBy::SetHashGroupingAllowed(bool Allowed) noexcept { gHashGroupingAllowed = Allowed; }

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

TQVLAOGroupBy::~TQVLAOGroupBy() { ReleaseHashGroups(); }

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

void TQVLAOGroupBy::StartRun() {
    // Binding HAVING (Open) may show more input columns: they are named after it.
    if (!FHashDecided) {
        // Decided once: a re-run keeps the input's order request as the first run left it.
        FHashDecided = true;
        FHash = HashGroupingFits();
        if (FHash) Left()->RequestResultIndex({}, false);
        // Read once in its order, a join's rows need no result table in between.
        auto* join = dynamic_cast<TQVLAOJoin*>(Left());
        if (join != nullptr && (FAllFields || FHash) && join->CanStream()) join->SetStreamed(true);
    }
    if (Left() != nullptr) Left()->NameVisibleFields();
}

int32_t TQVLAOGroupBy::KeySlot(int32_t LinkNo) const {
    if (LinkNo < 0 || LinkNo >= FieldCount()) return -1;
    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(LinkNo)];
    if (l.IsExpression || l.Dataset != nullptr || l.AO != Left()) return -1;
    for (size_t k = 0; k < FFields.size(); ++k)
        if (FFieldLinks[static_cast<size_t>(FFields[k])].FieldNo == l.FieldNo)
            return static_cast<int32_t>(k);
    return -1;
}

bool TQVLAOGroupBy::NodeReadsOnlyGroupFields(TQVLExprNode* Node, bool InAggregate) {
    if (Node == nullptr) return true;
    if (auto* agg = dynamic_cast<TQVLExprNodeAggregated*>(Node)) {
        if (agg->UsesValueTable()) return false;
        InAggregate = true;
    }
    if (auto* field = dynamic_cast<TQVLExprNodeField*>(Node)) {
        // Inside an aggregate a field reads the input row being fed; outside it must be a
        // group column, which the group keeps.
        if (field->LAO != this) return false;
        if (!InAggregate && KeySlot(field->FFieldNo) < 0) return false;
    }
    for (int32_t i = 0; i < Node->GetChildrenCount(); ++i)
        if (!NodeReadsOnlyGroupFields(Node->Child(i), InAggregate)) return false;
    return true;
}

bool TQVLAOGroupBy::HashGroupingFits() {
    TQVLAO* input = Left();
    if (FAllFields || FFields.empty() || input == nullptr) return false;
    std::vector<int32_t> inputKeys;
    std::vector<TQVLAdvancedFieldType> keyTypes;
    for (int32_t f : FFields) {
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(f)];
        if (!HashableKeyType(l.FieldType)) return false;
        inputKeys.push_back(l.FieldNo);
        keyTypes.push_back(l.FieldType);
    }
    // A long-value key has no sorted input to fall back on: it is hashed whatever the size.
    if (!HasLongValueKey(keyTypes)) {
        if (!gHashGroupingAllowed) return false;
        // Each group holds a few hundred bytes in memory: an input that may hold more rows than
        // the cap is grouped over its sorted copy, whose rows the temporary database keeps.
        if (input->GetRecordCount() > QVLMaxHashGroupingRows) return false;
    }
    // A table with an index over the group columns delivers the groups live in its order; a
    // read in the table's own order gives the same rows when no aggregate depends on the order
    // of its rows within a group.
    bool orderFree = true;
    for (const TQVLFieldLink& l : FFieldLinks)
        if (l.IsExpression && l.Expr) orderFree = orderFree && OrderFree(l.Expr->GetRoot());
    if (FFilterExpr) orderFree = orderFree && OrderFree(FFilterExpr->GetRoot());
    if (auto* table = dynamic_cast<TQVLAOTable*>(input); table != nullptr && !orderFree) {
        auto* source = dynamic_cast<TQVLTable*>(table->SourceDataset());
        if (source == nullptr || source->Handle() == nullptr) return false;
        TQVLWideStringList names, dirs, cases;
        for (int32_t k : inputKeys) {
            names.Add(input->FieldLinks()[static_cast<size_t>(k)].FieldName);
            dirs.Add(u"ASC");
            cases.Add(u"CASE");
        }
        if (!source->FindIndex(&names, &dirs, &cases).empty()) return false;
    }
    // The group row may read group columns and aggregates only.
    for (int32_t j : FResultFieldsOrder) {
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(j)];
        if (l.IsExpression) {
            if (!l.Expr || !NodeReadsOnlyGroupFields(l.Expr->GetRoot(), false)) return false;
        } else if (KeySlot(j) < 0) {
            return false;
        }
    }
    for (const TQVLFieldLink& l : FFieldLinks)
        if (l.IsExpression && l.Expr && !NodeReadsOnlyGroupFields(l.Expr->GetRoot(), false))
            return false;
    if (FFilterExpr && !NodeReadsOnlyGroupFields(FFilterExpr->GetRoot(), false)) return false;
    // Inner sub-queries that read this operator's row: group columns only.
    for (TQVLExprNode* n : FExternalFieldNodesLinkedToSubQueryAO) {
        auto* field = dynamic_cast<TQVLExprNodeField*>(n);
        if (field == nullptr || field->LAO != this || KeySlot(field->FFieldNo) < 0) return false;
    }
    return true;
}

void TQVLAOGroupBy::CollectAggregateNodes(TQVLExprNode* Node) {
    if (Node == nullptr) return;
    if (auto* agg = dynamic_cast<TQVLExprNodeAggregated*>(Node)) {
        FAggregateNodes.push_back(agg);
        return;
    }
    for (int32_t i = 0; i < Node->GetChildrenCount(); ++i) CollectAggregateNodes(Node->Child(i));
}

void TQVLAOGroupBy::PointAggregatesAt(TQVLAggregateState* States) noexcept {
    // Only nodes without a value table are collected: none refuses.
    for (size_t k = 0; k < FAggregateNodes.size(); ++k)
        FAggregateNodes[k]->SetAggregateState(States != nullptr ? &States[k] : nullptr);
}

void TQVLAOGroupBy::ReleaseHashGroups() noexcept {
    PointAggregatesAt(nullptr);
    FCurrentGroup = nullptr;
    FGroups.clear();
    FGroupOrder.clear();
    FSlots.clear();
    FAggregateNodes.clear();
}

void TQVLAOGroupBy::FinishMaterialization() noexcept {
    ReleaseHashGroups();
    TQVLAO::FinishMaterialization();
}

void TQVLAOGroupBy::GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy,
                                  bool AccessToHidden) {
    if (FCurrentGroup != nullptr) {
        const int32_t slot = KeySlot(FieldNo);
        if (slot >= 0 && (AccessToHidden || !FFieldLinks[static_cast<size_t>(FieldNo)].Hidden)) {
            Value.SetNull();
            Value.Assign(&FCurrentGroup->Keys[slot], bCopy);
            return;
        }
    }
    TQVLAO::GetFieldValue(Value, FieldNo, bCopy, AccessToHidden);
}

bool TQVLAOGroupBy::ReadIntegerField(int32_t FieldNo, int64_t& Value) {
    if (FWalkSourcesSet && FieldNo >= 0 && static_cast<size_t>(FieldNo) < FWalkIntegerSources.size()) {
        const auto& source = FWalkIntegerSources[static_cast<size_t>(FieldNo)];
        if (source.first != nullptr) return source.first->ReadIntegerField(source.second, Value);
    }
    // A group column of a hash group is the group's copy of the value.
    if (FCurrentGroup != nullptr && KeySlot(FieldNo) >= 0) return false;
    return ReadLinkedInteger(FieldNo, Value);
}

void TQVLAOGroupBy::SetWalkIntegerSources() {
    // What ReadLinkedInteger would reach through this operator's link and the table operator's
    // link, resolved once for a walk in which neither changes: a plain link to the input, and
    // there a plain link to the source dataset (served live or materialised alike).
    TQVLAO* input = Left();
    FWalkIntegerSources.assign(FFieldLinks.size(), {nullptr, -1});
    if (input == nullptr || !input->FIsAOTable || input->AllFieldsNull() || FAllFieldsNull ||
        FLeftAONull ||
        FCurrentGroup != nullptr)
        return;
    std::vector<TQVLFieldLink>& inner = input->FieldLinks();
    for (size_t i = 0; i < FFieldLinks.size(); ++i) {
        const TQVLFieldLink& l = FFieldLinks[i];
        if (l.IsExpression || l.Dataset != nullptr || l.AO != input || l.FieldNo < 0 ||
            static_cast<size_t>(l.FieldNo) >= inner.size())
            continue;
        const TQVLFieldLink& t = inner[static_cast<size_t>(l.FieldNo)];
        if (t.IsExpression || t.Dataset == nullptr) continue;
        FWalkIntegerSources[i] = {t.Dataset, t.FieldNo};
    }
}

void TQVLAOGroupBy::HashFirst() {
    TQVLAO* input = Left();
    ReleaseHashGroups();
    for (TQVLFieldLink& l : FFieldLinks)
        if (l.Aggregate && l.Expr) CollectAggregateNodes(l.Expr->GetRoot());
    if (FFilterAggregated) CollectAggregateNodes(FFilterExpr->GetRoot());
    // The row-hash filter of the tests is read once, not per row.
    const TQVLRowHashFunction filter = CurrentRowHashFilter();
    const size_t keys = FFields.size();
    const size_t states = FAggregateNodes.size();
    std::vector<TQVLVariant> row(keys);
    std::vector<int32_t> fieldNos;
    for (int32_t f : FFields) fieldNos.push_back(FFieldLinks[static_cast<size_t>(f)].FieldNo);
    size_t mask = 1023;
    FSlots.assign(mask + 1, {0, 0});
    TGroup* last = nullptr;
    for (input->First(); !input->GetEof(); input->Next()) {
        uint64_t hash = 0;
        for (size_t i = 0; i < keys; ++i) {
            row[i].SetNull();
            input->GetFieldValue(row[i], fieldNos[i], false, true);
            hash = MixBits(hash ^ KeyHash(row[i]) ^ (i * 0x9E3779B97F4A7C15ull));
        }
        if (filter) hash = filter(hash);
        TGroup* group = nullptr;
        size_t at = static_cast<size_t>(hash) & mask;
        for (;; at = (at + 1) & mask) {
            const auto& slot = FSlots[at];
            if (slot.second == 0) break;
            if (slot.first != hash) continue;
            TGroup* g = FGroups[slot.second - 1].get();
            bool same = true;
            for (size_t i = 0; i < keys && same; ++i) same = SameKey(g->Keys[i], row[i]);
            if (same) {
                group = g;
                break;
            }
        }
        if (group == nullptr) {
            auto g = std::make_unique<TGroup>();
            g->Keys.reset(new TQVLVariant[keys]);
            for (size_t i = 0; i < keys; ++i) g->Keys[i].Assign(&row[i], true);
            g->States.reset(new TQVLAggregateState[states]);
            group = g.get();
            FGroups.push_back(std::move(g));
            FSlots[at] = {hash, static_cast<uint32_t>(FGroups.size())};
            PointAggregatesAt(group->States.get());
            InitAggregates();
            last = group;
            if (FGroups.size() * 2 > mask) {
                // Grow at half load: every group moves to its slot in the larger table.
                mask = mask * 2 + 1;
                std::vector<std::pair<uint64_t, uint32_t>> grown(mask + 1, {0, 0});
                for (const auto& s : FSlots) {
                    if (s.second == 0) continue;
                    size_t p = static_cast<size_t>(s.first) & mask;
                    while (grown[p].second != 0) p = (p + 1) & mask;
                    grown[p] = s;
                }
                FSlots.swap(grown);
            }
        } else if (group != last) {
            PointAggregatesAt(group->States.get());
            last = group;
        }
        AccumulateAggregates(1);
    }
    for (auto& r : row) r.SetNull();
    FSlots.clear();
    FSlots.shrink_to_fit();
    FGroupOrder.resize(FGroups.size());
    for (uint32_t i = 0; i < FGroupOrder.size(); ++i) FGroupOrder[i] = i;
    std::stable_sort(FGroupOrder.begin(), FGroupOrder.end(), [&](uint32_t A, uint32_t B) {
        const TGroup& a = *FGroups[A];
        const TGroup& b = *FGroups[B];
        for (size_t i = 0; i < keys; ++i) {
            const int c = CompareKey(a.Keys[i], b.Keys[i]);
            if (c != 0) return c < 0;
        }
        return false;
    });
    FEmitPos = 0;
}

void TQVLAOGroupBy::ShowHashGroup() {
    if (FEmitPos >= FGroupOrder.size()) {
        FEof = true;
        FCurrentGroup = nullptr;
        PointAggregatesAt(nullptr);
        return;
    }
    FCurrentGroup = FGroups[FGroupOrder[FEmitPos]].get();
    PointAggregatesAt(FCurrentGroup->States.get());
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
    if (FHash) {
        FAllFieldsNull = false;
        HashFirst();
        if (!FGroups.empty()) {
            ShowHashGroup();
            return;
        }
        ReleaseHashGroups();
    } else {
        input->First();
    }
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
        // One group of every row: its aggregates are gathered once for the walk, not looked
        // for among the links at every row.
        std::vector<TQVLExpression*>& aggregates = FWalkAggregates;
        aggregates.clear();
        // A COUNT(*) of its own (the whole expression) reads nothing of a row: it is given the
        // walk's row count once at its end, as one step per row would have added it.
        std::vector<TQVLExpression*> counts;
        auto gather = [&](TQVLExpression* E) {
            TQVLExprNode* root = E->GetRoot();
            if (root != nullptr && root->Operator == doCOUNTALL && root->GetChildrenCount() == 0 &&
                dynamic_cast<TQVLExprNodeAggregated*>(root) != nullptr)
                counts.push_back(E);
            else
                aggregates.push_back(E);
        };
        for (TQVLFieldLink& l : FFieldLinks)
            if (l.Aggregate && l.Expr) gather(l.Expr.get());
        if (FFilterAggregated) gather(FFilterExpr.get());
        // The integer columns the aggregates read are found once for the walk.
        SetWalkIntegerSources();
        struct TWalkEnd {
            bool& Set;
            ~TWalkEnd() { Set = false; }
        } walkEnd{FWalkSourcesSet};
        FWalkSourcesSet = !input->AllFieldsNull();
        int64_t rows = 0;
        for (; !input->GetEof(); input->Next()) {
            ++rows;
            for (TQVLExpression* e : aggregates) e->Accumulate(1);
        }
        for (TQVLExpression* e : counts)
            for (int64_t left = rows; left > 0;) {
                const int32_t step = static_cast<int32_t>(
                    std::min<int64_t>(left, std::numeric_limits<int32_t>::max()));
                e->Accumulate(step);
                left -= step;
            }
        return;
    }
    ReadGroup();
}

void TQVLAOGroupBy::InternalNext() {
    if (FAllFields || FAllFieldsNull) {
        FEof = true;
        return;
    }
    if (FHash) {
        if (FEof) return;
        ++FEmitPos;
        ShowHashGroup();
        return;
    }
    TQVLAO* input = Left();
    input->Next();
    FEof = input->GetEof();
    if (!FEof) ReadGroup();
}

} // namespace qvl
