/*
 * Joins two inputs by scanning one row by row and looking up its partners in the other, either
 * through an equality filter set on the probed input's cursor or through a hash table of copied
 * rows. The constructor turns the key lists into pairs of link numbers, left side first, on which
 * the rest relies. A run starts in FirstPair, which picks the sides, builds the filter and then
 * tries to hash. Step and SeekScanned move from one result row to the next, sharing the matching
 * flag and the two NULL-side flags. A full outer join adds a second pass over the probed rows that
 * found no partner.
 */
#include "sql/operators/join_operator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/field_types.h"
#include "core/integer_data.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/statement_control.h"
#include "core/type_conversion.h"
#include "core/variant_compare.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/qvl_dataset.h"
#include "platform/endian.h"
#include "platform/unicode.h"
#include "platform/unicode_tables.h"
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

// Both names are folded before the test, so "Id" and "ID" pair up in a NATURAL join.
bool SameName(const WideString& A, const WideString& B) {
    return WideUpperCase(A) == WideUpperCase(B);
}

// a * b for counts, saturating instead of overflowing.
int64_t SaturatingProduct(int64_t A, int64_t B) noexcept {
    // A zero or negative count gives 0, which also keeps the division below from dividing by zero.
    if (A <= 0 || B <= 0) return 0;
    // Tested by division because the product itself could overflow: for A = 2^62 and B = 4 the
    // bound is 2^61 - 1, so the largest int64 is returned.
    if (A > std::numeric_limits<int64_t>::max() / B) return std::numeric_limits<int64_t>::max();
    return A * B;
}

// Shared by all joins of the process and read while a run starts, so a change takes effect at the
// next FirstPair, not in a run under way.
std::atomic<bool> gHashJoinAllowed{true};
std::atomic<int64_t> gHashJoinByteLimit{QVLMaxHashJoinBytes};

// Each step can be undone, so different inputs keep different results. The shifts carry high bits
// down into the low ones, which alone choose the bucket.
uint64_t MixBits(uint64_t X) noexcept {
    X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
    X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
    return X ^ (X >> 31);
}

// A number of any numeric kind, widened (exactly: long double holds every integer and double).
long double NumberValue(const TQVLVariant& V) noexcept {
    const void* p = V.GetPData();
    switch (V.GetDataType()) {
    case bftSingle:
        return LoadLE<float>(p);
    case bftDouble:
    // A currency value is loaded as a double here, like bftDouble.
    case bftCurrency:
        return LoadLE<double>(p);
    case bftExtended:
        return LoadExtended(p);
    // Whatever is left is read as a whole number, so a caller must pass numeric kinds; KeyHash
    // does so for pairs classed hcNumber.
    default:
        return static_cast<long double>(IntegerDataValue(p, V.GetDataType()));
    }
}

bool PlainText(TQVLBaseFieldType T) noexcept {
    return IsStringOrClobBaseType(T) && !IsBLOBBaseType(T);
}

} // namespace

// True when the leading column of some index is one of Names. A column further back does not
// count: an index on (a, b) does not help a join on b alone.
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
            // On a text column a case-insensitive index is passed over, and the search goes on
            // with the other names and indexes.
            if (text && first.FCaseInsensitive) continue;
            return true;
        }
    }
    return false;
}

// Lists of unequal length, unknown columns, an empty pair list and pairs within one input raise
// 10330 to 10334. A cross join returns early, with no key pairs and no index request.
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

    // The left input's columns get the first link numbers and the right input's follow. With three
    // left columns, column 0 of the right input is link 3; the NATURAL loop below starts at
    // leftCount for that reason.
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
        // Every right column is compared with every left one. For left (id, a) and right (id, b)
        // the links are 0 to 3 and the pair is (0, 2). A name that occurs twice on one side gives
        // two pairs.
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
                // FieldExists is called here for its effect of showing the key column in the
                // input; the numbers it finds are not used.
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
                // The search runs over the joined columns of both inputs, so either list may name
                // a column of either side. The swap further down puts the two in order.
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
    // A NATURAL join whose inputs share no column name ends here as well; it does not turn into a
    // cross join.
    if (FFields1.empty()) throw EQVLException(10333, msg::SQLEmptyJoinFieldList, {0});
    for (size_t i = 0; i < FFields1.size(); ++i) {
        const TQVLFieldLink& a = FFieldLinks[static_cast<size_t>(FFields1[i])];
        const TQVLFieldLink& b = FFieldLinks[static_cast<size_t>(FFields2[i])];
        // Two keys of the same input cannot link a scanned row to a probed one, so such a pair is
        // refused.
        if (a.AO == b.AO)
            throw EQVLException(10334, msg::SQLJoinFieldsSameTable,
                                {WideToUtf8(a.FieldName), WideToUtf8(b.FieldName), FFields1[i],
                                 FFields2[i]});
        // From here on FFields1 holds left links and FFields2 right links. Choosing the sides, the
        // filter and the key reads all pick a list by FScanLeft and depend on this.
        if (a.AO == Right()) std::swap(FFields1[i], FFields2[i]);
    }
    NameFieldsFromChildren();

    // Index planning: the input that will be filtered should carry an index that starts with
    // a key column.
    auto tableHasIndex = [&](TQVLAO* Input, const std::vector<int32_t>& Fields) {
        // An input that is not a table operator, or has no source dataset, counts as having no
        // index, so one may be requested on its result.
        auto* table = dynamic_cast<TQVLAOTable*>(Input);
        if (table == nullptr || table->SourceDataset() == nullptr) return false;
        std::vector<WideString> names;
        // Two numberings meet here: f is a link of the join, and its FieldNo is the position in
        // the input's own link list.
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
            // One BLOB key gives up the whole request, not just its own column.
            if (IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(type))) return;
            const int32_t link = FFieldLinks[static_cast<size_t>(f)].FieldNo;
            // A column used by two pairs is asked for once.
            if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
        }
        Input->RequestResultIndex(links, false);
    };
    // The input to be probed is the one that needs the index. In a left or right outer join that
    // is the side not preserved. An inner or full join can probe either side, so one existing
    // index is enough; with none, the left input gets it.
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

