// The leaf of every operator tree: one base table, one FROM sub-query (SQL text run through a
// query component) or the system table "TABLES" listing the database's tables. It decides
// whether its rows are copied into a result table or the source is served in place (live),
// pushes the filter parts the source can evaluate into the source's SQL filter, and holds the
// source's table lock for the statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sql/operators/relational_operator.h"

namespace qvl {


class TParams;
class TQVLSearchExpression;

class TQVLAOTable : public TQVLAO {
public:
    std::string_view ClassName() const noexcept override { return "TQVLAOTable"; }
    // Opens the source; any failure to open becomes 10303 with the names, the sub-query text
    // and the open error. A missing table of a memory database raises 11505.
    TQVLAOTable(TQVLBaseSession* aSession, TQVLSQLParams* aParams, const AnsiString& DatabaseName,
                const AnsiString& SessionName, const WideString& TableName,
                const WideString& TableAlias, const WideString& SubQuerySQL,
                const TParams* SubQueryParams, bool bInMemory, bool bRequestLive, bool bSystemTable,
                bool bCaseInsensitive);
    ~TQVLAOTable() override;

    void First() override;
    void Next() override;
    void SetCursorBufferInExternalFieldNodesLinkedToSubQueryAO() override;
    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override;
    int64_t InternalGetRecordCount() override;
    void CreateResultDataset() override;
    void Materialize() override;
    void LockTable(bool bWriteMode) override;
    void UnlockTable() noexcept override;
    void SetOrderBy(const std::vector<TQVLSortSpecification>& OrderBySpecs,
                    const WideString& OrderByIndex) override;
    void GetTreeExpressions(std::vector<TQVLExpression*>& List, bool InChild,
                            std::vector<TQVLAO*>* Owners = nullptr) override;
    void GetTableNames(TQVLBaseSession* Session, TQVLWideStringList* TableNames) override;
    std::unique_ptr<TQVLCursor> ResetRootAOCursorInResultDataset() override;

    void SetRestartMaterialization(bool Value) override;
    bool ParkSources() override;
    bool ResumeSources(bool Restart = false) override;
    void SaveMaterializationData() override;
    void RestoreMaterializationData() override;
    bool SourceDatasetHasField(const WideString& FieldName) override;
    TQVLCursor* GetSourceCursor() override;
    bool ReadIntegerField(int32_t FieldNo, int64_t& Value) override {
        return ReadLinkedInteger(FieldNo, Value);
    }

    TQVLDataSet* SourceDataset() const noexcept { return FSourceDataset; }
    // Whether the source is a table component (a base table, not a FROM sub-query's query):
    // asked several times a run, without a cast.
    bool SourceIsTable() const noexcept;
    bool IsLive() const noexcept { return FDelivery == TQVLDelivery::Live; }
    bool IsSystemTable() const noexcept { return FSystemTable; }
    bool TableLocked() const noexcept { return FTableLocked; }
    // Test hook: replaces the source's cursor by what Wrap makes of it (a counting cursor).
    static void SetSourceCursorWrapper(
        std::function<std::unique_ptr<TQVLCursor>(std::unique_ptr<TQVLCursor>)> Wrap);

private:
    void BuildSystemTable();
    bool CopyDecision();
    // ORDER BY INDEX over an index of Table with a long-value column (BLOB, MEMO, WIDEMEMO):
    // that index orders its keys by where the values are stored, so its columns, with their
    // directions and case rules, become the result's sort instead; True when they did.
    bool SortByLongValueIndex(TQVLTable& Table);
    bool ViewFilterKept() const;
    void FinishSource();
    void SelectSourceReads(bool Copy);
    // The filter parts the source can evaluate alone go into its SQL filter (once per tree).
    void PushFilterToSource();
    bool RowsResultApplies() const override;
    void BeforeRowsCopy() override;
    void FreeSource() noexcept;

    TQVLDataSet* FSourceDataset = nullptr;       // the source, wherever it is owned
    std::unique_ptr<TQVLDataSet> FSourceOwned;   // the source once a copy became the result
    bool FSystemTable = false;
    bool FTableLocked = false;
    bool FTableLockedInWriteMode = false;
    bool FTableLockHeldByRun = false; // the statement's read run holds the lock (nothing to unlock)
    bool FInMemory = false;
    bool FOpenedInMemory = false; // as the statement asked (named in open failures)
    bool FProjected = false;
    AnsiString FSessionName;
    AnsiString FDatabaseName;
    int32_t FSourceFieldCount = 0;
    TQVLSearchExpression* FSavedSourceDatasetFilter = nullptr; // the cursor owns it
    // The filter the source arrived with (a view's or a FROM sub-query's own condition): its
    // columns are those of the source's query, never references to a query around this one.
    TQVLSearchExpression* FArrivedSourceFilter = nullptr; // the cursor owns it
};

} // namespace qvl
