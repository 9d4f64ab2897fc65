/*
 * Combines the rows of two input operators as UNION, INTERSECT or EXCEPT, with or without ALL. The
 * constructor first pairs the inputs' columns and fixes a common type for each pair; values are
 * then converted to that type as they are read. UNION walks the left input and then the right.
 * INTERSECT and EXCEPT load one input into a hashed search table of distinct rows with copy
 * counts, then walk the other and pass on the rows the table lets through. InternalFirst must run
 * before InternalNext, since it positions both inputs, picks the delivered side and builds the
 * table.
 */
#include "sql/operators/union_operator.h"

#include <algorithm>
#include <cstdio>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/type_conversion.h"
#include "platform/unicode.h"
#include "sql/operators/fields.h"

namespace qvl {

namespace {

// The round trip through the base type folds advanced types sharing a base into one, so pair types
// can be compared and promoted without regard to such variants.
TQVLAdvancedFieldType PlainType(TQVLAdvancedFieldType T) noexcept {
    return BaseFieldTypeToAdvancedFieldType(AdvancedFieldTypeToBaseFieldType(T));
}

// The visible result columns of an input, as its link numbers, in order.
std::vector<int32_t> ResultColumns(TQVLAO* Input) {
    // The order list may run past the visible columns: with order {0, 1, 2, 3} and a result count
    // of 3, link 3 is cut off. A count of 0 cuts nothing. Only an empty list falls back to the
    // links that are not hidden.
    std::vector<int32_t> columns = Input->ResultFieldsOrder();
    const auto count = static_cast<size_t>(std::max(Input->ResultFieldCount(), 0));
    if (count > 0 && count < columns.size()) columns.resize(count);
    if (columns.empty())
        for (int32_t i = 0; i < Input->FieldCount(); ++i)
            if (!Input->FieldLinks()[static_cast<size_t>(i)].Hidden) columns.push_back(i);
    return columns;
}

// Gives the low 32 bits of the address as eight hex digits, to tell operators apart in error
// texts. On a 64-bit platform the upper half is dropped.
std::string Identity(const void* P) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(P) & 0xFFFFFFFFu));
    return text;
}

// Two NULLs count as equal here, unlike in an SQL comparison, so rows with NULL in the same column
// can match in INTERSECT and EXCEPT.
bool SameValue(const TQVLVariant& A, const TQVLVariant& B) {
    if (A.GetIsNull() || B.GetIsNull()) return A.GetIsNull() && B.GetIsNull();
    return A.Compare(B) == cmprEqual;
}

} // namespace

TQVLAOUnion::TQVLAOUnion(TQVLBaseSession* aSession, TQVLSQLParams* aParams,
                         std::unique_ptr<TQVLAO> LeftChild, std::unique_ptr<TQVLAO> RightChild,
                         TQVLUnionType UnionType, bool IsCorresponding, bool bDistinct,
                         const TQVLFields* FieldList)
    : TQVLAO(aSession, aParams, std::move(LeftChild), std::move(RightChild), WideString(),
             WideString()),
      FUnionType(UnionType), FAll(!bDistinct) {
    // Must come first: the row buffers and the hash below are sized by the number of pairs it
    // makes.
    MakePairs(IsCorresponding, FieldList);
    FRowValues.reset(new TQVLVariant[FFields1.size()]);
    FProbeValues.reset(new TQVLVariant[FFields1.size()]);
    FHash = std::make_unique<TQVLRecordComparison>(static_cast<int32_t>(FFields1.size()), 0);
    if (bDistinct) ApplyDistinct();
}

TQVLAOUnion::~TQVLAOUnion() = default;