// Runs ahead of the base destructor, so the filter leaves the cursor while the inputs handed to
// the base class still exist.
TQVLAOJoin::~TQVLAOJoin() { ReleaseJoinData(); }

// May be called repeatedly: with no filter installed and no table built it merely resets state.
void TQVLAOJoin::ReleaseJoinData() noexcept {
    RemoveJoinFilter();
    ReleaseHashTable();
}

namespace {

// Whether a re-run reads Input's rows from its tables again: an operator with parameters
// materialises anew at every run, a live table operator reads its source again. An input
// without parameters copied into a result table (one the join asked an index of, say) keeps
// the rows of its first run: a kept tree that held it would miss the changes made meanwhile.
bool ReadsAgainEachRun(TQVLAO* Input) {
    // A missing child counts as read again, so that an operator with one input is judged by that
    // input alone.
    if (Input == nullptr) return true;
    if (Input->FIsAOTable)
        return Input->FParametrized || static_cast<TQVLAOTable*>(Input)->IsLive();
    // One input below that keeps its old rows is enough to make the whole subtree unfit.
    return Input->FParametrized && ReadsAgainEachRun(Input->Left()) &&
           ReadsAgainEachRun(Input->Right());
}

} // namespace

// Returns false with nothing changed when either input would keep rows of its first run.
bool TQVLAOJoin::ParkSources() {
    if (!ReadsAgainEachRun(Left()) || !ReadsAgainEachRun(Right())) return false;
    // Nothing of the join may point into a cursor that leaves its table: the filter installed on
    // the probed input's cursor and the rows hashed from it are made again at the next run.
    ReleaseJoinData();
    FStreamReady = false;
    // The bookmarks and the row number below refer to rows of the run that ended, so they go too.
    FScannedRecords.clear();
    FHashRow = -1;
    return TQVLAO::ParkSources();
}

void TQVLAOJoin::SetHashJoinAllowed(bool Allowed) noexcept { gHashJoinAllowed = Allowed; }

// Returns the former limit, so a caller can put it back afterwards.
int64_t TQVLAOJoin::SetHashJoinByteLimit(int64_t Bytes) noexcept {
    return gHashJoinByteLimit.exchange(Bytes);
}

// Takes ownership and destroys a condition set before. It has to be set before Open, where it is
// bound to this operator.
void TQVLAOJoin::SetJoinCondition(std::unique_ptr<TQVLExpression> Condition) {
    FJoinCondition = std::move(Condition);
}

void TQVLAOJoin::GetTreeExpressions(std::vector<TQVLExpression*>& List, bool InChild,
                                    std::vector<TQVLAO*>* Owners) {
    if (FJoinCondition) {
        List.push_back(FJoinCondition.get());
        // Owners runs parallel to List: each expression added needs its owner at the same
        // position.
        if (Owners != nullptr) Owners->push_back(this);
    }
    TQVLAO::GetTreeExpressions(List, InChild, Owners);
}

void TQVLAOJoin::Open() {
    // The condition is bound first, as binding may show further input columns.
    if (FJoinCondition) FJoinCondition->AssignAO(this);
    TQVLAO::Open();
}

void TQVLAOJoin::StartRun() {
    // Binding the conditions (Open) may show more input columns: every visible column of an
    // input gets a display name after it, under which a live input shows it.
    for (TQVLAO* input : {Left(), Right()})
        if (input != nullptr) input->NameVisibleFields();
    // A streamed run leaves nothing installed on the inputs, which run again now (a copy's
    // end of materialisation does the same).
    FStreamReady = false;
    ReleaseJoinData();
}

