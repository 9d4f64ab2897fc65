/*
 * Carries the common life of a table: building its managers from definitions, listing the cursors
 * open on it, changing its schema and counting those changes. CreateTableSteps drives creation,
 * where later steps use the managers and ids made by earlier ones. ListCursor and UnlistCursor
 * keep the cursor list, the counts for each session and the exclusive total in step, and closing
 * decides from them what can be dropped. Operations that need the table closed go through
 * CheckNotOpen, which first releases idle kept cursors and then refuses if a cursor is still
 * listed. IncTableState and IncMetaDataState advance the counters that mark changed rows and
 * changed definitions.
 */
#include "storage/table/table_data.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"
#include "platform/ticks.h"
#include "storage/page/page_cache.h"
#include "storage/page/page_manager.h"
#include "storage/session/cursor.h"
#include "storage/table/database_data.h"
#include "storage/table/record_cache.h"

namespace qvl {

namespace {

// Start-up and shut-down of the base engine: a reference on the shared memory manager.
struct TEngineBaseUnit {
    // The object has static lifetime, so the reference is taken during static initialisation and
    // given back at static destruction.
    TEngineBaseUnit() { AcquireMemoryManager(); }
    ~TEngineBaseUnit() { ReleaseMemoryManager(); }
} engineBaseUnit;

} // namespace

// ---- TQVLTableData --------------------------------------------------------------------------

namespace {

// Both locks of a table are built alike here; Desc tells the main one from that of the cursor
// list.
std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> NewTableSync(TQVLTableData* Owner,
                                                                        std::string_view Desc) {
    return std::make_unique<TQVLReadWriteThreadSyncByCriticalSections>(false, Owner,
                                                                       "TQVLTableData", Desc);
}

int32_t SessionIDOf(const TQVLCursor* Cursor) noexcept {
    return CursorSessionID(Cursor);
}

} // namespace

TQVLTableData::TQVLTableData(TQVLDatabaseData* aDatabaseData)
    : FThreadSync(NewTableSync(this, "Main")), FDatabaseData(aDatabaseData),
      FCursorListThreadSync(NewTableSync(this, "CursorList")) {
    FTableState.LastModificationDate = Now();
    TQVLPageManager* pageManager =
        FDatabaseData != nullptr ? FDatabaseData->GetPageManager() : nullptr;
    // Without a database or a page manager the table has no page cache: FCache stays null, and
    // AddPages then throws.
    if (pageManager != nullptr)
        FCache = std::make_unique<TQVLTableCache>(pageManager, pageManager->GetCache());
}

TQVLTableData::~TQVLTableData() {
    // The locate cache's items hold expressions over the fields, so the caches go before the
    // managers those expressions refer to.
    FRecordBufferCache.reset();
    FFindRecordCache.reset();
    // The index manager's open indexes and the field manager refer to the other managers.
    FIndexManager.reset();
    FFieldManager.reset();
    FConstraintManager.reset();
    FRecordManager.reset();
    FSequenceManager.reset();
    FCursorList.clear();
    FListedSessions.clear();
    FThreadSync.reset();
    FCursorListThreadSync.reset();
    // The page cache goes after the managers, so it still exists while their destructors run.
    FCache.reset();
    // Values still held (an engine that kept records to the end) go with the table.
    for (uint8_t* block : FBLOBValues)
        if (block != nullptr) {
            // An exception leaving a destructor would end the program, so a failed release is
            // swallowed and the loop goes on to the remaining blocks.
            try {
                SharedMemoryManager().FreeAndNilMem(block);
            } catch (...) {
            }
        }
    if (FDatabaseData != nullptr) FDatabaseData->RemoveTableData(this, !FDoNotLockDatabaseData);
}

// ---- Virtual operations with a base body ----------------------------------------------------

int32_t TQVLTableData::GetTableID() {
    return -1;
}

// The base state lives in memory alone: loading returns the current fields and saving does
// nothing, so ReloadTableState sees no difference unless a derived class overrides this.
TQVLTableState TQVLTableData::LoadTableState() {
    return FTableState;
}

void TQVLTableData::SaveTableState() {}

TQVLLastTableOperation TQVLTableData::GetLastTableOperation() {
    return FTableState.LastTableOperation;
}

void TQVLTableData::ReloadTableState() {
    const TQVLTableState state = LoadTableState();
    // The comparison has to come before the assignment below, which overwrites the old counter and
    // with it the sign that rows have changed. Only inequality is tested, because the counter
    // wraps and a newer value can be the smaller one.
    if (state.TableState != FTableState.TableState) NoteRowChange();
    FTableState = state;
}

void TQVLTableData::IncTableState(TQVLLastTableOperation Operation) {
    NoteRowChange();
    // The counter's value from before the step is kept together with a pending flag; both must be
    // set before the counter moves.
    FStateBeforeInc = FTableState.TableState;
    FStateIncPending = true;
    // 7 becomes 8, and 4294967295 becomes 0.
    FTableState.TableState = FTableState.TableState == std::numeric_limits<uint32_t>::max()
                                 ? 0
                                 : FTableState.TableState + 1;
    FTableState.LastTableOperation = Operation;
    FTableState.LastModificationDate = Now();
}

void TQVLTableData::IncMetaDataState(TQVLLastTableOperation Operation) {
    // This counter has one byte: 254 becomes 255 and 255 becomes 0. Unlike IncTableState, this
    // method does not call NoteRowChange, so a change that affects both rows and definitions has
    // to call both methods.
    FTableState.TableMetaDataState = FTableState.TableMetaDataState == 255
                                         ? 0
                                         : static_cast<uint8_t>(FTableState.TableMetaDataState + 1);
    FTableState.LastModificationDate = Now();
    FTableState.LastTableOperation = Operation;
}

void TQVLTableData::CreateIndexManager(TQVLIndexDefs& IndexDefs) {
    // The ids are written into the caller's definitions before the manager is built from them. The
    // new manager is installed only at the end, so a failure in between leaves the previous one in
    // place.
    AssignNewObjectIds(IndexDefs);
    auto manager = std::make_unique<TQVLBaseIndexManager>(this);
    manager->CreateIndexDefs(IndexDefs);
    FIndexManager = std::move(manager);
}

void TQVLTableData::SetCursorRecordLayout(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
    // This call throws when there is no field manager or no field, so it comes first: the next
    // line can then use field 0, and a refused cursor is left unchanged.
    const int32_t size = GetRecordBufferSize();
    Cursor->FFieldValuesOffset = FFieldManager->GetFieldDefs().GetDef(0)->FMemoryOffset;
    Cursor->FRecordSize = size;
}

void TQVLTableData::LockThreadSync(bool WriteMode) {
    FThreadSync->Lock(WriteMode);
}

void TQVLTableData::UnlockThreadSync() {
    FThreadSync->Unlock();
}

void TQVLTableData::SaveTableMetaData(int32_t) {}

void TQVLTableData::FreeIfNoSessionsConnected() {}

void TQVLTableData::LockTable(bool, TQVLBaseSession*, int32_t, bool) {}

void TQVLTableData::CopyIndexDefs(TQVLIndexDefs& Target) {
    // Without an index manager the target keeps whatever it held; it is not emptied.
    if (FIndexManager != nullptr) Target.Assign(FIndexManager->GetIndexDefs());
}

void TQVLTableData::UnlockTable(bool, TQVLBaseSession*, bool) {}

void TQVLTableData::CheckNotOpen(int32_t Code, std::string_view Message) {
    // Kept cursors stay in the list while idle and would count as open. What remains after their
    // release is in use, or was still being taken back when the wait ended.
    ReleaseKeptCursors();
    if (!FCursorList.empty()) throw EQVLException(Code, Message, {FTableName});
}

void TQVLTableData::DeleteTable(TQVLBaseSession* Session, bool Cascade, bool DesignMode) {
    // Design mode allows the deletion while cursors are open, but idle kept cursors are released
    // in both cases.
    if (!DesignMode)
        CheckNotOpen(20017, msg::TableCannotDeleteOpen);
    else
        ReleaseKeptCursors();
    if (FConstraintManager != nullptr) {
        TQVLConstraintDefs& defs = FConstraintManager->GetConstraintDefs();
        if (defs.GetForeignKeysExists() || defs.GetForeignKeysActionsExists())
            DeleteTableForeignKeys(Session, Cascade);
        // The flags are cleared last because the test above depends on them.
        defs.ClearForeignKeyFlags();
    }
}

void TQVLTableData::EmptyTable(TQVLCursor* Cursor, bool) {
    CheckNotOpen(10072, msg::TableCannotDeleteOpen);
    if (Cursor == nullptr) throw EQVLException(11887, msg::TableDataNilPointer);
    // The base empties just the indexes; the records are not touched here. The session id comes
    // from the cursor, which is why a null cursor is refused first.
    EmptyAllIndexes(SessionIDOf(Cursor));
}

void TQVLTableData::RenameTable(TQVLCursor* Cursor, const WideString& NewTableName) {
    CheckNotOpen(10150, msg::TableCannotRenameOpen);
    if (FConstraintManager != nullptr) {
        // Other tables are updated while FTableName still holds the old name, since the call needs
        // both names. Only after that does this table take the new one.
        const TQVLConstraintDefs& defs = FConstraintManager->GetConstraintDefs();
        if (defs.GetForeignKeysExists() || defs.GetForeignKeysActionsExists())
            RenameReferencedTableInOtherTables(Cursor, FTableName, NewTableName);
    }
    TakeNewTableName(NewTableName);
    IncMetaDataState(ltoRename);
}

void TQVLTableData::LoadTableFromStream(TQVLCursor*, TQVLStream&) {
    CheckNotOpen(10152, msg::TableCannotLoadOpen);
}

void TQVLTableData::SaveTableToStream(TQVLStream&, TQVLCompressionAlgorithm, uint8_t, int32_t,
                                      bool SkipCheckIsTableOpened) {
    if (!SkipCheckIsTableOpened) CheckNotOpen(10153, msg::TableCannotSaveOpen);
}

void TQVLTableData::OpenTable(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
    // The record size is needed (and checked) before anything changes.
    const int32_t bufferSize = GetRecordBufferSize();
    ListCursor(Cursor);
    // A pool kept through a park holds buffers of the size the record had then.
    if (FRecordBufferCache == nullptr || FRecordBufferCache->GetBufferSize() != bufferSize)
        FRecordBufferCache = std::make_unique<TQVLRecordBufferCache>(bufferSize);
    if (FFindRecordCache == nullptr) FFindRecordCache = std::make_unique<TQVLFindRecordCache>(this);
    Cursor->FIsOpen = true;
    Cursor->UpdateTableDefinitions();
    Cursor->FComment = FComment;
}

// The cursor leaves the list before its session is tested, so a cursor without a session is still
// unlisted before the exception. The questions about sessions are asked after that, so the closing
// cursor no longer counts in their answers.
void TQVLTableData::CloseTable(TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
    UnlistCursor(Cursor);
    // The caches go with the last cursor, also when the closing cursor is refused below. A
    // cursor that parks comes back at its statement's next run: the buffer pool stays (a
    // change of the record's size makes a new one at the next open), and so does an empty
    // locate cache (its items hold expressions over the fields as they stand now).
    if (FCursorList.empty()) {
        const bool parking = Cursor->FParking;
        // A parking last cursor keeps the pool when no buffer is in use; if even one is still in
        // use, or the cursor is closing for good, the pool is dropped.
        if (!parking || (FRecordBufferCache != nullptr && FRecordBufferCache->GetUsedBufferCount() != 0))
            FRecordBufferCache.reset();
        if (!parking || (FFindRecordCache != nullptr && FFindRecordCache->GetCount() != 0))
            FFindRecordCache.reset();
    }
    if (Cursor->FSession == nullptr) throw EQVLException(11631, msg::TableDataNilPointer);
    const int32_t sessionID = SessionIDOf(Cursor);
    const bool sessionStillHere = SessionHasListedCursor(sessionID);
    const bool exclusive = OtherSessionListedExclusive(sessionID);
    // A parking cursor leaves the session's kept key paths: its next run descends the same
    // tree, and a path is trusted only while the tree stands as it was when the path was kept.
    if (!sessionStillHere && !Cursor->FParking && FIndexManager != nullptr &&
        FIndexManager->GetIndexDefs().Count() > 0)
        FIndexManager->ClearIndexCache(sessionID);
    // The table stays exclusive only if a cursor of another session is listed as exclusive. A
    // remaining exclusive cursor of the same session does not set the flag.
    FExclusive = exclusive;
}

void TQVLTableData::ListCursor(TQVLCursor* Cursor) {
    // Listing a cursor twice changes nothing, so it is counted once and one UnlistCursor is enough
    // to undo it.
    if (std::find(FCursorList.begin(), FCursorList.end(), Cursor) != FCursorList.end()) return;
    // Room first (a refusal changes nothing), grown by doubling: room for exactly one more
    // copied the whole list at every open that passed the most cursors so far.
    if (FCursorList.size() == FCursorList.capacity())
        FCursorList.reserve(std::max<size_t>(8, 2 * FCursorList.capacity()));
    // Session and exclusive mode are copied into the cursor as they are now. Removal subtracts
    // these copies, so a later change of FSession or FExclusive cannot unbalance the counts.
    // Cursors without a session are listed but not counted.
    Cursor->FListedWithSession = Cursor->FSession != nullptr;
    Cursor->FListedSessionID = SessionIDOf(Cursor);
    Cursor->FListedExclusive = Cursor->FExclusive;
    if (Cursor->FListedWithSession) {
        TListedSession* found = FindListedSession(Cursor->FListedSessionID);
        if (found == nullptr) {
            FListedSessions.push_back({Cursor->FListedSessionID, 0, 0});
            // Adding an entry may move the vector's storage, so the pointer is taken from the
            // vector after the push. A pointer obtained earlier from FindListedSession would no
            // longer be valid.
            found = &FListedSessions.back();
        }
        TListedSession& listed = *found;
        ++listed.Cursors;
        if (Cursor->FListedExclusive) {
            ++listed.Exclusive;
            ++FListedExclusive;
        }
    }
    // Room was reserved above, so this cannot fail after the counts have been raised.
    FCursorList.push_back(Cursor);
}

bool TQVLTableData::UnlistCursor(TQVLCursor* Cursor) noexcept {
    const auto it = std::find(FCursorList.begin(), FCursorList.end(), Cursor);
    // An unlisted cursor leaves the counts alone, so closing it again does not subtract it twice.
    if (it == FCursorList.end()) return false;
    FCursorList.erase(it);
    Uncount(CountedFor(*Cursor));
    return true;
}

// Returns a copy of the values, so that Uncount can work after the cursor itself must no longer be
// touched, as ReleaseKeptCursors requires.
TQVLTableData::TListedCount TQVLTableData::CountedFor(const TQVLCursor& Cursor) noexcept {
    return {Cursor.FListedSessionID, Cursor.FListedWithSession, Cursor.FListedExclusive};
}

TQVLTableData::TListedSession* TQVLTableData::FindListedSession(int32_t SessionID) noexcept {
    for (TListedSession& listed : FListedSessions)
        if (listed.SessionID == SessionID) return &listed;
    return nullptr;
}

void TQVLTableData::Uncount(const TListedCount& Counted) noexcept {
    if (!Counted.WithSession) return;
    TListedSession* listed = FindListedSession(Counted.SessionID);
    if (listed == nullptr) return;
    // Exclusive cursors are held in two totals, the session's and the table's, and both must move
    // together because OtherSessionListedExclusive subtracts one from the other.
    if (Counted.Exclusive) {
        --listed->Exclusive;
        --FListedExclusive;
    }
    // When a session's last cursor goes, the last entry is copied over its entry and the vector
    // shrinks by one, so the order of sessions is not kept. An entry therefore exists exactly
    // while its session has a listed cursor, which is what SessionHasListedCursor tests. A session
    // with two cursors drops to one and stays; the next removal takes the entry out.
    if (--listed->Cursors > 0) return;
    *listed = FListedSessions.back();
    FListedSessions.pop_back();
}

bool TQVLTableData::SessionHasListedCursor(int32_t SessionID) const noexcept {
    return FindListedSession(SessionID) != nullptr;
}

bool TQVLTableData::OtherSessionListedExclusive(int32_t SessionID) const noexcept {
    if (FListedExclusive <= 0) return false;
    const TListedSession* own = FindListedSession(SessionID);
    // With three exclusive cursors listed and two of them this session's own, one is left and the
    // answer is true; with all three its own, it is false.
    return FListedExclusive - (own != nullptr ? own->Exclusive : 0) > 0;
}

// The base does not keep cursors: keeping and rejoining both answer false, and closing a kept
// cursor is a plain CloseTable.
bool TQVLTableData::KeepCursor(TQVLCursor*) {
    return false;
}

bool TQVLTableData::RejoinKeptCursor(TQVLCursor*) {
    return false;
}

void TQVLTableData::CloseKeptCursor(TQVLCursor* Cursor) {
    CloseTable(Cursor);
}

void TQVLTableData::KeptCursorsReleased(int32_t) noexcept {}

// Takes idle kept cursors off the list without closing them and returns how many. Each cursor's
// atomic state decides between this thread and its owner: whoever changes it from idle first gets
// the cursor.
int32_t TQVLTableData::ReleaseKeptCursors() {
    if (!FKeepsCursors) return 0;
    int32_t released = 0;
    // An owner taking its cursor back holds it for one lock attempt or its own leave of the
    // list, neither of which waits for what a DDL holds here: the release waits for it, bounded;
    // a cursor still taken after that stays and counts as open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool taking = false;
        // The lock is taken anew for each pass and released before yielding, so an owner that is
        // taking its cursor back can get at the list in between.
        LockCursorList(true);
        // Only the state is read of a cursor: once released, its owner may go on without the
        // table.
        for (size_t i = 0; i < FCursorList.size();) {
            TQVLCursor* cursor = FCursorList[i];
            if (cursor == nullptr) {
                ++i;
                continue;
            }
            // What the table counted for the cursor is read before it is released: from then
            // on its owner may go on without the table, and free it.
            const TListedCount counted = CountedFor(*cursor);
            // The expected value has to be set again for each cursor, because a failed exchange
            // overwrites it with the state it found. The test for CursorKeptTaking below reads
            // that found state.
            uint8_t idle = CursorKeptIdle;
            if (cursor->FKeptState.compare_exchange_strong(idle, CursorKeptReleased,
                                                           std::memory_order_acq_rel)) {
                // The erase moves the next cursor into position i, so this branch continues
                // without advancing i.
                FCursorList.erase(FCursorList.begin() + static_cast<std::ptrdiff_t>(i));
                Uncount(counted);
                ++released;
                continue;
            }
            if (idle == CursorKeptTaking) taking = true;
            ++i;
        }
        UnlockCursorList();
        // The time is tested after a pass, so at least one full pass is made however late the
        // thread runs.
        if (!taking || std::chrono::steady_clock::now() > until) break;
        std::this_thread::yield();
    }
    // Called once with the total, after the list lock has been released.
    if (released > 0) KeptCursorsReleased(released);
    return released;
}

