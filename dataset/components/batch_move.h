// The batch move: moves the records of a source dataset into a destination table in one of five
// modes (append, update, append or update, copy into a new table, delete matching records).
// Values that would not survive the move, key violations and changed destination records are
// counted and, when their table names are set, written to a problem, a key-violation and a
// changed-records table. With UseTransactions the work is committed every CommitCount records;
// an error rolls back to the last commit.
//
// Mappings ("Dest=Source", or one name for both sides) decide which source field goes into which
// destination field, for the values as for the key lookup; every name must exist on its side,
// else "Invalid batch move parameters" before anything moves. Without Mappings the fields pair
// by position, as many as the smaller side has.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dataset/components/qvl_table.h"
#include "platform/component.h"
#include "platform/string_list.h"

namespace qvl {

class TField;

enum TQVLBatchMode : uint8_t { batAppend, batUpdate, batAppendUpdate, batCopy, batDelete };

class TQVLBatchMove : public TComponent {
public:
    explicit TQVLBatchMove(TComponent* AOwner);
    ~TQVLBatchMove() override;
    std::string ClassName() const override { return "TQVLBatchMove"; }

    void Execute();

    bool AbortOnKeyViol = true;
    bool AbortOnProblem = true;
    int64_t CommitCount = 1000;
    WideString ChangedTableName;
    WideString KeyViolTableName;
    WideString ProblemTableName;
    TQVLBatchMode Mode = batAppend;
    // 0: every record from the first; else that many from the source's current record.
    int64_t RecordCount = 0;
    bool UseTransactions = true;
    // Sender is the batch move's destination table; Progress a fraction from 0 to 1.
    TQVLTableProgress OnProgress;

    TQVLTable* GetDestination() const noexcept { return FDestination; }
    void SetDestination(TQVLTable* Value);
    TQVLDataSet* GetSource() const noexcept { return FSource; }
    void SetSource(TQVLDataSet* Value);
    TStrings& Mappings() noexcept { return *FMappings; }
    void SetMappings(const TStrings& Value) { FMappings->Assign(&Value); }

    int64_t MovedCount() const noexcept { return FMovedCount; }
    int64_t KeyViolCount() const noexcept { return FKeyViolCount; }
    int64_t ProblemCount() const noexcept { return FProblemCount; }
    int64_t ChangedCount() const noexcept { return FChangedCount; }

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    void PrepareCopy();
    void MapFields();
    std::unique_ptr<TQVLTable> MakeSideTable(const WideString& Name, bool FromSource);
    void RecordLoop();
    bool CopyFieldValues();
    void AppendRecord();
    void UpdateRecord();
    void DeleteRecord();
    bool FindKey();
    void PostOrViolate();
    void HandleProblem(TQVLTable* Table, int64_t& Counter, TDataSet& From);
    TQVLDatabase* DestinationDatabase() const;
    void Commit(bool Flush);
    void RollbackOpen() noexcept;

    TQVLTable* FDestination = nullptr;
    TQVLDataSet* FSource = nullptr;
    std::unique_ptr<TStringList> FMappings;
    int64_t FMovedCount = 0;
    int64_t FKeyViolCount = 0;
    int64_t FProblemCount = 0;
    int64_t FChangedCount = 0;
    TQVLBatchMode FMode = batAppend; // the mode of the running move (copy runs as append)
    std::vector<TField*> FSourceFields;
    std::vector<TField*> FDestFields;
    std::unique_ptr<TQVLTable> FProblemTable;
    std::unique_ptr<TQVLTable> FKeyViolTable;
    std::unique_ptr<TQVLTable> FChangedTable;
};

} // namespace qvl
