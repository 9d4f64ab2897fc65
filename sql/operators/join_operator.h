// The join of two operators: inner, left, right and full outer joins on key pairs (equalities,
// USING or NATURAL columns) and the cross join. One input is scanned row by row; for each
// scanned row the other input is filtered down to the rows with equal keys by a condition
// installed on its cursor, which the storage layer serves through an index that starts with a
// key column. The join asks for such an index where neither table has one.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "sql/operators/relational_operator.h"

namespace qvl {

class TQVLExprNodeConst;
class TQVLFields;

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

    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override;
    int64_t InternalGetRecordCount() override;
    void FinishMaterialization() noexcept override;
    void Execute(bool IsRootAO) override;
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

protected:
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
};

// Whether some index of Dataset starts with one of Names and can serve a case-sensitive
// equality on it (a string column of a case-insensitive index cannot).
bool HasIndexOnJoinField(TQVLDataSet* Dataset, const std::vector<WideString>& Names);

} // namespace qvl
