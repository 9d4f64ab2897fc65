/*
 * Runs one node of a query's operator tree: it pulls rows from its children or a source table,
 * filters them, and stores the wanted columns as a result that a parent reads through the same
 * First, Next and GetEof calls. A column is a field link leading to a dataset field, a child's
 * field or an expression, and GetFieldValue follows it. Execute runs the children first, then
 * Materialize fills either a rows cursor or a result table, dealing with duplicates, order and row
 * limits. A parametrized tree saves its links, so that a later run restores them instead of
 * opening anew. The settings at the top are shared by the whole process.
 */
#include "sql/operators/relational_operator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/statement_control.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/index_defs.h"
#include "engines/local/local_cursor.h"
#include "platform/unicode.h"
#include "sql/operators/fields.h"
#include "sql/operators/rows_result.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expression.h"
#include "core/constants.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/advanced_table_data.h"

namespace qvl {

namespace {

// Guards gHashFilter. FilterRowHash also calls the filter while holding this mutex, so a filter
// must not call back into the functions here that take it: std::mutex cannot be locked twice by
// one thread.
std::mutex gHashFilterLock;
TQVLRowHashFunction gHashFilter;
// Set while a filter is installed: rows pass the hash without the lock otherwise.
std::atomic<bool> gHashFilterSet{false};
// 16 << 20 is 16,777,216 bytes. A TQVLRecordComparison reads the limit once, when it is
// constructed, so a change affects later comparisons and not one already running.
std::atomic<size_t> gDistinctKeptBytesLimit{16u << 20};

// 64-bit FNV-1a over the value's significant bytes; NULL has a hash of its own.
uint64_t ValueHash(const TQVLVariant& V) noexcept {
    // IsNewRecordHash treats two NULLs as equal, so they must share a hash. A zero-length value
    // gives the loop's start value instead, which keeps NULL and empty text in different groups of
    // candidates.
    if (V.GetIsNull()) return 0x9E3779B97F4A7C15ull;
    const TQVLBaseFieldType t = V.GetDataType();
    const auto* p = static_cast<const uint8_t*>(V.GetPData());
    size_t length = static_cast<size_t>(std::max(V.GetDataSize(), 0));
    // Text counts only up to its terminator, because what lies behind it in the buffer may differ
    // between equal texts. Wide "ab" in a 12-byte buffer stops at the zero pair at offset 4, so
    // four bytes are hashed. Other types of variable size hash their full data size.
    if (FixedDataSize(t) <= 0) {
        if (IsWideStringBaseType(t)) {
            size_t n = 0;
            while (n + 1 < length && (p[n] != 0 || p[n + 1] != 0)) n += 2;
            length = n;
        } else if (t == bftChar || t == bftVarchar) {
            length = strnlen(reinterpret_cast<const char*>(p), length);
        }
    }
    // -0.0 equals 0.0 as `=` has it: both hash as 0.0.
    static const uint8_t kZero[8] = {};
    // The two zeros differ in the sign bit, so their own bytes would hash apart. The length stays
    // 4 or 8, which the eight bytes of kZero cover.
    if ((t == bftSingle || t == bftDouble) && length == (t == bftSingle ? 4u : 8u) &&
        (t == bftSingle ? V.GetAsSingle() == 0.0f : V.GetAsDouble() == 0.0))
        p = kZero;
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// Folds one field's hash v into the running row hash h. The field position i goes in as well, 257
// for field 4 (256 + 1), and h is scrambled at each step, so the same values in other columns
// normally give another hash. Unsigned arithmetic wraps, and the mixing relies on that.
uint64_t Mix(uint64_t h, uint64_t v, uint64_t i) noexcept {
    uint64_t x = h ^ (v + 0x9E3779B97F4A7C15ull + (i << 6) + (i >> 2));
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The base type of an auto-increment type: a result column is a plain number.
TQVLAdvancedFieldType PlainType(TQVLAdvancedFieldType T) noexcept {
    return BaseFieldTypeToAdvancedFieldType(AdvancedFieldTypeToBaseFieldType(T));
}

bool SameText(const WideString& A, const WideString& B) noexcept {
    return CompareWide(A, B, true) == 0;
}

// Makes the semicolon-separated form that the index definitions take: A and B give "A;B", and an
// empty list gives an empty string, which stands for no descending or no case-insensitive fields.
WideString Join(const std::vector<WideString>& Items) {
    WideString out;
    for (const WideString& s : Items) {
        if (!out.empty()) out += u';';
        out += s;
    }
    return out;
}

} // namespace

// Installs F and hands back the filter that was there, so that a caller can put it back; an empty
// F removes the filter. The flag is stored after the filter and under the same lock, and its
// release store pairs with the acquire load in FilterRowHash.
TQVLRowHashFunction SetRowHashFilter(TQVLRowHashFunction F) {
    std::lock_guard<std::mutex> lock(gHashFilterLock);
    TQVLRowHashFunction old = std::move(gHashFilter);
    gHashFilter = std::move(F);
    gHashFilterSet.store(static_cast<bool>(gHashFilter), std::memory_order_release);
    return old;
}

TQVLRowHashFunction CurrentRowHashFilter() {
    std::lock_guard<std::mutex> lock(gHashFilterLock);
    return gHashFilter;
}

// Returns the previous limit so that it can be restored. With a limit of 0 AddRow keeps no values,
// and candidates are compared by reading the result table through their bookmarks.
size_t SetDistinctKeptBytesLimit(size_t Bytes) { return gDistinctKeptBytesLimit.exchange(Bytes); }

namespace {
// While this is false, CopyRowsResult moves the values through a value cell instead of copying
// record bytes. A kept copy plan remembers the setting it was made under, so a change makes the
// next run plan again.
std::atomic<bool> gRowsRecordCopy{true};
} // namespace

bool SetRowsRecordCopy(bool Value) { return gRowsRecordCopy.exchange(Value); }

// The flag spares the usual case the lock. The filter is tested again under the lock, because it
// may have been removed since the flag was read. A filter may map different rows to one hash:
// IsNewRecordHash then still tells them apart by their values.
uint64_t FilterRowHash(uint64_t Hash) {
    if (!gHashFilterSet.load(std::memory_order_acquire)) return Hash;
    std::lock_guard<std::mutex> lock(gHashFilterLock);
    return gHashFilter ? gHashFilter(Hash) : Hash;
}

// Makes a link through which a parent reads field FieldNo of Input. The describing attributes are
// copied, while the value is reached through AO and FieldNo, so the child remains free to read it
// from a table, an expression or its own result. FieldNo must be a valid link number of the child;
// it is not checked here.
TQVLFieldLink ChildFieldLink(TQVLAO* Input, int32_t FieldNo) {
    const TQVLFieldLink& s = Input->FieldLinks()[static_cast<size_t>(FieldNo)];
    TQVLFieldLink l;
    l.FieldName = s.FieldName;
    l.TableName = s.TableName;
    l.TableAlias = s.TableAlias;
    l.FieldType = s.FieldType;
    l.FieldSize = s.FieldSize;
    l.Hidden = s.Hidden;
    l.Aggregate = s.Aggregate;
    l.BlobCompressionAlgorithm = s.BlobCompressionAlgorithm;
    l.BlobCompressionMode = s.BlobCompressionMode;
    l.BlobBlockSize = s.BlobBlockSize;
    l.AO = Input;
    l.FieldNo = FieldNo;
    return l;
}

// ---- Record comparison -------------------------------------------------------------------------

TQVLRecordComparison::TQVLRecordComparison(int32_t NumFields, int64_t ApproximateRecordCount)
    : FNumFields(NumFields), FKeptBytesLimit(gDistinctKeptBytesLimit.load()) {
    // The estimate only sizes the table: clamp it so a wild estimate allocates nothing big.
    constexpr int64_t MaxReserve = 1 << 16;
    // A negative estimate counts as 0, and one of 5,000,000 reserves room for 65,536 rows. The
    // table still grows beyond that when more distinct rows arrive.
    FRows.reserve(static_cast<size_t>(std::clamp<int64_t>(ApproximateRecordCount, 0, MaxReserve)));
}

TQVLRecordComparison::~TQVLRecordComparison() = default;

// Must come before the first AddFieldHash of a row; otherwise the hash of the previous row would
// run on into this one and equal rows would not meet.
void TQVLRecordComparison::StartRecord() noexcept { FCurrentHashValue = 0; }

// Remembers a row already written to the result. Its bookmark is stored in any case, its values
// only while they fit the byte limit. Hash must be the filtered one that IsNewRecordHash looked
// up, or later duplicates would search under another key.
void TQVLRecordComparison::AddRow(uint64_t Hash, TBookmark Bookmark, const TQVLVariant* Values,
                                  int32_t Count) {
    TCandidate row{std::move(Bookmark), nullptr};
    if (FKeptBytes < FKeptBytesLimit && Count > 0) {
        size_t bytes = sizeof(TQVLVariant) * static_cast<size_t>(Count);
        for (int32_t i = 0; i < Count; ++i)
            if (!Values[i].GetIsNull()) bytes += static_cast<size_t>(std::max(Values[i].GetDataSize(), 0));
        if (FKeptBytes + bytes <= FKeptBytesLimit) {
            // FKept owns the array and the candidate just points to it. Moving the unique_ptr into
            // FKept leaves the array where it is, so the pointer taken before the move stays good.
            // The values are copied because the caller empties its cells after the row.
            std::unique_ptr<TQVLVariant[]> kept(new TQVLVariant[static_cast<size_t>(Count)]);
            for (int32_t i = 0; i < Count; ++i) kept[i].Assign(&Values[i], true, false);
            row.Values = kept.get();
            FKept.push_back(std::move(kept));
        }
        // With a limit of 100 and 90 bytes used, a row of 20 is not kept but brings the count to
        // 110, so a following row of 5 is not tried either.
        FKeptBytes += bytes; // once past the bound, no later row is kept either
    }
    FRows.emplace(Hash, std::move(row));
}

// Fields must be added in the same order for each row, since every step builds on the hash so far.
// FieldNo is the column's position and must lie from 0 to FNumFields - 1.
void TQVLRecordComparison::AddFieldHash(const TQVLVariant& Value, int32_t FieldNo) {
    if (FieldNo < 0 || FieldNo >= FNumFields)
        throw EQVLException(11661, msg::SQLInvalidItemNumber, {FieldNo, FNumFields});
    FCurrentHashValue = Mix(FCurrentHashValue, ValueHash(Value), static_cast<uint64_t>(FieldNo));
}

// ---- Operator ----------------------------------------------------------------------------------

TQVLAO::TQVLAO(TQVLBaseSession* Session, TQVLSQLParams* Params, std::unique_ptr<TQVLAO> LeftAO,
               std::unique_ptr<TQVLAO> RightAO, const WideString& TableName,
               const WideString& TableAlias)
    : FTableName(TableName), FTableAlias(TableAlias), FResultDataset(std::make_unique<TQVLTable>(nullptr)),
      FLeftOwned(std::move(LeftAO)), FRightOwned(std::move(RightAO)) {
    LSession = Session;
    LParams = Params;
    // The raw pointers only observe the owned children. Links name their input by these addresses,
    // and GetFieldValue compares against them to find which side of a join a column belongs to, so
    // ReleaseSourceData clears owner and pointer together.
    FLeftAO = FLeftOwned.get();
    FRightAO = FRightOwned.get();
}

TQVLAO::~TQVLAO() { ReleaseSourceData(true, true); }

int64_t TQVLAO::InternalGetRecordCount() {
    return FIsMaterialized && FResultDataset->Active() ? FResultDataset->RecordCount() : 0;
}

// Before materialization the rows come from the operator's own scan, afterwards from the stored
// result, and a parent notices no difference. The copy loops depend on FIsMaterialized still being
// false, as they would otherwise read the result they are filling.
void TQVLAO::First() {
    if (FIsMaterialized)
        FResultDataset->First();
    else
        InternalFirst();
}

void TQVLAO::Next() {
    QVLCheckStatement();
    if (FIsMaterialized)
        FResultDataset->StepNext();
    else
        InternalNext();
}

bool TQVLAO::GetEof() { return FIsMaterialized ? FResultDataset->Eof() : InternalEof(); }

int64_t TQVLAO::GetRecordCount() {
    return FIsMaterialized ? FResultDataset->RecordCount() : InternalGetRecordCount();
}

bool TQVLAO::IsRecordAccepted() {
    QVLCheckStatement(); // every scanned row passes here, accepted or not
    return FFilterExpr == nullptr || FFilterExpr->GetResult();
}

namespace {
// Whether a column's qualifier names a table of the FROM list: a table with an alias is known
// by its alias alone, so that in `... FROM T WHERE EXISTS (SELECT * FROM T X WHERE X.K = T.K)`
// the T.K of the inner query is the outer T's column.
bool QualifierNames(const WideString& Qualifier, const WideString& TableName,
                    const WideString& Alias) {
    if (!Alias.empty() && !SameText(Alias, TableName)) return SameText(Qualifier, Alias);
    return SameText(Qualifier, TableName);
}
} // namespace

// Resolves a name, or "*", to link numbers of this operator and appends them to FieldNumbers. The
// children are searched first, and Unhide shows the column on the way up, so that each level
// passes it on; UnhideChildrenOnly leaves this operator's own links hidden. The count returned
// includes matches of a child that no link here reads, so it can be positive while FieldNumbers
// gains nothing.
int32_t TQVLAO::FieldExists(const WideString& FieldName, const WideString& TableName, bool Unhide,
                            std::vector<int32_t>& FieldNumbers, bool UnhideChildrenOnly) {
    if (FIsAOTable && !TableName.empty() && !QualifierNames(TableName, FTableName, FTableAlias))
        return 0;
    const bool showOwn = Unhide && !UnhideChildrenOnly;
    int32_t count = 0;
    auto append = [&](int32_t j, bool Show) {
        // FieldNumbers may already hold numbers from the caller or from the other child, so a link
        // is entered once however often it matches.
        if (std::find(FieldNumbers.begin(), FieldNumbers.end(), j) == FieldNumbers.end())
            FieldNumbers.push_back(j);
        if (Show) FFieldLinks[static_cast<size_t>(j)].Hidden = false;
    };
    // A child's field is one field here, even when it is selected twice (a second link reads
    // the same value): its first link stands for it.
    auto fromChild = [&](TQVLAO* Child, const std::vector<int32_t>& Matches, bool Show) {
        // Translates link numbers of the child into link numbers here: child field m is the link
        // whose AO is that child and whose FieldNo is m. A child field without such a link is
        // dropped.
        for (int32_t m : Matches)
            for (int32_t j = 0; j < FieldCount(); ++j) {
                const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(j)];
                if (l.AO == Child && l.Dataset == nullptr && !l.IsExpression && l.FieldNo == m) {
                    append(j, Show);
                    break;
                }
            }
    };
    // For "*" the columns come in the order left child, right child, own fields. A grouping lists
    // its columns without showing them.
    if (FieldName == u"*") {
        for (TQVLAO* child : {Left(), Right()}) {
            if (child == nullptr) continue;
            std::vector<int32_t> matches;
            child->FieldExists(u"*", TableName, Unhide, matches, false);
            for (int32_t m : matches)
                for (int32_t j = 0; j < FieldCount(); ++j) {
                    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(j)];
                    if (l.AO == child && l.Dataset == nullptr && !l.IsExpression && l.FieldNo == m) {
                        ++count;
                        append(j, showOwn && !FIsAOGroupBy);
                    }
                }
        }
        // In a table operator whose links read fields 0, 1 and 0, the third link is not a source
        // of its own and two fields are counted. An expression link takes part when the qualifier
        // given equals this operator's table name.
        for (int32_t j = 0; j < FieldCount(); ++j) {
            const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(j)];
            bool source = false;
            if (FIsAOTable && !l.IsExpression) {
                // Each field of the table once: a second link of a column selected twice is not
                // another field.
                source = true;
                for (int32_t i = 0; i < j && source; ++i) {
                    const TQVLFieldLink& e = FFieldLinks[static_cast<size_t>(i)];
                    source = e.IsExpression || e.Dataset != l.Dataset || e.FieldNo != l.FieldNo;
                }
            }
            if (source || (l.IsExpression && SameText(TableName, FTableName))) {
                ++count;
                append(j, showOwn && !FIsAOGroupBy);
            }
        }
        return count;
    }
    // Marks where this search's finds begin. The removal of double links below compares from here
    // on, so numbers the caller passed in are left alone.
    const size_t before = FieldNumbers.size();
    for (TQVLAO* child : {Left(), Right()}) {
        if (child == nullptr) continue;
        std::vector<int32_t> matches;
        count += child->FieldExists(FieldName, TableName, Unhide, matches, false);
        fromChild(child, matches, showOwn);
    }
    // Links that read the same field of the same input (a column selected twice) name one
    // field: the first of them is kept.
    for (size_t k = before + 1; k < FieldNumbers.size();) {
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FieldNumbers[k])];
        bool same = false;
        for (size_t e = before; e < k && !same; ++e) {
            const TQVLFieldLink& f = FFieldLinks[static_cast<size_t>(FieldNumbers[e])];
            same = !l.IsExpression && !f.IsExpression && l.AO != nullptr && l.AO == f.AO &&
                   l.Dataset == f.Dataset && l.FieldNo == f.FieldNo;
        }
        if (same)
            FieldNumbers.erase(FieldNumbers.begin() + static_cast<ptrdiff_t>(k));
        else
            ++k;
    }
    // Now the operator's own links are searched by field name or display name, in upper case so
    // that case does not matter. The first match ends the search.
    const WideString upper = WideUpperCase(FieldName);
    for (int32_t i = 0; i < FieldCount(); ++i) {
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(i)];
        if (WideUpperCase(l.FieldName) != upper && WideUpperCase(l.DisplayName) != upper) continue;
        if (!TableName.empty() && !QualifierNames(TableName, l.TableName, l.TableAlias))
            continue;
        // A column already found through a child is the same column, so it is not counted a second
        // time; otherwise a plain name would look as if it had two matches.
        if (std::find(FieldNumbers.begin(), FieldNumbers.end(), i) == FieldNumbers.end()) {
            FieldNumbers.push_back(i);
            ++count;
        }
        if (showOwn) FFieldLinks[static_cast<size_t>(i)].Hidden = false;
        break;
    }
    return count;
}

