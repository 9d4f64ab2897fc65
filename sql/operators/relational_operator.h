// The relational operator of a query's execution tree. An operator produces rows pull-style
// (First, Next, GetEof) and, once executed, has materialised them into its result dataset, a
// table component (as a rule a temporary table) that its parent or the caller reads. The base
// class does the materialisation: the row filter, DISTINCT, TOP n[,m], ORDER BY through an
// index of the result table, INTO tables, and the release of children.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/session/compression_algorithm.h"
#include "core/shared_types.h"
#include "core/variant.h"
#include "dataset/framework/dataset.h"
#include "platform/text.h"
#include "sqlexpr/relational_operator.h"

namespace qvl {

class TQVLAO;
class TQVLDataSet;
class TQVLExpression;
class TQVLSelectListItem;
class TQVLExprNode;
class TQVLRowsResultCursor;
class TQVLTable;
class TQVLWideStringList;

// One field of an operator: where its value comes from and how the result column looks.
struct TQVLFieldLink {
    WideString FieldName;
    WideString DisplayName; // the result column's name when not empty
    WideString TableName;
    WideString TableAlias;
    TQVLAdvancedFieldType FieldType = aftUnknown;
    int32_t FieldSize = 0;
    int32_t FieldPrecision = 0; // expression fields only
    TCompressionAlgorithm BlobCompressionAlgorithm = caNone;
    uint8_t BlobCompressionMode = 0;
    int32_t BlobBlockSize = 102400;
    bool Hidden = false;
    bool IsExpression = false;
    bool Aggregate = false;
    TQVLAO* AO = nullptr;            // the child that supplies the value, not owned
    TQVLDataSet* Dataset = nullptr;  // the dataset that supplies it, not owned
    int32_t FieldNo = 0;             // in AO or Dataset
    // The expression of an expression field; the saved copy of the links shares it.
    std::shared_ptr<TQVLExpression> Expr;
};

// A link to field FieldNo of Input as an operator above it takes it over: name, table, type,
// visibility and blob storage; the expression attributes stay with Input.
TQVLFieldLink ChildFieldLink(TQVLAO* Input, int32_t FieldNo);

// ORDER BY items are TQVLSortSpecification (core): a column number from 1, or a name (any
// number <= 0 names a column).

// The 64-bit hash of a row's visible values; tests replace it to force collisions.
using TQVLRowHashFunction = std::function<uint64_t(uint64_t)>;
// Installs F (empty: none) as a filter over every row hash; returns the one it replaces.
TQVLRowHashFunction SetRowHashFilter(TQVLRowHashFunction F);
// A copy of the installed filter (empty when there is none).
TQVLRowHashFunction CurrentRowHashFilter();
// Hash passed through the installed filter (itself when there is none).
uint64_t FilterRowHash(uint64_t Hash);
// Sets what the values DISTINCT keeps of its rows may take, about, per statement run (default
// 16 MiB); returns the limit it replaces. Tests set it low to compare through the result table.
size_t SetDistinctKeptBytesLimit(size_t Bytes);
// Whether a rows result takes a column of the same stored kind and size as the source field's
// bytes (default) or through a value cell like every other column; returns the setting it
// replaces. Tests turn it off to compare both ways.
bool SetRowsRecordCopy(bool Value);

// The duplicate test of DISTINCT: a 64-bit hash of the visible values picks the candidates, the
// values themselves decide. Per distinct row it keeps a bookmark of the result table and, while
// they fit a bound, a copy of the row's visible values, so that a repeated row is told from its
// candidates without moving in the result table.
class TQVLRecordComparison {
public:
    // ApproximateRecordCount sizes the table (saturating, capped).
    TQVLRecordComparison(int32_t NumFields, int64_t ApproximateRecordCount);
    ~TQVLRecordComparison();
    void StartRecord() noexcept;
    // Adds the hash of Value as field FieldNo; 11661 for a number outside the fields.
    void AddFieldHash(const TQVLVariant& Value, int32_t FieldNo);
    uint64_t RecordHash() const noexcept { return FCurrentHashValue; }

