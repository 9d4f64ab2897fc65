// Inert session, cursor and database data for tests of the engine's shared objects: every
// operation that a test does not set up does nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/expression.h"
#include "core/scan_conditions.h"
#include "core/wide_string_list.h"
#include "storage/schema/view_def.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/index_manager.h"
#include "storage/table/record_manager.h"
#include "storage/table/table_data.h"

namespace qvl::testkit {

// A record id as an ordered key for maps of test records.
using TId = std::pair<int32_t, uint16_t>;
inline TId IdOf(const TQVLRecordID& Id) {
    // Copies first: the id may sit unaligned in a packed record.
    const int32_t pageNo = Id.PageNo;
    const uint16_t itemNo = Id.PageItemNo;
    // The pair's constructor takes its arguments by reference, and a reference to an unaligned
    // field must not be formed; hence the locals. Pairs compare by page first, so {1, 6} sorts
    // before {2, 0}.
    return {pageNo, itemNo};
}

// Record images by id in memory, navigated in id order. grmCurrent reads the record named by
// the id back, grrError when it is gone; grmNext and grmPrior move from it, or from the ends at
// the first or last position. Counts every read and every change. The record count follows the
// images through Put, Erase, DeleteRecord and Empty; a test may also set it alone.
class TestRecordManager : public TQVLBaseRecordManager {
public:
    // Filling the map directly, without Put, leaves FRecordCount as it was.
    std::map<TId, std::vector<uint8_t>> Images;
    // Counts each GetRecordBuffer call, also one that ends in grrError, grrEOF or grrBOF.
    // IsRecordExists does not count.
    int32_t Reads = 0;
    // Counts updates that found their record and every DeleteRecord call, even for an id that is
    // gone. Put, Erase and Empty are test setup and do not count.
    int32_t Changes = 0;

    void Put(const TQVLRecordID& Id, std::vector<uint8_t> Image) {
        Images[IdOf(Id)] = std::move(Image);
        // Taken from the map size instead of being incremented, so putting the same id twice
        // replaces the image and still counts one record.
        FRecordCount = static_cast<int64_t>(Images.size());
    }
    bool Erase(const TQVLRecordID& Id) {
        const bool erased = Images.erase(IdOf(Id)) != 0;
        // This also overwrites a count that a test had set by hand.
        FRecordCount = static_cast<int64_t>(Images.size());
        return erased;
    }