// Value is set to NULL at once, so each early return below delivers NULL. The source is then tried
// in a fixed order: expression, dataset, child. A side of a join flagged as null gives NULL
// without asking that child, whose current row does not belong to the joined one.
void TQVLAO::GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy, bool AccessToHidden) {
    if (FieldNo < 0 || FieldNo >= FieldCount())
        throw EQVLException(10307, msg::SQLInvalidFieldNo, {FieldNo, FieldCount()});
    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FieldNo)];
    Value.SetNull();
    // The row of a grouping over no input: its group columns are NULL. A link that reads the
    // materialised result reads the stored row (its aggregates too), never that rule.
    if (FAllFieldsNull && !l.Aggregate && (l.Dataset == nullptr || l.Dataset != FResultDataset.get()))
        return;
    if (l.Dataset == nullptr && l.AO == nullptr && !(l.IsExpression && l.Expr))
        throw EQVLException(10309, msg::SQLInvalidFieldLink, {WideToUtf8(FTableName), FieldNo});
    // AccessToHidden is passed on to the child, so one call reads a column that is hidden at
    // several levels. The copy loops of this operator set it, because they also copy columns that
    // were added for sorting.
    if (!AccessToHidden && l.Hidden)
        throw EQVLException(10310, msg::SQLHiddenField,
                            {WideToUtf8(FTableName), WideToUtf8(l.FieldName),
                             WideToUtf8(l.DisplayName), FieldNo});
    if (l.IsExpression && l.Expr) {
        if (TQVLVariant* v = l.Expr->GetValue(true)) Value.Assign(v, bCopy);
    } else if (l.Dataset != nullptr) {
        l.Dataset->GetFieldValue(Value, l.FieldNo, false, bCopy);
    } else if ((l.AO == FLeftAO && FLeftAONull) || (l.AO == FRightAO && FRightAONull)) {
        return;
    } else {
        l.AO->GetFieldValue(Value, l.FieldNo, bCopy, AccessToHidden);
    }
}

// Reads a whole number without filling a value cell. False means that the caller must take the
// general way through GetFieldValue; it is neither an error nor a statement that the field is
// NULL, and Value must not be used then. Unlike GetFieldValue this does not throw for a field
// number out of range.
bool TQVLAO::ReadLinkedInteger(int32_t FieldNo, int64_t& Value) {
    if (FieldNo < 0 || FieldNo >= FieldCount() || FAllFieldsNull) return false;
    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FieldNo)];
    if (l.IsExpression) return false;
    if (l.Dataset != nullptr) return l.Dataset->ReadIntegerField(l.FieldNo, Value);
    if (l.AO == nullptr || (l.AO == FLeftAO && FLeftAONull) || (l.AO == FRightAO && FRightAONull))
        return false;
    return l.AO->ReadIntegerField(l.FieldNo, Value);
}

TQVLAdvancedFieldType TQVLAO::GetFieldType(int32_t FieldNo) {
    if (FieldNo < 0 || FieldNo >= FieldCount())
        throw EQVLException(10376, msg::SQLInvalidFieldNo, {FieldNo, FieldCount()});
    return FFieldLinks[static_cast<size_t>(FieldNo)].FieldType;
}

int32_t TQVLAO::GetFieldSize(int32_t FieldNo) {
    if (FieldNo < 0 || FieldNo >= FieldCount())
        throw EQVLException(10377, msg::SQLInvalidFieldNo, {FieldNo, FieldCount()});
    return FFieldLinks[static_cast<size_t>(FieldNo)].FieldSize;
}

int32_t TQVLAO::GetFieldPrecision(int32_t FieldNo) {
    if (FieldNo < 0 || FieldNo >= FieldCount())
        throw EQVLException(10378, msg::SQLInvalidFieldNo, {FieldNo, FieldCount()});
    return FFieldLinks[static_cast<size_t>(FieldNo)].FieldPrecision;
}

// Follows the links down to the name the column has at its origin, such as the field definition of
// a source table. ApplyOrderBy stops at this operator's own name for columns taken from a child. A
// link into the materialized result gives its own name as well, and a link to this operator itself
// ends the walk.
WideString TQVLAO::GetFieldName(int32_t FieldNo, bool ApplyOrderBy) {
    if (FieldNo < 0 || FieldNo >= FieldCount())
        throw EQVLException(10306, msg::SQLInvalidFieldNo, {FieldNo, FieldCount()});
    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FieldNo)];
    if (l.Dataset != nullptr) {
        if (l.Dataset == FResultDataset.get()) return l.FieldName;
        if (l.FieldNo >= 0 && l.FieldNo < l.Dataset->FieldDefs().Count())
            return l.Dataset->FieldDefs().Items(l.FieldNo)->Name;
        return l.FieldName;
    }
    if (ApplyOrderBy || l.AO == nullptr || l.AO == this || l.IsExpression) return l.FieldName;
    return static_cast<TQVLAO*>(l.AO)->GetFieldName(l.FieldNo, false);
}

// Prefers the name the statement shows for the column. A number out of range gives an empty string
// here, where the other getters throw.
WideString TQVLAO::GetResultFieldName(int32_t FieldNo) const {
    if (FieldNo < 0 || FieldNo >= FieldCount()) return WideString();
    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FieldNo)];
    return l.DisplayName.empty() ? l.FieldName : l.DisplayName;
}

int32_t TQVLAO::GetFirstResultFieldNo() const noexcept {
    return FResultFieldsOrder.empty() ? -1 : FResultFieldsOrder[0];
}

// Gives the field number within whatever the first result link reads, not the link's number. If
// the first result column is link 3 and that link reads field 7, the answer is 7. Without result
// columns it is -1.
int32_t TQVLAO::GetFirstResultDatasetFieldNo() const noexcept {
    const int32_t first = GetFirstResultFieldNo();
    return first < 0 ? -1 : FFieldLinks[static_cast<size_t>(first)].FieldNo;
}

// Takes the origin's name for each link, not the name it was shown under. A column without any
// gets a generated one, because columns are looked up by name later.
void TQVLAO::NameFieldsFromChildren() {
    for (int32_t j = 0; j < FieldCount(); ++j) {
        WideString name = GetFieldName(j, false);
        if (name.empty()) name = Utf8ToWide(MakeUniqueName("Expr"));
        FFieldLinks[static_cast<size_t>(j)].FieldName = name;
    }
}

