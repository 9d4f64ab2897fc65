// The grouping operator: GROUP BY and queries with aggregates. The input delivers its rows
// ordered by the group columns (through an index of its table, read live, or a temporary index
// of its result table); runs of rows with equal group values form the groups. The aggregate
// nodes of the select list and of HAVING are reset at the start of each group and fed each of
// its rows; each group yields one row, read from its last input row and the aggregates.
//
// Where the input cannot deliver that order through an index of its table, and every aggregate
// keeps a plain running state (no DISTINCT, GROUP_CONCAT or STDDEV), the operator groups by
// hash instead: it reads the input once in its own order, keeps each group's key values and
// aggregate states in memory, and delivers the groups sorted by their keys. That needs group
// values whose order and equality the key comparison gives exactly (numbers, dates and times,
// logical values) and a group row that reads nothing of its input row but group columns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sql/operators/relational_operator.h"

namespace qvl {

class TQVLFields;
class TQVLExprNode;
class TQVLExprNodeAggregated;
struct TQVLAggregateState;

// The most input rows (as the input estimates them before it runs) grouped by hash.
inline constexpr int64_t QVLMaxHashGroupingRows = int64_t{1} << 22;

class TQVLAOGroupBy : public TQVLAO {
public:
    // FieldList is the GROUP BY list (none or empty: the whole input is one group). A group
    // column the operator finds other than exactly once raises 10343.
    TQVLAOGroupBy(TQVLBaseSession* aSession, TQVLSQLParams* aParams, std::unique_ptr<TQVLAO> Child,
                  const TQVLFields* FieldList, bool CaseInsensitive);
    ~TQVLAOGroupBy() override;

    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override { return FEof; }
    int64_t InternalGetRecordCount() override;
    // DISTINCT has no effect; a plain column must be a group column (10342).
    using TQVLAO::SetResultFields;
    void SetResultFields(std::vector<TQVLSelectListItem>& FieldRefs, bool bDistinct) override;
    // While hash groups are delivered, a group column reads the current group's value.
    void GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy,
                       bool AccessToHidden) override;
    bool ReadIntegerField(int32_t FieldNo, int64_t& Value) override;
    void FinishMaterialization() noexcept override;

    // The result comes from the input's record count, no row of it read.
    bool RecordCountOnly() const noexcept { return FRecordCountOnly; }
    // The groups are formed by hash (decided when the operator first executes).
    bool HashGrouping() const noexcept { return FHash; }
    // Test hook: False keeps every grouping operator on the sorted input.
    static void SetHashGroupingAllowed(bool Allowed) noexcept;

protected:
    // Every run: the grouping's way (hash or sorted input) is decided once, at the first, and
    // the input's visible columns are named.
    void StartRun() override;

private:
    void InitAggregates();
    void AccumulateAggregates(int64_t Increment);
    bool ReadGroupKey(bool First);
    void ReadGroup();
    void CheckGroupField(const TQVLSelectListItem& Item);
    // Hash grouping: whether it gives the same groups, and the steps that run it.
    bool HashGroupingFits();
    bool NodeReadsOnlyGroupFields(TQVLExprNode* Node, bool InAggregate);
    int32_t KeySlot(int32_t LinkNo) const;
    void CollectAggregateNodes(TQVLExprNode* Node);
    void PointAggregatesAt(TQVLAggregateState* States) noexcept;
    void HashFirst();
    void ShowHashGroup();
    void ReleaseHashGroups() noexcept;

    bool FAllFields = false;
    std::vector<int32_t> FFields;
    std::vector<TQVLVariant> FValues;
    bool FEof = false;
    bool FRecordCountOnly = false;
    bool FFilterAggregated = false;

    struct TGroup;
    bool FHashDecided = false;
    bool FHash = false;
    std::vector<TQVLExprNodeAggregated*> FAggregateNodes; // owned by the expressions
    std::vector<std::unique_ptr<TGroup>> FGroups;           // in order of first appearance
    std::vector<uint32_t> FGroupOrder;                      // FGroups sorted by key
    std::vector<std::pair<uint64_t, uint32_t>> FSlots;      // hash table: hash, group + 1
    size_t FEmitPos = 0;
    TGroup* FCurrentGroup = nullptr; // the group being delivered
    // The aggregates a walk of one group over every row adds each row to (see InternalFirst).
    std::vector<TQVLExpression*> FWalkAggregates;
    // During that walk: per field link, the dataset field its integer is read from when the
    // link reads a column of a table operator's source (nullptr: the link way).
    std::vector<std::pair<TQVLDataSet*, int32_t>> FWalkIntegerSources;
    bool FWalkSourcesSet = false;
    void SetWalkIntegerSources();
};

} // namespace qvl