// Pairs columns in one of three ways: by the names in FieldList, by equal names when
// IsCorresponding is set, or by position. The order of the pairs becomes the order of the result
// columns.
void TQVLAOUnion::MakePairs(bool IsCorresponding, const TQVLFields* FieldList) {
    TQVLAO* left = LeftInput();
    TQVLAO* right = RightInput();
    const std::vector<int32_t> lc = ResultColumns(left);
    const std::vector<int32_t> rc = ResultColumns(right);
    if (FieldList != nullptr) {
        if (FieldList->ItemCount() == 0)
            throw EQVLException(10337, msg::SQLEmptyFieldList, {FieldList->ItemCount()});
        auto find = [](TQVLAO* Input, const std::vector<int32_t>& Columns, const WideString& Name) {
            for (int32_t c : Columns)
                if (WideUpperCase(Input->GetResultFieldName(c)) == Name) return c;
            return -1;
        };
        for (const TQVLSelectListItem& item : FieldList->Items) {
            const WideString name = WideUpperCase(item.FFieldName);
            const int32_t l = find(left, lc, name);
            const int32_t r = find(right, rc, name);
            // A listed name that either input lacks is left out without an error; only a list that
            // yields no pair at all fails, at the check below.
            if (l >= 0 && r >= 0) AddPair(l, r);
        }
    } else {
        const int type = static_cast<int>(FUnionType);
        if (lc.empty())
            throw EQVLException(11985, msg::SQLUnionNoLeftColumns,
                                {type, std::string(ClassName()), std::string(left->ClassName()),
                                 Identity(left)});
        if (rc.empty())
            throw EQVLException(11986, msg::SQLUnionNoRightColumns,
                                {type, std::string(ClassName()), std::string(right->ClassName()),
                                 Identity(right)});
        // By position the shorter input decides: 3 columns against 5 give at most 3 pairs.
        const size_t n = std::min(lc.size(), rc.size());
        for (size_t i = 0; i < n; ++i) {
            if (!IsCorresponding) {
                AddPair(lc[i], rc[i]);
                continue;
            }
            const WideString name = left->GetResultFieldName(lc[i]);
            for (int32_t r : rc)
                if (right->GetResultFieldName(r) == name) {
                    AddPair(lc[i], r);
                    break;
                }
        }
    }
    // Can be reached even when both inputs have columns, because no names may match and AddPair
    // may refuse a pair.
    if (FFields1.empty())
        throw EQVLException(10339, msg::SQLEmptyFieldList, {static_cast<int32_t>(FFields1.size())});
    FResultFieldsOrder.clear();
    // Link i was pushed for pair i, so the result order is simply 0, 1, 2 and so on.
    for (int32_t i = 0; i < static_cast<int32_t>(FFields1.size()); ++i) FResultFieldsOrder.push_back(i);
    FResultFieldCount = static_cast<int32_t>(FFields1.size());
}

// Appends one result column, or nothing when the two types have no common type. FFieldLinks,
// FFields1, FFields2 and FPairTypes must grow together, as one index addresses all four. Names and
// table come from the left input.
void TQVLAOUnion::AddPair(int32_t LeftLink, int32_t RightLink) {
    TQVLAO* left = LeftInput();
    TQVLAO* right = RightInput();
    const TQVLFieldLink& l = left->FieldLinks()[static_cast<size_t>(LeftLink)];
    const TQVLFieldLink& r = right->FieldLinks()[static_cast<size_t>(RightLink)];
    const TQVLAdvancedFieldType common = PromoteAdvancedFieldTypes(PlainType(l.FieldType),
                                                                   PlainType(r.FieldType));
    if (common == aftUnknown) return;
    if (!(FUnionType == autUnion && !FAll) && !IsScalarAdvancedType(l.FieldType)) return;
    TQVLFieldLink link;
    link.FieldName = left->GetResultFieldName(LeftLink);
    link.DisplayName = link.FieldName;
    link.TableName = l.TableName;
    link.TableAlias = l.TableAlias;
    link.FieldType = PlainType(common);
    link.BlobCompressionAlgorithm = l.BlobCompressionAlgorithm;
    link.BlobCompressionMode = l.BlobCompressionMode;
    link.FieldSize = std::max(l.FieldSize, r.FieldSize);
    if (IsStringType(link.FieldType)) {
        // A text column meeting a number, a date or a truth value holds the widest text either
        // side can produce, so that no value of the pair is cut.
        const auto textWidth = [](const TQVLFieldLink& f) {
            return IsStringType(f.FieldType) ? f.FieldSize : TextWidthOfType(f.FieldType);
        };
        // For example, a text column of size 5 paired with a type whose text width is 11 gives a
        // column of size 11.
        link.FieldSize = std::max(textWidth(l), textWidth(r));
    }
    link.FieldPrecision = std::max(l.FieldPrecision, r.FieldPrecision);
    link.BlobBlockSize = std::max(l.BlobBlockSize, r.BlobBlockSize);
    // The link starts on the left input; ShowInput redirects it when the right one is delivered.
    link.AO = left;
    link.FieldNo = LeftLink;
    FFieldLinks.push_back(std::move(link));
    FFields1.push_back(LeftLink);
    FFields2.push_back(RightLink);
    FPairTypes.push_back(PlainType(common));
}

// Points the result links at the input whose rows are being delivered. GetFieldValue later derives
// the side from the link's AO, so this must run before values of the other input are read.
void TQVLAOUnion::ShowInput(bool Left) {
    FShowLeft = Left;
    for (size_t i = 0; i < FFields1.size(); ++i) {
        TQVLFieldLink& l = FFieldLinks[i];
        // A link that already has a dataset takes its values from there and must not be turned
        // back to an input.
        if (l.Dataset != nullptr) continue;
        l.AO = Left ? LeftInput() : RightInput();
        l.FieldNo = Left ? FFields1[i] : FFields2[i];
    }
}

