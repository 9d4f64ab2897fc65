// The grouping operator: GROUP BY and queries with aggregates. The input delivers its rows
// ordered by the group columns (through an index of its table, read live, or a temporary index
// of its result table); runs of rows with equal group values form the groups. The aggregate
// nodes of the select list and of HAVING are reset at the start of each group and fed each of
// its rows; each group yields one row, read from its last input row and the aggregates.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/operators/relational_operator.h"

namespace qvl {

class TQVLFields;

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
    void Execute(bool IsRootAO) override;
    // DISTINCT has no effect; a plain column must be a group column (10342).
    using TQVLAO::SetResultFields;
    void SetResultFields(std::vector<TQVLSelectListItem>& FieldRefs, bool bDistinct) override;

    // The result comes from the input's record count, no row of it read.
    bool RecordCountOnly() const noexcept { return FRecordCountOnly; }

private:
    void InitAggregates();
    void AccumulateAggregates(int64_t Increment);
    bool ReadGroupKey(bool First);
    void ReadGroup();
    void CheckGroupField(const TQVLSelectListItem& Item);

    bool FAllFields = false;
    std::vector<int32_t> FFields;
    std::vector<TQVLVariant> FValues;
    bool FEof = false;
    bool FRecordCountOnly = false;
    bool FFilterAggregated = false;
};

} // namespace qvl