    // An earlier row with some hash: its bookmark, and its values when they were kept.
    struct TCandidate {
        TBookmark Bookmark;
        const TQVLVariant* Values = nullptr;
    };
    using TCandidates = std::unordered_multimap<uint64_t, TCandidate>;
    TCandidates& Rows() noexcept { return FRows; }
    // Records a new distinct row under Hash: its bookmark and, while the kept values stay under
    // the limit (SetDistinctKeptBytesLimit), a copy of its first Count values.
    void AddRow(uint64_t Hash, TBookmark Bookmark, const TQVLVariant* Values, int32_t Count);

private:
    int32_t FNumFields;
    uint64_t FCurrentHashValue = 0;
    TCandidates FRows;
    std::vector<std::unique_ptr<TQVLVariant[]>> FKept;
    size_t FKeptBytes = 0;
    size_t FKeptBytesLimit;
};

// How an operator's rows reach its reader. A table operator decides between a copy and its
// source served live at its first run, and a kept tree's later runs keep that decision; a copy
// lands in memory as a rows result or in the result table as each run materialises.
enum class TQVLDelivery : uint8_t {
    None,  // not decided yet (the tree has not run)
    Live,  // the source itself is the result (a table operator serving its table in place)
    Rows,  // the rows are kept in memory for a caller that reads the result cursor
    Table, // the rows are copied into the result table (TOP, DISTINCT, ORDER BY, INTO, ...)
};

class TQVLAO : public TQVLExprRowSource {
public:
    // Stores session, parameters, children (owned), table name and alias; the result dataset
    // is a table component.
    TQVLAO(TQVLBaseSession* Session, TQVLSQLParams* Params, std::unique_ptr<TQVLAO> LeftAO,
           std::unique_ptr<TQVLAO> RightAO, const WideString& TableName,
           const WideString& TableAlias);
    ~TQVLAO() override;

    // The operator's class name, for messages.
    virtual std::string_view ClassName() const noexcept { return "TQVLAO"; }

    // ---- Virtual operations, in slot order -------------------------------------------------
    virtual void InternalFirst() {}
    virtual void InternalNext() {}
    virtual bool InternalEof() { return false; }
    virtual int64_t InternalGetRecordCount();
    virtual void First();
    virtual void Next();
    virtual bool GetEof();
    virtual int64_t GetRecordCount();
    virtual void CreateResultDataset();
    virtual bool IsRecordAccepted();
    virtual bool IsTopSet() const noexcept { return FTopRowCount >= 0 || FFirstRowNo >= 0; }
    virtual void PrepareMaterialization();
    virtual void Materialize();
    virtual void FinishMaterialization() noexcept;
    virtual bool IsDistinctDuringCopy() const noexcept {
        return FDistinctAlgorithm == adaBySourceIndex || FDistinctAlgorithm == adaByRecordHash;
    }
    virtual void ChooseDistinctAlgorithm() { FDistinctAlgorithm = adaByRecordHash; }
    // Whether the current row (its work values) is new; records it when it is.
    virtual bool IsNewRecordHash();
    // How many leading result columns make a row distinct.
    int32_t VisibleDistinctFields() const noexcept;
    // One run of the operator and, first, of its children: the first run of a tree opens
    // each operator (Open), a kept tree's next run restores what the first run saved
    // (RestoreMaterializationData); then each operator readies itself (StartRun) and
    // materialises its rows or serves its source live.
    void Execute(bool IsRootAO);
    // The result columns from the select list (empty: every field); expression items hand
    // their expressions over to the operator. 10305 for a column that does not exist.
    virtual void SetResultFields(std::vector<TQVLSelectListItem>& FieldRefs, bool bDistinct);
    // The visible result columns given as numbers of field links, in order.
    void SetResultFields(const std::vector<int32_t>& FieldNumbers, bool bDistinct);
    int32_t FieldExists(const WideString& FieldName, const WideString& TableName, bool Unhide,
                        std::vector<int32_t>& FieldNumbers, bool UnhideChildrenOnly) override;
    void GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy,
                       bool AccessToHidden) override;
    TQVLAdvancedFieldType GetFieldType(int32_t FieldNo) override;
    // ReadIntegerField as GetFieldValue of this class reads a field (its link's dataset or
    // operator); operators that read their fields another way do not call it.
    bool ReadLinkedInteger(int32_t FieldNo, int64_t& Value);
    int32_t GetFieldSize(int32_t FieldNo) override;
    int32_t GetFieldPrecision(int32_t FieldNo) override;
    virtual void LockTable(bool bWriteMode);
    virtual void UnlockTable() noexcept;
    virtual void SetOrderBy(const std::vector<TQVLSortSpecification>& OrderBySpecs,
                            const WideString& OrderByIndex);
    virtual void GetTableNames(TQVLBaseSession* Session, TQVLWideStringList* TableNames);
    // Lets the caller take the result cursor (the dataset forgets it).
    virtual std::unique_ptr<TQVLCursor> ResetRootAOCursorInResultDataset();
    // The cursor of the root's result: the result dataset's, or the rows kept in memory for a
    // caller that reads the cursor (see RowsResultApplies).
    virtual TQVLCursor* ResultCursor();
    // How the last run delivered its rows.
    TQVLDelivery Delivery() const noexcept { return FDelivery; }
    virtual void SetRestartMaterialization(bool Value);
    // A kept tree between two runs: every table operator's source leaves its table (see
    // TQVLCursor::Park), so that other sessions' DDL meets no open cursor of the statement.
    // False when a source cannot: the tree is then freed instead of kept.
    virtual bool ParkSources();
    // Before the next run of a kept tree: every parked source joins its table again and, with
    // Restart, every operator is marked for a re-run (SetRestartMaterialization), in the same
    // walk. False when a table is gone or changed since: the tree is then built anew, as for a
    // new statement. A refused open raises.
    virtual bool ResumeSources(bool Restart = false);
    // ParkSources and ResumeSources of the whole tree: its operators' sources and those of the
    // sub-queries in its expressions (their own trees, kept with the statement's).
    bool ParkTree();
    bool ResumeTree(bool Restart = false);