// Every test comes before SetName, so a refused rename leaves the field and the counters as they
// were.
void TQVLTableData::RenameField(TQVLCursor*, const WideString& FieldName,
                                const WideString& NewFieldName) {
    ReleaseKeptCursors();
    TQVLFieldDef* field = FFieldManager != nullptr
                              ? FFieldManager->GetFieldDefs().GetFieldDefByName(FieldName)
                              : nullptr;
    if (field == nullptr) throw EQVLException(30343, msg::TableFieldNotFound, {FieldName});
    if (FFieldManager->GetFieldDefs().GetFieldDefByName(NewFieldName) != nullptr)
        throw EQVLException(30344, msg::TableFieldAlreadyExists, {FieldName, NewFieldName});
    if (FIndexManager != nullptr) {
        // Index columns are matched by field name, so both sides are put in upper case: a column
        // stored as Name matches NAME. A field used by an index is refused, and the index is not
        // adjusted. Foreign key columns below are matched by object id instead.
        const WideString upperName = WideUpper(FieldName);
        const TQVLIndexDefs& indexDefs = FIndexManager->GetIndexDefs();
        for (int32_t i = 0; i < indexDefs.Count(); ++i) {
            const TQVLIndexDef* index = indexDefs.GetIndexDef(i);
            for (int32_t c = 0; c < index->GetColumnCount(); ++c)
                if (WideUpper(index->GetIndexColumn(c).GetFieldName()) == upperName)
                    throw EQVLException(11489, msg::TableFieldInIndex,
                                        {FieldName, FTableName, index->GetName()});
        }
    }
    if (FConstraintManager != nullptr &&
        FConstraintManager->GetConstraintDefs().GetForeignKeysExists()) {
        const TQVLConstraintDefs& defs = FConstraintManager->GetConstraintDefs();
        for (int32_t i = 0; i < defs.Count(); ++i) {
            const TQVLConstraintDef* def = defs.GetDef(i);
            // Other kinds of constraint must be skipped before the cast below, which is unchecked
            // and fits only these two.
            if (def->FConstraintType != ctFK && def->FConstraintType != ctFKAction) continue;
            const auto* fk = static_cast<const TQVLConstraintDefForeignKeyAction*>(def);
            for (const TQVLConstraintColumn& column : fk->Columns)
                if (column.ColumnObjectID == field->FObjectID)
                    throw EQVLException(11488, msg::TableFieldInForeignKey,
                                        {FieldName, FTableName, def->GetName()});
        }
    }
    field->SetName(NewFieldName);
    IncMetaDataState(ltoRenameField);
}