// Reads column i of the given input's current row in the pair's common type. Both sides thus yield
// the same type, which hashing and comparing rows rely on. Without Copy the value may borrow the
// input's buffer, but only if no conversion is needed.
void TQVLAOUnion::ReadPairValue(TQVLVariant& Value, bool Left, int32_t i, bool Copy) {
    TQVLAO* input = Left ? LeftInput() : RightInput();
    const int32_t field = (Left ? FFields1 : FFields2)[static_cast<size_t>(i)];
    Value.SetNull();
    input->GetFieldValue(Value, field, Copy, true);
    const TQVLBaseFieldType target =
        AdvancedFieldTypeToBaseFieldType(FPairTypes[static_cast<size_t>(i)]);
    // NULL needs no conversion, and a value already of the common type is returned as read, which
    // keeps the borrowed case cheap.
    if (Value.GetIsNull() || Value.GetDataType() == target) return;
    if (!Copy) {
        // A conversion needs a value of its own, never the input's buffer.
        Value.Clear(target);
        input->GetFieldValue(Value, field, true, true);
    }
    Value.Cast(target);
}

void TQVLAOUnion::GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy,
                                bool AccessToHidden) {
    if (FieldNo >= 0 && static_cast<size_t>(FieldNo) < FFields1.size() &&
        static_cast<size_t>(FieldNo) < FFieldLinks.size()) {
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FieldNo)];
        // Only links still served by an input go through the pair conversion; links with a dataset
        // and expressions are left to the base class.
        if (l.Dataset == nullptr && l.AO != nullptr && !l.IsExpression) {
            ReadPairValue(Value, l.AO == LeftInput(), FieldNo, bCopy);
            return;
        }
    }
    TQVLAO::GetFieldValue(Value, FieldNo, bCopy, AccessToHidden);
}

// Finds columns by field or display name, ignoring case, optionally limited to a table name or
// alias. A plain name stops at its first match, while "*" takes every column of that table. The
// return value counts matches, including those already in FieldNumbers, which are not added twice.
int32_t TQVLAOUnion::FieldExists(const WideString& FieldName, const WideString& TableName,
                                 bool Unhide, std::vector<int32_t>& FieldNumbers,
                                 bool UnhideChildrenOnly) {
    const bool all = FieldName == u"*";
    const WideString upper = WideUpperCase(FieldName);
    int32_t count = 0;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(i)];
        if (!TableName.empty() && WideUpperCase(TableName) != WideUpperCase(l.TableName) &&
            WideUpperCase(TableName) != WideUpperCase(l.TableAlias))
            continue;
        if (!all && WideUpperCase(l.FieldName) != upper && WideUpperCase(l.DisplayName) != upper)
            continue;
        if (std::find(FieldNumbers.begin(), FieldNumbers.end(), i) == FieldNumbers.end())
            FieldNumbers.push_back(i);
        if (Unhide && !UnhideChildrenOnly) l.Hidden = false;
        ++count;
        if (!all) break;
    }
    return count;
}

// Fills Values from the current row of one input and returns the row's hash. Values must hold one
// entry per pair. Pass Copy as true when the values have to outlive the input's current row.
uint64_t TQVLAOUnion::ReadRow(bool Left, TQVLVariant* Values, bool Copy) {
    FHash->StartRecord();
    for (int32_t i = 0; i < static_cast<int32_t>(FFields1.size()); ++i) {
        ReadPairValue(Values[i], Left, i, Copy);
        FHash->AddFieldHash(Values[i], i);
    }
    return FilterRowHash(FHash->RecordHash());
}

// The hash only narrows the search; the values decide, so different rows with the same hash stay
// apart. The pointer refers into FSearchRows and is valid only until that vector grows or is
// cleared.
TQVLAOUnion::TSearchRow* TQVLAOUnion::FindRow(uint64_t Hash, const TQVLVariant* Values) {
    auto range = FSearchIndex.equal_range(Hash);
    for (auto it = range.first; it != range.second; ++it) {
        TSearchRow& row = FSearchRows[it->second];
        bool same = true;
        for (size_t i = 0; i < FFields1.size() && same; ++i)
            same = SameValue(row.Values[i], Values[i]);
        if (same) return &row;
    }
    return nullptr;
}