// A column selected twice needs two links, because each carries its own display name: in SELECT A
// AS X, A AS Y the second A, say link 2 of five, is copied to link 5 and named Y. An expression is
// shared between the two links, not cloned.
void TQVLAO::AddResultField(int32_t LinkNo, const WideString& DisplayName) {
    if (std::find(FResultFieldsOrder.begin(), FResultFieldsOrder.end(), LinkNo) !=
        FResultFieldsOrder.end()) {
        // The same column selected twice: a second link reads the same value.
        FFieldLinks.push_back(FFieldLinks[static_cast<size_t>(LinkNo)]);
        LinkNo = FieldCount() - 1;
    }
    FResultFieldsOrder.push_back(LinkNo);
    // The reference is taken after the possible push_back above, which may move the links to new
    // memory.
    TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(LinkNo)];
    l.Hidden = false;
    if (!DisplayName.empty()) l.DisplayName = DisplayName;
}

// Turns the select list into FResultFieldsOrder, whose order is the column order of the result.
// Expressions are moved out of FieldRefs, so the caller's list cannot be used for a second call.
// An empty list means all columns.
void TQVLAO::SetResultFields(std::vector<TQVLSelectListItem>& FieldRefs, bool bDistinct) {
    FResultFieldsOrder.clear();
    if (FieldRefs.empty()) {
        FieldExists(u"*", u"", true, FResultFieldsOrder, false);
    } else {
        for (TQVLSelectListItem& item : FieldRefs) {
            if (item.FIsExpression && item.ValueExpr) {
                TQVLFieldLink l;
                // The expression is held by a shared_ptr because the saved links of a kept tree
                // hold a share too: ReleaseSourceData may drop the run's share, and the next run
                // gets the expression back.
                std::shared_ptr<TQVLExpression> expr(std::move(item.ValueExpr));
                item.FIsExpression = true;
                expr->FCaseInsensitive = expr->FCaseInsensitive || FCaseInsensitive;
                expr->AssignAO(this);
                l.FieldName = item.Pseudonym.empty() ? Utf8ToWide(MakeUniqueName("Expr"))
                                                     : item.Pseudonym;
                l.DisplayName = l.FieldName;
                l.FieldType = expr->GetDataType();
                l.FieldSize = expr->GetDataSize();
                l.FieldPrecision = expr->GetPrecision();
                if (IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(l.FieldType))) {
                    l.BlobCompressionAlgorithm = caNone;
                    l.BlobCompressionMode = 0;
                    l.BlobBlockSize = 102400;
                }
                // The link names this operator as its own input. That does not recurse:
                // GetFieldValue tests for an expression before it looks at AO, and GetFieldName
                // stops at a link to itself.
                l.AO = this;
                l.IsExpression = true;
                l.Aggregate = expr->IsAggregated();
                if (l.Aggregate) FAggregateExpressionsExists = true;
                l.Expr = std::move(expr);
                FFieldLinks.push_back(std::move(l));
                FResultFieldsOrder.push_back(FieldCount() - 1);
                continue;
            }
            const WideString name = item.AllFields ? WideString(u"*") : item.FFieldName;
            std::vector<int32_t> found;
            // Both tests are needed, since a child can count a match that no link here reads, and
            // found[0] would then not exist.
            if (FieldExists(name, item.FTableName, true, found, false) == 0 || found.empty())
                throw EQVLException(10305, msg::SQLCannotFindField, {WideToUtf8(name)});
            if (!item.AllFields) {
                AddResultField(found[0], item.Pseudonym.empty() ? item.FFieldName : item.Pseudonym);
                continue;
            }
            for (int32_t j : found) {
                // Links of expressions from the same list are not columns of the star: in SELECT
                // A+1, * the link made for A+1 is passed over, so that it does not appear twice.
                if (FieldRefs.size() > 1 && FFieldLinks[static_cast<size_t>(j)].IsExpression) continue;
                AddResultField(j, WideString());
            }
        }
    }
    // Columns from a star were added without a display name and show their field name.
    for (int32_t j : FResultFieldsOrder) {
        TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(j)];
        if (l.DisplayName.empty()) l.DisplayName = l.FieldName;
    }
    if (bDistinct) ApplyDistinct();
    FResultFieldCount = static_cast<int32_t>(FResultFieldsOrder.size());
}

// Takes link numbers that are already resolved. Their Hidden flags stay as they are, so the caller
// must have shown the links it passes.
void TQVLAO::SetResultFields(const std::vector<int32_t>& FieldNumbers, bool bDistinct) {
    FResultFieldsOrder = FieldNumbers;
    FResultFieldCount = static_cast<int32_t>(FieldNumbers.size());
    if (bDistinct) ApplyDistinct();
}

// Owners, when given, runs parallel to List: entry i is the operator whose link or filter holds
// expression i. FindExternalFieldNodes needs it to tell a column of that operator's inputs from
// one of the outer query.
void TQVLAO::GetTreeExpressions(std::vector<TQVLExpression*>& List, bool InChild,
                                std::vector<TQVLAO*>* Owners) {
    auto add = [&](TQVLExpression* E) {
        List.push_back(E);
        if (Owners != nullptr) Owners->push_back(this);
    };
    // A child's own expression fields are collected when that child executes.
    if (!InChild)
        for (TQVLFieldLink& l : FFieldLinks)
            if (l.Expr) add(l.Expr.get());
    if (FFilterExpr) add(FFilterExpr.get());
    for (TQVLAO* child : {Left(), Right()})
        if (child != nullptr) child->GetTreeExpressions(List, true, Owners);
}

// Marks the whole subtree as parametrized. ReleaseSourceData then leaves the children in place
// after a run, and Execute restores the saved links, so the tree can run again for the next outer
// row.
void TQVLAO::SetupSubQuery() {
    FSubQuery = true;
    FParametrized = true;
    for (TQVLAO* child : {Left(), Right()})
        if (child != nullptr) child->SetupSubQuery();
}

// Collects the columns of the outer query that this tree refers to. The two lists run in parallel:
// the field node, owned here, supplies the value, and the constant at the same index, not owned,
// carries it into the expression. A missing constant is entered as null to keep the indexes in
// step.
bool TQVLAO::FindExternalFieldNodes() {
    std::vector<TQVLExpression*> expressions;
    std::vector<TQVLAO*> owners;
    GetTreeExpressions(expressions, false, &owners);
    bool found = false;
    for (size_t i = 0; i < expressions.size(); ++i) {
        TQVLExprNodeList fields, consts;
        if (!expressions[i]->ExtractAllExternalFieldNodes(fields, consts, owners[i])) continue;
        found = true;
        for (size_t k = 0; k < fields.size(); ++k) {
            FExternalFieldNodes.emplace_back(fields[k]);
            FExternalConstNodes.push_back(k < consts.size() ? consts[k] : nullptr);
        }
    }
    return found;
}

// Copies the outer row's current values into the sub-query's constants. It has to run after the
// outer row has moved and before the tree executes again, or the sub-query would be computed for
// the previous row.
void TQVLAO::SetExternalFieldValues() {
    for (size_t i = 0; i < FExternalFieldNodes.size(); ++i) {
        auto* c = dynamic_cast<TQVLExprNodeConst*>(FExternalConstNodes[i]);
        if (c == nullptr) continue;
        c->SetDataValue(FExternalFieldNodes[i]->GetDataValue(), true);
    }
}

// Called on the outer operator: binds the outer references of SubQueryAO to columns of this one.
// Looking a column up with Unhide set also makes it visible, so that its value is passed on. A
// plain table column is bound to the source cursor, an expression column or any column of another
// operator to the operator itself. Nodes in Skip stay as they are.
void TQVLAO::AssignExternalFieldNodes(TQVLAO* SubQueryAO, const std::vector<TQVLExprNode*>* Skip) {
    if (SubQueryAO == nullptr) return;
    for (const std::unique_ptr<TQVLExprNode>& n : SubQueryAO->FExternalFieldNodes) {
        auto* node = dynamic_cast<TQVLExprNodeField*>(n.get());
        if (node == nullptr) continue;
        if (Skip != nullptr && std::find(Skip->begin(), Skip->end(), n.get()) != Skip->end())
            continue;
        if (FIsAOTable) {
            std::vector<int32_t> found;
            if (FieldExists(node->FFieldName, node->FTableName, true, found, false) < 1 ||
                found.empty())
                throw EQVLException(12432, msg::SQLCannotFindFieldInTable,
                                    {WideToUtf8(node->FFieldName), WideToUtf8(node->FTableName)});
            // The column is shown now; a live source shows it under its name.
            NameVisibleFields();
            if (FFieldLinks[static_cast<size_t>(found[0])].IsExpression) {
                node->AssignAO(this);
            } else {
                try {
                    node->AssignCursor(GetSourceCursor());
                } catch (const std::exception& e) {
                    throw EQVLException(12433, msg::SQLCannotFindFieldInTable,
                                        {WideToUtf8(node->FFieldName),
                                         WideToUtf8(node->FTableName) + "\r\n" + e.what()});
                }
            }
        } else {
            node->AssignAO(this);
        }
        node->SetDoNotReassign(true);
        // The node stays the property of the sub-query. The pointer is noted here so that the
        // source cursor's record buffer can be handed to it later.
        FExternalFieldNodesLinkedToSubQueryAO.push_back(node);
    }
}

// Binds the references whose table name has the cursor's checksum. A node whose expression belongs
// to another session is passed over, since tables of the same name may be open in both.
void TQVLAO::SetExternalFieldNodesCursor(TQVLCursor* Cursor) noexcept {
    if (Cursor == nullptr || FExternalFieldNodes.empty()) return;
    const uint32_t crc = GetWideStringCRC(Cursor->FTableName, true);
    for (const std::unique_ptr<TQVLExprNode>& n : FExternalFieldNodes) {
        auto* node = dynamic_cast<TQVLExprNodeField*>(n.get());
        if (node == nullptr || node->FTableNameCRC != crc) continue;
        const TQVLExpression* e = node->GetParentExpr();
        if (e != nullptr && e->LSession != nullptr && e->LSession != Cursor->FSession) continue;
        try {
            node->AssignCursor(Cursor);
            node->SetDoNotReassign(true);
        } catch (...) {
            // The node stays unbound; reading it later reports the missing source.
        }
    }
}

void TQVLAO::SetExternalFieldNodesCursorBuffer(uint8_t* Buffer) {
    for (const std::unique_ptr<TQVLExprNode>& n : FExternalFieldNodes) n->AssignCursorBuffer(Buffer);
}

// Passes on the buffer pointer that the source cursor has at this moment. A caller has to repeat
// this when the cursor changes its buffer.
void TQVLAO::SetCursorBufferInExternalFieldNodesLinkedToSubQueryAO() {
    if (!FIsAOTable || FExternalFieldNodesLinkedToSubQueryAO.empty()) return;
    TQVLCursor* cursor = GetSourceCursor();
    if (cursor == nullptr) return;
    for (TQVLExprNode* n : FExternalFieldNodesLinkedToSubQueryAO)
        n->AssignCursorBuffer(cursor->FCurrentRecordBuffer);
}

// Asks for an index over the given links, ascending and case-sensitive. The four FResultIndex
// lists run in parallel and are filled together; AddResultIndexDef and CopyTopRecords read them by
// a common position.
void TQVLAO::RequestResultIndex(const std::vector<int32_t>& LinkNos, bool Activate) {
    FActivateIndexAfterMaterialize = Activate;
    FResultIndexFields.clear();
    FResultIndexDescending.clear();
    FResultIndexCaseInsensitive.clear();
    FResultIndexFieldNumbers.clear();
    for (int32_t link : LinkNos) {
        FFieldLinks[static_cast<size_t>(link)].Hidden = false;
        // With a fixed select list the link has to be added to the result columns by hand. Without
        // one, PrepareMaterialization takes all visible links, and clearing Hidden is enough.
        if (FResultFieldCount > 0) ShowResultField(link);
        FResultIndexFieldNumbers.push_back(link);
        FResultIndexFields.push_back(GetIndexFieldName(link));
        FResultIndexDescending.push_back(false);
        FResultIndexCaseInsensitive.push_back(false);
    }
}

void TQVLAO::NameVisibleFields() {
    for (TQVLFieldLink& l : FFieldLinks)
        if (!l.Hidden && l.DisplayName.empty()) l.DisplayName = l.FieldName;
}