// Each cursor has its own index definitions, which must be assigned again after an index is added
// or dropped. The index manager is used without a test, as both callers have already established
// that it exists.
void TQVLTableData::HandIndexDefsToCursors() {
    for (TQVLCursor* cursor : FCursorList) {
        cursor->FIndexDefs.Assign(FIndexManager->GetIndexDefs());
        cursor->UpdateIndexDefinitions();
    }
}

void TQVLTableData::AddIndex(TQVLIndexDef& IndexDef, TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
    if (FIndexManager == nullptr) throw EAssertionFailed("Table data without index manager");
    if (FFieldManager == nullptr) throw EAssertionFailed("Table data without field manager");
    // The key is validated before the position is saved or an index created, so a refusal has
    // nothing to undo.
    ValidateLongValueKey(FFieldManager->GetFieldDefs(), IndexDef, 11451);
    // CreateIndex works with the caller's cursor, so its position is saved first. It is restored
    // and its buffer freed on both the normal and the failing path.
    uint8_t* position = Cursor->SavePosition();
    try {
        const int32_t indexID = FIndexManager->CreateIndex(Cursor, IndexDef);
        // A temporary index, or an index on a temporary cursor, gets no constraint; DeleteIndex
        // applies the same test before removing one.
        if (!IndexDef.FTemporary && !Cursor->FTemporary) {
            try {
                if (FConstraintManager == nullptr)
                    throw EAssertionFailed("Table data without constraint manager");
                FConstraintManager->AddConstraintFromIndex(IndexDef);
            } catch (...) {
                // An index without the constraint it implies would accept duplicates the
                // table's definitions forbid: take it back.
                try {
                    // A failure of the drop is ignored so that the original exception is the one
                    // the caller receives.
                    FIndexManager->DropIndex(SessionIDOf(Cursor), indexID);
                } catch (...) {
                }
                throw;
            }
        }
        // The cursors get the new definitions only once both the index and its constraint stand.
        // Both counters are then raised, the one for definitions and the one for rows.
        HandIndexDefsToCursors();
        IncMetaDataState(ltoAddIndex);
        IncTableState(ltoAddIndex);
    } catch (...) {
        Cursor->RestorePosition(position);
        Cursor->FreePosition(position);
        throw;
    }
    Cursor->RestorePosition(position);
    Cursor->FreePosition(position);
}