    void Empty(int32_t) override {
        Images.clear();
        FRecordCount = 0;
    }
    // Adding through the engine's interface is refused and leaves the id unset; records get in
    // through Put.
    bool AddRecord(const uint8_t*, TQVLRecordID&, int32_t) override { return false; }
    bool UpdateRecord(const uint8_t* Buffer, const TQVLRecordID& Id, int32_t) override {
        auto it = Images.find(IdOf(Id));
        if (it == Images.end()) return false;
        // The stored image decides the length, so Buffer must supply at least that many bytes and
        // an update never resizes a record.
        std::memcpy(it->second.data(), Buffer, it->second.size());
        ++Changes;
        return true;
    }
    bool DeleteRecord(TQVLRecordID& Id, int32_t) override {
        ++Changes;
        return Erase(Id);
    }
    bool IsRecordExists(TQVLRecordID& Id, int32_t) override { return Images.count(IdOf(Id)) != 0; }
    void GetRecordBuffer(TQVLNavigationInfo& Info) override {
        ++Reads;
        auto it = Images.end();
        // Taken before anything is written back, because Info.RecordID is both the starting point
        // and the result.
        const TId at = IdOf(Info.RecordID);
        if (Info.GetRecordMode == grmCurrent) {
            it = Images.find(at);
            if (it == Images.end()) {
                Info.GetRecordResult = grrError;
                return;
            }
        } else if (Info.GetRecordMode == grmNext) {
            // upper_bound finds the first id strictly after the current one, so navigation goes on
            // even when the current record was erased: with {1, 1} and {3, 3} stored, moving on
            // from {2, 2} gives {3, 3}.
            it = Info.FirstPosition ? Images.begin() : Images.upper_bound(at);
            if (it == Images.end()) {
                Info.GetRecordResult = grrEOF;
                return;
            }
        } else {
            // lower_bound stops at the current id or the first one after it, so the entry before
            // it is the prior record. With {1, 1} and {3, 3} stored, going back from {3, 3} gives
            // {1, 1}.
            auto upper = Info.LastPosition ? Images.end() : Images.lower_bound(at);
            // Covers an empty map as well, where begin equals end, and keeps std::prev from
            // stepping before the first element.
            if (upper == Images.begin()) {
                Info.GetRecordResult = grrBOF;
                return;
            }
            it = std::prev(upper);
        }
        // The whole image is copied, so the caller's buffer must have room for the longest image
        // the test stores.
        std::copy(it->second.begin(), it->second.end(), Info.RecordBuffer);
        Info.RecordID = {it->first.first, it->first.second};
        // Clearing both flags makes the next call move from this record. The failing paths return
        // earlier and leave id and flags alone, so after grrEOF on the last record grmPrior gives
        // the one before it.
        Info.FirstPosition = Info.LastPosition = false;
        Info.GetRecordResult = grrOK;
    }
    int64_t GetApproximateRecNo(const TQVLRecordID&, int32_t) override { return -1; }
};

// A record id spread over pages and items: record No on page No, item No % 7.
inline TQVLRecordID RecordID(int32_t No) {
    // RecordID(9) is page 9, item 2. The page number alone keeps ids distinct and in the order of
    // No; the varying item exposes code that drops it.
    return {No, static_cast<uint16_t>(No % 7)};
}

// A filter given as a C++ predicate over the record it is shown (empty without one); it may hand
// one index condition to the search, as the expression layer does with a comparison it can
// serve, and counts its evaluations.
class PredicateExpression : public TQVLSearchExpression {
public:
    PredicateExpression() = default;
    explicit PredicateExpression(std::function<bool(const uint8_t*)> P) : Predicate(std::move(P)) {}
    std::function<bool(const uint8_t*)> Predicate;
    std::optional<TQVLScanSearchCondition> Served;
    bool Incompatible = false;
    // Only the pointer is kept, so the predicate sees whatever the record buffer holds at the time
    // of evaluation. AssignCursorBuffer has to run before GetResult, or the predicate is given
    // null.
    const uint8_t* Buffer = nullptr;
    int32_t Evaluations = 0;
    // The node is handed over and deleted at once, so it does not leak and has no influence on the
    // result.
    void AddNode(TQVLSearchExpressionNode* Node) override { delete Node; }
    void
    ExtractIndexScanConditions(const TQVLIndexDefs*, TQVLScanSearchConditionArray& List,
                               std::vector<std::unique_ptr<TQVLExtractedConditionInfo>>&) override {
        // Served stays set, so each extraction adds the condition again. The list of extracted
        // condition infos gets no entry.
        if (Served) List.AddCondition(*Served);
    }
    bool IsEmpty() override { return !Predicate; }
    bool IsIncompatible() override { return Incompatible; }
    void AssignCursorBuffer(unsigned char* RecordBuffer) override { Buffer = RecordBuffer; }
    bool GetResult() override {
        ++Evaluations;
        // Calling an empty std::function throws std::bad_function_call, so callers have to ask
        // IsEmpty first.
        return Predicate(Buffer);
    }
};

// An index that keeps nothing: every entry point answers as for an empty index. Tests derive
// from it and override what they watch.
class StubIndex : public TQVLIndex {
public:
    using TQVLIndex::TQVLIndex;
    void ClearIndexCache(int32_t) override {}
    void DropIndex(int32_t, bool) override {}
    // Info stays untouched, so its GetRecordResult keeps the value the caller put there.
    void GetRecordBuffer(int32_t, TQVLNavigationInfo&) override {}
    std::unique_ptr<TQVLCursorIndexPosition> CreateIndexPosition() override {
        // A real object and not null, so code that works through a position has something to hold.
        return std::make_unique<TQVLCursorIndexPosition>();
    }
    // The pointer comes by reference, so the caller's own pointer is null afterwards.
    void FreeIndexPosition(std::unique_ptr<TQVLCursorIndexPosition>& P) override { P.reset(); }
    bool GetIndexPosition(int32_t, const TQVLRecordID&, const uint8_t*,
                          TQVLCursorIndexPosition*) override {
        return false;
    }
    int32_t CompareRecordPositionsInIndex(const TQVLCursorIndexPosition*,
                                          const TQVLCursorIndexPosition*) override {
        // All positions count as equal, so a test that depends on index order has to override
        // this.
        return 0;
    }
    int64_t GetRecNoByRecordID(int32_t, const TQVLRecordID&, const uint8_t*,
                               TQVLRecordBitmap*) override {
        return -1;
    }
    TQVLRecordID GetRecordIDByRecNo(int32_t, int64_t, TQVLRecordBitmap*) override {
        // Page number -1 sets the answer apart from {0, 0}, which RecordID(0) yields as an
        // ordinary id.
        return {-1, 0};
    }
    std::unique_ptr<TQVLIndexSearchInfo> CreateSearchInfo() override {
        return std::make_unique<TQVLIndexSearchInfo>();
    }
    void FreeSearchInfo(std::unique_ptr<TQVLIndexSearchInfo>& S) override { S.reset(); }
    bool FindRecord(int32_t, bool, bool, const TQVLScanSearchCondition*,
                    const TQVLScanSearchCondition*, uint8_t*, TQVLRecordID&,
                    TQVLIndexSearchInfo*) override {
        // The record id and the buffer are not written, so they hold the caller's old values after
        // a failed search.
        return false;
    }
    int32_t CompareRecordBuffersByIndex(const uint8_t*, const uint8_t*, int32_t) override {
        return 0;
    }
    int32_t CompareConditions(const TQVLScanSearchCondition*,
                              const TQVLScanSearchCondition*) override {
        return 0;
    }
    int64_t GetApproxRangeRecordCount(int32_t, int64_t, const TQVLScanSearchCondition*,
                                      const TQVLScanSearchCondition*) override {
        return 0;
    }
    // Both checks agree to any record, so this index never blocks a change; a test of a refusal
    // overrides them.
    bool CanInsertRecord(int32_t, const uint8_t*) override { return true; }
    bool CanUpdateRecord(int32_t, const uint8_t*, const uint8_t*) override { return true; }
    void InsertRecord(TQVLCursor*) override {}
    void DeleteRecord(TQVLCursor*) override {}
    void UpdateRecord(TQVLCursor*) override {}
};

// Serves as the database that a table data is constructed with. It creates no table data itself,
// so tests build a StubTableData directly.
class StubDatabaseData : public TQVLDatabaseData {
public:
    void LoadDatabaseFromStream(TQVLBaseSession*, TQVLStream&) override {}
    void SaveDatabaseToStream(TQVLBaseSession*, TQVLStream&, TQVLCompressionAlgorithm, uint8_t,
                              int32_t) override {}
    TQVLTableData* CreateTableData(TQVLCursor*) override { return nullptr; }
};

// A table data over the test record manager and a given page store; record ids order by page,
// then item. Record numbers are left to the test.
class StubTableData : public TQVLTableData {
public:
    StubTableData(TQVLDatabaseData* Db, TQVLPageManager* Pages)
        : TQVLTableData(Db), LPages(Pages) {}
    TQVLPageManager* GetPageManager() override { return LPages; }
    // A second call replaces the manager and its images, so a pointer to the earlier one must not
    // be used afterwards.
    void CreateRecordManager() override { FRecordManager = std::make_unique<TestRecordManager>(); }
    void CreateTable(TQVLCursor*, TQVLFieldDefs*, TQVLIndexDefs*, TQVLConstraintDefs*) override {}
    int64_t GetBitmapRecNoByRecordID(const TQVLRecordID&) override { return 0; }
    TQVLRecordID GetRecordIDByBitmapRecNo(int64_t) override { return {}; }
    int32_t CompareRecordID(const TQVLRecordID& A, const TQVLRecordID& B) override {
        // Two less-than tests give the three-way result: {1, 6} against {2, 0} is -1, the reverse
        // is 1, and equal ids give 0.
        return IdOf(A) < IdOf(B) ? -1 : IdOf(B) < IdOf(A) ? 1 : 0;
    }
    // The three record changes report failure without reaching the record manager, so its images
    // and counters stay as they are.
    bool InsertRecord(TQVLCursor*&) override { return false; }
    bool DeleteRecord(TQVLCursor*) override { return false; }
    bool UpdateRecord(TQVLCursor*) override { return false; }
    void InternalSetRecNo(TQVLCursor*, int64_t) override {}
    int64_t InternalGetRecNo(TQVLCursor*) override { return 0; }
    // Not owned: the test keeps the page store alive for as long as this table data uses it.
    TQVLPageManager* LPages;
};

// The stub table data over a record manager of the test's own class.
template <class TManager> class StubTableDataWith : public StubTableData {
public:
    using StubTableData::StubTableData;
    // TManager needs a default constructor and must derive from the manager type that
    // FRecordManager holds.
    void CreateRecordManager() override { FRecordManager = std::make_unique<TManager>(); }
};

// A session that stays disconnected, without a database, tables or views. Its setters keep
// nothing: GetConnected is still false after SetConnected(true), and GetInTransaction is still
// false after StartTransaction.
class StubSession : public TQVLBaseSession {
public:
    // Sessions built with the default share the id 1, so a test that tells sessions apart passes
    // different ids.
    explicit StubSession(int32_t SessionID = 1) { FSessionID = SessionID; }