    // ---- The run cycle of a kept statement's tree ---------------------------------------------
    //   build + Execute  the first run: every operator opens (Open) and materialises
    //   Rescan           before each next run, after the parameters are rebound
    //   Execute          the run: restored links, the same delivery, rows read again
    //   First/Next/...   the reader's rows (the result cursor for the statement's caller)
    //   Close            the end of each run
    // Rescan: the tree's sources and its sub-queries' join their tables again and every
    // operator is marked for a re-run. False when a table is gone or changed since (the
    // statement then builds the tree anew); a refused open raises.
    bool Rescan() { return ResumeTree(true); }
    // Close: a tree made for re-runs (parameters, saved links, materialised) parks its sources
    // and its sub-queries' until Rescan, and lets its INTO table go (an ordinary table, which
    // other statements may replace or drop meanwhile). False when it is not kept (any other
    // tree, or a source that cannot park): the statement then frees it.
    bool Close() noexcept;
    virtual void SaveMaterializationData();
    virtual void RestoreMaterializationData();

    // Every expression object of the operator's part of the tree (field links, filters and, for
    // a table operator, the source's SQL filter), this operator's first. Owners, when given,
    // receives the operator that holds each expression, at the same position.
    virtual void GetTreeExpressions(std::vector<TQVLExpression*>& List, bool InChild,
                                    std::vector<TQVLAO*>* Owners = nullptr);

    // ---- Re-runs and outer references ---------------------------------------------------
    // Marks the tree as a sub-query tree that keeps what it needs for repeated runs.
    void SetupSubQuery();
    // Replaces every reference to a column of an enclosing query by a constant node and keeps
    // the field node; True when any was found (the sub-query is correlated).
    bool FindExternalFieldNodes();
    // Copies the current value of each outer column into its constant; before every run.
    void SetExternalFieldValues();
    // Binds the outer references of SubQueryAO's tree to this (outer) operator: 12432 when a
    // table operator lacks the column, 12433 when its cursor refuses the field. The nodes in
    // Skip (references bound elsewhere for good) are passed over.
    void AssignExternalFieldNodes(TQVLAO* SubQueryAO,
                                  const std::vector<TQVLExprNode*>* Skip = nullptr);
    // Binds the outer references naming Cursor's table (in Cursor's session) to Cursor.
    void SetExternalFieldNodesCursor(TQVLCursor* Cursor) noexcept;
    void SetExternalFieldNodesCursorBuffer(uint8_t* Buffer);
    // A table operator: gives the outer references bound to it the current source row.
    virtual void SetCursorBufferInExternalFieldNodesLinkedToSubQueryAO();
    const std::vector<std::unique_ptr<TQVLExprNode>>& ExternalFieldNodes() const noexcept {
        return FExternalFieldNodes;
    }
    // Outer references of inner sub-queries are bound to this operator (to its source's cursor
    // buffer, for a table operator).
    bool HasLinkedOuterReferences() const noexcept {
        return !FExternalFieldNodesLinkedToSubQueryAO.empty();
    }
    // Requests the result table's index over the given links (key columns in order, ascending,
    // case-sensitive) without touching the result columns; Activate makes it the active index
    // after the copy. A table operator may serve it through an equal index of its table.
    void RequestResultIndex(const std::vector<int32_t>& LinkNos, bool Activate);
    // Every visible link gets a display name (its field name) so that a live source can show it.
    void NameVisibleFields();