void TQVLTableData::DeleteIndex(int32_t IndexID, TQVLCursor* Cursor) {
    if (Cursor == nullptr) throw EQVLException(11888, msg::TableDataNilPointer);
    const TQVLIndexDef* def = FIndexManager != nullptr
                                  ? static_cast<const TQVLIndexDef*>(
                                        FIndexManager->GetIndexDefs().GetDefByObjectId(IndexID))
                                  : nullptr;
    if (def == nullptr) throw EQVLException(20018, msg::IndexNotFound);
    // The constraint goes before the index, the reverse of AddIndex, so if its removal throws the
    // index is still there. The definition belongs to the index manager's list, and its last use
    // is here, before DropIndex.
    if (!def->FTemporary && !Cursor->FTemporary) {
        if (FConstraintManager == nullptr)
            throw EAssertionFailed("Table data without constraint manager");
        FConstraintManager->DeleteConstraintForIndexID(IndexID);
    }
    FIndexManager->DropIndex(SessionIDOf(Cursor), IndexID);
    HandIndexDefsToCursors();
    IncMetaDataState(ltoDeleteIndex);
    IncTableState(ltoDeleteIndex);
}

void TQVLTableData::EmptyIndex(int32_t IndexID, int32_t SessionID) {
    if (FIndexManager == nullptr) throw EQVLException(20018, msg::IndexNotFound);
    FIndexManager->EmptyIndex(SessionID, IndexID);
    // The definitions are unchanged, so just the row counter moves. EmptyAllIndexes raises neither
    // counter and accepts a missing index manager.
    IncTableState(ltoEmptyIndex);
}