// The list is created as soon as the tree holds any expression, even if no parameter is found in
// it. Execute takes the existence of the list, not its length, as the sign to keep the tree.
void TQVLAO::CollectParamNodes() {
    std::vector<TQVLExpression*> expressions;
    GetTreeExpressions(expressions, false);
    if (expressions.empty()) return;
    FParamNodes = std::make_unique<std::vector<TQVLExprNode*>>();
    for (TQVLExpression* e : expressions) e->ExtractAllParameterNodes(*FParamNodes);
}

// Moves the node pointers up to the caller's list and gives up the own list, so that one operator
// ends up with the parameters of the whole subtree. The nodes themselves stay in their
// expressions.
void TQVLAO::MoveParamNodes(std::vector<TQVLExprNode*>& NodeList) {
    if (FParamNodes) {
        NodeList.insert(NodeList.end(), FParamNodes->begin(), FParamNodes->end());
        FParamNodes.reset();
    }
    for (TQVLAO* child : {Left(), Right()})
        if (child != nullptr) child->MoveParamNodes(NodeList);
}

void TQVLAO::LockTable(bool bWriteMode) {
    if (FLeftAO != nullptr) static_cast<TQVLAO*>(FLeftAO)->LockTable(bWriteMode);
    if (FRightAO != nullptr) static_cast<TQVLAO*>(FRightAO)->LockTable(bWriteMode);
}

void TQVLAO::UnlockTable() noexcept {
    if (FLeftAO != nullptr) static_cast<TQVLAO*>(FLeftAO)->UnlockTable();
    if (FRightAO != nullptr) static_cast<TQVLAO*>(FRightAO)->UnlockTable();
}

void TQVLAO::GetTableNames(TQVLBaseSession* Session, TQVLWideStringList* TableNames) {
    if (FLeftOwned) FLeftOwned->GetTableNames(Session, TableNames);
    if (FRightOwned) FRightOwned->GetTableNames(Session, TableNames);
}

// Gives the result cursor and its ownership to the caller; null means that this is not the root or
// that nothing is open. After a rows result has been taken FRows is empty, so a further run makes
// a new cursor.
std::unique_ptr<TQVLCursor> TQVLAO::ResetRootAOCursorInResultDataset() {
    // The caller takes the rows: the result is no longer this operator's to hand out.
    if (FIsRootAO && RowsDelivered()) return std::move(FRows);
    if (!FIsRootAO || FResultDataset == nullptr || FResultDataset->Handle() == nullptr)
        return nullptr;
    return FResultDataset->TakeHandle();
}

// The cursor stays the property of this operator, unlike the one ResetRootAOCursorInResultDataset
// returns.
TQVLCursor* TQVLAO::ResultCursor() {
    if (RowsDelivered()) return FRows.get();
    return FResultDataset != nullptr ? FResultDataset->Handle() : nullptr;
}

// Decides whether the result may be a plain rows cursor instead of a table. That holds for the
// root only, and just where no step needs a table afterwards: no sub-query, live request, row
// limit, DISTINCT, INTO table or index. The cast is part of the test because CopyRowsResult uses
// the dataset as a TQVLTable unchecked.
bool TQVLAO::RowsResultApplies() const {
    if (!FRowsResultAllowed || !FIsRootAO || FSubQuery || FRequestLive || IsTopSet() ||
        FDistinctApplied || !FResultTableName.empty() || HasResultIndex() ||
        !FResultIndexName.empty() || (!FIsAOTable && !FIsAOGroupBy) ||
        dynamic_cast<const TQVLTable*>(FResultDataset.get()) == nullptr)
        return false;
    const int32_t visible = static_cast<int32_t>(FResultFieldsOrder.size());
    // More result columns than the select list has means that some were added for another purpose.
    // Cutting them off takes a projection, which is applied to a result table and not to a rows
    // cursor.
    if (visible == 0 || (FResultFieldCount > 0 && FResultFieldCount < visible)) return false;
    // A BLOB value lives in a BLOB store the result must not read after the run: the result
    // table copies it.
    for (int32_t link : FResultFieldsOrder)
        if (IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(
                PlainType(FFieldLinks[static_cast<size_t>(link)].FieldType))))
            return false;
    return true;
}

// Three steps: define the columns, get a cursor that fits them, copy the rows. FResultDataset
// serves as a holder of definitions here and stays closed. Each step reuses what a kept
// statement's last run left, as long as it still holds.
void TQVLAO::CopyRowsResult() {
    // The result columns, named as the result table would name them.
    auto& names = static_cast<TQVLTable&>(*FResultDataset);
    // A kept statement run again has the same links (restored from the saved ones), so the
    // columns made at its first run still hold.
    if (!FRowsColumnsMade || names.Active() || !FMaterializationDataSaved) {
        if (names.Active()) names.Close();
        names.ClearDefinitions();
        // AddResultFieldDefs may give a link a new display name. Materialize reads this flag to
        // decide whether the links can still be taken as equal to the saved ones.
        FRowsColumnsRemade = true;
        AddResultFieldDefs();
        FRowsColumnsMade = true;
        FRowsFitColumns = false;
        FRowsPlannedFor = nullptr;
    }
    const TQVLAdvFieldDefs& columns = names.AdvFieldDefs();
    // A result a dataset still reads is left to it (and freed with this operator). The rows
    // cursor made or found fitting for these columns at an earlier run still fits them.
    if (FRows != nullptr && FRows->Dataset == nullptr &&
        (FRowsFitColumns || FRows->SameColumns(columns))) {
        FRows->StartRows();
    } else {
        const AnsiString session = LSession != nullptr ? LSession->FSessionName : AnsiString();
        FRows = std::make_unique<TQVLRowsResultCursor>(columns, session, FCaseInsensitive);
        FRowsPlannedFor = nullptr;
    }
    FRowsFitColumns = true;
    TQVLRowsResultCursor& rows = *FRows;
    const int32_t count = static_cast<int32_t>(FResultFieldsOrder.size());
    // A kept statement's links, columns and source cursors are those of its last run: so is
    // the plan.
    const bool bytes = FMaterializationDataSaved && RowsColumnCopiesHold(rows)
                           ? FRowsPlanBytes
                           : PlanRowsColumnCopies(rows);
    for (First(); !GetEof(); Next()) {
        if (!IsRecordAccepted()) continue;
        uint8_t* row = rows.NewRow();
        for (int32_t i = 0; i < count; ++i) {
            // A column without a plan entry goes through a value cell. So does the whole row when
            // FAllFieldsNull is set, because the rule that makes its columns NULL is in
            // GetFieldValue and a byte copy would bypass it.
            const TQVLRowsColumnCopy* c =
                bytes && !FAllFieldsNull ? &FRowsColumnCopies[static_cast<size_t>(i)] : nullptr;
            if (c == nullptr || c->Dataset == nullptr) {
                GetFieldValue(*FFieldValue, FResultFieldsOrder[static_cast<size_t>(i)], false, true);
                rows.SetFieldValue(*FFieldValue, i, false, row);
                FFieldValue->SetNull();
                continue;
            }
            // What reading the field into a value cell and storing the cell writes: the value's
            // bytes, a text up to its terminator and no longer than the column less one
            // character, the rest of the place zeroed.
            const uint8_t* record = c->Dataset->ActiveBuffer();
            c->From->FCurrentRecordBuffer = const_cast<uint8_t*>(record);
            if (record == nullptr || IsNullBitSet(record, c->FromNo)) {
                SetNullBit(row, c->ToNo, true);
                continue;
            }
            c->From->NoteFieldRead(record, c->FromNo);
            const uint8_t* from = record + c->FromOffset;
            uint8_t* to = row + c->ToOffset;
            int32_t n = c->Size;
            // Text of one byte per character, with Size 11: "abc" gives n = 3 and eight zero bytes
            // behind it. Eleven characters without a terminator are cut to 10, so the stored text
            // still ends in a zero.
            if (c->Unit == 1) {
                const void* end = std::memchr(from, 0, static_cast<size_t>(c->Size));
                n = std::min(end != nullptr ? int32_t(static_cast<const uint8_t*>(end) - from)
                                            : c->Size,
                             c->Size - 1);
            } else if (c->Unit == 2) {
                // The same for two bytes per character. With Size 22, "abc" gives length 6 and 16
                // zero bytes follow; a place filled to its end gives 22, cut to 20 to leave room
                // for the two-byte terminator.
                int32_t length = 0;
                while (length + 2 <= c->Size && (from[length] != 0 || from[length + 1] != 0))
                    length += 2;
                n = std::min(length, (c->Size - 2) / 2 * 2);
            }
            std::memcpy(to, from, static_cast<size_t>(n));
            std::memset(to + n, 0, static_cast<size_t>(c->Size - n));
            SetNullBit(row, c->ToNo, false);
        }
        rows.AppendRow();
    }
}

// The plan holds raw cursor pointers and byte offsets, so it is reused only while the rows cursor,
// each source cursor and its record size are those it was made for. The number of entries must
// match too: one per result column for a table operator with copying on, otherwise none.
bool TQVLAO::RowsColumnCopiesHold(const TQVLRowsResultCursor& Rows) const {
    if (FRowsPlannedFor != &Rows || FRowsPlanCopyOn != gRowsRecordCopy.load(std::memory_order_relaxed) ||
        FRowsColumnCopies.size() != (FRowsPlanCopyOn && FIsAOTable ? FResultFieldsOrder.size() : 0))
        return false;
    for (size_t i = 0; i < FRowsColumnCopies.size(); ++i) {
        const TQVLRowsColumnCopy& c = FRowsColumnCopies[i];
        if (c.Dataset == nullptr) continue;
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FResultFieldsOrder[i])];
        if (l.Dataset != c.Dataset || c.Dataset->Handle() != c.From ||
            c.From->FRecordBufferSize != c.FromRecordSize)
            return false;
    }
    return true;
}

// Finds the columns whose bytes can be copied straight from the source record to the result row.
// An entry whose Dataset is null sends its column the general way, so one unsuitable column does
// not hold up the others. The result tells whether any column qualified.
bool TQVLAO::PlanRowsColumnCopies(const TQVLRowsResultCursor& Rows) {
    FRowsColumnCopies.clear();
    FRowsPlannedFor = &Rows;
    FRowsPlanCopyOn = gRowsRecordCopy.load(std::memory_order_relaxed);
    FRowsPlanBytes = false;
    if (!FIsAOTable || !FRowsPlanCopyOn) return false;
    const size_t count = FResultFieldsOrder.size();
    FRowsColumnCopies.resize(count);
    bool any = false;
    const int64_t toBitmap = NullBitmapSize(Rows.FFieldDefs.Count());
    for (size_t i = 0; i < count; ++i) {
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FResultFieldsOrder[i])];
        TQVLDataSet* dataset = l.Dataset;
        if (l.IsExpression || dataset == nullptr || dataset->Handle() == nullptr ||
            l.FieldNo < 0 || l.FieldNo >= dataset->AdvFieldDefs().Count() ||
            static_cast<int32_t>(i) >= Rows.FVisibleFieldDefs.Count())
            continue;
        const TQVLCursor& from = *dataset->Handle();
        if (l.FieldNo >= from.FVisibleFieldDefs.Count()) continue;
        // Visible field numbers are not record positions. The visible definition refers to the
        // stored field, whose definition has the offset and the number used for the null bit.
        const int32_t fromNo = from.FVisibleFieldDefs.GetDef(l.FieldNo)->FFieldNoReference;
        const int32_t toNo = Rows.FVisibleFieldDefs.GetDef(static_cast<int32_t>(i))->FFieldNoReference;
        if (fromNo < 0 || fromNo >= from.FFieldDefs.Count() || toNo < 0 ||
            toNo >= Rows.FFieldDefs.Count())
            continue;
        const TQVLFieldDef& f = *from.FFieldDefs.GetDef(fromNo);
        const TQVLFieldDef& t = *Rows.FFieldDefs.GetDef(toNo);
        const TQVLBaseFieldType type = f.FBaseFieldType;
        const int32_t size = f.FMemoryDataSize;
        // Bytes per character: 1 or 2 for text, 0 for anything else. The size test below asks for
        // at least two units, one character and its terminator, thus 2 or 4 bytes. A field of a
        // single byte fails it as well and takes the general way.
        const int32_t unit = !IsStringType(type) ? 0 : IsWideStringBaseType(type) ? 2 : 1;
        // The same stored kind and size: storing the value read from the field writes its bytes.
        if (type != t.FBaseFieldType || IsBLOBBaseType(type) || size <= 0 ||
            size != t.FMemoryDataSize || size < 2 * std::max(unit, 1))
            continue;
        // A field must begin behind the null bitmap and end within the record. With a bitmap of 2
        // bytes, a field of 4 at offset 2 needs a record of at least 6. The sums are done in 64
        // bits so that a large offset cannot wrap round.
        const int64_t fromBitmap = NullBitmapSize(from.FFieldDefs.Count());
        if (f.FMemoryOffset < fromBitmap || int64_t(f.FMemoryOffset) + size > from.FRecordBufferSize ||
            t.FMemoryOffset < toBitmap || int64_t(t.FMemoryOffset) + size > Rows.FRecordBufferSize)
            continue;
        FRowsColumnCopies[i] = {dataset, dataset->Handle(), fromNo, toNo,
                                f.FMemoryOffset, t.FMemoryOffset, size, unit,
                                static_cast<int32_t>(from.FRecordBufferSize)};
        any = true;
    }
    FRowsPlanBytes = any;
    return any;
}