    bool GetConnected() override { return false; }
    void SetConnected(bool) override {}
    void FlushFileBuffers() override {}
    double GetFormatVersion() override { return 0; }
    int32_t GetTotalPageCount() override { return 0; }
    int32_t GetFreePageCount() override { return 0; }
    bool IsDatabaseEncrypted() override { return false; }
    bool IsDatabaseEncryptedByPassword() override { return false; }
    bool IsCryptoParamsValid() override { return false; }
    bool GetDatabaseExists() override { return false; }
    // The list is not cleared, so entries the caller had in it remain.
    void GetTablesList(TQVLWideStringList&) override {}
    TQVLTableInfoArray GetTablesInfo(bool) override { return {}; }
    TQVLTableState GetTableState(const WideString&) override { return {}; }
    bool TableExists(const WideString&) override { return false; }
    WideString ExportDatabaseToSQL(bool, bool, bool, bool, bool, bool, bool, bool, bool,
                                   bool) override {
        return {};
    }
    void LoadDatabaseFromStream(TQVLStream&) override {}
    void SaveDatabaseToStream(TQVLStream&, TQVLCompressionAlgorithm, uint8_t, int32_t) override {}
    void MakeExeDatabase(const AnsiString&, const AnsiString&) override {}
    void RemoveDatabaseFromExe() override {}
    bool IsQuorvanelDatabaseFile() override { return false; }
    bool GetInTransaction() override { return false; }
    void StartTransaction() override {}
    void Commit(bool) override {}
    void Rollback() override {}
    void CreateStoredFunction(const WideString&) override {}
    void CreateStoredFunction(TQVLStoredFunction*, const WideString&) override {}
    void ParseStoredFunction(TQVLLexer*, TToken&, TQVLStoredFunction*&, WideString&) override {}
    void DropStoredFunction(const WideString&) override {}
    void AlterStoredFunction(const WideString&, const WideString&) override {}
    void AlterStoredFunctionRename(const WideString&, const WideString&) override {}
    bool ExecuteStoredFunction(const WideString&, TQVLVariant&, TQVLSQLParams*) override {
        // The result variant is not written, so callers have to go by the return value.
        return false;
    }
    WideString FindStoredFunction(const WideString&) override { return {}; }
    TQVLStoredFunction* GetStoredFunctionByName(const WideString&) override { return nullptr; }
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLLexer*, TQVLStoredFunction*, TToken&,
                                                  TQVLExpressions*&) override {
        return nullptr;
    }
    void GetStoredFunctions(std::vector<WideString>&, std::vector<WideString>&, bool) override {}
    void GetStoredFunctions(TQVLWideStringList&, TQVLWideStringList&, bool) override {}
    void ExportStoredFunctionsToSQL(WideString&) override {}
    void CreateView(const WideString&, const WideString&, const TQVLWideStringList*, bool,
                    const WideString&) override {}
    void DropView(const WideString&, bool) override {}
    std::unique_ptr<TQVLViewDef> FindView(const WideString&) override { return nullptr; }
    void CloseLocalSessionWithoutDatabase() override {}
    // No cursor comes from the session; a test that needs one constructs a StubCursor or its own
    // class.
    std::unique_ptr<TQVLCursor> CreateCursor(const WideString&, bool) override { return nullptr; }
};