    // ---- Field access ------------------------------------------------------------------------
    WideString GetFieldName(int32_t FieldNo, bool ApplyOrderBy);
    WideString GetResultFieldName(int32_t FieldNo) const;
    int32_t GetFirstResultFieldNo() const noexcept;
    int32_t GetFirstResultDatasetFieldNo() const noexcept;
    void NameFieldsFromChildren();
    int32_t FieldCount() const noexcept { return static_cast<int32_t>(FFieldLinks.size()); }
    int32_t ResultFieldCount() const noexcept { return FResultFieldCount; }
    const std::vector<int32_t>& ResultFieldsOrder() const noexcept { return FResultFieldsOrder; }

    // The parameter nodes of the tree's expressions (collected at the first run).
    std::vector<TQVLExprNode*>* ParamNodes() noexcept { return FParamNodes.get(); }

    // ---- Concrete operations ---------------------------------------------------------------
    void SetResultTable(bool InMemory, const WideString& TableName, const AnsiString& DatabaseName);
    // TOP n[,m]: at most TopRowCount rows from row FirstRowNo (1 when negative).
    void SetTopRowCount(int64_t FirstRowNo, int64_t TopRowCount);
    void ApplyDistinct() noexcept { FDistinctApplied = true; }
    void SetParametrized(bool Value) noexcept { FParametrized = Value; }
    TQVLDataSet* GetResultDataset() const noexcept { return FResultDataset.get(); }
    bool IsMaterialized() const noexcept { return FIsMaterialized; }
    std::vector<TQVLFieldLink>& FieldLinks() noexcept { return FFieldLinks; }
    // Every field reads as NULL (the row of a grouping over no input).
    bool AllFieldsNull() const noexcept { return FAllFieldsNull; }
    TQVLAO* Left() const noexcept { return FLeftOwned.get(); }
    TQVLAO* Right() const noexcept { return FRightOwned.get(); }

    // ---- State -----------------------------------------------------------------------------
    bool FIsRootAO = false;
    bool FIsAOTable = false;
    bool FIsAOGroupBy = false;
    int64_t FTopRowCount = -1;
    int64_t FFirstRowNo = -1;
    bool FParametrized = false;
    bool FRestartMaterialization = false;
    bool FMaterializationDataSaved = false;
    bool FRequestLive = false;
    // The caller reads the root's result through its cursor only (a query component, the
    // server): a plain one-table result may then be kept as rows in memory.
    bool FRowsResultAllowed = false;
    bool FResultInMemory = false;
    WideString FResultTableName;
    AnsiString FResultDatabaseName;
    WideString FTableName;
    WideString FTableAlias;
    bool FSubQuery = false;

protected:
    // Whether an expression of the tree holds a sub-query: -1 not asked yet. A kept tree's
    // expressions keep their shape from run to run, so the answer holds as long as the tree.
    int8_t FTreeSubQueries = -1;
    // The links of the result columns computed from a parameter, found at the first Rescan
    // (FParamColumnsFound): such a column took its type, size and precision from the value the
    // parameter had when the tree was built.
    std::vector<size_t> FParamColumns;
    bool FParamColumnsFound = false;
    // Whether every result column computed from a parameter, of this operator and of its
    // children, still holds this run's value: a kept tree whose column would change its type or
    // precision, or grow, is built anew.
    bool ParamColumnsStand();