// Sets the flag for the whole tree at once. Execute also hands it from parent to child, so the
// children follow the root in either case.
void TQVLAO::SetRestartMaterialization(bool Value) {
    FRestartMaterialization = Value;
    if (FLeftOwned) FLeftOwned->SetRestartMaterialization(Value);
    if (FRightOwned) FRightOwned->SetRestartMaterialization(Value);
}

// Stops at the first child that cannot be parked, and the children before it stay parked. False
// therefore means that the tree as a whole is not ready to be kept.
bool TQVLAO::ParkSources() {
    for (TQVLAO* child : {FLeftOwned.get(), FRightOwned.get()})
        if (child != nullptr && !child->ParkSources()) return false;
    return true;
}

// The restart flag is set after the children have resumed, so an operator whose input failed to
// come back is not marked for another run.
bool TQVLAO::ResumeSources(bool Restart) {
    for (TQVLAO* child : {FLeftOwned.get(), FRightOwned.get()})
        if (child != nullptr && !child->ResumeSources(Restart)) return false;
    if (Restart) FRestartMaterialization = true;
    return true;
}

// Parks the tables of the tree and then those of sub-queries inside its expressions.
// FTreeSubQueries saves the search: 0 means none, 1 means some were found, and any other value
// means not looked yet. A failure on the way leaves it as it was, so the next call searches again.
bool TQVLAO::ParkTree() {
    if (!ParkSources()) return false;
    if (FTreeSubQueries == 0) return true;
    std::vector<TQVLExpression*> expressions;
    GetTreeExpressions(expressions, false);
    bool any = false;
    for (TQVLExpression* e : expressions) {
        TQVLExprNode* root = e != nullptr ? e->GetRoot() : nullptr;
        if (root == nullptr || !root->HoldsSubQuery()) continue;
        any = true;
        if (!root->ParkSources()) return false;
    }
    FTreeSubQueries = any ? 1 : 0;
    return true;
}

// Checks whether the result columns made from parameters still fit the values now set. A column of
// size 10 takes a text of size 4, but one of size 20, or another type or precision, returns false.
// The saved links are used when there are some, because those of the run may have lost their
// expressions.
bool TQVLAO::ParamColumnsStand() {
    for (TQVLAO* child : {FLeftOwned.get(), FRightOwned.get()})
        if (child != nullptr && !child->ParamColumnsStand()) return false;
    const std::vector<TQVLFieldLink>& links = FMaterializationDataSaved ? FSavedFieldLinks : FFieldLinks;
    // Which columns hold parameters is found once and kept as link positions; later calls check
    // just the current types and sizes.
    if (!FParamColumnsFound) {
        for (size_t i = 0; i < links.size(); ++i) {
            if (!links[i].IsExpression || !links[i].Expr) continue;
            TQVLExprNodeList nodes;
            links[i].Expr->ExtractAllParameterNodes(nodes);
            if (!nodes.empty()) FParamColumns.push_back(i);
        }
        FParamColumnsFound = true;
    }
    for (size_t i : FParamColumns) {
        if (i >= links.size() || !links[i].Expr) return false;
        const TQVLFieldLink& l = links[i];
        TQVLExpression& e = *l.Expr;
        // A NULL (of no type) fits the column as it is, and so does a shorter text.
        const TQVLAdvancedFieldType type = e.GetDataType();
        if (type == aftUnknown) continue;
        if (type != l.FieldType || e.GetDataSize() > l.FieldSize ||
            e.GetPrecision() != l.FieldPrecision)
            return false;
    }
    return true;
}

bool TQVLAO::ResumeTree(bool Restart) {
    // Checked before any source joins its table again: a tree that is built anew leaves the
    // kept one as it is parked.
    if (Restart && !ParamColumnsStand()) return false;
    if (!ResumeSources(Restart)) return false;
    if (FTreeSubQueries != 1) return true;
    std::vector<TQVLExpression*> expressions;
    GetTreeExpressions(expressions, false);
    for (TQVLExpression* e : expressions) {
        TQVLExprNode* root = e != nullptr ? e->GetRoot() : nullptr;
        if (root != nullptr && !root->ResumeSources()) return false;
    }
    return true;
}

// Tries to park the tree for another run. True means it is kept; false means that it was never
// saved, has no result or could not be parked, and an exception counts as the same. A named result
// table is closed here, so that the parked statement does not hold it open.
bool TQVLAO::Close() noexcept {
    if (!FParametrized || !FMaterializationDataSaved || !FIsMaterialized) return false;
    try {
        if (!ParkTree()) return false;
        if (!FResultTableName.empty() && FResultDataset != nullptr) FResultDataset->Close();
        return true;
    } catch (...) {
        return false;
    }
}

// Has to run before ReleaseSourceData turns the links towards the result, since the copy is what
// leads the next run back to the sources. Its shares also keep the expressions alive.
void TQVLAO::SaveMaterializationData() {
    FMaterializationDataSaved = true;
    FSavedFieldLinks = FFieldLinks;
}

namespace {

// Writes the saved links back over the run's links. A run seldom changes a link (a column shown,
// a name given), so each text is compared first and copied only where it differs: the copy of
// every name of every link was a tenth of a kept point look-up.
void RestoreFieldLinks(std::vector<TQVLFieldLink>& Links, const std::vector<TQVLFieldLink>& Saved) {
    // Every member is written below: a member added to the link is added here too.
    static_assert(sizeof(TQVLFieldLink) == 192, "RestoreFieldLinks writes every member");
    if (Links.size() != Saved.size()) {
        Links = Saved;
        return;
    }
    const auto text = [](WideString& To, const WideString& From) {
        if (To != From) To = From;
    };
    for (size_t i = 0; i < Saved.size(); ++i) {
        TQVLFieldLink& l = Links[i];
        const TQVLFieldLink& s = Saved[i];
        text(l.FieldName, s.FieldName);
        text(l.DisplayName, s.DisplayName);
        text(l.TableName, s.TableName);
        text(l.TableAlias, s.TableAlias);
        l.FieldType = s.FieldType;
        l.FieldSize = s.FieldSize;
        l.FieldPrecision = s.FieldPrecision;
        l.BlobCompressionAlgorithm = s.BlobCompressionAlgorithm;
        l.BlobCompressionMode = s.BlobCompressionMode;
        l.BlobBlockSize = s.BlobBlockSize;
        l.Hidden = s.Hidden;
        l.IsExpression = s.IsExpression;
        l.Aggregate = s.Aggregate;
        l.AO = s.AO;
        l.Dataset = s.Dataset;
        l.FieldNo = s.FieldNo;
        // ReleaseSourceData may have dropped the run's expression; the saved share puts it back.
        // Comparing first avoids touching the reference count when nothing has changed.
        if (l.Expr != s.Expr) l.Expr = s.Expr;
    }
}

} // namespace

// Turns a finished operator back into one that can run. FIsMaterialized is cleared so that First,
// Next and GetEof scan the source again, and the old result is closed unless this run may refill
// it.
void TQVLAO::RestoreMaterializationData() {
    FIsMaterialized = false;
    if (!FIsAOTable && FResultDataset && !KeepsResultTable()) FResultDataset->Close();
    // A sub-query's outer references may show and name this operator's columns while the
    // rows are read: such a tree writes its links back whatever way it took.
    if (!FLinksAsSaved || FTreeSubQueries != 0) RestoreFieldLinks(FFieldLinks, FSavedFieldLinks);
    FLinksAsSaved = false;
}

// Tells whether the table of the last run can be emptied and filled again instead of being made
// anew: only at the root, on a restart, and for an open temporary table without an INTO name. A
// sub-query's table qualifies at once; any other must also pass ResultTableFree.
bool TQVLAO::KeepsResultTable() const {
    // A closed result (a rows result's column holder among them) is never kept: asked first,
    // before the cast.
    if (!FIsRootAO || !FRestartMaterialization || !FResultTableName.empty() ||
        FResultDataset == nullptr || !FResultDataset->Active())
        return false;
    const auto* table = dynamic_cast<const TQVLTable*>(FResultDataset.get());
    if (table == nullptr || !table->GetTemporary()) return false;
    return FSubQuery || ResultTableFree(*table);
}

// Refilling is allowed only if nobody else can see the table: the cursor is still here, no other
// dataset reads through it, nothing narrows its rows or columns, and no second cursor is open on
// the table. Otherwise the rows of an earlier result would change under its reader.
bool TQVLAO::ResultTableFree(const TQVLTable& Table) const {
    if (!FResultRefillable) return false;
    // A cursor handed over (a view's, a detached result) has left the table.
    auto* cursor = dynamic_cast<const TQVLLocalCursor*>(Table.Handle());
    if (cursor == nullptr) return false;
    // A dataset still reading the previous result keeps it: the run makes a new table.
    if (cursor->Dataset != nullptr && cursor->Dataset != &Table) return false;
    if (cursor->IsViewRestricted() || cursor->IsIndexApplied() || cursor->FIsProjectionSet)
        return false;
    return cursor->AloneOnOpenTemporaryTable();
}

void TQVLAO::SetResultTable(bool InMemory, const WideString& TableName,
                            const AnsiString& DatabaseName) {
    FResultInMemory = InMemory;
    FResultTableName = TableName;
    FResultDatabaseName = DatabaseName;
}

// A negative FirstRowNo becomes row 1. A negative TopRowCount sets no upper limit, as the copy
// loops test the count only from 0 upwards; 0 itself is a limit and gives an empty result.
void TQVLAO::SetTopRowCount(int64_t FirstRowNo, int64_t TopRowCount) {
    FTopRowCount = TopRowCount;
    FFirstRowNo = FirstRowNo < 0 ? 1 : FirstRowNo;
}

// ---- ORDER BY ----------------------------------------------------------------------------------

void TQVLAO::ShowResultField(int32_t LinkNo) {
    // A link not yet among the result columns is added at their end and FResultFieldCount stays
    // the same. Columns needed just for sorting thus lie behind the select list, where
    // CompleteMaterialization can cut them off.
    FFieldLinks[static_cast<size_t>(LinkNo)].Hidden = false;
    if (std::find(FResultFieldsOrder.begin(), FResultFieldsOrder.end(), LinkNo) ==
        FResultFieldsOrder.end())
        FResultFieldsOrder.push_back(LinkNo);
}

WideString TQVLAO::GetIndexFieldName(int32_t LinkNo) const {
    const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(LinkNo)];
    return l.DisplayName.empty() ? l.FieldName : l.DisplayName;
}