int32_t TQVLAOJoin::FieldExists(const WideString& FieldName, const WideString& TableName,
                                bool Unhide, std::vector<int32_t>& FieldNumbers,
                                bool UnhideChildrenOnly) {
    if (!(FIsNatural || FUsing) || FieldName != u"*" || Left() == nullptr)
        return TQVLAO::FieldExists(FieldName, TableName, Unhide, FieldNumbers, UnhideChildrenOnly);
    // "*" over NATURAL or USING: each key column once, from the left input.
    const bool show = Unhide && !UnhideChildrenOnly;
    // An Unhide call with UnhideChildrenOnly still shows columns in the inputs below, but leaves
    // the join's own links hidden.
    int32_t count = 0;
    auto append = [&](int32_t j) {
        // A column already in FieldNumbers is not added again, yet it still counts as found.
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
        // Expression columns belong to the join itself: a star picks them up when it is qualified
        // with the join's own table name, and a bare star leaves them out.
        if (l.IsExpression) {
            if (!TableName.empty() && SameName(TableName, FTableName)) append(j);
            continue;
        }
        if (l.AO == Left()) {
            if (std::find(leftMatches.begin(), leftMatches.end(), l.FieldNo) != leftMatches.end())
                append(j);
        } else if (l.AO == Right()) {
            // For left (id, a) and right (id, b) joined on id, the right key is link 2, so "*"
            // gives links 0, 1 and 3. A star qualified with the right input's table drops its key
            // column in the same way.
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
    // Gives the name under which the probed cursor knows a column, since filter nodes and index
    // lookups go by name. A link that points into the input's result dataset takes the name of the
    // field there; otherwise the display name goes before the field name.
    const TQVLFieldLink& l = Input->FieldLinks()[static_cast<size_t>(FieldNo)];
    if (l.Dataset != nullptr && l.Dataset == Input->GetResultDataset() && l.FieldNo >= 0 &&
        l.FieldNo < l.Dataset->FieldDefs().Count())
        return l.Dataset->FieldDefs().Items(l.FieldNo)->Name;
    return l.DisplayName.empty() ? l.FieldName : l.DisplayName;
}

TQVLCursor* TQVLAOJoin::FilterCursor() const {
    // Null when no probed side is chosen yet or it has no result dataset.
    if (FFilterAO == nullptr || FFilterAO->GetResultDataset() == nullptr) return nullptr;
    return FFilterAO->GetResultDataset()->Handle();
}

// Sets FScanLeft, FScanAO and FFilterAO, which the uniqueness test, the filter and the hash table
// all read, so it must run before them.
void TQVLAOJoin::ChooseScanSide() {
    auto names = [&](TQVLAO* Input, const std::vector<int32_t>& Fields) {
        std::vector<WideString> out;
        for (int32_t f : Fields)
            out.push_back(InputFieldName(Input, FFieldLinks[static_cast<size_t>(f)].FieldNo));
        return out;
    };
    // An outer join must scan its preserved side, because SeekScanned supplies the NULL partner
    // for scanned rows. A full join may scan either one, as the second pass covers the other.
    if (FJoinType == ajtLeftOuter) {
        FScanLeft = true;
    } else if (FJoinType == ajtRightOuter) {
        FScanLeft = false;
    } else {
        const bool l = HasIndexOnJoinField(Left()->GetResultDataset(), names(Left(), FFields1));
        const bool r = HasIndexOnJoinField(Right()->GetResultDataset(), names(Right(), FFields2));
        // If just one side has an index, that side is probed: with an index on the left alone, r
        // is false and the right input is scanned.
        if (l != r) {
            FScanLeft = r;
        } else {
            // The lighter input is scanned. A table that is neither in memory nor temporary counts
            // five times its rows if it has a varchar column: 1000 such rows on the left weigh
            // 5000, so a right in-memory input of 3000 rows is scanned instead.
            auto weight = [](TQVLAO* Input) -> int64_t {
                TQVLDataSet* ds = Input->GetResultDataset();
                TQVLCursor* c = ds != nullptr ? ds->Handle() : nullptr;
                // An input without a cursor weighs nothing and tends to be scanned.
                if (c == nullptr) return 0;
                int64_t count = c->GetRecordCount();
                bool varchar = false;
                for (int32_t f = 0; f < c->FFieldDefs.Count() && !varchar; ++f)
                    varchar = IsVarcharBaseType(c->FFieldDefs.GetDef(f)->FBaseFieldType);
                if (!c->IsMemoryTable() && !c->IsTemporaryTable() && varchar)
                    count = SaturatingProduct(count, 5);
                return count;
            };
            // On equal weights the left input is scanned.
            FScanLeft = weight(Left()) <= weight(Right());
        }
    }
    FScanAO = FScanLeft ? Left() : Right();
    FFilterAO = FScanLeft ? Right() : Left();
}

// Whether a scanned row can have at most one partner, which lets Step skip the search for a
// second. It is answered for a single whole-number key pair; several pairs give false even where a
// unique index covers them.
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
        // A unique index over two columns proves nothing for its first: (1, 1) and (1, 2) may both
        // be present.
        if (index != nullptr && index->FUnique && index->GetColumnCount() == 1 &&
            SameName(index->GetIndexColumn(0).GetFieldName(), name))
            return true;
    }
    return false;
}

// Builds one comparison per key pair, joined by AND. For keys a and b the tree is a = c0 AND b =
// c1, and each probe rewrites c0 and c1 instead of building it anew. The filter is not yet on the
// cursor; the first probe installs it.
void TQVLAOJoin::BuildJoinFilter() {
    // Must come first: it takes an installed expression back from the cursor into FTempFilterExpr,
    // which the next line then destroys.
    RemoveJoinFilter();
    FTempFilterExpr.reset();
    FConstList.clear();
    TQVLCursor* cursor = FilterCursor();
    const std::vector<int32_t>& filtered = FScanLeft ? FFields2 : FFields1;
    auto expr = std::make_unique<TQVLExpression>(LSession, LParams);
    expr->FCaseInsensitive = FCaseInsensitive;
    // With three-valued logic a NULL in the probed column makes the comparison unknown, not a
    // match.
    expr->F3ValueLogic = true;
    auto root = std::make_unique<TQVLExprNodeBoolean>(expr.get(), doAND, FCaseInsensitive, false);
    for (int32_t f : filtered) {
        const WideString name = InputFieldName(FFilterAO, FFieldLinks[static_cast<size_t>(f)].FieldNo);
        auto field = std::make_unique<TQVLExprNodeField>(expr.get(), cursor, name,
                                                         cursor != nullptr ? cursor->FTableName
                                                                           : WideString());
        auto value = std::make_unique<TQVLExprNodeConst>(expr.get(), FCaseInsensitive, false);
        // A plain pointer into the tree, which owns the node. It is valid as long as the
        // expression lives, whether that is held here or by the cursor.
        FConstList.push_back(value.get());
        root->AddChild(std::unique_ptr<TQVLExprNode>(new TQVLExprNodeComparison(
            expr.get(), doEQ, field.release(), value.release(), false, FCaseInsensitive, false)));
    }
    expr->SetRoot(std::move(root));
    FTempFilterExpr = std::move(expr);
    // Also used by the hash probe for keys that are not read as whole numbers, so the filter is
    // built even in a run that then hashes.
    FKeyValues = std::vector<TQVLVariant>(filtered.size());
    FProbedKeys = std::vector<TQVLVariant>(filtered.size());
    FProbedKeysValid = false;
}