// A cursor over an empty in-memory table. Apart from CloseTable and SetSQLFilter, its overrides
// have no effect and return fixed answers, so state that a test needs has to be set up through the
// base class or a derived one.
class StubCursor : public TQVLCursor {
public:
    void CreateTable(TQVLFieldDefs*, TQVLIndexDefs*, TQVLConstraintDefs*) override {}
    void DeleteTable(bool) override {}
    void EmptyTable() override {}
    void RenameTable(const WideString&) override {}
    // Reports success and leaves the log string as it was.
    bool RepairTable(AnsiString&, TQVLBaseSession*, TQVLConstraintDefs*) override { return true; }
    void AddForeignKey(TQVLConstraintDefForeignKey*) override {}
    void DeleteConstraint(const WideString&, bool, bool) override {}
    void LoadTableFromStream(TQVLStream&) override {}
    void SaveTableToStream(TQVLStream&, TQVLCompressionAlgorithm, uint8_t, int32_t, bool,
                           bool) override {}
    WideString ExportTableToSQL(bool, bool, bool, bool, bool, bool, bool, bool) override {
        return {};
    }
    void InternalInitFieldDefs() override {}
    void OpenTableByFieldDefs(TQVLFieldDefs*, TQVLIndexDefs*, TQVLConstraintDefs*) override {}
    // Closing still runs the base class's part, unlike the other table operations here.
    void CloseTable() override { CloseTableBase(); }
    void AddIndex(TQVLIndexDef*) override {}
    void DeleteIndex(const WideString&) override {}
    void DeleteAllIndexes() override {}
    WideString FindIndex(const TQVLWideStringList*, const TQVLWideStringList*,
                         const TQVLWideStringList*) override {
        return {};
    }
    bool IsTemporaryTable() override { return false; }
    bool IsMemoryTable() override { return true; }
    // Stays true although the record count is 0 and every read gives grrEOF, so the answers do not
    // describe one consistent table.
    bool IsRecordExists() override { return true; }
    int64_t GetRecordCount() override { return 0; }
    // The mode is ignored: reading backwards or the current record also gives grrEOF, not grrBOF
    // or grrError.
    TQVLGetRecordResult GetRecordBuffer(TQVLGetRecordMode) override { return grrEOF; }
    void SetRecNo(int64_t) override {}
    int64_t GetRecNo() override { return 0; }
    void InternalEdit() override {}
    void InternalCancel(bool) override {}
    void InternalPost(bool) override {}
    void InternalDelete() override {}
    void DeleteVisibleRecords() override {}
    void UpdateVisibleRecords(const std::vector<WideString>&, const std::vector<TQVLVariant*>&,
                              bool) override {}
    void DisableRecordBitmap() override {}
    void ApplyProjection(const TQVLWideStringList*, const TQVLWideStringList*) override {}
    void ActivateFilters(const WideString&, bool, bool) override {}
    void DeactivateFilters() override {}
    bool Locate(const WideString&, const std::vector<TQVLVariant*>&, bool, bool) override {
        return false;
    }
    bool FindKey(TQVLSearchCondition) override { return false; }
    void ResetRange() override {}
    void ApplyRange(uint8_t*, uint8_t*, int32_t, int32_t, bool, bool) override {}
    // Stores the pointer without copying the expression or deleting the previous one here.
    void SetSQLFilter(TQVLSearchExpression* Expr) override { FSQLFilterExpression = Expr; }
    TQVLStream* InternalCreateBlobStream(bool, int32_t, TQVLBLOBOpenMode) override {
        // No stream is created, so code under test that needs BLOB data requires an override.
        return nullptr;
    }
    void InternalCloseBLOB(int32_t) override {}
    void ClearBLOBStreams(bool) override {}
    // Values passed to SetLastAutoincValue are dropped, so this stays 0 for every field.
    int64_t LastAutoincValue(int32_t) override { return 0; }
    void SetLastAutoincValue(int64_t, int32_t) override {}
    TQVLTableState GetTableState() override { return {}; }
    void LockTable(bool) override {}
    void UnlockTable(bool) override {}
};

} // namespace qvl::testkit
