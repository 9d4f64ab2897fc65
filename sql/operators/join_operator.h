// The join of two operators: inner, left, right and full outer joins on key pairs (equalities,
// USING or NATURAL columns) and the cross join. One input is scanned row by row; the other (the
// probed input) is read once per run into a hash table of its rows by key, which each scanned
// row probes. Where the probed input is too large to hash, or a key pair's types have no hash
// that agrees with their comparison, each scanned row filters the probed input down to the rows
// with equal keys by a condition installed on its cursor, which the storage layer serves through
// an index that starts with a key column; the join asks for such an index where neither table
// has one.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "sql/operators/relational_operator.h"

namespace qvl {

class TQVLExprNodeConst;
class TQVLFields;

// The most rows of the probed input a join hashes (as the input counts them before the run).
inline constexpr int64_t QVLMaxHashJoinRows = int64_t{1} << 20;
// The most memory the hashed rows may take (their values and the table); past it the run
// probes through the cursor filter instead.
inline constexpr int64_t QVLMaxHashJoinBytes = int64_t{64} << 20;
// A probed input with an index on its key is hashed up to this many rows whatever the scanned
// input holds; above it only when it holds at most eight times the scanned input's rows.
inline constexpr int64_t QVLHashJoinIndexedRows = 65536;

class TQVLAOJoin : public TQVLAO {
public:
    // FieldList1 and FieldList2 hold the key columns of the left and the right input, pair by
    // pair (ignored for NATURAL and cross joins). 10330 for lists of different lengths, 10331 /
    // 10332 for a column that the join cannot find, 10333 without any pair, 10334 for a pair
    // whose two columns come from the same input.
    TQVLAOJoin(TQVLBaseSession* aSession, TQVLSQLParams* aParams, std::unique_ptr<TQVLAO> LeftChild,
               std::unique_ptr<TQVLAO> RightChild, TQVLJoinType JoinType, bool IsNatural,
               bool IsUsing, const TQVLFields* FieldList1, const TQVLFields* FieldList2,
               bool CaseInsensitive);
    ~TQVLAOJoin() override;
    // Between the runs of a kept statement: what the join built over its inputs' cursors (the
    // probe filter, the hash table) goes, and its inputs park as single-table trees do; the next
    // run builds them again over the resumed cursors.
    bool ParkSources() override;

    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override;
    int64_t InternalGetRecordCount() override;
    void FinishMaterialization() noexcept override;
    int32_t FieldExists(const WideString& FieldName, const WideString& TableName, bool Unhide,
                        std::vector<int32_t>& FieldNumbers, bool UnhideChildrenOnly) override;
    void GetTreeExpressions(std::vector<TQVLExpression*>& List, bool InChild,
                            std::vector<TQVLAO*>* Owners = nullptr) override;

    // The rest of an outer join's ON condition: tested on each candidate pair while matching,
    // so that a scanned row without a passing partner is delivered NULL-extended.
    void SetJoinCondition(std::unique_ptr<TQVLExpression> Condition);
    TQVLExpression* JoinCondition() const noexcept { return FJoinCondition.get(); }

    bool ScanLeft() const noexcept { return FScanLeft; }
    bool IsCross() const noexcept { return FDekart; }
    // The last run knew each scanned row to have at most one partner.
    bool UniqueKey() const noexcept { return FUniqueKey; }
    int32_t PairCount() const noexcept { return static_cast<int32_t>(FFields1.size()); }
    // The last run probed a hash table of the probed input's rows.
    bool HashProbed() const noexcept { return FHashProbed; }
    // While a hashed pair is delivered, a column of the probed input reads the copy of its row.
    void GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy,
                       bool AccessToHidden) override;
    // In place; while a hashed pair is delivered, a column of the probed input from the copy
    // of its row.
    bool ReadIntegerField(int32_t FieldNo, int64_t& Value) override;
    // Test hook: False keeps every join on the cursor filter.
    static void SetHashJoinAllowed(bool Allowed) noexcept;
    // Test hook: the memory a hash table may take (QVLMaxHashJoinBytes); returns the old one.
    static int64_t SetHashJoinByteLimit(int64_t Bytes) noexcept;