void TQVLTableData::DeleteAllIndexes(TQVLCursor* Cursor) {
    if (FIndexManager == nullptr) return;
    // Each deletion shortens the list, so the first entry is taken again and again; a rising index
    // would skip entries. If one deletion throws, the indexes not yet reached remain.
    while (FIndexManager->GetIndexDefs().Count() > 0)
        DeleteIndex(FIndexManager->GetIndexDefs().GetIndexDef(0)->FObjectID, Cursor);
}

void TQVLTableData::EmptyAllIndexes(int32_t SessionID) {
    if (FIndexManager != nullptr) FIndexManager->EmptyAllIndexes(SessionID);
}

// FindRecord and the navigation around it are in table_data_search.cpp.

// The record operations, the BLOB fields and the page access of records are in
// table_data_records.cpp.

void TQVLTableData::EditRecord(TQVLCursor*) {}

int64_t TQVLTableData::LastAutoincValue(int32_t, TQVLBaseSession*) {
    return 0;
}

void TQVLTableData::SetLastAutoincValue(int64_t, int32_t, TQVLCursor*) {}

bool TQVLTableData::GetSequenceLastValue(int32_t, TQVLBaseSession*, int64_t&) {
    // The output value is left untouched, so it means something only when an override returns
    // true.
    return false;
}