// Turns the sort items into the parallel FResultIndex lists. A named index replaces the items
// altogether. A ColumnNumber above 0 counts from 1, so ORDER BY 2 means FResultFieldsOrder[1];
// otherwise the name is looked up.
void TQVLAO::SetOrderBy(const std::vector<TQVLSortSpecification>& OrderBySpecs,
                        const WideString& OrderByIndex) {
    FActivateIndexAfterMaterialize = true;
    if (!OrderByIndex.empty()) {
        FResultIndexName = OrderByIndex;
        return;
    }
    // Without a select list every visible link is a result column, in link order.
    if (FResultFieldCount == 0 && FResultFieldsOrder.empty())
        for (int32_t i = 0; i < static_cast<int32_t>(FFieldLinks.size()); ++i)
            if (!FFieldLinks[static_cast<size_t>(i)].Hidden) FResultFieldsOrder.push_back(i);
    // The number of select columns must be fixed before the loop, since ShowResultField may add
    // sort columns that are not to be shown.
    if (FResultFieldCount == 0) FResultFieldCount = static_cast<int32_t>(FResultFieldsOrder.size());
    FResultIndexFields.clear();
    FResultIndexDescending.clear();
    FResultIndexCaseInsensitive.clear();
    FResultIndexFieldNumbers.clear();
    for (const TQVLSortSpecification& item : OrderBySpecs) {
        int32_t link;
        if (item.ColumnNumber <= 0) {
            std::vector<int32_t> found;
            if (FieldExists(item.ColumnName, item.TableName, !FIsAOGroupBy, found, false) == 0)
                throw EQVLException(30195, msg::SQLOrderByColumnNotFound,
                                    {WideToUtf8(item.ColumnName)});
            link = found[0];
        } else {
            const int32_t count = static_cast<int32_t>(FResultFieldsOrder.size());
            if (item.ColumnNumber - 1 >= count)
                throw EQVLException(11666, msg::SQLOrderByInvalidFieldNo,
                                    {item.ColumnNumber - 1, count});
            link = FResultFieldsOrder[static_cast<size_t>(item.ColumnNumber - 1)];
        }
        ShowResultField(link);
        // A column named again sorts nothing more: the first naming gives its direction.
        if (std::find(FResultIndexFieldNumbers.begin(), FResultIndexFieldNumbers.end(), link) !=
            FResultIndexFieldNumbers.end())
            continue;
        FResultIndexFieldNumbers.push_back(link);
        FResultIndexFields.push_back(GetIndexFieldName(link));
        FResultIndexDescending.push_back(item.Descending);
        FResultIndexCaseInsensitive.push_back(item.CaseInsensitive);
    }
}

// ---- Execution ---------------------------------------------------------------------------------

void TQVLAO::Open() {
    if (FFilterExpr) FFilterExpr->AssignAO(this);
}

// The first run opens the operator, a later run of a kept tree restores its links instead. The
// children are executed before Materialize because copying the rows pulls from them. A
// parametrized child makes its parent parametrized too, as the parent has to be run again with it.
void TQVLAO::Execute(bool IsRootAO) {
    FIsRootAO = IsRootAO;
    if (FParametrized && FMaterializationDataSaved)
        RestoreMaterializationData();
    else
        Open();
    StartRun();
    // An empty list counts as well: an operator whose tree holds an expression is kept even if no
    // parameter occurs in it.
    if (!FParametrized && !FParamNodes) {
        CollectParamNodes();
        if (FParamNodes) FParametrized = true;
    }
    for (TQVLAO* child : {FLeftOwned.get(), FRightOwned.get()}) {
        if (child == nullptr) continue;
        child->FRestartMaterialization = FRestartMaterialization;
        child->Execute(false);
        if (child->FParametrized) FParametrized = true;
        // Gathers the parameter nodes of the children at the root, so that values can be set in
        // one place. Once the data is saved the root has them, and a further run has nothing to
        // collect.
        if (IsRootAO && !FMaterializationDataSaved) {
            if (!FParamNodes) FParamNodes = std::make_unique<std::vector<TQVLExprNode*>>();
            child->MoveParamNodes(*FParamNodes);
        }
    }
    Materialize();
}

// Sets up the state of one run: the value cells, the columns, how duplicates are found and when
// the row limit applies. It comes before the result is created, since
// FApplyTopWillCopyToResultTable decides which table that is.
void TQVLAO::PrepareMaterialization() {
    if (FDistinctApplied)
        ChooseDistinctAlgorithm();
    else if (FFieldValue == nullptr)
        FFieldValue = std::make_unique<TQVLVariant>();
    else
        FFieldValue->Reset();
    if (FResultFieldCount == 0) {
        FResultFieldsOrder.clear();
        for (int32_t i = 0; i < static_cast<int32_t>(FFieldLinks.size()); ++i)
            if (!FFieldLinks[static_cast<size_t>(i)].Hidden) FResultFieldsOrder.push_back(i);
        // An input none of whose columns is read above (a cross join under COUNT(*), a join
        // whose columns the statement never names) still passes on its rows: one column
        // carries them.
        if (FResultFieldsOrder.empty() && !FIsRootAO && !FFieldLinks.empty()) {
            FFieldLinks[0].Hidden = false;
            FResultFieldsOrder.push_back(0);
        }
    }
    // One cell per result column, not just per visible one: the row is held here while it is
    // checked for a duplicate and is then written from the same cells.
    if (FDistinctAlgorithm != adaNone) FDistinctFieldValues = std::vector<TQVLVariant>(FResultFieldsOrder.size());
    if (IsDistinctDuringCopy())
        FRecordComparison = std::make_unique<TQVLRecordComparison>(
            static_cast<int32_t>(FFieldLinks.size()), GetRecordCount());
    // One visible column, a whole number of a table's row (read as GetFieldValue of a table
    // operator reads it): rows are told apart by the number itself. A filter installed over the
    // row hashes keeps every row on the hash's way.
    FDistinctByInteger = false;
    FDistinctIntegers.clear();
    if (FRecordComparison && FIsAOTable && FResultFieldsOrder.size() == 1 &&
        VisibleDistinctFields() == 1 && !FAllFieldsNull &&
        !gHashFilterSet.load(std::memory_order_acquire)) {
        const int32_t link = FResultFieldsOrder[0];
        if (link >= 0 && link < FieldCount()) {
            const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(link)];
            FDistinctByInteger = !l.IsExpression && l.Dataset != nullptr &&
                                 IsIntegerBaseType(AdvancedFieldTypeToBaseFieldType(l.FieldType));
        }
    }
    // With DISTINCT the rows skipped before the first one still count as seen; they are kept
    // and cut off by the copy after the loop, so that a later duplicate of one is known.
    FTopMode = !IsTopSet() ? TQVLTopMode::None
               : !HasResultIndex() && !(FDistinctApplied && FFirstRowNo > 1)
                   ? TQVLTopMode::WhileCopying
                   : TQVLTopMode::AfterCopy;
    // An INTO table is written last when the rows must first be sorted or cut. They are collected
    // in a temporary table, and ApplyTopByCopy writes the finished rows under the given name.
    FApplyTopWillCopyToResultTable =
        !FResultTableName.empty() && (FTopMode == TQVLTopMode::AfterCopy || HasResultIndex());
}

void TQVLAO::FinishMaterialization() noexcept {
    // The cell stays for the next run of a kept statement, emptied.
    if (FFieldValue != nullptr) FFieldValue->Reset();
    FDistinctFieldValues.clear();
    FRecordComparison.reset();
    FDistinctByInteger = false;
    FDistinctIntegers = {};
}

// Fills the result once; a second call returns at once. If a step throws, the working cells are
// emptied, FIsMaterialized stays false and the exception goes on to the caller.
void TQVLAO::Materialize() {
    if (FIsMaterialized) return;
    FDelivery = TQVLDelivery::Table;
    FLinksAsSaved = false;
    FRowsColumnsRemade = false;
    try {
        PrepareMaterialization();
        // A kept tree run again decides as its last run did: nothing the decision reads
        // changes between runs but whether the caller reads the result cursor.
        const bool rows = FRowsKeptLastRun && FRestartMaterialization &&
                                  FMaterializationDataSaved && FRowsResultAllowed
                              ? true
                              : RowsResultApplies();
        // Cleared before the copying starts, so that a run that fails does not make the next one
        // skip the full decision.
        FRowsKeptLastRun = false;
        if (rows) {
            BeforeRowsCopy();
            {
                // The rows are read under one hold of each table's thread sync.
                TQVLStatementReadHold hold;
                CopyRowsResult();
            }
            const bool savedNow = FParametrized && !FMaterializationDataSaved;
            if (savedNow) SaveMaterializationData();
            // Neither the copy nor what follows it writes a link of a table operator.
            FLinksAsSaved = FIsAOTable && FMaterializationDataSaved && (savedNow || !FRowsColumnsRemade);
            FDelivery = TQVLDelivery::Rows;
            FRowsKeptLastRun = true;
            FIsMaterialized = true;
            // No Release here: the links keep pointing at their sources, because a rows result has
            // no open table they could read instead.
            ReleaseSourceData(false, false);
            FinishMaterialization();
            return;
        }
        CreateResultDataset();
        {
            TQVLStatementReadHold hold;
            CopyRecords();
        }
        // The links are saved before CompleteMaterialization, which may redirect them to the
        // result and would otherwise leave the next run reading its own old rows.
        if (FParametrized && !FMaterializationDataSaved) SaveMaterializationData();
        CompleteMaterialization();
    } catch (...) {
        FinishMaterialization();
        throw;
    }
    FinishMaterialization();
}

void TQVLAO::SetResultSession(TQVLTable& Table) const {
    // The statement's own session: its temporary database and its database names, never the
    // default session another thread may be using.
    if (LSession != nullptr && !LSession->FSessionName.empty() &&
        Table.GetSessionName() != LSession->FSessionName)
        Table.SetSessionName(LSession->FSessionName);
}

std::unique_ptr<TQVLTable> TQVLAO::NewResultTable(bool IntoTable) {
    auto t = std::make_unique<TQVLTable>(nullptr);
    SetResultSession(*t);
    if (IntoTable) {
        t->SetInMemory(FResultInMemory);
        t->SetDatabaseName(FResultDatabaseName);
        t->SetTableName(FResultTableName);
    } else {
        t->SetTemporary(true);
    }
    t->SetCaseInsensitive(FCaseInsensitive);
    return t;
}

// Adds one definition per entry of FResultFieldsOrder, in that order. The copy loops rely on it:
// result column i takes the value of link FResultFieldsOrder[i].
void TQVLAO::AddResultFieldDefs() {
    auto& table = static_cast<TQVLTable&>(*FResultDataset);
    TQVLAdvFieldDefs& defs = table.AdvFieldDefs();
    auto taken = [&](const WideString& Name) {
        for (int32_t i = 0; i < defs.Count(); ++i)
            if (SameText(defs.GetDef(i)->Name, Name)) return true;
        return false;
    };
    for (int32_t link : FResultFieldsOrder) {
        TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(link)];
        WideString name = l.DisplayName.empty() ? l.FieldName : l.DisplayName;
        // Column names must be unique without regard to case. If ID is taken, a second ID from
        // alias T becomes T_ID, and a third from the same alias T_ID_1. The index list and the
        // link's display name follow, as later steps find the column by that name.
        if (taken(name)) {
            const WideString prefix = l.TableAlias.empty() ? l.TableName : l.TableAlias;
            const WideString base = prefix + u"_" + name;
            WideString candidate = base;
            for (int32_t n = 1; taken(candidate); ++n)
                candidate = base + u"_" + Utf8ToWide(std::to_string(n));
            for (size_t k = 0; k < FResultIndexFieldNumbers.size(); ++k)
                if (FResultIndexFieldNumbers[k] == link) FResultIndexFields[k] = candidate;
            l.DisplayName = candidate;
            name = candidate;
        }
        TQVLAdvFieldDef* def = defs.Add(name, PlainType(l.FieldType), l.FieldSize, false);
        def->BlobCompressionAlgorithm = l.BlobCompressionAlgorithm;
        def->BlobCompressionMode = l.BlobCompressionMode;
        def->BlobBlockSize = l.BlobBlockSize;
    }
}

// On an open table the index is built at once; before the table exists just a definition is added,
// from which CreateTable makes it. The descending and case-insensitive fields are sub-lists of the
// fields: for A;B with B descending, the descending list is "B".
void TQVLAO::AddResultIndexDef() {
    auto& table = static_cast<TQVLTable&>(*FResultDataset);
    WideString name;
    do {
        name = Utf8ToWide(MakeUniqueName("TEMPORARY_TABLE_INDEX_"));
    } while (table.IndexDefs().IndexOf(name) >= 0);
    std::vector<WideString> desc, caseIns;
    for (size_t k = 0; k < FResultIndexFields.size(); ++k) {
        if (FResultIndexDescending[k]) desc.push_back(FResultIndexFields[k]);
        if (FResultIndexCaseInsensitive[k]) caseIns.push_back(FResultIndexFields[k]);
    }
    if (table.Active()) {
        // Over the rows copied: the index build sorts their keys and fills its pages in order.
        table.AddIndex(name, Join(FResultIndexFields), {}, Join(desc), Join(caseIns));
        table.IndexDefs().Update();
        return;
    }
    TIndexDef* def = table.IndexDefs().Add(name, Join(FResultIndexFields), {});
    def->DescFields = Join(desc);
    def->CaseInsFields = Join(caseIns);
}

