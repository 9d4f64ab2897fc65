// The set operator: UNION, INTERSECT and EXCEPT of two query results. Columns pair by position
// or, with CORRESPONDING, by name; a result column takes the common type of its pair, and the
// values of both inputs are converted to it before they are hashed, compared or written.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/shared_types.h"
#include "sql/operators/relational_operator.h"

namespace qvl {

class TQVLFields;

class TQVLAOUnion : public TQVLAO {
public:
    // FieldList holds the names of CORRESPONDING BY (none otherwise); bDistinct removes
    // duplicate rows from the result (the statement passes "not ALL").
    TQVLAOUnion(TQVLBaseSession* aSession, TQVLSQLParams* aParams, std::unique_ptr<TQVLAO> LeftChild,
                std::unique_ptr<TQVLAO> RightChild, TQVLUnionType UnionType,
                bool IsCorresponding, bool bDistinct, const TQVLFields* FieldList);
    ~TQVLAOUnion() override;
    // Its inputs stay open between the runs of a kept statement: what it builds over their
    // cursors (probes, hash tables, rows read ahead) is not kept across a park.
    bool ParkSources() override { return false; }

    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override;
    int64_t InternalGetRecordCount() override;
    void FinishMaterialization() noexcept override;
    std::string_view ClassName() const noexcept override { return "TQVLAOUnion"; }
    // Only the result columns are fields of a set operation: its inputs' other columns are
    // not reachable through it.
    int32_t FieldExists(const WideString& FieldName, const WideString& TableName, bool Unhide,
                        std::vector<int32_t>& FieldNumbers, bool UnhideChildrenOnly) override;
    // A pair column reads the delivered input and converts the value to the pair's type.
    void GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy,
                       bool AccessToHidden) override;

    TQVLUnionType UnionType() const noexcept { return FUnionType; }
    const std::vector<int32_t>& LeftFields() const noexcept { return FFields1; }
    const std::vector<int32_t>& RightFields() const noexcept { return FFields2; }
    // How often the search input was read into the hash table (tests count re-runs).
    int64_t SearchBuilds() const noexcept { return FSearchBuilds; }

private:
    // One distinct row of the search input: its values in pair order and how many copies the
    // input holds (Remaining counts down while ALL forms consume them).
    struct TSearchRow {
        std::unique_ptr<TQVLVariant[]> Values;
        int64_t Count = 0;
        int64_t Remaining = 0;
    };

    void MakePairs(bool IsCorresponding, const TQVLFields* FieldList);
    void AddPair(int32_t LeftLink, int32_t RightLink);
    TQVLAO* LeftInput() const noexcept { return static_cast<TQVLAO*>(FLeftAO); }
    TQVLAO* RightInput() const noexcept { return static_cast<TQVLAO*>(FRightAO); }
    // Points the pair links at the left or the right input.
    void ShowInput(bool Left);
    // Reads pair column i of the left or right input into Value, converted to the pair's type
    // (a copy of its own with Copy or a conversion, else it may borrow the input's buffer).
    void ReadPairValue(TQVLVariant& Value, bool Left, int32_t i, bool Copy);
    // Reads the current row of the input into Values and returns its hash.
    uint64_t ReadRow(bool Left, TQVLVariant* Values, bool Copy);
    // The search row equal to Values, or none.
    TSearchRow* FindRow(uint64_t Hash, const TQVLVariant* Values);
    void BuildSearchTable();
    bool IsAccepted();
    void SkipRejected();

    TQVLUnionType FUnionType;
    bool FAll;
    std::vector<int32_t> FFields1;
    std::vector<int32_t> FFields2;
    std::vector<TQVLAdvancedFieldType> FPairTypes;
    bool FShowLeft = true;
    bool FDeliverLeft = true; // INTERSECT and EXCEPT: the delivered input
    std::unique_ptr<TQVLVariant[]> FRowValues;   // owned copies, kept by the search table
    std::unique_ptr<TQVLVariant[]> FProbeValues; // the delivered row, possibly borrowed
    std::unique_ptr<TQVLRecordComparison> FHash; // the row hash of FRowValues
    std::vector<TSearchRow> FSearchRows;
    std::unordered_multimap<uint64_t, size_t> FSearchIndex;
    int64_t FSearchBuilds = 0;
};

} // namespace qvl