void TQVLTableData::RemoveAllSessionLocks(int32_t) {}

void TQVLTableData::AddPages(TQVLPageArray& Pages, int32_t NumPagesToAdd, bool ConsecutiveOrder,
                             int32_t SessionID, TQVLDBStateType StateType, uint32_t State,
                             bool DoNotUse) {
    if (FCache == nullptr) throw EAssertionFailed("Table data without page cache");
    FCache->AddPages(Pages, NumPagesToAdd, ConsecutiveOrder, SessionID, StateType, State, DoNotUse);
}

int64_t TQVLTableData::InternalGetRecordCount() {
    // A table without a record manager counts as empty, which lets IsUniqueConstraintFailed answer
    // before it looks for an index.
    return FRecordManager != nullptr ? FRecordManager->GetRecordCount() : 0;
}

// ---- Definitions and managers ---------------------------------------------------------------

int32_t TQVLTableData::GetRecordBufferSize() const {
    if (FFieldManager == nullptr || FFieldManager->GetFieldDefs().Count() == 0)
        throw EQVLException(10131, msg::TableNoFieldsSpecified);
    const TQVLFieldDefs& defs = FFieldManager->GetFieldDefs();
    // The end of the last field is taken as the end of the record, which relies on offsets that
    // rise in list order. A last field at offset 12 with 4 bytes gives a size of 16.
    const TQVLFieldDef* last = defs.GetDef(defs.Count() - 1);
    // The sum is made in 64 bits so that a result beyond the 32-bit range is seen and refused
    // instead of wrapping.
    const int64_t size = static_cast<int64_t>(last->FMemoryOffset) + last->FMemoryDataSize;
    if (size > std::numeric_limits<int32_t>::max()) throw EIntOverflow();
    return static_cast<int32_t>(size);
}

void TQVLTableData::AssignNewObjectIds(TQVLMetaObjectDefs& Defs) {
    if (FDatabaseData == nullptr) throw EAssertionFailed("Table data without database");
    // Ids that the definitions already had are overwritten, so anything that refers to an object
    // by id has to be linked after this.
    for (int32_t i = 0; i < Defs.Count(); ++i)
        Defs.GetDef(i)->FObjectID = FDatabaseData->GetNewObjectId();
}

void TQVLTableData::CreateSequenceManager() {
    FSequenceManager = std::make_unique<TQVLBaseSequenceManager>(FDatabaseData);
}

void TQVLTableData::CreateFieldManager(TQVLFieldDefs& FieldDefs) {
    bool blobFields = false;
    // The whole list is checked before ids are drawn, so a BLOB field with a block size of 0 or
    // less is refused without using up any.
    for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
        const TQVLFieldDef* def = FieldDefs.GetDef(i);
        if (!IsBLOBBaseType(def->FBaseFieldType)) continue;
        blobFields = true;
        if (def->FBLOBBlockSize <= 0)
            throw EQVLException(10421, msg::TableBLOBBlockSizeInvalid, {def->GetName()});
    }
    AssignNewObjectIds(FieldDefs);
    // The field manager gets a plain pointer to the sequence manager, which must therefore exist
    // already and live longer. The table's destructor keeps to that by resetting the field manager
    // first.
    auto manager = std::make_unique<TQVLBaseFieldManager>(this, FSequenceManager.get());
    manager->GetFieldDefs().Assign(FieldDefs);
    // Offsets are computed once the definitions are in the manager; GetRecordBufferSize and
    // SetCursorRecordLayout read them from there.
    manager->GetFieldDefs().RecalcFieldOffsets();
    FFieldManager = std::move(manager);
    FBLOBFieldsPresent = blobFields;
}

