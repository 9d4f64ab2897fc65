// INSERT INTO [MEMORY] [database.]table [[AS] alias] [(field, ...)] VALUES (expression, ...),
// INSERT INTO table [(field, ...)] SELECT ... and INSERT INTO table (a row of defaults). Rows
// are written through a table component, so defaults, constraints, indexes and the record
// events of the database component apply to each of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sql/statements/sql_command.h"

namespace qvl {

class TField;
class TQVLVariant;
class TQVLAdvancedTableData;
class TQVLExpressions;
class TQVLLocalCursor;
class TQVLSQLUnion;
class TQVLTable;
class TQVLTransaction;
class TQVLWideStringList;

class TQVLSQLInsert : public TQVLSQLCommand {
public:
    TQVLSQLInsert(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                  void* aStoredFunction);
    ~TQVLSQLInsert() override;

    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    // The VALUES parameters and, for INSERT ... SELECT, those of the query.
    void UpdateParams(TQVLSQLParams* SQLParams) override;
    void UpdateExpressionParams() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLSQLInsert"; }

    std::unique_ptr<TQVLWideStringList> FieldNames;
    std::unique_ptr<TQVLExpressions> FieldValues;
    std::unique_ptr<TQVLSQLUnion> InternalSelecter;
    // Open while ExecSQL runs. A run of INSERT ... VALUES inside a transaction that holds the
    // table as its writer keeps it open for the next run: the transaction's end closes it
    // (an end hook of the transaction). Any other run of INSERT ... VALUES that succeeds keeps
    // it with its cursor parked (off the table's cursor list), so outside the transaction
    // nothing of the statement holds the table and other sessions' DDL is refused or allowed
    // as without the statement.
    std::unique_ptr<TQVLTable> FTable;

private:
    // Closes and frees the table and takes back the transaction-end hook.
    void ReleaseTable() noexcept;
    // After a run not kept for its transaction: parks the table's cursor for the next run
    // when the run succeeded (Done) and the cursor can park; otherwise ReleaseTable.
    void ParkOrReleaseTable(bool Done) noexcept;
    // Whether the open table may stay open after this run (see FTable); registers the hook.
    bool KeepForTransaction();
    TQVLTransaction* FKeptIn = nullptr; // where the hook is registered, while kept
    // The local cursor and its table as the last keep found them; trusted only while kept.
    TQVLLocalCursor* FKeptCursor = nullptr;
    TQVLAdvancedTableData* FKeptTable = nullptr;

    void ExecValues();
    // A row of INSERT ... VALUES written straight into a record buffer of the table's cursor
    // and posted by the cursor, without the table component's editing and field objects:
    // where each value goes (found once per table component), and a buffer of the cursor.
    struct TValuePlace {
        TField* Field;        // for the texts of errors, as the field path names it
        int32_t Physical;     // the cursor's field number
        int32_t Offset;       // in the record buffer
        int32_t Size;         // stored bytes
        int32_t Room;         // of a text: the characters it takes; 0 for an integer
    };
    enum class TPlanState : uint8_t { Unknown, Direct, None };
    TPlanState FPlanState = TPlanState::Unknown;
    std::vector<TValuePlace> FPlan;
    std::vector<TQVLVariant*> FRowValues; // the row's values as evaluated, one per place
    uint8_t* FPlanBuffer = nullptr;
    TQVLLocalCursor* FPlanCursor = nullptr; // the cursor the plan and its buffer are made for
    int32_t FPlanRecordSize = 0;            // its record buffer's size then
    uint64_t FPlanLayoutSerial = 0;         // and its field layout (the same size, moved fields)
    // Makes the plan for the open table (None where a value needs the component).
    void MakeValuePlan();
    // Frees the plan's buffer (while its cursor is there) and forgets the plan.
    void ForgetValuePlan() noexcept;
    // The row written through the plan; false (nothing evaluated, nothing written) when the
    // table component is not in a state the plan may pass by. A value the plan cannot store
    // hands the row, its values so far, to the component (AppendThroughFields).
    bool ExecValuesDirect();
    void AppendThroughFields(std::vector<TQVLVariant*>& Values);
    void ExecSelect(bool IsRoot, bool& ReadOnly);
    // Whether the query's rows may be read as they come (see ExecSelect).
    bool SourceMayStream() const;
    // The parameter nodes of the VALUES expressions, gathered again after a copy.
    void CollectParamNodes();
    // Frees the trees of the values' sub-queries after a run (none to free: nothing walked).
    void ReleaseValueSubQueries() noexcept;
    enum class TValueSubQueries : uint8_t { Unknown, None, Some };
    TValueSubQueries FValueSubQueries = TValueSubQueries::Unknown;
};

} // namespace qvl