void TQVLAOUnion::BuildSearchTable() {
    FSearchRows.clear();
    FSearchIndex.clear();
    ++FSearchBuilds;
    // The table is built from the input that is not delivered; this loop leaves that input at its
    // end.
    TQVLAO* search = FDeliverLeft ? RightInput() : LeftInput();
    for (search->First(); !search->GetEof(); search->Next()) {
        const uint64_t hash = ReadRow(!FDeliverLeft, FRowValues.get(), true);
        // Equal rows share one entry: A, A, B gives two entries, with counts 2 and 1.
        if (TSearchRow* row = FindRow(hash, FRowValues.get())) {
            ++row->Count;
            continue;
        }
        TSearchRow row;
        // The entry takes over the buffer just filled, so a fresh one is needed before the next
        // row is read.
        row.Values = std::move(FRowValues);
        row.Count = 1;
        FRowValues.reset(new TQVLVariant[FFields1.size()]);
        // The index keeps positions rather than pointers, since push_back may move the rows.
        FSearchIndex.emplace(hash, FSearchRows.size());
        FSearchRows.push_back(std::move(row));
    }
    for (TSearchRow& row : FSearchRows) row.Remaining = row.Count;
}

// Decides whether the delivered input's current row belongs to the result. With ALL, a match uses
// up one of the entry's Remaining copies, so it must be called just once per delivered row.
bool TQVLAOUnion::IsAccepted() {
    // The delivered row is only probed: its values may borrow the input's buffers.
    TSearchRow* row = FindRow(ReadRow(FDeliverLeft, FProbeValues.get(), false), FProbeValues.get());
    if (FUnionType == autIntersect) {
        if (row == nullptr) return false;
        if (!FAll) return true;
        if (row->Remaining == 0) return false;
        // With 3 delivered copies against 2 in the table, the first two pass and the third is
        // refused.
        --row->Remaining; // min(m, n) copies
        return true;
    }
    if (row == nullptr) return true;
    // Without ALL a single match excludes the row, however many copies the table counted.
    if (!FAll) return false;
    if (row->Remaining == 0) return true;
    // With 3 delivered copies against 1 in the table, the first is swallowed and the other two
    // pass.
    --row->Remaining; // max(m - n, 0) copies
    return false;
}

// Stops on the first accepted row or at the end. A row the delivered input already stands on is
// tested first, so callers must have moved past the previous result row.
void TQVLAOUnion::SkipRejected() {
    TQVLAO* delivered = FDeliverLeft ? LeftInput() : RightInput();
    while (!delivered->GetEof() && !IsAccepted()) delivered->Next();
}

void TQVLAOUnion::InternalFirst() {
    // Both inputs are positioned even for UNION, because InternalNext switches to the right input
    // without calling First on it.
    LeftInput()->First();
    RightInput()->First();
    if (FUnionType == autUnion) {
        ShowInput(true);
        if (LeftInput()->GetEof() && !RightInput()->GetEof()) ShowInput(false);
        return;
    }
    // EXCEPT has to deliver the left input. INTERSECT is symmetric and puts the smaller input into
    // the table: with 1000 left and 10 right rows, the 10 are stored and the 1000 probed. On a tie
    // the left input is stored.
    FDeliverLeft = FUnionType == autExcept ||
                   RightInput()->GetRecordCount() < LeftInput()->GetRecordCount();
    ShowInput(FDeliverLeft);
    BuildSearchTable();
    if (!InternalEof()) SkipRejected();
}

void TQVLAOUnion::InternalNext() {
    if (InternalEof()) return;
    if (FUnionType == autUnion) {
        if (FShowLeft) {
            LeftInput()->Next();
            // The right input already stands on its first row, so the switch alone makes that row
            // current. If it is empty, the left stays shown and InternalEof reports the end.
            if (LeftInput()->GetEof() && !RightInput()->GetEof()) ShowInput(false);
        } else {
            RightInput()->Next();
        }
        return;
    }
    TQVLAO* delivered = FDeliverLeft ? LeftInput() : RightInput();
    delivered->Next();
    SkipRejected();
}

bool TQVLAOUnion::InternalEof() {
    if (FUnionType == autUnion) return LeftInput()->GetEof() && RightInput()->GetEof();
    TQVLAO* delivered = FDeliverLeft ? LeftInput() : RightInput();
    // Nothing can intersect with an empty table, so the end is reported without walking the
    // delivered input. For EXCEPT an empty table means the opposite: every delivered row passes.
    if (FUnionType == autIntersect && FSearchRows.empty()) return true;
    return delivered->GetEof();
}

int64_t TQVLAOUnion::InternalGetRecordCount() { return TQVLAO::InternalGetRecordCount(); }

// Releases the stored rows once they are no longer needed. An INTERSECT then reports its end until
// InternalFirst builds the table again.
void TQVLAOUnion::FinishMaterialization() noexcept {
    FSearchRows.clear();
    FSearchIndex.clear();
    TQVLAO::FinishMaterialization();
}

} // namespace qvl