void TQVLTableData::CreateConstraintManager(TQVLConstraintDefs& ConstraintDefs) {
    AssignNewObjectIds(ConstraintDefs);
    auto manager = std::make_unique<TQVLBaseConstraintManager>(this);
    manager->GetConstraintDefs().Assign(ConstraintDefs);
    // Linking and naming work on the manager's own definitions after the ids have been assigned,
    // and the manager is installed only when both have succeeded.
    manager->LinkObjectIds();
    manager->FillConstraintAutoNames();
    FConstraintManager = std::move(manager);
}

void TQVLTableData::CreateAutoincSequences() {
    if (FFieldManager == nullptr || FSequenceManager == nullptr)
        throw EAssertionFailed("Table data without field or sequence manager");
    TQVLFieldDefs& fields = FFieldManager->GetFieldDefs();
    for (int32_t i = 0; i < fields.Count(); ++i) {
        TQVLFieldDef* field = fields.GetDef(i);
        if (!IsAutoIncAdvancedType(field->FAdvancedFieldType)) continue;
        auto sequence = std::make_unique<TQVLSequenceDef>();
        // The generated name is only known to be free at this moment. The sequence is added before
        // the loop reaches the next field, so the next name is tested against this one too.
        sequence->SetName(
            FSequenceManager->GenerateSequenceName(true, field->GetName(), FTableName));
        sequence->FObjectID = FDatabaseData->GetNewObjectId();
        sequence->FDataType = field->FBaseFieldType;
        sequence->FMinValue = field->FAutoincMinValue;
        sequence->FMaxValue = field->FAutoincMaxValue;
        sequence->FLastValue = field->FAutoincInitialValue;
        sequence->FIncrement = field->FAutoincIncrement;
        sequence->FCycled = field->FAutoincCycled;
        // The id is read before the move, which leaves the local pointer empty.
        const int32_t id = sequence->FObjectID;
        FSequenceManager->GetSequenceDefs().Add(std::move(sequence));
        field->FSequenceDefObjectId = id;
    }
}

void TQVLTableData::CreateTableSteps(TQVLCursor* Cursor, TQVLFieldDefs* FieldDefs,
                                     TQVLIndexDefs* IndexDefs, TQVLConstraintDefs* ConstraintDefs) {
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
    // A missing list is replaced by an empty one, so the steps below can work with references and
    // need no null tests.
    TQVLFieldDefs noFields;
    TQVLIndexDefs noIndexes;
    TQVLConstraintDefs noConstraints;
    TQVLFieldDefs& fields = FieldDefs != nullptr ? *FieldDefs : noFields;
    TQVLIndexDefs& indexes = IndexDefs != nullptr ? *IndexDefs : noIndexes;
    TQVLConstraintDefs& constraints = ConstraintDefs != nullptr ? *ConstraintDefs : noConstraints;

    SetTableName(Cursor->FTableName);
    // All validation comes before the first manager is created, so invalid definitions leave the
    // table's managers as they were.
    ValidateFieldDefs(fields);
    ValidateIndexDefs(indexes);
    ValidateLongValueKeys(fields, indexes, Cursor->FKeptIndexNames, 11450);
    ValidateConstraintDefs(constraints);
    // The order matters: the field manager takes the sequence manager's pointer, the
    // auto-increment sequences need both, and the cursor's layout needs the offsets computed for
    // the fields. Other tables are updated for foreign keys only after this table's constraints
    // are in place.
    CreateSequenceManager();
    CreateFieldManager(fields);
    CreateIndexManager(indexes);
    CreateConstraintManager(constraints);
    CreateAutoincSequences();
    if (constraints.GetForeignKeysExists()) UpdateReferencedTables(Cursor);
    CreateRecordManager();
    SetCursorRecordLayout(Cursor);
    FComment = Cursor->FComment;
    FCreationDate = Now();
}

// ---- Sequences in a stream ------------------------------------------------------------------

void TQVLTableData::SaveSequencesToStream(TQVLStream& Stream) {
    // One sequence per distinct id, so the count always matches what follows it.
    std::vector<const TQVLSequenceDef*> sequences;
    if (FFieldManager != nullptr) {
        const TQVLFieldDefs& fields = FFieldManager->GetFieldDefs();
        std::vector<int32_t> seen;
        for (int32_t i = 0; i < fields.Count(); ++i) {
            const TQVLFieldDef* field = fields.GetDef(i);
            if (!IsAutoIncAdvancedType(field->FAdvancedFieldType)) continue;
            const int32_t id = field->FSequenceDefObjectId;
            // Two fields that share sequence 7 write it once, and the count is 1.
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
            if (FSequenceManager == nullptr)
                throw EAssertionFailed("Table data without sequence manager");
            // GetSequenceDef throws 30013 for an unknown id. As everything is collected before the
            // count is saved, such a failure writes nothing to the stream.
            sequences.push_back(FSequenceManager->GetSequenceDef(id));
        }
    }
    SaveValueToStream<int32_t>(static_cast<int32_t>(sequences.size()), Stream, 10205);
    for (const TQVLSequenceDef* sequence : sequences)
        sequence->SaveToStream(Stream);
}