void TQVLAOJoin::RemoveJoinFilter() noexcept {
    FProbedKeysValid = false;
    if (FInstalledFilter == nullptr) return;
    // This cursor is read through below, so the filter has to be removed before its cursor is
    // destroyed.
    TQVLCursor* cursor = FInstalledOn;
    // Ownership is taken back just when the cursor still holds this very expression. If another
    // filter has replaced it, the pointer may be stale; it is compared, never followed, and then
    // forgotten.
    if (cursor != nullptr && cursor->FFilterExpression.get() == FInstalledFilter) {
        FTempFilterExpr.reset(static_cast<TQVLExpression*>(cursor->FFilterExpression.release()));
        // The bitmap and the position still reflect the last key; both are reset so that the
        // cursor shows its rows unfiltered. An exception is swallowed because this runs from the
        // destructor.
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

// Looks for the first partner of the current scanned row. False means no partner, whether through
// an empty probed input, a NULL key or no row passing the join condition.
bool TQVLAOJoin::FindCorrespondingRecords() {
    if (FHashActive) return FindHashedRecords();
    if (FFilterTableEmpty || (!FTempFilterExpr && FInstalledFilter == nullptr)) return false;
    const std::vector<int32_t>& scanned = FScanLeft ? FFields1 : FFields2;
    FLeftAONull = false;
    FRightAONull = false;
    // Stays true only while each key equals that of the last probe. A NULL key returns early and
    // leaves the filter and FProbedKeys untouched: for scanned keys 7, NULL, 7 the third row
    // reuses the rows selected for the first.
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
    // Cleared until the probe has gone through, so that an exception halfway leaves no partly
    // updated keys to be taken for current ones.
    FProbedKeysValid = false;
    for (size_t i = 0; i < scanned.size(); ++i) {
        FConstList[i]->SetDataValue(&FKeyValues[i], true);
        FProbedKeys[i].SetNull();
        FProbedKeys[i].Assign(&FKeyValues[i], true);
    }
    // On the first probe of a run the expression moves into the cursor, which owns it from then
    // on. Later probes change just the constants, through FConstList.
    if (FInstalledFilter == nullptr) {
        FInstalledFilter = FTempFilterExpr.get();
        FInstalledOn = cursor;
        cursor->FFilterExpression.reset(FTempFilterExpr.release());
        cursor->FRandomOrder = true;
    }
    // The row set selected for the former key values is dropped before First positions on the new
    // ones.
    cursor->DisableRecordBitmap();
    FFilterAO->GetResultDataset()->First();
    FProbedKeysValid = true;
    return NextPassingFilterRecord();
}

// Tests the current row first and moves on only when it fails, so the caller must already have
// stepped off a delivered row. It leaves the dataset on the row found.
bool TQVLAOJoin::NextPassingFilterRecord() {
    TQVLDataSet* ds = FFilterAO->GetResultDataset();
    while (!ds->Eof()) {
        FLeftAONull = false;
        FRightAONull = false;
        if (!FJoinCondition || FJoinCondition->GetResult()) {
            // Recorded after the join condition has passed. A row with equal keys that the
            // condition rejects still counts as unmatched and comes out in the second pass, unless
            // another scanned row accepts it.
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

// Begins with the row the scanned input stands on and does not advance first: FirstPair calls it
// after First, Step after Next. It stops at a result row, in the second pass or with FEof set.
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
        // Tells Step to go to the next scanned row, since this one has no further partner.
        FMatching = false;
        if (FOuterJoin) {
            // The scanned input is the preserved one: its row with the other side NULL.
            FLeftAONull = !FScanLeft;
            FRightAONull = FScanLeft;
            return;
        }
        // An inner join drops a scanned row without a partner.
        FScanAO->Next();
    }
}

void TQVLAOJoin::StartScanningRestRecords() {
    // Left in place, the filter would show just the rows of the last key probed.
    RemoveJoinFilter();
    // With no hashed row current, the probed columns are read from the dataset again, which this
    // pass walks row by row. The table itself stays, as its match marks are needed.
    FHashRow = -1;
    FScanningRestRecords = true;
    // Now the scanned side is the one that reads NULL, the reverse of an unmatched scanned row.
    FLeftAONull = FScanLeft;
    FRightAONull = !FScanLeft;
    FFilterAO->GetResultDataset()->First();
    FRestOrdinal = 0;
}

// Stops at the first unmatched row from the current one on. FEof is set when none is left.
void TQVLAOJoin::NextRestRecord() {
    TQVLDataSet* ds = FFilterAO->GetResultDataset();
    while (!ds->Eof()) {
        // Hashed: the rows come in the order the table was read in, so their places match.
        if (FHashActive) {
            // Rows with a NULL key have a place here but are never marked. For probed keys 5,
            // NULL, 9 with a match for 5 alone, the marks are true, false, false and the pass
            // delivers places 1 and 2.
            const size_t at = static_cast<size_t>(FRestOrdinal);
            if (at >= FHashMatched.size() || !FHashMatched[at]) return;
        } else if (FScannedRecords.count(ds->GetBookmark()) == 0) {
            return;
        }
        ds->Next();
        ++FRestOrdinal;
    }
    FEof = true;
}

void TQVLAOJoin::FirstPair() {
    FEof = false;
    FMatching = false;
    FScanningRestRecords = false;
    FLeftAONull = false;
    FRightAONull = false;
    ReleaseHashTable();
    // A cross join needs no lookup: it is over at once if either input is empty.
    if (FDekart) {
        Left()->First();
        Right()->First();
        FEof = Left()->GetEof() || Right()->GetEof();
        return;
    }
    // The order matters: the sides are chosen first, and the uniqueness test and the filter are
    // then made for the probed one.
    ChooseScanSide();
    FUniqueKey = FilteredKeyIsUnique();
    BuildJoinFilter();
    FScannedRecords.clear();
    FScanAO->First();
    FFilterAO->First();
    // Taken before the first probe installs the filter, when an empty read still means an empty
    // input and not a key without partners.
    FFilterTableEmpty = FFilterAO->GetEof();
    FHashProbed = false;
    // An inner join is finished without looking at the scanned rows. An outer join goes on, and
    // each scanned row then finds no partner.
    if (FInnerJoin && FFilterTableEmpty) {
        FEof = true;
        return;
    }
    // If the table cannot be built, the filter made above does the lookups. The build may leave
    // the probed dataset at its end, which does no harm because each probe starts with First.
    if (!FFilterTableEmpty && HashJoinFits()) FHashActive = FHashProbed = BuildHashTable();
    SeekScanned();
}

void TQVLAOJoin::Step() {
    if (FEof) return;
    if (FDekart) {
        // The right input runs fastest: with two rows on each side the order is L1 R1, L1 R2, L2
        // R1, L2 R2.
        Right()->Next();
        if (Right()->GetEof()) {
            Left()->Next();
            // The right input is rewound just when another left row exists; otherwise both stand
            // at their end and the join is over.
            if (!Left()->GetEof()) Right()->First();
        }
        FEof = Left()->GetEof() || Right()->GetEof();
        return;
    }
    if (FScanningRestRecords) {
        FFilterAO->GetResultDataset()->Next();
        ++FRestOrdinal;
        NextRestRecord();
        return;
    }
    // With a unique key the partner delivered was the only row of its key.
    if (FMatching && !FUniqueKey) {
        bool found;
        if (FHashActive) {
            found = NextHashedRecord();
        } else {
            // The cursor still stands on the partner just delivered and must leave it, or the same
            // pair would come again. The hash way needs no such step, as FHashNext already points
            // past it.
            FFilterAO->GetResultDataset()->Next();
            found = NextPassingFilterRecord();
        }
        if (found) {
            DeliverPair();
            return;
        }
    }
    FMatching = false;
    FScanAO->Next();
    SeekScanned();
}

void TQVLAOJoin::SkipRejected() {
    // IsRecordAccepted is applied here in a streamed run; a run that is copied gets its pairs
    // unfiltered from this method.
    if (!FStreamed) return;
    while (!FEof && !IsRecordAccepted()) Step();
    // Nothing reads the rows of a finished run: the table's memory and the cursor filter go at
    // once, as after a copy.
    if (FEof) ReleaseJoinData();
}

// Each call starts the join afresh, with the sides chosen and the hash table built anew.
void TQVLAOJoin::InternalFirst() {
    FirstPair();
    SkipRejected();
}

void TQVLAOJoin::InternalNext() {
    Step();
    SkipRejected();
}

bool TQVLAOJoin::InternalEof() { return FEof; }

int64_t TQVLAOJoin::InternalGetRecordCount() {
    if (FIsMaterialized) return TQVLAO::InternalGetRecordCount();
    if (FStreamed && FStreamReady) {
        // No result table holds the rows: they are counted as they are produced.
        int64_t count = 0;
        // Runs the whole join and leaves it at its end, so a reader has to call First again
        // afterwards.
        for (InternalFirst(); !FEof; InternalNext()) ++count;
        return count;
    }
    // A negative count from an input is taken as zero.
    const int64_t a = std::max<int64_t>(Left()->GetRecordCount(), 0);
    const int64_t b = std::max<int64_t>(Right()->GetRecordCount(), 0);
    if (FDekart) return SaturatingProduct(a, b);
    // An estimate, not a count: three left and two right rows that all share one key give six
    // pairs, while this returns 3.
    if (FInnerJoin) return a == 0 || b == 0 ? 0 : std::max(a, b);
    return std::max(a, b);
}

void TQVLAOJoin::FinishMaterialization() noexcept {
    // Filter and hashed rows serve the scan alone and are dropped before the base class ends the
    // copy.
    RemoveJoinFilter();
    ReleaseHashTable();
    TQVLAO::FinishMaterialization();
}

// ---- Streaming ---------------------------------------------------------------------------

bool TQVLAOJoin::CanStream() const {
    // Any one of these keeps the join from streaming: duplicate removal, a row limit, an index on
    // the result, or a named result table or index.
    if (FDistinctApplied || IsTopSet() || HasResultIndex() || !FResultTableName.empty() ||
        !FResultIndexName.empty())
        return false;
    // An inner sub-query bound to the cursor of an input reads the input's current record,
    // which a copied join leaves where its copy ended: such trees keep the copy.
    if (HasLinkedOuterReferences()) return false;
    for (TQVLAO* input : {Left(), Right()})
        if (input != nullptr && input->HasLinkedOuterReferences()) return false;
    return true;
}

// A streamed join reads no row here: it saves its links once if it has parameters and marks itself
// ready. InternalGetRecordCount takes that mark as leave to run the join for counting.
void TQVLAOJoin::Materialize() {
    if (!FStreamed || FIsMaterialized) {
        TQVLAO::Materialize();
        return;
    }
    // The parent reads the rows from First on; a re-run restores the links as a copy does.
    if (FParametrized && !FMaterializationDataSaved) SaveMaterializationData();
    FStreamReady = true;
}

// ---- Hashing -----------------------------------------------------------------------------

bool TQVLAOJoin::HashJoinFits() {
    if (!gHashJoinAllowed || FDekart || FScanAO == nullptr || FFilterAO == nullptr) return false;
    // Such references read the probed input's cursor record, which hashing does not move.
    if (FFilterAO->HasLinkedOuterReferences()) return false;
    TQVLDataSet* ds = FFilterAO->GetResultDataset();
    if (ds == nullptr || !ds->Active()) return false;
    const std::vector<int32_t>& scanned = FScanLeft ? FFields1 : FFields2;
    const std::vector<int32_t>& filtered = FScanLeft ? FFields2 : FFields1;
    // Filled here pair by pair for KeyHash and BuildHashTable, so this test must have returned
    // true before either is used.
    FHashClasses.clear();
    FHashMeet.clear();
    for (size_t i = 0; i < filtered.size(); ++i) {
        // The probed side is the left operand of the comparison, as the cursor filter has it.
        const TQVLBaseFieldType a = AdvancedFieldTypeToBaseFieldType(
            FFieldLinks[static_cast<size_t>(filtered[i])].FieldType);
        const TQVLBaseFieldType b = AdvancedFieldTypeToBaseFieldType(
            FFieldLinks[static_cast<size_t>(scanned[i])].FieldType);
        const TQVLBaseFieldType meet = a == b ? a : PromoteBaseFieldTypes(a, b);
        THashClass c;
        if (IsIntegerBaseType(a) && IsIntegerBaseType(b)) {
            // Whole numbers of different widths are widened to 64 bits before hashing, so a 16-bit
            // 5 and a 64-bit 5 get the same hash.
            c = hcInteger;
        } else if (IsNumericBaseType(a) && IsNumericBaseType(b)) {
            c = hcNumber;
            if (a == bftCurrency || b == bftCurrency) {
                // A currency amount meets any number as a widened number.
                FHashClasses.push_back(c);
                FHashMeet.push_back(bftExtended);
                continue;
            }
            // Numeric pairs that meet in a type other than these three are left to the cursor
            // filter.
            if (meet != bftSingle && meet != bftDouble && meet != bftExtended) return false;
        } else if (PlainText(a) && PlainText(b)) {
            c = hcText;
        } else if (a == b && (IsDateTimeBaseType(a) || a == bftLogical)) {
            c = hcBytes;
        } else {
            // Pairs that meet through a conversion (text and numbers, dates of two kinds, BLOB
            // kinds) are compared row by row by the cursor filter.
            return false;
        }
        FHashClasses.push_back(c);
        FHashMeet.push_back(meet);
    }
    // This count may be an estimate; BuildHashTable checks the same limit again on the rows it
    // stores.
    const int64_t rows = FFilterAO->GetRecordCount();
    if (rows > QVLMaxHashJoinRows) return false;
    if (rows > QVLHashJoinIndexedRows) {
        // A large indexed input probed for a few scanned rows is cheaper through its index.
        std::vector<WideString> names;
        for (int32_t f : filtered)
            names.push_back(InputFieldName(FFilterAO, FFieldLinks[static_cast<size_t>(f)].FieldNo));
        // With 1,000,000 indexed rows, once past the threshold above, 1,000 scanned rows allow
        // 8,000 and the index is used, while 200,000 scanned rows allow 1,600,000 and the input is
        // hashed. A scanned count of zero is treated as one.
        if (HasIndexOnJoinField(ds, names) &&
            rows > SaturatingProduct(8, std::max<int64_t>(FScanAO->GetRecordCount(), 1)))
            return false;
    }
    return true;
}

uint64_t TQVLAOJoin::KeyHash(size_t Pair, const TQVLVariant& Value) const {
    // Values the comparison finds equal hash alike; the comparison decides among candidates.
    const TQVLBaseFieldType t = Value.GetDataType();
    const void* p = Value.GetPData();
    uint64_t bits = 0;
    switch (FHashClasses[Pair]) {
    case hcInteger:
        // The same function as the in-place probe uses, so stored and probed whole numbers agree.
        return IntegerKeyHash(Pair, IntegerDataValue(p, t));
    case hcNumber: {
        // Both sides are converted to the meeting type and compared there: equal values are
        // equal as doubles too.
        const long double x = NumberValue(Value);
        // A pair that meets as single is rounded to float first, or values equal as singles could
        // hash apart: 16777217 and 16777216 both become 16777216.
        double d = FHashMeet[Pair] == bftSingle ? static_cast<double>(static_cast<float>(x))
                                                : static_cast<double>(x);
        if (d == 0) d = 0; // -0 equals 0
        // Different NaN bit patterns are reduced to one before the bits are hashed.
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
        std::memcpy(&bits, &d, sizeof bits);
        break;
    }
    case hcText: {
        // Text equal under the collation has the same length and, unit by unit, the same base
        // letter (case and accents folded away); an 8-bit text meets as its widened units.
        const size_t size = static_cast<size_t>(std::max(Value.GetDataSize(), 0));
        uint64_t h = 0xCBF29CE484222325ull;
        if (p != nullptr && IsWideBaseType(t)) {
            const auto* b = static_cast<const uint8_t*>(p);
            // Two bytes make one unit, low byte first, so the bytes 41 00 hash like the 8-bit
            // letter 41. An odd last byte is ignored.
            for (size_t n = 0; n + 1 < size; n += 2) {
                const char16_t c = static_cast<char16_t>(b[n] | (b[n + 1] << 8));
                // Text ends at the first zero unit, so a terminator counted in the data size does
                // not change the hash.
                if (c == 0) break;
                h = (h ^ unicode_tables::Primary(c)) * 0x100000001B3ull;
            }
        } else if (p != nullptr) {
            const auto* b = static_cast<const uint8_t*>(p);
            for (size_t n = 0; n < size && b[n] != 0; ++n)
                h = (h ^ unicode_tables::Primary(static_cast<char16_t>(b[n]))) * 0x100000001B3ull;
        }
        bits = h;
        break;
    }
    case hcBytes:
        // Any non-zero value counts as true: 1 and 0xFFFF hash alike.
        if (t == bftLogical) {
            bits = p != nullptr && LoadLE<uint16_t>(p) != 0 ? 1 : 0;
        } else {
            // The smaller of the two sizes is used, so a short value is not read past its end.
            const int32_t n = std::min(FixedDataSize(t), Value.GetDataSize());
            uint64_t h = 0xCBF29CE484222325ull;
            for (int32_t k = 0; k < n; ++k)
                h = (h ^ static_cast<const uint8_t*>(p)[k]) * 0x100000001B3ull;
            bits = h;
        }
        break;
    }
    return IntegerKeyHash(Pair, static_cast<int64_t>(bits));
}

// The pair number shifts the value, so equal values in different key pairs do not hash alike. The
// unsigned arithmetic simply wraps around.
uint64_t TQVLAOJoin::IntegerKeyHash(size_t Pair, int64_t Value) noexcept {
    return MixBits(static_cast<uint64_t>(Value) + 0x632BE59BD9B4E019ull * (Pair + 1));
}

void TQVLAOJoin::ReleaseHashTable() noexcept {
    FHashActive = false;
    FHashRow = -1;
    FHashNext = -1;
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<THashedRow>().swap(FHashRows);
    std::vector<int32_t>().swap(FHashBuckets);
    std::vector<bool>().swap(FHashMatched);
    FHashMask = 0;
}

// Copies the probed input into memory. On false no table is left and the caller goes on with the
// cursor filter.
bool TQVLAOJoin::BuildHashTable() {
    ReleaseHashTable();
    TQVLDataSet* ds = FFilterAO->GetResultDataset();
    const std::vector<int32_t>& filtered = FScanLeft ? FFields2 : FFields1;
    // The columns kept per row: the probed input's visible ones, which are all that a reader
    // above can ask of it.
    const int32_t fields = FFilterAO->FieldCount();
    // Two opposite maps: FHashColumnOf leads from an input column to its stored cell,
    // FHashColumnField back. With column 0 hidden and 1 and 2 visible they are {-1, 0, 1} and {1,
    // 2}.
    FHashColumnOf.assign(static_cast<size_t>(fields), -1);
    FHashColumnField.clear();
    for (int32_t i = 0; i < fields; ++i)
        if (!FFilterAO->FieldLinks()[static_cast<size_t>(i)].Hidden) {
            FHashColumnOf[static_cast<size_t>(i)] = static_cast<int32_t>(FHashColumnField.size());
            FHashColumnField.push_back(i);
        }
    FHashKeyColumn.clear();
    for (int32_t f : filtered) {
        const int32_t no = FFieldLinks[static_cast<size_t>(f)].FieldNo;
        // A hidden key column would not be among the stored cells, so such a join is not hashed.
        if (no < 0 || no >= fields || FHashColumnOf[static_cast<size_t>(no)] < 0) return false;
        FHashKeyColumn.push_back(FHashColumnOf[static_cast<size_t>(no)]);
    }
    const size_t columns = FHashColumnField.size();
    const size_t pairs = FHashKeyColumn.size();
    FIntegerKeys = pairs > 0 && std::all_of(FHashClasses.begin(), FHashClasses.end(),
                                            [](THashClass c) { return c == hcInteger; });
    FKeyIntegers.assign(pairs, 0);
    // Fetched once per table: build and probe must pass their hashes through the same function, or
    // a probe would look in the wrong bucket.
    FHashFilter = CurrentRowHashFilter();
    // Within the memory the process allows its memory manager, when it sets a limit.
    int64_t limit = gHashJoinByteLimit.load();
    // At most a quarter of the allowance goes to one table: an allowance of 400 MB caps it at 100
    // MB, or less if the general limit is lower.
    if (const int64_t allowed = SharedMemoryManager().MaxMemorySize(); allowed > 0)
        limit = std::min(limit, allowed / 4);
    int64_t bytes = 0;
    int32_t ordinal = 0;
    std::unique_ptr<TQVLVariant[]> values;
    // The ordinal advances for rows with a NULL key as well, because it stands for the row's place
    // in the input and the second pass counts the same way.
    for (ds->First(); !ds->Eof(); ds->Next(), ++ordinal) {
        QVLCheckStatement();
        // A row skipped for a NULL key leaves its cells behind for the next row; a stored row has
        // taken them along, and new ones are made.
        if (!values) values.reset(new TQVLVariant[columns]);
        bool nullKey = false;
        uint64_t hash = 0;
        // Keys are read before the other columns, so a row with a NULL key costs no further reads.
        for (size_t i = 0; i < pairs && !nullKey; ++i) {
            const int32_t c = FHashKeyColumn[i];
            TQVLVariant& v = values[static_cast<size_t>(c)];
            v.SetNull();
            FFilterAO->GetFieldValue(v, FHashColumnField[static_cast<size_t>(c)], true, true);
            // A NULL key equals nothing: the row only keeps its place for a full join.
            nullKey = v.GetIsNull();
            if (!nullKey) hash = MixBits(hash ^ KeyHash(i, v));
        }
        if (nullKey) continue;
        if (FHashFilter) hash = FHashFilter(hash);
        int64_t rowBytes = static_cast<int64_t>(sizeof(THashedRow) + 16 +
                                                columns * sizeof(TQVLVariant));
        for (size_t c = 0; c < columns; ++c) {
            TQVLVariant& v = values[c];
            // Key cells were filled above and are not read twice.
            if (std::find(FHashKeyColumn.begin(), FHashKeyColumn.end(), static_cast<int32_t>(c)) ==
                FHashKeyColumn.end()) {
                v.SetNull();
                FFilterAO->GetFieldValue(v, FHashColumnField[c], true, true);
            }
            rowBytes += std::max(v.GetDataSize(), 0);
        }
        bytes += rowBytes;
        // Checked before the row is stored, with the size of its text and other data included.
        if (bytes > limit ||
            static_cast<int64_t>(FHashRows.size()) >= QVLMaxHashJoinRows) {
            // Too large to hold: this run probes through the cursor filter.
            ReleaseHashTable();
            return false;
        }
        THashedRow row;
        row.Values = std::move(values);
        row.Hash = hash;
        row.Ordinal = ordinal;
        FHashRows.push_back(std::move(row));
    }
    // One mark per row read, those with a NULL key included, so the ordinal can index it directly.
    if (FJoinType == ajtFullOuter) FHashMatched.assign(static_cast<size_t>(ordinal), false);
    // The bucket count is a power of two, so masking the hash picks the bucket, and at least twice
    // the row count: 100 rows get 256 buckets and the mask 255.
    size_t buckets = 16;
    while (buckets < FHashRows.size() * 2) buckets *= 2;
    FHashMask = buckets - 1;
    FHashBuckets.assign(buckets, -1);
    // Each bucket chains its rows in the order they were read.
    std::vector<int32_t> tails(buckets, -1);
    for (size_t r = 0; r < FHashRows.size(); ++r) {
        const size_t b = static_cast<size_t>(FHashRows[r].Hash & FHashMask);
        // If rows 0, 3 and 5 share a bucket, it starts at 0 and chains 0 to 3 to 5. Appending at
        // the tail keeps partners in the order of the input.
        if (tails[b] < 0)
            FHashBuckets[b] = static_cast<int32_t>(r);
        else
            FHashRows[static_cast<size_t>(tails[b])].Next = static_cast<int32_t>(r);
        tails[b] = static_cast<int32_t>(r);
    }
    return true;
}

bool TQVLAOJoin::FindHashedRecords() {
    const std::vector<int32_t>& scanned = FScanLeft ? FFields1 : FFields2;
    FLeftAONull = false;
    FRightAONull = false;
    // No hashed row is current while the scanned keys are read, and a return without a match
    // leaves none behind.
    FHashRow = -1;
    FHashNext = -1;
    uint64_t hash = 0;
    // Whole-number keys read in place from the scanned row, without a value cell each; any
    // other key (a NULL among them) takes the value cells below.
    FProbeIntegers = FIntegerKeys;
    for (size_t i = 0; i < scanned.size() && FProbeIntegers; ++i) {
        int64_t& key = FKeyIntegers[i];
        if (!ReadIntegerField(scanned[i], key)) {
            FProbeIntegers = false;
            break;
        }
        // Must combine the keys exactly as BuildHashTable does, in the same pair order.
        hash = MixBits(hash ^ IntegerKeyHash(i, key));
    }
    if (FProbeIntegers) {
        if (FHashFilter) hash = FHashFilter(hash);
        FProbeHash = hash;
        FHashNext = FHashBuckets.empty() ? -1 : FHashBuckets[static_cast<size_t>(hash & FHashMask)];
        return NextHashedRecord();
    }
    // Starts over, since the loop above may have mixed in some keys before one could not be read
    // in place.
    hash = 0;
    for (size_t i = 0; i < scanned.size(); ++i) {
        TQVLVariant& v = FKeyValues[i];
        v.SetNull();
        GetFieldValue(v, scanned[i], true, true);
        // A NULL key equals nothing: no probe.
        if (v.GetIsNull()) return false;
        hash = MixBits(hash ^ KeyHash(i, v));
    }
    if (FHashFilter) hash = FHashFilter(hash);
    FProbeHash = hash;
    FHashNext = FHashBuckets.empty() ? -1 : FHashBuckets[static_cast<size_t>(hash & FHashMask)];
    return NextHashedRecord();
}

// Continues along the chain from FHashNext, which is moved on before the row is tested, so that
// the next call resumes behind a delivered row.
bool TQVLAOJoin::NextHashedRecord() {
    while (FHashNext >= 0) {
        const int32_t r = FHashNext;
        const THashedRow& row = FHashRows[static_cast<size_t>(r)];
        FHashNext = row.Next;
        // Rows of different hashes can share a bucket; comparing the full hash passes over them
        // without touching their values.
        if (row.Hash != FProbeHash) continue;
        // The pair is compared as the cursor filter compares it: the probed row's value on the
        // left, the join's case rule.
        bool same = true;
        for (size_t i = 0; i < FHashKeyColumn.size() && same; ++i) {
            const TQVLVariant& a = row.Values[static_cast<size_t>(FHashKeyColumn[i])];
            if (FProbeIntegers) {
                // Whole numbers meet by their values, as the comparison below has them.
                const int64_t& key = FKeyIntegers[i];
                const TQVLBaseFieldType t = a.GetDataType();
                if (IsIntegerBaseType(t) && a.GetPData() != nullptr &&
                    a.GetDataSize() >= FixedDataSize(t)) {
                    same = LoadIntegerData(a.GetPData(), t) == key;
                    continue;
                }
                // Reached when the stored cell is not a complete whole number; the general
                // comparison then decides against the 64-bit key.
                same = CompareValueData(a.GetPData(), a.GetDataSize(), t, &key, sizeof key,
                                        bftSignedInt64, FCaseInsensitive) == cmprEqual;
                continue;
            }
            const TQVLVariant& b = FKeyValues[i];
            same = CompareValueData(a.GetPData(), a.GetDataSize(), a.GetDataType(), b.GetPData(),
                                    b.GetDataSize(), b.GetDataType(), FCaseInsensitive) ==
                   cmprEqual;
        }
        if (!same) continue;
        // Set before the condition is evaluated, because the condition reads the probed columns
        // through this row.
        FHashRow = r;
        FLeftAONull = false;
        FRightAONull = false;
        if (!FJoinCondition || FJoinCondition->GetResult()) {
            // The marks exist for a full join alone. As with bookmarks, a pair the condition
            // rejects is not marked.
            if (FJoinType == ajtFullOuter) FHashMatched[static_cast<size_t>(row.Ordinal)] = true;
            return true;
        }
    }
    FHashRow = -1;
    return false;
}

// Gives the stored cell of the current hashed row, or null when the value has to be read the
// ordinary way. The pointer is valid until the table is released.
const TQVLVariant* TQVLAOJoin::HashedValue(int32_t FieldNo, bool AccessToHidden) const {
    if (FHashRow < 0 || FieldNo < 0 || FieldNo >= static_cast<int32_t>(FFieldLinks.size()))
        return nullptr;
    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FieldNo)];
    // Only a visible or permitted column that links straight to the probed input qualifies, and
    // not while that side is to read as NULL.
    if (l.AO != FFilterAO || l.Dataset != nullptr || l.IsExpression ||
        (!AccessToHidden && l.Hidden) || l.FieldNo < 0 ||
        l.FieldNo >= static_cast<int32_t>(FHashColumnOf.size()) ||
        (l.AO == FLeftAO && FLeftAONull) || (l.AO == FRightAO && FRightAONull))
        return nullptr;
    const int32_t c = FHashColumnOf[static_cast<size_t>(l.FieldNo)];
    if (c < 0) return nullptr;
    return &FHashRows[static_cast<size_t>(FHashRow)].Values[static_cast<size_t>(c)];
}

void TQVLAOJoin::GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy,
                               bool AccessToHidden) {
    // The stored copy is asked first because the probed input's cursor does not follow the matches
    // found in the table.
    if (const TQVLVariant* v = HashedValue(FieldNo, AccessToHidden)) {
        Value.SetNull();
        Value.Assign(v, bCopy);
        return;
    }
    TQVLAO::GetFieldValue(Value, FieldNo, bCopy, AccessToHidden);
}