void TQVLAO::CreateResultDataset() {
    auto* table = dynamic_cast<TQVLTable*>(FResultDataset.get());
    if (table == nullptr) return; // a sub-query's own query component
    // A sub-query run again for the next outer row refills the table it has.
    if (KeepsResultTable()) {
        table->EmptyTable();
        return;
    }
    if (table->Active()) table->Close();
    // Cleared first, so that a run that fails halfway does not leave its table marked as fit for
    // refilling. The notes about the rows result go too, because the definitions they describe are
    // replaced below.
    FResultRefillable = false;
    FRowsColumnsMade = false;
    FRowsFitColumns = false;
    FRowsPlannedFor = nullptr;
    const bool into = !FResultTableName.empty() && !FApplyTopWillCopyToResultTable;
    if (!into && !table->GetTemporary() && !FResultTableName.empty()) {
        // The INTO table the last run's sorted copy went into: this run sorts in a temporary
        // table of its own, made as a new statement makes it.
        FResultDataset = std::make_unique<TQVLTable>(nullptr);
        table = static_cast<TQVLTable*>(FResultDataset.get());
    }
    SetResultSession(*table);
    table->ClearDefinitions();
    if (into) {
        table->SetTemporary(false);
        table->SetInMemory(FResultInMemory);
        table->SetDatabaseName(FResultDatabaseName);
        table->SetTableName(FResultTableName);
    } else {
        table->SetTemporary(true);
        table->SetTableName(u"");
    }
    AddResultFieldDefs();
    // A temporary result table gets its index after the copy, built in one pass over the
    // sorted keys instead of one insert per row.
    FResultIndexPending = HasResultIndex() && !into;
    if (HasResultIndex() && into) AddResultIndexDef();
    table->SetIndexName(u"");
    table->SetCaseInsensitive(FCaseInsensitive);
    table->CreateTable();
    table->Open();
    const int32_t columns = static_cast<int32_t>(FResultFieldsOrder.size());
    // Only a table that later steps leave as it is can be emptied and refilled. An index, a
    // projection onto fewer columns or the copy for a row limit changes or replaces it, and an
    // INTO table belongs to the statement's target.
    FResultRefillable = !into && !HasResultIndex() && !FApplyTopWillCopyToResultTable &&
                        FTopMode != TQVLTopMode::AfterCopy &&
                        (FResultFieldCount == 0 || FResultFieldCount >= columns);
}

// Writes the current row and returns whether it was written. Seen counts the rows that got past
// the duplicate check: with FFirstRowNo 3 the first two raise it to 1 and 2 and are skipped, and
// the third is copied.
bool TQVLAO::CopyCurrentRecord(int64_t& Seen) {
    TQVLDataSet& out = *FResultDataset;
    auto skipped = [&] {
        if (FTopMode != TQVLTopMode::WhileCopying || FFirstRowNo < 0) return false;
        ++Seen;
        return Seen < FFirstRowNo;
    };
    const int32_t columns = static_cast<int32_t>(FResultFieldsOrder.size());
    if (FDistinctAlgorithm == adaNone) {
        if (skipped()) return false;
        out.Append();
        for (int32_t i = 0; i < columns; ++i) {
            GetFieldValue(*FFieldValue, FResultFieldsOrder[static_cast<size_t>(i)], false, true);
            out.SetFieldValue(*FFieldValue, i, false);
            FFieldValue->SetNull();
        }
        out.Post();
        return true;
    }
    if (bool copied = false; FDistinctByInteger && CopyByDistinctInteger(Seen, copied))
        return copied;
    // Empties the cells on every way out, exceptions included, so that no value of this row is
    // left for the next one.
    struct TReset {
        std::vector<TQVLVariant>& Values;
        ~TReset() {
            for (TQVLVariant& v : Values) v.SetNull();
        }
    } reset{FDistinctFieldValues};
    FRecordComparison->StartRecord();
    for (int32_t i = 0; i < columns; ++i) {
        TQVLVariant& v = FDistinctFieldValues[static_cast<size_t>(i)];
        GetFieldValue(v, FResultFieldsOrder[static_cast<size_t>(i)], true, true);
        // Columns behind the select list are read, as they must be copied, but they do not enter
        // the hash: two rows that differ just in a sort column are duplicates.
        if (i < FResultFieldCount) FRecordComparison->AddFieldHash(v, i);
    }
    // The duplicate check comes first, so that a duplicate does not use up one of the rows to be
    // skipped.
    if (!IsNewRecordHash() || skipped()) return false;
    out.Append();
    for (int32_t i = 0; i < columns; ++i)
        out.SetFieldValue(FDistinctFieldValues[static_cast<size_t>(i)], i, false);
    out.Post();
    // Comes after Post, because the bookmark has to name the row now stored in the result.
    FRecordComparison->AddRow(FCurrentRowHash, out.GetBookmark(), FDistinctFieldValues.data(),
                              VisibleDistinctFields());
    return true;
}

// The shorter way for a single whole-number column. The result tells whether the row was dealt
// with, and Copied whether it was written. False sends the row to the general way, for example
// when the field cannot be read as a number; such rows are then compared by hash and value.
bool TQVLAO::CopyByDistinctInteger(int64_t& Seen, bool& Copied) {
    const int32_t link = FResultFieldsOrder[0];
    int64_t value = 0;
    if (!ReadLinkedInteger(link, value)) return false;
    Copied = false;
    if (FDistinctIntegers.find(value) != FDistinctIntegers.end()) return true;
    if (FTopMode == TQVLTopMode::WhileCopying && FFirstRowNo >= 0 && ++Seen < FFirstRowNo)
        return true;
    // A new number: the row is copied as the general way copies it, its value read in full.
    TQVLVariant& v = FDistinctFieldValues[0];
    struct TReset {
        TQVLVariant& Value;
        ~TReset() { Value.SetNull(); }
    } reset{v};
    GetFieldValue(v, link, true, true);
    TQVLDataSet& out = *FResultDataset;
    out.Append();
    out.SetFieldValue(v, 0, false);
    out.Post();
    FDistinctIntegers.insert(value);
    Copied = true;
    return true;
}

// The number of columns that decide whether two rows are equal: the select list if it is fixed,
// otherwise all result columns.
int32_t TQVLAO::VisibleDistinctFields() const noexcept {
    return FResultFieldCount > 0 ? FResultFieldCount : static_cast<int32_t>(FResultFieldsOrder.size());
}

// Equal hashes only make two rows candidates, so the values are compared column by column, from
// the kept copies or else by going to the stored row. For a new row FCurrentRowHash is left for
// AddRow; a duplicate does not set it.
bool TQVLAO::IsNewRecordHash() {
    const uint64_t hash = FilterRowHash(FRecordComparison->RecordHash());
    auto& rows = FRecordComparison->Rows();
    auto range = rows.equal_range(hash);
    if (range.first == range.second) {
        FCurrentRowHash = hash;
        return true;
    }
    TQVLDataSet& out = *FResultDataset;
    const int32_t visible = VisibleDistinctFields();
    // Two NULLs count as equal here, so a DISTINCT result has a single row of NULLs. NULL and a
    // value differ.
    auto same = [](const TQVLVariant& Stored, const TQVLVariant& Mine) {
        if (Stored.GetIsNull() || Mine.GetIsNull()) return Stored.GetIsNull() && Mine.GetIsNull();
        return Stored.Compare(Mine) == cmprEqual;
    };
    TQVLVariant stored;
    for (auto it = range.first; it != range.second; ++it) {
        const TQVLVariant* kept = it->second.Values;
        if (kept == nullptr) out.GotoBookmark(it->second.Bookmark);
        bool equal = true;
        for (int32_t i = 0; i < visible && equal; ++i) {
            const TQVLVariant& mine = FDistinctFieldValues[static_cast<size_t>(i)];
            if (kept != nullptr) {
                equal = same(kept[i], mine);
                continue;
            }
            out.GetFieldValue(stored, i, false, true);
            equal = same(stored, mine);
            stored.SetNull();
        }
        if (equal) return false;
    }
    FCurrentRowHash = hash;
    return true;
}

// Sorts a limited result without storing all rows: one pass keeps the best rows in a heap, which
// are then written to the result table. It returns false, before reading any row, when there is no
// limit or order, with DISTINCT or INTO, or when too many rows would have to be held.
bool TQVLAO::CopyTopRecords() {
    if (FTopMode != TQVLTopMode::AfterCopy || !HasResultIndex() || FDistinctAlgorithm != adaNone ||
        FTopRowCount < 0 || !FResultTableName.empty())
        return false;
    const int64_t first = std::max<int64_t>(FFirstRowNo, 1);
    // Compared by subtraction because the sum of two large numbers could overflow. The first test
    // has already shown that the difference is not negative.
    if (FTopRowCount > QVLMaxTopRowsInMemory || first - 1 > QVLMaxTopRowsInMemory - FTopRowCount)
        return false;
    // The skipped rows are kept too, since which rows they are is known only in sorted order. For
    // 10 rows from row 5 the heap holds 14, and ApplyTopByCopy drops the first four.
    const size_t keep = static_cast<size_t>(FTopRowCount + first - 1);
    const size_t columns = FResultFieldsOrder.size();
    // The key columns as positions among the result columns, with their direction and case.
    struct TKey {
        size_t Column;
        bool Descending;
        bool CaseInsensitive;
    };
    std::vector<TKey> keys;
    for (size_t k = 0; k < FResultIndexFieldNumbers.size(); ++k) {
        auto at = std::find(FResultFieldsOrder.begin(), FResultFieldsOrder.end(),
                            FResultIndexFieldNumbers[k]);
        // Each key link must be among the result columns, or the position would lie past the end.
        // Showing the link when the order was set up provides for that.
        keys.push_back({static_cast<size_t>(at - FResultFieldsOrder.begin()),
                        FResultIndexDescending[k], FResultIndexCaseInsensitive[k]});
    }
    struct TRow {
        std::unique_ptr<TQVLVariant[]> Values;
        int64_t Seq = 0;
    };
    // Rows compare in the index's order, and rows of equal keys in reading order, as the index
    // keeps them.
    using TValues = std::unique_ptr<TQVLVariant[]>;
    // Gives -1 if A comes first, 1 if B does, 0 for equal keys. For 3 against 5 the comparison is
    // lower: ascending gives -1, and descending turns it into 1.
    auto keyOrder = [&](const TValues& A, const TValues& B) {
        for (const TKey& k : keys) {
            const TQVLCompareResult c =
                A[k.Column].Compare(B[k.Column], false, k.CaseInsensitive || FCaseInsensitive);
            if (c == cmprEqual) continue;
            return (c == cmprLower) != k.Descending ? -1 : 1;
        }
        return 0;
    };
    auto before = [&](const TRow& A, const TRow& B) {
        const int c = keyOrder(A.Values, B.Values);
        return c != 0 ? c < 0 : A.Seq < B.Seq;
    };
    std::vector<TRow> heap; // the kept rows, the last in order on top
    heap.reserve(keep);
    std::unique_ptr<TQVLVariant[]> probe(new TQVLVariant[columns]);
    // One whole-number key of a table's rows: once the heap is full, a row whose key, read
    // where the row lies, does not come before the last kept row's is passed over without a
    // value cell. A NULL or any other kind of value on either side takes the general way below,
    // as does a grouping or a join (their values are the group's or the joined row's).
    const bool wholeKey = keys.size() == 1 && FIsAOTable;
    // The key's column of the table's dataset, read there without the link's checks per row (as
    // ReadLinkedInteger reads a plain link); any other link goes through ReadLinkedInteger.
    TQVLDataSet* keyDataset = nullptr;
    int32_t keyField = -1;
    if (wholeKey && !FAllFieldsNull) {
        const int32_t link = FResultFieldsOrder[keys[0].Column];
        if (link >= 0 && link < FieldCount()) {
            const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(link)];
            if (!l.IsExpression && l.Dataset != nullptr) {
                keyDataset = l.Dataset;
                keyField = l.FieldNo;
            }
        }
    }
    // The key of the last kept row, read again only after the heap has changed. With 2, 5 and 9
    // kept in ascending order the bound is 9: a 9 or 12 is passed over at once, since an equal
    // later row also comes after, while a 7 goes on to the full comparison.
    bool boundKnown = false, boundUsable = false;
    int64_t bound = 0;
    int64_t seq = 0;
    for (First(); !GetEof() && keep > 0; Next()) {
        if (!IsRecordAccepted()) continue;
        ++seq;
        if (wholeKey && heap.size() == keep) {
            if (!boundKnown) {
                const TQVLVariant& last = heap.front().Values[keys[0].Column];
                boundUsable = !last.GetIsNull() && last.IsIntegerDataType();
                if (boundUsable) bound = IntegerDataValue(last.GetPData(), last.GetDataType());
                boundKnown = true;
            }
            int64_t value = 0;
            if (boundUsable &&
                (keyDataset != nullptr ? keyDataset->ReadIntegerField(keyField, value)
                                       : ReadLinkedInteger(FResultFieldsOrder[keys[0].Column], value)) &&
                (keys[0].Descending ? value <= bound : value >= bound))
                continue;
        }
        // Only the key columns are read at first, as most of a long input may fail the comparison;
        // the whole row is read once it is known to enter the heap.
        for (const TKey& k : keys)
            GetFieldValue(probe[k.Column], FResultFieldsOrder[k.Column], false, true);
        // A later row with keys equal to the last kept one comes after it.
        if (heap.size() == keep && keyOrder(probe, heap.front().Values) >= 0) continue;
        TRow row;
        // pop_heap moves the last row in order to the back, and its array of cells is taken over
        // for the new row. A full heap therefore needs no further arrays.
        if (heap.size() == keep) {
            std::pop_heap(heap.begin(), heap.end(), before);
            row = std::move(heap.back());
            heap.pop_back();
        } else {
            row.Values.reset(new TQVLVariant[columns]);
        }
        for (size_t i = 0; i < columns; ++i) {
            row.Values[i].SetNull();
            GetFieldValue(row.Values[i], FResultFieldsOrder[i], true, true);
        }
        row.Seq = seq;
        heap.push_back(std::move(row));
        std::push_heap(heap.begin(), heap.end(), before);
        boundKnown = false;
    }
    // The rows are written in reading order, not in sorted order. The index built afterwards does
    // the sorting and keeps rows of equal keys in the order they were written.
    std::sort(heap.begin(), heap.end(),
              [](const TRow& A, const TRow& B) { return A.Seq < B.Seq; });
    TQVLDataSet& out = *FResultDataset;
    for (TRow& row : heap) {
        out.Append();
        for (size_t i = 0; i < columns; ++i)
            out.SetFieldValue(row.Values[i], static_cast<int32_t>(i), false);
        out.Post();
    }
    return true;
}