void TQVLTableData::LoadSequencesFromStream(TQVLStream& Stream) {
    if (FSequenceManager == nullptr) throw EAssertionFailed("Table data without sequence manager");
    TQVLSequenceDefs& defs = FSequenceManager->GetSequenceDefs();
    // Loading replaces the sequences and does not add to them. They are cleared before reading, so
    // a failure midway leaves just those read so far.
    defs.Clear();
    // Every sequence definition holds at least its name length and object id.
    const int32_t count = LoadCountFromStream(Stream, 10218, 8);
    for (int32_t i = 0; i < count; ++i) {
        auto sequence = std::make_unique<TQVLSequenceDef>();
        sequence->LoadFromStream(Stream);
        defs.Add(std::move(sequence));
    }
}

// ---- Locks, state, ids ----------------------------------------------------------------------

void TQVLTableData::LockCursorList(bool WriteMode) {
    FCursorListThreadSync->Lock(WriteMode);
}

void TQVLTableData::UnlockCursorList() {
    FCursorListThreadSync->Unlock();
}

void TQVLTableData::MarkTableFailure(bool Mark, bool DoNotChange) noexcept {
    if (DoNotChange) return;
    // Only the lowest bit is changed: flags 4 become 5 when marked and 4 again when unmarked.
    // DoNotChange takes precedence over Mark.
    if (Mark)
        FTableState.TableFailureFlags |= 1;
    else
        FTableState.TableFailureFlags &= static_cast<uint16_t>(~1u);
}

int32_t TQVLTableData::GenerateTableID() {
    return GenerateRandomId();
}

uint8_t TQVLTableData::GetRandomByte() {
    const uint32_t value = static_cast<uint32_t>(GenerateRandomId());
    // The mask keeps the shift between 0 and 31; shifting a 32-bit value by 32 or more is
    // undefined.
    const uint32_t shift = static_cast<uint32_t>(GenerateRandomId()) & 31u;
    return static_cast<uint8_t>(value >> shift);
}

// ---- Indexes --------------------------------------------------------------------------------

WideString TQVLTableData::FindIndex(TQVLCursor*, const TQVLWideStringList* FieldNamesList,
                                    const TQVLWideStringList* AscDescList,
                                    const TQVLWideStringList* CaseSensitivityList) {
    if (FIndexManager == nullptr) return {};
    const int32_t id = FIndexManager->FindIndex(FieldNamesList, AscDescList, CaseSensitivityList);
    // No index manager and no matching index both give an empty name. An id that the definitions
    // do not know is an inconsistency and throws.
    if (id == -1) return {};
    const TQVLMetaObjectDef* def = FIndexManager->GetIndexDefs().GetDefByObjectId(id);
    if (def == nullptr) throw EQVLException(11384, msg::CannotFindIndexByID, {id});
    return def->GetName();
}

bool TQVLTableData::IsUniqueConstraintFailed(int32_t SessionID, int32_t IndexID,
                                             const uint8_t* NewRecordBuffer,
                                             const uint8_t* OldRecordBuffer, bool ToInsert,
                                             const TQVLRecordID&) {
    // An empty table cannot hold a duplicate, so the answer is given without opening the index,
    // even when there is no index manager.
    if (InternalGetRecordCount() == 0) return false;
    if (FIndexManager == nullptr) throw EQVLException(20018, msg::IndexNotFound);
    TQVLIndex* index = FIndexManager->OpenIndex(IndexID);
    // The index answers whether the record may go in, so the result is negated. An update also
    // passes the old record; an insert does not use it.
    if (ToInsert) return !index->CanInsertRecord(SessionID, NewRecordBuffer);
    return !index->CanUpdateRecord(SessionID, OldRecordBuffer, NewRecordBuffer);
}

// ---- Properties -----------------------------------------------------------------------------

void TQVLTableData::SetTableName(const WideString& Value) {
    // Other sessions search the database's list by name: a listed object keeps its name as it
    // is when it is given again.
    if (Value == FTableName) return;
    FTableName = Value;
    // The checksum must change together with the name; an empty name has checksum 0.
    FTableNameCRC = Value.empty() ? 0 : GetWideStringCRC(Value, true);
    // A cursor that found this object by its old name must look the new one up.
    if (FDatabaseData != nullptr) FDatabaseData->NoteTableListChange();
}

void TQVLTableData::TakeNewTableName(const WideString& Value) {
    SetListedTableName(Value);
}

void TQVLTableData::SetListedTableName(const WideString& Value) {
    // Without a database there is no shared list to protect, so the name is set directly.
    if (FDatabaseData == nullptr) return SetTableName(Value);
    // The lock covers both the name and its checksum, so a search that holds the same lock cannot
    // meet the new name with the old checksum.
    FDatabaseData->LockThreadSync(true);
    SetTableName(Value);
    FDatabaseData->UnlockThreadSync();
}

} // namespace qvl
