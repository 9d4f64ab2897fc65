/*
 * Keeps a table's index definitions and the index objects opened from them, and passes record
 * inserts, updates, deletes and navigation on to those objects. OpenIndex creates an object on
 * first use from a copy of the stored definition and keeps it until CloseIndex or CloseAllIndexes
 * destroys it. FOpenSync guards FOpenIndexList, whose first PublishedCount entries are mirrored in
 * FPublished so that they can be found without the lock. Bulk deletes go through
 * TQVLIndexDeleteRun, which gathers entries per index and hands them over in runs; the indexes it
 * collected must stay open while it is in use.
 */
#include "storage/table/index_manager.h"

#include <algorithm>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_cache.h"
#include "storage/page/page_manager.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"
#include "storage/table/btree_index.h"
#include "storage/table/record_manager.h"
#include "storage/table/table_data.h"

namespace qvl {

int32_t CursorSessionID(const TQVLCursor* Cursor) noexcept {
    return Cursor != nullptr && Cursor->FSession != nullptr ? Cursor->FSession->GetSessionID() : -1;
}

// ---- TQVLIndex ------------------------------------------------------------------------------

namespace {

// Both failures carry the same message; the code tells them apart: 11881 for no manager, 11882 for
// a manager without table data.
TQVLBaseIndexManager* CheckedManager(TQVLBaseIndexManager* aIndexManager) {
    if (aIndexManager == nullptr) throw EQVLException(11881, msg::IndexNilPointer);
    if (aIndexManager->GetTableData() == nullptr) throw EQVLException(11882, msg::IndexNilPointer);
    return aIndexManager;
}

std::unique_ptr<TQVLIndexDef> CopyOf(const TQVLIndexDef& Def) {
    auto copy = std::make_unique<TQVLIndexDef>();
    copy->Assign(Def);
    return copy;
}

} // namespace

// The check has to run before aIndexManager is dereferenced for LTableData. Members are
// initialised in declaration order, so LIndexManager must stay declared ahead of LTableData.
TQVLIndex::TQVLIndex(TQVLBaseIndexManager* aIndexManager)
    : LIndexManager(CheckedManager(aIndexManager)), LTableData(aIndexManager->GetTableData()) {}

TQVLIndex::~TQVLIndex() = default;

// The index keeps a private copy, so later changes to the caller's definition don't reach it, nor
// do its own changes reach the caller's unless they are copied back.
void TQVLIndex::CreateIndex(TQVLCursor*, TQVLIndexDef& aIndexDef) {
    FIndexDef = CopyOf(aIndexDef);
}

void TQVLIndex::CreateIndex(int32_t, int32_t, TQVLIndexDef& aIndexDef) {
    FIndexDef = CopyOf(aIndexDef);
}

void TQVLIndex::OpenIndex(const TQVLIndexDef& aIndexDef) {
    FIndexDef = CopyOf(aIndexDef);
}

// Reached only when an index answers true to DeletesRuns without overriding the run methods.
void TQVLIndex::AppendRunEntry(const uint8_t*, int32_t, const TQVLRecordID&,
                               std::vector<uint8_t>&) {
    throw EAssertionFailed("Index without deletes in runs");
}

void TQVLIndex::DeleteRunEntries(int32_t, std::vector<uint8_t>&) {
    throw EAssertionFailed("Index without deletes in runs");
}

// ---- TQVLIndexDeleteRun ---------------------------------------------------------------------

TQVLIndexDeleteRun::TQVLIndexDeleteRun(TQVLBaseIndexManager& Manager, int32_t SessionID,
                                       size_t ExpectedRecords)
    : FSessionID(SessionID), FExpected(ExpectedRecords) {
    // Opens each index of the table up front and refuses the whole run if one of them can't delete
    // by runs, so Add never gathers entries that Flush could not apply. FRuns[i] belongs to
    // FIndexes[i].
    for (int32_t i = 0; i < Manager.GetIndexDefs().Count(); ++i) {
        TQVLIndex* index = Manager.OpenIndex(Manager.GetIndexDefs().GetIndexDef(i)->FObjectID);
        if (!index->DeletesRuns()) throw EAssertionFailed("Index without deletes in runs");
        FIndexes.push_back(index);
    }
    FRuns.resize(FIndexes.size());
}

void TQVLIndexDeleteRun::Add(const uint8_t* RecordBuffer, int32_t RecordBufferSize,
                             const TQVLRecordID& RecordID) {
    if (RecordBuffer == nullptr) throw EAssertionFailed("Index delete run without a record");
    for (size_t i = 0; i < FIndexes.size(); ++i) {
        // The entry's size is known only from how much the index appended. With a first entry of
        // 20 bytes and 1000 expected records, 20000 bytes are reserved, or MaxBytes + 20 if that
        // is less.
        const size_t before = FRuns[i].size();
        FIndexes[i]->AppendRunEntry(RecordBuffer, RecordBufferSize, RecordID, FRuns[i]);
        const size_t entry = FRuns[i].size() - before;
        // Room for the records still to come, up to the bound a flush keeps to.
        if (before == 0 && FExpected > 1)
            FRuns[i].reserve(std::min(entry * FExpected, MaxBytes + entry));
        FBytes += entry;
    }
    // FBytes sums the entries over the indexes, so the bound applies to the runs together. It is
    // tested after the record has gone to every index; what stays below it waits for a call to
    // Flush.
    if (FBytes >= MaxBytes) Flush();
}

void TQVLIndexDeleteRun::Flush() {
    for (size_t i = 0; i < FIndexes.size(); ++i) {
        if (FRuns[i].empty()) continue;
        FIndexes[i]->DeleteRunEntries(FSessionID, FRuns[i]);
        FIndexes[i]->ClearIndexCache(-1);
    }
    FBytes = 0;
}

// ---- TQVLBaseIndexManager -------------------------------------------------------------------

TQVLBaseIndexManager::TQVLBaseIndexManager(TQVLTableData* aTableData) : LTableData(aTableData) {}

// Open indexes point back to this manager, so they are destroyed here, while its members still
// exist.
TQVLBaseIndexManager::~TQVLBaseIndexManager() {
    CloseAllIndexes();
}

std::unique_ptr<TQVLIndex> TQVLBaseIndexManager::CreateIndexObject() {
    return std::make_unique<TQVLBTreeIndex>(this);
}

void TQVLBaseIndexManager::CloseAllIndexes() noexcept {
    std::lock_guard guard(FOpenSync);
    FOpenIndexList.clear();
    Republish();
}

// Call with FOpenSync held, after any removal from the list. Removal shifts later entries down, so
// every slot is rewritten; slots beyond the end of the list become null, which FindOpenIndex takes
// as the end.
void TQVLBaseIndexManager::Republish() noexcept {
    for (int32_t i = 0; i < PublishedCount; ++i)
        FPublished[i].store(static_cast<size_t>(i) < FOpenIndexList.size()
                                ? FOpenIndexList[static_cast<size_t>(i)].get()
                                : nullptr,
                            std::memory_order_release);
}

// The cast is unchecked: FIndexDefs must hold nothing but TQVLIndexDef objects. Throws 20018 for
// an unknown id, so callers needn't test for null.
TQVLIndexDef* TQVLBaseIndexManager::IndexDefByID(int32_t IndexID) const {
    auto* def = static_cast<TQVLIndexDef*>(FIndexDefs.GetDefByObjectId(IndexID));
    if (def == nullptr) throw EQVLException(20018, msg::IndexNotFound);
    return def;
}

void TQVLBaseIndexManager::LoadFromStream(TQVLStream& Stream) {
    // Open indexes hold copies of the definitions about to be replaced, so they must go first.
    CloseAllIndexes();
    FIndexDefs.LoadFromStream(Stream);
    // The page manager's state follows the index definitions in the same stream; the order here
    // and in SaveToStream must stay the same.
    if (LTableData != nullptr)
        if (TQVLPageManager* pages = LTableData->GetPageManager()) pages->LoadFromStream(Stream);
}

void TQVLBaseIndexManager::SaveToStream(TQVLStream& Stream) {
    FIndexDefs.SaveToStream(Stream);
    if (LTableData != nullptr)
        if (TQVLPageManager* pages = LTableData->GetPageManager()) pages->SaveToStream(Stream);
}

void TQVLBaseIndexManager::CreateIndexDefs(const TQVLIndexDefs& aIndexDefs) {
    // Assigning the list to itself would change nothing, so the open indexes are left alone too.
    if (&aIndexDefs == &FIndexDefs) return;
    CloseAllIndexes();
    FIndexDefs.Assign(aIndexDefs);
}

int32_t TQVLBaseIndexManager::FindIndex(const TQVLWideStringList* FieldNames,
                                        const TQVLWideStringList* AscDescList,
                                        const TQVLWideStringList* CaseSensitivityList) const {
    return FIndexDefs.FindIndex(FieldNames, AscDescList, CaseSensitivityList);
}

bool TQVLBaseIndexManager::IsIndexExists(const TQVLWideStringList* FieldNames,
                                         const TQVLWideStringList* AscDescList,
                                         const TQVLWideStringList* CaseSensitivityList) const {
    return FIndexDefs.IsIndexExists(FieldNames, AscDescList, CaseSensitivityList);
}

void TQVLBaseIndexManager::ClearIndexCache(int32_t SessionID) {
    std::lock_guard guard(FOpenSync);
    for (auto& index : FOpenIndexList)
        index->ClearIndexCache(SessionID);
}

// Returns null when the index isn't open; it never opens one. The published slots are searched
// first, without the lock; the acquire load pairs with the release store, so a reader that sees
// the pointer also sees the index fully opened.
TQVLIndex* TQVLBaseIndexManager::FindOpenIndex(int32_t IndexID) const noexcept {
    const auto matches = [IndexID](const TQVLIndex* Index) {
        return Index->GetIndexDef() != nullptr && Index->GetIndexDef()->FObjectID == IndexID;
    };
    for (const auto& published : FPublished) {
        const TQVLIndex* index = published.load(std::memory_order_acquire);
        // Slots are filled without gaps, so the first null ends the search.
        if (index == nullptr) break;
        if (matches(index)) return const_cast<TQVLIndex*>(index);
    }
    // Covers indexes beyond the published slots, and any opened since the search above.
    std::lock_guard guard(FOpenSync);
    for (const auto& index : FOpenIndexList)
        if (index->GetIndexDef() != nullptr && index->GetIndexDef()->FObjectID == IndexID)
            return index.get();
    return nullptr;
}

TQVLIndex* TQVLBaseIndexManager::OpenIndex(int32_t IndexID) {
    if (TQVLIndex* open = FindOpenIndex(IndexID)) return open;
    std::lock_guard guard(FOpenSync);
    // Another thread may have opened the index between the first look and the lock; without this
    // second look the list could hold it twice. FindOpenIndex may lock FOpenSync again on this
    // thread, so the mutex has to be recursive.
    if (TQVLIndex* open = FindOpenIndex(IndexID)) return open;
    const TQVLIndexDef* def = IndexDefByID(IndexID);
    std::unique_ptr<TQVLIndex> index = CreateIndexObject();
    // The index joins the list only once it has opened, so an exception leaves both the list and
    // the published slots as they were.
    index->OpenIndex(*def);
    FOpenIndexList.push_back(std::move(index));
    const size_t at = FOpenIndexList.size() - 1;
    if (at < PublishedCount)
        FPublished[at].store(FOpenIndexList.back().get(), std::memory_order_release);
    return FOpenIndexList.back().get();
}

// Destroys the index object, so pointers that OpenIndex returned for this id must not be used
// afterwards. An id that isn't open is ignored.
void TQVLBaseIndexManager::CloseIndex(int32_t IndexID) noexcept {
    std::lock_guard guard(FOpenSync);
    auto it = std::find_if(FOpenIndexList.begin(), FOpenIndexList.end(), [IndexID](auto& index) {
        return index->GetIndexDef() != nullptr && index->GetIndexDef()->FObjectID == IndexID;
    });
    if (it != FOpenIndexList.end()) {
        FOpenIndexList.erase(it);
        Republish();
    }
}

int32_t TQVLBaseIndexManager::CreateIndex(TQVLCursor* Cursor, TQVLIndexDef& IndexDef) {
    if (LTableData == nullptr || LTableData->GetDatabaseData() == nullptr)
        throw EAssertionFailed("Index manager without database");
    // The new id is written to the caller's IndexDef, replacing whatever it held.
    IndexDef.FObjectID = LTableData->GetDatabaseData()->GetNewObjectId();
    const int32_t id = IndexDef.FObjectID;
    // The definition is listed before the index is built, and taken out again by id if building
    // fails. The object that builds the index is temporary; later use goes through OpenIndex,
    // which starts from the stored definition.
    TQVLMetaObjectDef* stored = FIndexDefs.Add(CopyOf(IndexDef));
    try {
        std::unique_ptr<TQVLIndex> index = CreateIndexObject();
        index->CreateIndex(Cursor, IndexDef);
        // Building may change IndexDef, so the stored copy is refreshed from it.
        stored->Assign(IndexDef);
    } catch (...) {
        const int32_t position = FIndexDefs.GetDefNumberByObjectId(id);
        if (position >= 0) FIndexDefs.Delete(position);
        throw;
    }
    return id;
}

// The definition is removed only after the index itself has been dropped. On failure the object is
// closed but the definition stays, so the index is still known under its id.
void TQVLBaseIndexManager::DropIndex(int32_t SessionID, int32_t IndexID) {
    TQVLIndex* index = OpenIndex(IndexID);
    try {
        index->DropIndex(SessionID, false);
    } catch (...) {
        CloseIndex(IndexID);
        throw;
    }
    CloseIndex(IndexID);
    const int32_t position = FIndexDefs.GetDefNumberByObjectId(IndexID);
    if (position >= 0) FIndexDefs.Delete(position);
}

void TQVLBaseIndexManager::DropAllIndexes(int32_t SessionID) {
    // DropIndex removes the definition and the rest move up, so the next one to drop is at
    // position 0 again.
    while (FIndexDefs.Count() > 0)
        DropIndex(SessionID, FIndexDefs.GetIndexDef(0)->FObjectID);
}

void TQVLBaseIndexManager::EmptyIndex(int32_t SessionID, int32_t IndexID) {
    TQVLIndex* index = OpenIndex(IndexID);
    try {
        // Passing true instead of DropIndex's false is the only difference in the call; the
        // definition stays listed, and closing the object makes the next use open it afresh.
        index->DropIndex(SessionID, true);
    } catch (...) {
        CloseIndex(IndexID);
        throw;
    }
    CloseIndex(IndexID);
}

void TQVLBaseIndexManager::EmptyAllIndexes(int32_t SessionID) {
    for (int32_t i = 0; i < FIndexDefs.Count(); ++i)
        EmptyIndex(SessionID, FIndexDefs.GetIndexDef(i)->FObjectID);
}

void TQVLBaseIndexManager::GetRecordBuffer(int32_t SessionID, TQVLNavigationInfo& NavigationInfo) {
    TQVLIndex* index = OpenIndex(NavigationInfo.IndexID);
    if (!NavigationInfo.FirstPosition && !NavigationInfo.LastPosition &&
        !index->ReadsStartRecord()) {
        TQVLBaseRecordManager* records =
            LTableData != nullptr ? LTableData->GetRecordManager() : nullptr;
        if (records == nullptr) throw EAssertionFailed("Index manager without record manager");
        // The stored image of the record the move starts from, so that the move starts
        // from its key as stored now. When the record is gone (another session removed it)
        // the buffer keeps the key the cursor last read, and the index goes on from there.
        TQVLNavigationInfo current = NavigationInfo;
        // Only the copy is switched to reading the current record; NavigationInfo keeps the
        // requested move for the index below.
        current.GetRecordMode = grmCurrent;
        records->GetRecordBuffer(current);
    }
    index->GetRecordBuffer(SessionID, NavigationInfo);
}

void TQVLBaseIndexManager::InsertRecord(TQVLCursor* Cursor) {
    for (int32_t i = 0; i < FIndexDefs.Count(); ++i) {
        TQVLIndexDef* def = FIndexDefs.GetIndexDef(i);
        TQVLIndex* index = OpenIndex(def->FObjectID);
        index->InsertRecord(Cursor);
        index->ClearIndexCache(-1);
        // The open index works on its own copy of the definition. If the insert gave it a new root
        // page, the number is carried back, or an index reopened from the stored definition would
        // start from the old root.
        if (index->GetIndexDef()->FRootPageNo != def->FRootPageNo)
            def->FRootPageNo = index->GetIndexDef()->FRootPageNo;
    }
}

void TQVLBaseIndexManager::UpdateRecord(TQVLCursor* Cursor) {
    for (int32_t i = 0; i < FIndexDefs.Count(); ++i) {
        TQVLIndex* index = OpenIndex(FIndexDefs.GetIndexDef(i)->FObjectID);
        index->UpdateRecord(Cursor);
        index->ClearIndexCache(-1);
    }
}

void TQVLBaseIndexManager::DeleteRecord(TQVLCursor* Cursor) {
    if (Cursor == nullptr || Cursor->FCurrentRecordBuffer == nullptr)
        throw EAssertionFailed("Index manager: no cursor or no current record buffer");
    TQVLBaseRecordManager* records =
        LTableData != nullptr ? LTableData->GetRecordManager() : nullptr;
    if (records == nullptr) throw EAssertionFailed("Index manager without record manager");
    TQVLNavigationInfo current;
    current.SessionID = CursorSessionID(Cursor);
    current.GetRecordMode = grmCurrent;
    current.IndexID = -1;
    current.RecordID = Cursor->CurrentRecordID;
    current.RecordBuffer = Cursor->FCurrentRecordBuffer;
    current.FirstPosition = false;
    current.LastPosition = false;
    // The index keys to remove are those of the stored record, so its image is read into the
    // cursor's own buffer first; this overwrites what the buffer held. If the record can't be
    // read, the indexes are left untouched.
    records->GetRecordBuffer(current);
    if (current.GetRecordResult == grrError) return;
    for (int32_t i = 0; i < FIndexDefs.Count(); ++i) {
        TQVLIndex* index = OpenIndex(FIndexDefs.GetIndexDef(i)->FObjectID);
        index->DeleteRecord(Cursor);
        index->ClearIndexCache(-1);
    }
}

// True for a table without indexes. Asking opens the indexes it looks at, and they stay open.
// Check this before making a TQVLIndexDeleteRun, whose constructor throws where this returns
// false.
bool TQVLBaseIndexManager::DeletesRuns() {
    for (int32_t i = 0; i < FIndexDefs.Count(); ++i)
        if (!OpenIndex(FIndexDefs.GetIndexDef(i)->FObjectID)->DeletesRuns()) return false;
    return true;
}

int32_t TQVLBaseIndexManager::CompareRecordBuffersByIndex(int32_t IndexID, const uint8_t* Buffer1,
                                                          const uint8_t* Buffer2,
                                                          int32_t IndexFieldCount) {
    auto* def = static_cast<TQVLIndexDef*>(FIndexDefs.GetDefByObjectId(IndexID));
    if (def == nullptr) throw EQVLException(11497, msg::CannotFindIndexByID, {IndexID});
    // Zero means the whole key: for an index on three columns it becomes 3, while 2 would compare
    // by the first two only.
    if (IndexFieldCount == 0) IndexFieldCount = def->GetColumnCount();
    // An index that was open before stays open: a caller may hold it.
    const bool wasOpen = FindOpenIndex(IndexID) != nullptr;
    TQVLIndex* index = OpenIndex(IndexID);
    int32_t result = 0;
    try {
        result = index->CompareRecordBuffersByIndex(Buffer1, Buffer2, IndexFieldCount);
    } catch (...) {
        // An index opened just for this comparison is closed again on both paths, failure
        // included.
        if (!wasOpen) CloseIndex(IndexID);
        throw;
    }
    if (!wasOpen) CloseIndex(IndexID);
    return result;
}

void TQVLBaseIndexManager::CreateAllIndexes(int32_t SessionID) {
    const int32_t count = FIndexDefs.Count();
    if (count == 0) return;
    if (LTableData == nullptr) throw EAssertionFailed("Index manager without table data");
    TQVLPageArray pages;
    // One page per index is asked for in a single call, and index i gets page i as its root.
    LTableData->AddPages(pages, count, false, SessionID, dbstIndex,
                         LTableData->FTableState.TableState, true);
    // The pages from First on that no index took as its root go back: nothing else would
    // ever free them.
    auto giveBack = [&](int32_t First) noexcept {
        if (LTableData->FCache == nullptr || First >= pages.GetCount()) return;
        // Errors while giving pages back are swallowed: the lambda is noexcept, and on the failure
        // paths the first error is the one to report.
        try {
            LTableData->FCache->RemovePages(pages, SessionID, dbstIndex,
                                            LTableData->FTableState.TableState,
                                            pages.GetCount() - First);
        } catch (...) {
        }
    };
    if (pages.GetCount() < count) {
        giveBack(0);
        throw ERangeError();
    }
    for (int32_t i = 0; i < count; ++i) {
        TQVLIndexDef* def = FIndexDefs.GetIndexDef(i);
        const int32_t id = def->FObjectID;
        try {
            OpenIndex(id)->CreateIndex(SessionID, pages.GetItem(i), *def);
        } catch (...) {
            CloseIndex(id);
            // Indexes built before i keep their pages. With three indexes and a failure at i = 1,
            // page 0 stays in use and pages 1 and 2 go back.
            giveBack(i);
            throw;
        }
        // Closed after building, so that the next OpenIndex takes a new copy of the definition as
        // it stands then.
        CloseIndex(id);
    }
    // AddPages may have delivered more than was asked for: with 8 pages for 3 indexes, the surplus
    // 5 go back. With exactly 3, this does nothing.
    giveBack(count);
}

} // namespace qvl