bool TQVLAOJoin::ReadIntegerField(int32_t FieldNo, int64_t& Value) {
    // Without a hashed row, as during a cursor-filter run or the second pass, the columns of both
    // inputs are read through their links.
    if (FHashRow < 0) return ReadLinkedInteger(FieldNo, Value);
    // A column of the probed input reads the copy of its row; a NULL or a value of another
    // kind is left to GetFieldValue.
    const TQVLVariant* v = HashedValue(FieldNo, true);
    // A probed column without a stored cell is refused, since its cursor need not stand on the
    // matching row.
    if (v == nullptr) {
        // The scanned input's columns read in place; the probed input's others as before.
        if (FieldNo < 0 || FieldNo >= FieldCount() ||
            FFieldLinks[static_cast<size_t>(FieldNo)].AO == FFilterAO)
            return false;
        return ReadLinkedInteger(FieldNo, Value);
    }
    const TQVLBaseFieldType t = v->GetDataType();
    // False leaves Value unchanged. An incomplete cell is refused as well, so the load below does
    // not read past its data.
    if (v->GetIsNull() || !IsIntegerBaseType(t) || v->GetPData() == nullptr ||
        v->GetDataSize() < FixedDataSize(t))
        return false;
    Value = LoadIntegerData(v->GetPData(), t);
    return true;
}

} // namespace qvl