    // The first run of a tree just built: the operator binds its own expressions to itself.
    virtual void Open();
    // Every run, after Open or the restore of a re-run and before the children run: what the
    // operator readies on its inputs.
    virtual void StartRun() {}
    // Drops what an operator installed on its children's cursors, before they are freed.
    virtual void ReleaseJoinData() noexcept {}
    // Appends the current row to the result table when it passes DISTINCT and the first-row
    // skipping; True when a row was inserted.
    bool CopyCurrentRecord(int64_t& Seen);
    void CopyRecords();
    void CompleteMaterialization();
    // Copies the sorted or DISTINCT copy into a new result table (the INTO table when the copy
    // was made first): the TOP rows when TOP is applied after the copy, else every row.
    void ApplyTopByCopy();
    // Frees the children of a tree that will not run again, and points the visible links at
    // the result table.
    void ReleaseSourceData(bool Release, bool Final) noexcept;
    void AddResultFieldDefs();
    void AddResultIndexDef();
    WideString GetIndexFieldName(int32_t LinkNo) const;
    void ShowResultField(int32_t LinkNo);
    bool HasResultIndex() const noexcept { return !FResultIndexFieldNumbers.empty(); }
    // The root of a tree run again keeps its open temporary result table and empties it,
    // instead of making a new one for every run: a sub-query's for every outer row, a
    // statement's while nobody else reads the previous result (see ResultTableFree).
    bool KeepsResultTable() const;
    // The statement's result table is the plain copy (no index, TOP copy or projection), its
    // cursor is no caller's (no dataset reads it), carries no filter, range, index or
    // projection a caller set, and no other cursor has the table open.
    bool ResultTableFree(const TQVLTable& Table) const;
    std::unique_ptr<TQVLTable> NewResultTable(bool IntoTable);
    // Result tables belong to the session the statement runs in.
    void SetResultSession(TQVLTable& Table) const;
    // Appends the link (a copy when it is a result column already) to the result columns.
    void AddResultField(int32_t LinkNo, const WideString& DisplayName);
    void CollectParamNodes();
    // A root read through its cursor only (FRowsResultAllowed), without TOP, DISTINCT, INTO,
    // sort, a hidden projection or a BLOB column, of an operator that produces its rows itself
    // (a table or a grouping): its rows are kept in memory instead of a result table.
    virtual bool RowsResultApplies() const;
    // Before the rows are read into a rows result (a table operator hands its filter on).
    virtual void BeforeRowsCopy() {}
    void CopyRowsResult();
    void MoveParamNodes(std::vector<TQVLExprNode*>& NodeList);
    // TOP n[,m] after a sort without DISTINCT: keeps only the first rows of the sort order while
    // reading, then writes them into the sorted result table. False when it does not apply.
    bool CopyTopRecords();
    // A sorted temporary result without DISTINCT or BLOB columns: the rows are written through
    // the result table's cursor. False when it does not apply.
    bool CopyRecordsToCursor();