    // Streaming: the parent (a grouping that reads its input once, in order) reads the joined
    // rows as they are produced; the join makes no result table and applies its own row filter
    // while producing. Whether that gives the parent the same rows, and the switch.
    bool CanStream() const;
    void SetStreamed(bool Value) noexcept { FStreamed = Value; }
    bool Streamed() const noexcept { return FStreamed; }
    void Materialize() override;

protected:
    // The first run binds the join condition, then the row filter.
    void Open() override;
    void StartRun() override;
    void ReleaseJoinData() noexcept override;

private:
    void ChooseScanSide();
    void BuildJoinFilter();
    void RemoveJoinFilter() noexcept;
    bool FindCorrespondingRecords();
    bool NextPassingFilterRecord();
    void SeekScanned();
    void StartScanningRestRecords();
    void NextRestRecord();
    void DeliverPair();
    // Whether the filtered input holds at most one row per key: one whole-number key pair and a
    // unique index of the filtered table over exactly that column.
    bool FilteredKeyIsUnique() const;
    // The name of an input's field in the input's result table.
    static WideString InputFieldName(TQVLAO* Input, int32_t FieldNo);
    TQVLCursor* FilterCursor() const;
    // Hashing: whether it gives the same pairs, the table, a probe and the next candidate.
    bool HashJoinFits();
    bool BuildHashTable();
    void ReleaseHashTable() noexcept;
    uint64_t KeyHash(size_t Pair, const TQVLVariant& Value) const;
    static uint64_t IntegerKeyHash(size_t Pair, int64_t Value) noexcept;
    // The copy of a probed input's column in the hashed row delivered; nullptr when FieldNo is
    // no such column or no hashed row is delivered.
    const TQVLVariant* HashedValue(int32_t FieldNo, bool AccessToHidden) const;
    bool FindHashedRecords();
    bool NextHashedRecord();

    bool FDekart = false;
    bool FOuterJoin = false;
    bool FInnerJoin = false;
    bool FIsNatural = false;
    bool FUsing = false;
    std::vector<int32_t> FFields1; // left-input key fields, as link numbers of this join
    std::vector<int32_t> FFields2; // right-input key fields, same positions
    bool FScanLeft = true;
    TQVLAO* FScanAO = nullptr;   // not owned
    TQVLAO* FFilterAO = nullptr; // not owned
    // The join filter: owned here while not installed; the filtered cursor owns it while it is.
    std::unique_ptr<TQVLExpression> FTempFilterExpr;
    TQVLExpression* FInstalledFilter = nullptr;
    TQVLCursor* FInstalledOn = nullptr;
    std::vector<TQVLExprNodeConst*> FConstList; // owned by the join filter
    std::unique_ptr<TQVLExpression> FJoinCondition;
    bool FScanningRestRecords = false;
    bool FMatching = false;
    bool FEof = false;
    bool FFilterTableEmpty = false;
    std::set<TBookmark> FScannedRecords; // full join: filtered rows that found a partner
    std::vector<TQVLVariant> FKeyValues;
    // The keys of the last probe, whose visible rows the filtered cursor still holds: a next
    // scanned row with the same keys reads them again without a new search.
    std::vector<TQVLVariant> FProbedKeys;
    bool FProbedKeysValid = false;
    // At most one partner per scanned row: after it, the scan moves on without reading on.
    bool FUniqueKey = false;

    // The hash table of the probed input: the rows read in its order (those with a NULL key
    // left out), each with a copy of the input's visible columns, chained per bucket in that
    // order.
    struct THashedRow {
        std::unique_ptr<TQVLVariant[]> Values;
        uint64_t Hash = 0;
        int32_t Next = -1;    // the next row of the bucket
        int32_t Ordinal = 0;  // the row's place in the input's order
    };
    enum THashClass : uint8_t { hcInteger, hcNumber, hcText, hcBytes };
    bool FStreamed = false;
    bool FStreamReady = false; // the inputs of this run are executed
    void FirstPair();
    void Step();
    void SkipRejected();
    bool FHashActive = false;  // this run probes the table
    bool FHashProbed = false;  // the last run did
    std::vector<THashClass> FHashClasses;       // per key pair
    std::vector<TQVLBaseFieldType> FHashMeet;   // per key pair: the type the two sides meet in
    std::vector<int32_t> FHashKeyColumn;        // per key pair: its column in a hashed row
    std::vector<int32_t> FHashColumnOf;         // probed input's field -> column, -1 none
    std::vector<int32_t> FHashColumnField;      // column -> probed input's field
    std::vector<THashedRow> FHashRows;
    std::vector<int32_t> FHashBuckets;          // first row of each bucket, -1 none
    uint64_t FHashMask = 0;
    uint64_t FProbeHash = 0;
    int32_t FHashRow = -1;    // the hashed row delivered
    int32_t FHashNext = -1;   // the next candidate of the probe
    std::vector<bool> FHashMatched; // full join: by ordinal, rows that found a partner
    TQVLRowHashFunction FHashFilter; // the tests' hash filter, read once per run
    // Every key pair is of whole numbers: a probe reads the scanned keys in place when it can
    // (FProbeIntegers), into FKeyIntegers, instead of value cells.
    bool FIntegerKeys = false;
    bool FProbeIntegers = false;
    std::vector<int64_t> FKeyIntegers;
    int32_t FRestOrdinal = 0;
};

// Whether some index of Dataset starts with one of Names and can serve a case-sensitive
// equality on it (a string column of a case-insensitive index cannot).
bool HasIndexOnJoinField(TQVLDataSet* Dataset, const std::vector<WideString>& Names);

} // namespace qvl