bool TQVLAO::CopyRecordsToCursor() {
    // The sorted result table made for this run, before its index: its rows go straight to its
    // cursor (as the dataset's insert would write them, without its buffers and states), and
    // the index is built from them afterwards.
    auto* table = dynamic_cast<TQVLTable*>(FResultDataset.get());
    // Conditions for bypassing the dataset. DISTINCT has to read the result while it grows, a
    // limit during copying needs the row count, and handlers for inserted records run only if the
    // rows go through the dataset. Nothing has been read yet when this returns false.
    if (!FResultIndexPending || FDistinctAlgorithm != adaNone ||
        FTopMode == TQVLTopMode::WhileCopying || table == nullptr ||
        !table->Active() || table->Handle() == nullptr || table->IsBeforeInsertRecordAssigned() ||
        table->IsAfterInsertRecordAssigned())
        return false;
    for (int32_t link : FResultFieldsOrder)
        if (IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(
                PlainType(FFieldLinks[static_cast<size_t>(link)].FieldType))))
            return false;
    TQVLCursor& c = *table->Handle();
    uint8_t* buffer = c.AllocateRecordBuffer();
    uint8_t* const saved = c.FCurrentRecordBuffer;
    uint8_t* const savedEdit = c.FEditRecordBuffer;
    // Puts the cursor's own buffers back before the borrowed one is freed, so the cursor never
    // points at freed memory, even when a row fails. Errors in freeing are swallowed, because an
    // exception leaving a destructor ends the program.
    struct TRelease {
        TQVLCursor& C;
        uint8_t* Buffer;
        uint8_t* Saved;
        uint8_t* SavedEdit;
        ~TRelease() {
            C.FCurrentRecordBuffer = Saved;
            C.FEditRecordBuffer = SavedEdit;
            try {
                C.FreeRecordBuffer(Buffer);
            } catch (...) {
            }
        }
    } release{c, buffer, saved, savedEdit};
    const int32_t columns = static_cast<int32_t>(FResultFieldsOrder.size());
    int64_t copied = 0;
    for (First(); !GetEof(); Next()) {
        if (!IsRecordAccepted()) continue;
        c.InternalInitRecord(buffer, true);
        for (int32_t i = 0; i < columns; ++i) {
            GetFieldValue(*FFieldValue, FResultFieldsOrder[static_cast<size_t>(i)], false, true);
            c.SetFieldValue(*FFieldValue, i, false, buffer);
            FFieldValue->SetNull();
        }
        // InternalPost takes the row from the current buffer, so it is set for the call and put
        // back at once: the source may be read next. The error code is cleared beforehand, so that
        // an old one is not taken for a failure of this row.
        c.FCurrentRecordBuffer = buffer;
        c.FEditRecordBuffer = nullptr;
        c.FErrorCode = 0;
        c.InternalPost(true);
        c.FCurrentRecordBuffer = saved;
        if (c.FErrorCode != 0)
            throw EQVLException(c.FErrorCode, WideToUtf8(c.GetErrorMessage()));
        ++copied;
    }
    // The dataset learns of the rows its cursor took.
    if (copied > 0) table->First();
    return true;
}

// The two quicker ways return false before they read a row, so the general loop starts from a
// clean scan. The limit is tested before a row is taken: TOP 0 copies nothing, and a full result
// ends the scan. Rows that were filtered, skipped or duplicates do not count.
void TQVLAO::CopyRecords() {
    if (CopyTopRecords() || CopyRecordsToCursor()) return;
    First();
    int64_t seen = 0, copied = 0;
    while (!GetEof()) {
        if (FTopMode == TQVLTopMode::WhileCopying && FTopRowCount >= 0 && copied >= FTopRowCount)
            break;
        if (IsRecordAccepted() && CopyCurrentRecord(seen)) ++copied;
        Next();
    }
}

// The order of the steps matters: the index is built over the complete rows, then activated, then
// the extra columns are hidden, and the copy for the row limit reads the result in that order. The
// links are redirected last, when the final dataset is known.
void TQVLAO::CompleteMaterialization() {
    auto* table = dynamic_cast<TQVLTable*>(FResultDataset.get());
    if (FResultIndexPending && table != nullptr) {
        AddResultIndexDef();
        FResultIndexPending = false;
    }
    if (HasResultIndex() && FActivateIndexAfterMaterialize && table != nullptr) {
        if (table->IndexDefs().Count() != 1)
            throw EQVLException(11385, msg::SQLInvalidIndexCount, {table->IndexDefs().Count()});
        table->SetIndexName(table->IndexDefs().Items(0)->Name);
    }
    const int32_t all = static_cast<int32_t>(FResultFieldsOrder.size());
    // Hides the columns that were added behind the select list for sorting. The names come from
    // GetIndexFieldName, which knows the names that AddResultFieldDefs may have changed.
    if (FResultFieldCount > 0 && FResultFieldCount < all) {
        TQVLWideStringList names;
        for (int32_t i = 0; i < FResultFieldCount; ++i)
            names.Add(GetIndexFieldName(FResultFieldsOrder[static_cast<size_t>(i)]));
        FResultDataset->ApplyProjection(&names, &names);
    }
    // The statement's TOP stays as it was set: a kept tree decides again at its next run.
    if (FApplyTopWillCopyToResultTable || FTopMode == TQVLTopMode::AfterCopy) ApplyTopByCopy();
    FIsMaterialized = true;
    // A child's or a sub-query's links are turned to the stored result, since further reads come
    // from there. The root's links stay on their sources.
    ReleaseSourceData(!FIsRootAO || FSubQuery, false);
}

// Copies the result, in the order of its active index, to a new table with just the visible
// columns. The new table needs no index because its rows are written in order. Without a row limit
// all rows are copied, which is how a sorted INTO table is filled.
void TQVLAO::ApplyTopByCopy() {
    FResultRefillable = false;
    std::unique_ptr<TQVLTable> t = NewResultTable(FApplyTopWillCopyToResultTable);
    TQVLDataSet& src = *FResultDataset;
    const int32_t visible = FResultFieldCount > 0 ? FResultFieldCount
                                                  : static_cast<int32_t>(FResultFieldsOrder.size());
    for (int32_t i = 0; i < visible; ++i) {
        const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(FResultFieldsOrder[static_cast<size_t>(i)])];
        TQVLAdvFieldDef* def = t->AdvFieldDefs().Add(GetIndexFieldName(FResultFieldsOrder[static_cast<size_t>(i)]),
                                                     PlainType(l.FieldType), l.FieldSize, false);
        def->BlobCompressionAlgorithm = l.BlobCompressionAlgorithm;
        def->BlobCompressionMode = l.BlobCompressionMode;
        def->BlobBlockSize = l.BlobBlockSize;
    }
    t->CreateTable();
    t->Open();
    const bool top = FTopMode == TQVLTopMode::AfterCopy;
    const int64_t first = top ? FFirstRowNo : -1;
    const int64_t count = top ? FTopRowCount : -1;
    TQVLVariant v;
    int64_t j = 0, copied = 0;
    // With FFirstRowNo 3 and FTopRowCount 2, rows 1 and 2 are passed over, 3 and 4 are copied, and
    // the loop ends at the fifth.
    for (src.First(); !src.Eof(); src.Next()) {
        if (count >= 0 && copied >= count) break;
        ++j;
        if (first >= 0 && j < first) continue;
        t->Append();
        for (int32_t i = 0; i < visible; ++i) {
            src.GetFieldValue(v, i, false, true);
            t->SetFieldValue(v, i, false);
            v.SetNull();
        }
        t->Post();
        ++copied;
    }
    // Replacing the dataset destroys the old one. The links are pointed at FResultDataset after
    // this, in ReleaseSourceData, so they take the new address.
    FResultDataset = std::move(t);
}

// Release turns the visible links from their sources to the stored result; Final gives up
// everything for good. In between, a parametrized tree keeps its children for the next run, while
// any other frees them as soon as its rows are stored.
void TQVLAO::ReleaseSourceData(bool Release, bool Final) noexcept {
    if (!(Final && FParametrized)) {
        int32_t visible = 0;
        for (size_t j = 0; j < FFieldLinks.size(); ++j) {
            TQVLFieldLink& l = FFieldLinks[j];
            if (!Release || l.Hidden) continue;
            l.Expr.reset(); // a parametrised tree's saved links keep it
            l.AO = nullptr;
            l.IsExpression = false;
            l.Aggregate = false;
            l.Dataset = FResultDataset.get();
            auto at = std::find(FResultFieldsOrder.begin(), FResultFieldsOrder.end(),
                                static_cast<int32_t>(j));
            // The link now reads the result column at its place in the order: with the order 4, 0,
            // 2, link 4 reads column 0, link 0 column 1 and link 2 column 2. Without an order the
            // visible links are numbered as they come.
            l.FieldNo = FResultFieldsOrder.empty()
                            ? visible
                            : static_cast<int32_t>(at - FResultFieldsOrder.begin());
            ++visible;
        }
    }
    if (!FParametrized || Final) {
        ReleaseJoinData();
        FLeftOwned.reset();
        FRightOwned.reset();
        FLeftAO = nullptr;
        FRightAO = nullptr;
    }
    // Links and filter go before the dataset, because the links hold plain pointers to it. An
    // exception from closing the result is swallowed: this also runs from the destructor.
    if (Final) {
        FSavedFieldLinks.clear();
        FFilterExpr.reset();
        FFieldLinks.clear();
        try {
            FResultDataset.reset();
        } catch (...) {
        }
    }
}

} // namespace qvl