    bool FIsMaterialized = false;
    std::unique_ptr<TQVLDataSet> FResultDataset;
    std::vector<int32_t> FResultFieldsOrder;
    int32_t FResultFieldCount = 0;
    std::vector<TQVLFieldLink> FFieldLinks;
    std::vector<TQVLFieldLink> FSavedFieldLinks;
    std::unique_ptr<TQVLVariant> FFieldValue;
    bool FDistinctApplied = false;
    TQVLDistinctAlgorithm FDistinctAlgorithm = adaNone;
    std::vector<TQVLVariant> FDistinctFieldValues;
    std::unique_ptr<TQVLRecordComparison> FRecordComparison;
    uint64_t FCurrentRowHash = 0; // the current row's hash, as the duplicate test saw it
    // DISTINCT over one whole-number column of a table's dataset: the values met so far, read
    // where the rows lie (a NULL takes the hash and compare way, which no number meets).
    bool FDistinctByInteger = false;
    std::unordered_set<int64_t> FDistinctIntegers;
    // The duplicate test and copy of one row by its whole number; False when the value cannot
    // be read so (a NULL), the row then taking the general way.
    bool CopyByDistinctInteger(int64_t& Seen, bool& Copied);
    // The ORDER BY index of the result table, one entry per key column.
    std::vector<WideString> FResultIndexFields;
    std::vector<bool> FResultIndexDescending;
    std::vector<bool> FResultIndexCaseInsensitive;
    std::vector<int32_t> FResultIndexFieldNumbers;
    WideString FResultIndexName;
    bool FActivateIndexAfterMaterialize = false;
    // The result table was made without its index, which the end of the copy builds.
    bool FResultIndexPending = false;
    bool FApplyTopWillCopyToResultTable = false;
    // The last result table made is the plain copy a statement's re-run may refill.
    bool FResultRefillable = false;
    // How TOP n[,m] is applied, decided as each run prepares its copy.
    enum class TQVLTopMode : uint8_t {
        None,          // no TOP
        WhileCopying,  // the copy loop skips the first rows and stops after the last
        AfterCopy,     // a sorted or DISTINCT copy first, then the rows kept copied again
    };
    TQVLTopMode FTopMode = TQVLTopMode::None;
    bool FAggregateExpressionsExists = false;
    bool FAllFieldsNull = false;
    bool FLeftAONull = false;  // every field of the left child reads as NULL
    bool FRightAONull = false; // every field of the right child reads as NULL
    std::unique_ptr<std::vector<TQVLExprNode*>> FParamNodes;
    std::unique_ptr<TQVLAO> FLeftOwned;
    std::unique_ptr<TQVLAO> FRightOwned;
    std::unique_ptr<TQVLRowsResultCursor> FRows;
    // Per result column of a rows result: where its bytes are read from a source record (no
    // dataset: the column goes through a value cell). Made at the first run of a kept tree and
    // kept while its columns, its rows cursor and its sources' cursors stay (CopyRowsResult).
    struct TQVLRowsColumnCopy {
        TQVLDataSet* Dataset = nullptr;
        TQVLCursor* From = nullptr;
        int32_t FromNo = 0; // physical field numbers
        int32_t ToNo = 0;
        int32_t FromOffset = 0;
        int32_t ToOffset = 0;
        int32_t Size = 0;
        int32_t Unit = 0; // of a text: 1 or 2 bytes a character; 0 for any other value
        int32_t FromRecordSize = 0; // the source cursor's record size the plan was made for
    };
    std::vector<TQVLRowsColumnCopy> FRowsColumnCopies;
    // Fills FRowsColumnCopies for Rows; false when no column is copied as bytes.
    bool PlanRowsColumnCopies(const TQVLRowsResultCursor& Rows);
    // Whether the plan made for Rows at an earlier run still holds: the same rows cursor, the
    // byte copy still on, and every planned column's dataset reading through the same cursor
    // of the same record size.
    bool RowsColumnCopiesHold(const TQVLRowsResultCursor& Rows) const;
    // The plan's validity: which rows cursor it was made for (none: no plan), whether any
    // column is copied as bytes, and whether the byte copy was on.
    const TQVLRowsResultCursor* FRowsPlannedFor = nullptr;
    bool FRowsPlanBytes = false;
    bool FRowsPlanCopyOn = false;
    TQVLDelivery FDelivery = TQVLDelivery::None;
    // The rows of the last run are kept in memory and still this operator's to hand out.
    bool RowsDelivered() const noexcept { return FDelivery == TQVLDelivery::Rows && FRows != nullptr; }
    // The result dataset holds the rows result's columns (made once per kept statement).
    bool FRowsColumnsMade = false;
    // FRows was made for those columns, or found to fit them, since they were made.
    bool FRowsFitColumns = false;
    // The last run kept its rows in memory (a kept tree's next run does so without asking).
    bool FRowsKeptLastRun = false;
    // CopyRowsResult made the result columns anew in this run (naming may change the links).
    bool FRowsColumnsRemade = false;
    // The links are the saved ones: a table operator's last run kept its rows in memory, a
    // way that writes no link, and did not make the result columns anew since they were
    // saved. A re-run then has nothing to write back. Cleared as every run materialises.
    bool FLinksAsSaved = false;
    // Outer references of a sub-query tree: the field nodes (owned) and, at the same
    // positions, the constants standing in their place (owned by the expressions).
    std::vector<std::unique_ptr<TQVLExprNode>> FExternalFieldNodes;
    std::vector<TQVLExprNode*> FExternalConstNodes;
    // Outer references of inner sub-queries bound to this operator (not owned).
    std::vector<TQVLExprNode*> FExternalFieldNodesLinkedToSubQueryAO;
};

// The most rows a sorted TOP keeps in memory while it reads; a larger TOP sorts the whole input
// in the result table.
inline constexpr int64_t QVLMaxTopRowsInMemory = 65536;

} // namespace qvl
