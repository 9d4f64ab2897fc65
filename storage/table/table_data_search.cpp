#include "storage/table/table_data_search.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "core/expression.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "storage/schema/field_defs.h"
#include "storage/session/cursor.h"
#include "storage/table/index_manager.h"
#include "storage/table/record_cache.h"
#include "storage/table/table_data.h"
#include "storage/table/visible_records.h"

namespace qvl {

namespace {

bool IsIndexCondition(const TQVLScanSearchCondition& C) noexcept {
    return C.Expression == nullptr && C.IndexID != -1;
}

TQVLBaseIndexManager& IndexManagerOf(TQVLTableData& TableData) {
    TQVLBaseIndexManager* manager = TableData.GetIndexManager();
    if (manager == nullptr) throw EQVLException(10380, msg::NilPointerOccured);
    return *manager;
}

// The open index of that id; Code "Pointer is nil" when the table has no such index.
TQVLIndex* IndexOf(TQVLTableData& TableData, int32_t IndexID, int32_t Code) {
    TQVLBaseIndexManager& manager = IndexManagerOf(TableData);
    if (manager.GetIndexDefs().GetDefByObjectId(IndexID) == nullptr)
        throw EQVLException(Code, msg::ScanPointerIsNil);
    return manager.OpenIndex(IndexID);
}

int32_t CompareKeys(TQVLTableData& TableData, int32_t IndexID, const uint8_t* Buffer1,
                    const uint8_t* Buffer2, int32_t FieldCount) {
    return IndexManagerOf(TableData).CompareRecordBuffersByIndex(IndexID, Buffer1, Buffer2,
                                                                 FieldCount);
}

bool IsSameCondition(TQVLTableData& TableData, const TQVLScanSearchCondition& A,
                     const TQVLScanSearchCondition& B) {
    if (!IsIndexCondition(A) || !IsIndexCondition(B)) return false;
    if (A.Condition == scNone || B.Condition == scNone) return false;
    if (A.IndexID != B.IndexID || A.Condition != B.Condition || A.KeyFieldCount != B.KeyFieldCount)
        return false;
    if (A.KeyRecordBuffer == nullptr || B.KeyRecordBuffer == nullptr)
        return A.KeyRecordBuffer == B.KeyRecordBuffer;
    return CompareKeys(TableData, A.IndexID, A.KeyRecordBuffer, B.KeyRecordBuffer,
                       A.KeyFieldCount) == 0;
}

bool IsIndexUniqueForSearch(TQVLTableData& TableData, int32_t IndexID) {
    auto* def = static_cast<TQVLIndexDef*>(
        IndexManagerOf(TableData).GetIndexDefs().GetDefByObjectId(IndexID));
    if (def == nullptr) return false;
    if (def->FUnique) return true;
    if (def->GetColumnCount() == 0 || TableData.GetFieldManager() == nullptr) return false;
    const TQVLFieldDef* field = TableData.GetFieldManager()->GetFieldDefs().GetFieldDefByName(
        def->GetIndexColumn(0).GetFieldName());
    return field != nullptr && IsAutoIncAdvancedType(field->FAdvancedFieldType);
}

bool ExpressionHolds(TQVLSearchExpression* Expression) {
    return Expression == nullptr || Expression->IsEmpty() || Expression->GetResult();
}

// A record buffer of the table's record buffer cache (or of its own when the table has none),
// given back at the end of the search.
class TSearchBuffer {
public:
    TSearchBuffer(TQVLTableData& TableData, TQVLCursor* Cursor)
        : FCache(TableData.GetRecordBufferCache()) {
        // A cursor of a dataset may carry a longer buffer than the table's (its calculated
        // fields and bookmark follow the record): such a cursor gets a buffer of its own size.
        if (FCache != nullptr && FCache->GetBufferSize() < Cursor->FRecordBufferSize)
            FCache = nullptr;
        if (FCache != nullptr) {
            FBuffer = FCache->GetBuffer();
        } else {
            int32_t size = Cursor->FRecordBufferSize;
            if (TableData.GetRecordManager() != nullptr)
                size = std::max(size, TableData.GetRecordManager()->GetRecordBufferSize());
            FOwn.assign(static_cast<size_t>(std::max(size, 1)), 0);
            FBuffer = FOwn.data();
        }
    }
    ~TSearchBuffer() {
        if (FCache != nullptr) FCache->FreeBuffer(FBuffer);
    }
    TSearchBuffer(const TSearchBuffer&) = delete;
    TSearchBuffer& operator=(const TSearchBuffer&) = delete;
    uint8_t* Get() const noexcept { return FBuffer; }

private:
    TQVLRecordBufferCache* FCache;
    std::vector<uint8_t> FOwn;
    uint8_t* FBuffer = nullptr;
};

// Adds the fields of the key of index IndexID; False when the index or a field is not found.
bool AddIndexFields(TQVLTableData& Table, int32_t IndexID, std::vector<int32_t>& Fields) {
    TQVLBaseIndexManager* manager = Table.GetIndexManager();
    TQVLBaseFieldManager* fieldManager = Table.GetFieldManager();
    if (manager == nullptr || fieldManager == nullptr) return false;
    auto* def = static_cast<TQVLIndexDef*>(manager->GetIndexDefs().GetDefByObjectId(IndexID));
    if (def == nullptr) return false;
    const TQVLFieldDefs& fields = fieldManager->GetFieldDefs();
    for (int32_t i = 0; i < def->GetColumnCount(); ++i) {
        const int32_t no = fields.GetDefNumberByName(def->GetIndexColumn(i).GetFieldName());
        if (no < 0) return false;
        Fields.push_back(no);
    }
    return true;
}

// Makes Selection name Fields (in any order, repeats allowed) of the table's records. False when
// they are every field or one is out of range: the whole record is read then.
bool MakeSelection(TQVLTableData& Table, std::vector<int32_t>& Fields,
                   TQVLFieldSelection& Selection) {
    TQVLBaseFieldManager* fieldManager = Table.GetFieldManager();
    if (fieldManager == nullptr) return false;
    const TQVLFieldDefs& defs = fieldManager->GetFieldDefs();
    const int32_t count = defs.Count();
    std::sort(Fields.begin(), Fields.end());
    Fields.erase(std::unique(Fields.begin(), Fields.end()), Fields.end());
    if (static_cast<int32_t>(Fields.size()) >= count) return false;
    if (!Fields.empty() && (Fields.front() < 0 || Fields.back() >= count)) return false;
    Selection.NullFlagsSize = (count + 7) / 8;
    Selection.SpanStart = Selection.SpanEnd = Selection.NullFlagsSize;
    bool first = true;
    for (int32_t no : Fields) {
        const TQVLFieldDef& def = *defs.GetDef(no);
        const int32_t start = def.FMemoryOffset;
        const int32_t end = def.FMemoryOffset + def.FMemoryDataSize;
        if (start < Selection.NullFlagsSize || end < start) return false;
        Selection.SpanStart = first ? start : std::min(Selection.SpanStart, start);
        Selection.SpanEnd = first ? end : std::max(Selection.SpanEnd, end);
        first = false;
    }
    Selection.FieldNos = std::move(Fields);
    return true;
}

// The fields a test of Cursor's own restrictions reads (its filters, and the key of its index for
// its range and for moves in the index's order), added to Fields. False when the whole record is
// needed: a dataset's filter routine sees the whole record.
bool AddCursorRestrictionFields(TQVLTableData& Table, TQVLCursor* Cursor,
                                std::vector<int32_t>& Fields) {
    if (Cursor->FilterRecord) return false;
    for (TQVLSearchExpression* e : {Cursor->FFilterExpression.get(), Cursor->FSQLFilterExpression})
        if (e != nullptr && !e->IsEmpty() && !e->GetReadFields(Cursor, Fields)) return false;
    return Cursor->FIndexID == -1 || AddIndexFields(Table, Cursor->FIndexID, Fields);
}

// The state of one search run by FindRecordWithConditions.
struct TSearch {
    TQVLTableData& Table;
    TQVLCursor* Cursor;
    TQVLScanSearchConditionArray& List;
    int32_t Start = -1;
    int32_t End = -1;
    bool Restart = false;
    bool GoForward = true;
    TQVLRecordID* ResultRecordID = nullptr;
    TQVLRecordBitmap* Bitmap = nullptr;
    bool StopAtFirstFoundRecord = false;
    uint8_t* Buffer = nullptr;
    int32_t SessionID = -1;
    // A memory table's indexes hold the committed keys while a reader outside a transaction
    // reads another session's uncommitted values: an index hit is read and its key tested
    // again, so that a search never hands out a row whose key fails it.
    bool RecheckKeys = false;
    // What a read of a record fills while its conditions are tested, made at the first such
    // read (a search that reads no record, as a key lookup, makes none); nil: the whole record.
    TQVLFieldSelection Selection{};
    const TQVLFieldSelection* Fields = nullptr;
    bool FieldsSelected = false;

    const TQVLScanSearchCondition* Item(int32_t No) const {
        return No < 0 ? nullptr : List.Items[static_cast<size_t>(No)].get();
    }

    bool NeedsRecordCheck() const {
        for (int32_t i = 0; i < List.Count(); ++i) {
            if (i == Start || i == End) continue;
            const TQVLScanSearchCondition& c = *List.Items[static_cast<size_t>(i)];
            if (c.Expression == nullptr ? c.IndexID != -1 : !c.Expression->IsEmpty()) return true;
        }
        return static_cast<bool>(Cursor->FilterRecord);
    }

    bool RecordMatchesConditions(uint8_t* RecordBuffer) const {
        for (int32_t i = 0; i < List.Count(); ++i) {
            if (i == Start || i == End) continue;
            const TQVLScanSearchCondition& c = *List.Items[static_cast<size_t>(i)];
            const bool holds = c.Expression != nullptr ? ExpressionHolds(c.Expression)
                                                       : ConditionHolds(Table, c, RecordBuffer);
            if (!holds) return false;
        }
        if (!Cursor->FilterRecord) return true;
        if (Cursor->Dataset == nullptr) throw EQVLException(11635, msg::NilPointerOccured);
        uint8_t* saved = Cursor->FCurrentRecordBuffer;
        Cursor->FCurrentRecordBuffer = RecordBuffer;
        struct TRestore {
            TQVLCursor* C;
            uint8_t* B;
            ~TRestore() { C->FCurrentRecordBuffer = B; }
        } restore{Cursor, saved};
        return Cursor->FilterRecord(RecordBuffer, Cursor->Dataset);
    }

    // The fields the conditions that are tested record by record read, and the key of the
    // cursor's index (moves in its order, and positions in it, start from a record's key); False
    // when the whole record is needed.
    bool SelectFields(TQVLFieldSelection& Out) const {
        if (Cursor->FilterRecord) return false;
        std::vector<int32_t> fields;
        for (int32_t i = 0; i < List.Count(); ++i) {
            if ((i == Start || i == End) && !RecheckKeys) continue;
            const TQVLScanSearchCondition& c = *List.Items[static_cast<size_t>(i)];
            if (c.Expression != nullptr) {
                if (!c.Expression->IsEmpty() && !c.Expression->GetReadFields(Cursor, fields))
                    return false;
            } else if (c.IndexID != -1 && !AddIndexFields(Table, c.IndexID, fields)) {
                return false;
            }
        }
        if (Cursor->FIndexID != -1 && !AddIndexFields(Table, Cursor->FIndexID, fields))
            return false;
        return MakeSelection(Table, fields, Out);
    }

    const TQVLFieldSelection* ReadFields() {
        if (!FieldsSelected) {
            FieldsSelected = true;
            if (SelectFields(Selection)) Fields = &Selection;
        }
        return Fields;
    }

    // Reads record Id into the buffer; False when it cannot be read.
    bool ReadByID(const TQVLRecordID& Id) {
        TQVLNavigationInfo info;
        info.GetRecordMode = grmCurrent;
        info.IndexID = -1;
        info.RecordID = Id;
        info.RecordBuffer = Buffer;
        info.ReadFields = ReadFields();
        Table.ReadRecord(SessionID, info);
        return info.GetRecordResult == grrOK;
    }

    // Whether the record in RecordBuffer still meets the conditions the index scan served
    // (always, unless RecheckKeys).
    bool KeysHold(const uint8_t* RecordBuffer) const {
        if (!RecheckKeys) return true;
        for (const int32_t i : {Start, End}) {
            const TQVLScanSearchCondition* c = Item(i);
            if (c == nullptr || c->Expression != nullptr || c->IndexID == -1) continue;
            if (!ConditionHolds(Table, *c, RecordBuffer)) return false;
        }
        return true;
    }

    // An index hit passes when no further check is needed or its record satisfies the list.
    bool HitPasses(const TQVLRecordID& Id, bool NeedsCheck) {
        if (!NeedsCheck && !RecheckKeys) return true;
        if (!ReadByID(Id) || !KeysHold(Buffer)) return false;
        return !NeedsCheck || RecordMatchesConditions(Buffer);
    }

    bool Found(const TQVLRecordID& Id) const {
        if (ResultRecordID != nullptr) *ResultRecordID = Id;
        return true;
    }

    // The search the chosen conditions and the cursor's order call for.
    bool Run();
    bool ByFullScan();
    bool ByCurrentIndex();
    bool InRecordOrder();
    bool InCursorIndexOrder();
    bool WalkKeys(std::vector<TQVLRecordID>& Out);
};

// Runs the index scan of the start (and end) condition from the beginning of the direction,
// calling Hit for every record it finds until Hit answers False.
template <typename THit> void ScanIndex(TSearch& S, TQVLIndex* Index, THit&& Hit) {
    std::unique_ptr<TQVLIndexSearchInfo> info = Index->CreateSearchInfo();
    struct TFree {
        TQVLIndex* I;
        std::unique_ptr<TQVLIndexSearchInfo>& P;
        ~TFree() { I->FreeSearchInfo(P); }
    } free{Index, info};
    bool restart = true;
    TQVLRecordID id{};
    // The records the index holds together with the one found are taken at once.
    TQVLRecordID following[64];
    while (Index->FindRecord(S.SessionID, restart, S.GoForward, S.Item(S.Start), S.Item(S.End),
                             S.Buffer, id, info.get())) {
        restart = false;
        if (!Hit(id)) return;
        for (int32_t n; (n = Index->TakeFollowingRecords(S.SessionID, info.get(), following,
                                                         64)) > 0;)
            for (int32_t i = 0; i < n; ++i)
                if (!Hit(following[i])) return;
    }
}

bool TSearch::Run() {
    if (Start == -1) return ByFullScan();
    if (Start >= List.Count())
        throw EQVLException(10382, msg::SearchInvalidConditionNumber, {Start, List.Count()});
    if (Cursor->FIndexID == -1) return InRecordOrder();
    if (List.Items[static_cast<size_t>(Start)]->IndexID == Cursor->FIndexID) return ByCurrentIndex();
    return InCursorIndexOrder();
}

bool TSearch::ByFullScan() {
    if (Bitmap != nullptr && List.Count() == 0 && !Cursor->FilterRecord) {
        if (!Table.GetInMemory() && !Table.GetTemporary()) Bitmap->SetDistinct(true);
        return false;
    }
    TQVLNavigationInfo info;
    info.RecordID = Cursor->CurrentRecordID;
    info.FirstPosition = Restart && GoForward;
    info.LastPosition = Restart && !GoForward;
    info.GetRecordMode = GoForward ? grmNext : grmPrior;
    info.IndexID = Cursor->FIndexID;
    info.RecordBuffer = Buffer;
    info.ReadFields = ReadFields();
    for (;;) {
        Table.ReadRecord(SessionID, info);
        if (info.GetRecordResult != grrOK) return false;
        if (!RecordMatchesConditions(Buffer)) continue;
        if (Bitmap == nullptr) return Found(info.RecordID);
        Bitmap->ShowRecord(info.RecordID);
    }
}

bool TSearch::ByCurrentIndex() {
    TQVLIndex* index = IndexOf(Table, Cursor->FIndexID, 20058);
    TQVLRecordID id = Cursor->CurrentRecordID;
    if (!Restart && !ReadByID(id)) return false;
    const bool needsCheck = NeedsRecordCheck();
    std::unique_ptr<TQVLIndexSearchInfo> info = index->CreateSearchInfo();
    struct TFree {
        TQVLIndex* I;
        std::unique_ptr<TQVLIndexSearchInfo>& P;
        ~TFree() { I->FreeSearchInfo(P); }
    } free{index, info};
    bool restart = Restart;
    while (index->FindRecord(SessionID, restart, GoForward, Item(Start), Item(End), Buffer, id,
                             info.get())) {
        restart = false;
        if (!HitPasses(id, needsCheck)) continue;
        if (Bitmap == nullptr) return Found(id);
        Bitmap->ShowRecord(id);
    }
    return false;
}

bool TSearch::InRecordOrder() {
    TQVLIndex* index = IndexOf(Table, Item(Start)->IndexID, 20058);
    const bool needsCheck = NeedsRecordCheck();
    const TQVLRecordID current = Cursor->CurrentRecordID;
    bool found = false, stopped = false;
    TQVLRecordID best{};
    ScanIndex(*this, index, [&](const TQVLRecordID& Id) {
        if (!HitPasses(Id, needsCheck)) return true;
        if (StopAtFirstFoundRecord) {
            best = Id;
            found = stopped = true;
            return false;
        }
        if (Bitmap != nullptr) {
            Bitmap->ShowRecord(Id);
            return true;
        }
        // The nearest hit in the direction: after (before) the current record unless
        // restarting, and nearer than the best so far.
        const int32_t dir = GoForward ? 1 : -1;
        if (!Restart && Table.CompareRecordID(Id, current) * dir <= 0) return true;
        if (!found || Table.CompareRecordID(Id, best) * dir < 0) {
            best = Id;
            found = true;
        }
        return true;
    });
    if (Bitmap != nullptr && !stopped) {
        if (!Cursor->FRandomOrder) Bitmap->VisibleRecords().Sort();
        return false;
    }
    return found ? Found(best) : false;
}

// The records a walk of the start condition's index meets from its first key to its last
// bound and that pass the other conditions, in the order the cursor shows them (the index's own
// order, or record order for a cursor without an index). False, with nothing walked, when the
// search would go another way: no index condition to start from, or a cursor shown in another
// index's order.
bool TSearch::WalkKeys(std::vector<TQVLRecordID>& Out) {
    const TQVLScanSearchCondition* start = Item(Start);
    if (start == nullptr || !IsIndexCondition(*start)) return false;
    if (Cursor->FIndexID != -1 && Cursor->FIndexID != start->IndexID) return false;
    TQVLIndex* index = IndexOf(Table, start->IndexID, 20058);
    const bool needsCheck = NeedsRecordCheck();
    ScanIndex(*this, index, [&](const TQVLRecordID& Id) {
        if (HitPasses(Id, needsCheck)) Out.push_back(Id);
        return true;
    });
    if (Cursor->FIndexID == -1 && !Cursor->FRandomOrder) {
        // A key that grows with the rows' order (an ascending id) walks them in record order
        // already.
        const auto before = [this](const TQVLRecordID& A, const TQVLRecordID& B) {
            return Table.CompareRecordID(A, B) < 0;
        };
        if (!std::is_sorted(Out.begin(), Out.end(), before))
            std::sort(Out.begin(), Out.end(), before);
    }
    return true;
}

// Sorts the records and their positions together into the order of the positions.
void SortVisibleRecordsByIndex(TQVLIndex* Index, TQVLRecordIDArray& Records,
                               std::vector<std::unique_ptr<TQVLCursorIndexPosition>>& Positions,
                               int32_t Lo, int32_t Hi) {
    const int32_t count = Records.ItemCount;
    int32_t i = Lo, j = Hi;
    const TQVLCursorIndexPosition* pivot = Positions[static_cast<size_t>((Lo + Hi) / 2)].get();
    // The pivot position may move while swapping: keep the object itself, not its slot.
    do {
        while (Index->CompareRecordPositionsInIndex(Positions[static_cast<size_t>(i)].get(),
                                                    pivot) < 0)
            ++i;
        while (j > 0 && Index->CompareRecordPositionsInIndex(
                            Positions[static_cast<size_t>(j)].get(), pivot) > 0)
            --j;
        if (i <= j) {
            std::swap(Records.Items[i], Records.Items[j]);
            std::swap(Positions[static_cast<size_t>(i)], Positions[static_cast<size_t>(j)]);
            ++i;
            --j;
        }
    } while (i <= j);
    if (j == Hi) throw EQVLException(11330, msg::RecordIDSortingError, {j, i, Hi, Lo, count});
    if (Lo < j) SortVisibleRecordsByIndex(Index, Records, Positions, Lo, j);
    if (i < Hi) SortVisibleRecordsByIndex(Index, Records, Positions, i, Hi);
}

bool TSearch::InCursorIndexOrder() {
    TQVLIndex* cursorIndex = IndexOf(Table, Cursor->FIndexID, 20058);
    TQVLIndex* scanIndex = IndexOf(Table, Item(Start)->IndexID, 20058);
    const int32_t cursorIndexID = Cursor->FIndexID;
    std::vector<std::unique_ptr<TQVLCursorIndexPosition>> positions; // of the bitmap's records
    struct TFreeAll {
        TQVLIndex* I;
        std::vector<std::unique_ptr<TQVLCursorIndexPosition>>& P;
        ~TFreeAll() {
            for (auto& p : P)
                I->FreeIndexPosition(p);
        }
    } freeAll{cursorIndex, positions};
    std::unique_ptr<TQVLCursorIndexPosition> current = cursorIndex->CreateIndexPosition();
    std::unique_ptr<TQVLCursorIndexPosition> best = cursorIndex->CreateIndexPosition();
    std::unique_ptr<TQVLCursorIndexPosition> hit = cursorIndex->CreateIndexPosition();
    struct TFree {
        TQVLIndex* I;
        std::unique_ptr<TQVLCursorIndexPosition>&A, &B, &C;
        ~TFree() {
            I->FreeIndexPosition(A);
            I->FreeIndexPosition(B);
            I->FreeIndexPosition(C);
        }
    } free{cursorIndex, current, best, hit};
    const TQVLRecordID currentID = Cursor->CurrentRecordID;
    auto positionError = [&](int32_t Code) {
        return EQVLException(
            Code, msg::SearchRecordPositionNotFound,
            {cursorIndexID, currentID.PageNo, static_cast<int32_t>(currentID.PageItemNo)});
    };
    if (!Restart) {
        TQVLNavigationInfo info;
        info.GetRecordMode = grmCurrent;
        info.IndexID = -1;
        info.RecordID = currentID;
        info.RecordBuffer = Buffer;
        Table.ReadRecord(SessionID, info);
        if (info.GetRecordResult != grrOK) throw positionError(10387);
        if (Table.CompareRecordID(info.RecordID, currentID) != 0) throw positionError(10415);
        if (!cursorIndex->GetIndexPosition(SessionID, currentID, Buffer, current.get()))
            throw positionError(10386);
    }
    const bool needsCheck = NeedsRecordCheck();
    bool found = false, stopped = false;
    TQVLRecordID bestID{};
    ScanIndex(*this, scanIndex, [&](const TQVLRecordID& Id) {
        // The position in the cursor's index needs the record.
        if (!ReadByID(Id) || !KeysHold(Buffer)) return true;
        if (needsCheck && !RecordMatchesConditions(Buffer)) return true;
        if (StopAtFirstFoundRecord) {
            bestID = Id;
            found = stopped = true;
            return false;
        }
        if (Bitmap != nullptr) {
            std::unique_ptr<TQVLCursorIndexPosition> p = cursorIndex->CreateIndexPosition();
            if (!cursorIndex->GetIndexPosition(SessionID, Id, Buffer, p.get())) {
                cursorIndex->FreeIndexPosition(p);
                throw positionError(11331);
            }
            Bitmap->ShowRecord(Id);
            positions.push_back(std::move(p));
            return true;
        }
        if (!cursorIndex->GetIndexPosition(SessionID, Id, Buffer, hit.get()))
            throw positionError(10432);
        const int32_t dir = GoForward ? 1 : -1;
        if (!Restart &&
            cursorIndex->CompareRecordPositionsInIndex(hit.get(), current.get()) * dir <= 0)
            return true;
        if (!found || cursorIndex->CompareRecordPositionsInIndex(hit.get(), best.get()) * dir < 0) {
            std::swap(hit, best);
            bestID = Id;
            found = true;
        }
        return true;
    });
    if (Bitmap != nullptr && !stopped) {
        TQVLRecordIDArray& records = Bitmap->VisibleRecords();
        if (!Cursor->FRandomOrder) {
            // Positions were kept for the records shown by this search only.
            if (records.ItemCount == static_cast<int32_t>(positions.size()) &&
                records.ItemCount >= 2)
                SortVisibleRecordsByIndex(cursorIndex, records, positions, 0,
                                          records.ItemCount - 1);
            records.SetSorted(false);
        }
        return false;
    }
    return found ? Found(bestID) : false;
}

// The first index condition of the list on the index of Start that bounds the other side of
// the index order than Start does; -1 when Start is not a one-sided bound or there is none.
// Both bounds compare leading key fields, so the records that satisfy both lie between the
// first entry of one and the last of the other.
int32_t OppositeBound(TQVLTableData& TableData, const TQVLScanSearchConditionArray& List,
                      int32_t Start) {
    const TQVLScanSearchCondition& start = *List.Items[static_cast<size_t>(Start)];
    if (!IsIndexCondition(start) || start.KeyRecordBuffer == nullptr) return -1;
    TQVLIndex* index = IndexOf(TableData, start.IndexID, 20059);
    const int32_t side = index->CompareConditions(&start, nullptr);
    if (side == 0) return -1;
    for (int32_t i = 0; i < List.Count(); ++i) {
        const TQVLScanSearchCondition& c = *List.Items[static_cast<size_t>(i)];
        if (i == Start || !IsIndexCondition(c) || c.IndexID != start.IndexID ||
            c.KeyRecordBuffer == nullptr)
            continue;
        if (index->CompareConditions(&c, nullptr) == -side) return i;
    }
    return -1;
}

} // namespace

// ---- Conditions -----------------------------------------------------------------------------

bool ConditionHolds(TQVLTableData& TableData, const TQVLScanSearchCondition& Condition,
                    const uint8_t* RecordBuffer) {
    if (Condition.Condition == scNone || Condition.KeyRecordBuffer == nullptr) return false;
    const int32_t cmp = CompareKeys(TableData, Condition.IndexID, RecordBuffer,
                                    Condition.KeyRecordBuffer, Condition.KeyFieldCount);
    switch (Condition.Condition) {
    case scEqual:
        return cmp == 0;
    case scLower:
        return cmp < 0;
    case scGreater:
        return cmp > 0;
    case scLowerEqual:
        return cmp <= 0;
    case scGreaterEqual:
        return cmp >= 0;
    default:
        return false;
    }
}

TQVLMergeResult MergeConditions(TQVLTableData& TableData, TQVLScanSearchCondition& A,
                                const TQVLScanSearchCondition& B) {
    if (A.KeyRecordBuffer == nullptr || B.KeyRecordBuffer == nullptr) return mrKeep;
    if (A.Condition == scNone || B.Condition == scNone) return mrKeep;
    const int32_t minCount = std::min(A.KeyFieldCount, B.KeyFieldCount);
    const int32_t maxCount = std::max(A.KeyFieldCount, B.KeyFieldCount);
    const int32_t cmp =
        CompareKeys(TableData, A.IndexID, A.KeyRecordBuffer, B.KeyRecordBuffer, minCount);
    const bool aMin = A.KeyFieldCount == minCount, aMax = A.KeyFieldCount == maxCount;
    const bool bMin = B.KeyFieldCount == minCount, bMax = B.KeyFieldCount == maxCount;

    enum { Keep, Empty, TakeA, TakeB, TakeShorter, TakeLonger, TakeLongerEqual } step = Keep;
    const TQVLSearchCondition a = A.Condition, b = B.Condition;
    // Keys equal over the shorter key: an "=" on fewer fields than a "<" or ">" leaves the
    // records whose further fields lie on that side, so both conditions stay.
    const bool aShorter = A.KeyFieldCount < B.KeyFieldCount;
    const bool bShorter = B.KeyFieldCount < A.KeyFieldCount;
    if (a == scEqual) {
        if (b == scEqual)
            step = cmp == 0 ? TakeLonger : Empty;
        else if (b == scLower)
            step = cmp < 0 ? TakeA : (cmp == 0 && aShorter) ? Keep : Empty;
        else if (b == scGreater)
            step = cmp > 0 ? TakeA : (cmp == 0 && aShorter) ? Keep : Empty;
        else if (b == scLowerEqual)
            step = cmp > 0 ? Empty : (cmp < 0 || aMax) ? TakeA : Keep;
        else
            step = cmp < 0 ? Empty : (cmp > 0 || aMax) ? TakeA : Keep;
    } else if (a == scLower) {
        if (b == scEqual)
            step = cmp > 0 ? TakeB : (cmp == 0 && bShorter) ? Keep : Empty;
        else if (b == scLower)
            step = cmp < 0 ? TakeA : cmp == 0 ? TakeShorter : TakeB;
        else if (b == scGreater)
            step = cmp <= 0 ? Empty : Keep;
        else if (b == scLowerEqual)
            step = cmp <= 0 ? TakeA : TakeB;
        else
            step = (cmp < 0 || (cmp == 0 && aMin)) ? Empty : Keep;
    } else if (a == scGreater) {
        if (b == scEqual)
            step = cmp < 0 ? TakeB : (cmp == 0 && bShorter) ? Keep : Empty;
        else if (b == scLower)
            step = cmp >= 0 ? Empty : Keep;
        else if (b == scGreater)
            step = cmp > 0 ? TakeA : cmp < 0 ? TakeB : TakeShorter;
        else if (b == scLowerEqual)
            step = (cmp > 0 || (cmp == 0 && aMin)) ? Empty : Keep;
        else
            step = cmp >= 0 ? TakeA : TakeB;
    } else if (a == scLowerEqual) {
        if (b == scEqual)
            step = cmp < 0 ? Empty : (cmp > 0 || bMax) ? TakeB : Keep;
        else if (b == scLower)
            step = cmp < 0 ? TakeA : cmp > 0 ? TakeB : Keep;
        else if (b == scGreater)
            step = (cmp < 0 || (cmp == 0 && bMin)) ? Empty : Keep;
        else if (b == scLowerEqual)
            step = cmp < 0 ? TakeA : cmp == 0 ? TakeLonger : TakeB;
        else
            step = cmp < 0 ? Empty : (cmp == 0 && minCount == maxCount) ? TakeLongerEqual : Keep;
    } else { // scGreaterEqual
        if (b == scEqual)
            step = cmp > 0 ? Empty : (cmp < 0 || bMax) ? TakeB : Keep;
        else if (b == scLower)
            step = (cmp > 0 || (cmp == 0 && bMin)) ? Empty : Keep;
        else if (b == scGreater)
            step = cmp <= 0 ? TakeB : TakeA;
        else if (b == scLowerEqual)
            step = cmp > 0 ? Empty : (cmp == 0 && minCount == maxCount) ? TakeLongerEqual : Keep;
        else
            step = cmp > 0 ? TakeA : cmp < 0 ? TakeB : TakeLonger;
    }
    if (step == Keep) return mrKeep;
    if (step == Empty) return mrEmpty;
    const TQVLScanSearchCondition* from = &A;
    switch (step) {
    case TakeB:
        from = &B;
        break;
    case TakeShorter:
        from = aMin ? &A : &B;
        break;
    case TakeLonger:
    case TakeLongerEqual:
        from = aMax ? &A : &B;
        break;
    default:
        break;
    }
    TQVLScanSearchCondition r;
    r.IndexID = A.IndexID;
    r.Condition = step == TakeLongerEqual ? scEqual : from->Condition;
    r.KeyRecordBuffer = from->KeyRecordBuffer;
    r.KeyFieldCount = from->KeyFieldCount;
    A.Assign(r);
    return mrChanged;
}

void RemoveDuplicateConditions(TQVLTableData& TableData, TQVLScanSearchConditionArray& List) {
    for (bool removed = true; removed;) {
        removed = false;
        for (int32_t i = 0; i < List.Count() && !removed; ++i)
            for (int32_t j = i + 1; j < List.Count() && !removed; ++j)
                if (IsSameCondition(TableData, *List.Items[static_cast<size_t>(i)],
                                    *List.Items[static_cast<size_t>(j)])) {
                    List.Delete(j);
                    removed = true;
                }
    }
}

namespace {

// MergeAllConditions for a list of any length: the merged list is built anew from copies.
bool MergeAllConditionsCopying(TQVLTableData& TableData, TQVLScanSearchConditionArray& List) {
    std::vector<int32_t> indexIDs;
    for (const auto& item : List.Items) {
        if (item->Expression != nullptr) {
            if (item->Expression->IsIncompatible()) return false;
        } else if (item->IndexID != -1 &&
                   std::find(indexIDs.begin(), indexIDs.end(), item->IndexID) == indexIDs.end()) {
            indexIDs.push_back(item->IndexID);
        }
    }
    TQVLScanSearchConditionArray merged;
    for (int32_t indexID : indexIDs) {
        for (const auto& item : List.Items) {
            if (!IsIndexCondition(*item) || item->IndexID != indexID) continue;
            bool absorbed = false;
            for (auto& kept : merged.Items) {
                if (kept->IndexID != indexID) continue;
                const TQVLMergeResult r = MergeConditions(TableData, *kept, *item);
                if (r == mrEmpty) return false;
                if (r == mrChanged) {
                    absorbed = true;
                    break;
                }
            }
            if (!absorbed) merged.AddCondition(*item);
        }
    }
    RemoveDuplicateConditions(TableData, merged);
    for (const auto& item : List.Items)
        if (item->Expression != nullptr) merged.AddExpression(item->Expression);
    List.Items = std::move(merged.Items);
    return true;
}

} // namespace

bool MergeAllConditions(TQVLTableData& TableData, TQVLScanSearchConditionArray& List) {
    // A search's list holds a few conditions: they are merged in place, without a list or a
    // condition made anew (a seek allocates nothing here). A longer list is copied.
    constexpr size_t kInPlace = 16;
    auto& items = List.Items;
    const size_t count = items.size();
    if (count > kInPlace) return MergeAllConditionsCopying(TableData, List);
    int32_t indexIDs[kInPlace];
    size_t idCount = 0;
    for (const auto& item : items) {
        if (item->Expression != nullptr) {
            if (item->Expression->IsIncompatible()) return false;
        } else if (item->IndexID != -1 &&
                   std::find(indexIDs, indexIDs + idCount, item->IndexID) == indexIDs + idCount) {
            indexIDs[idCount++] = item->IndexID;
        }
    }
    // The merged index conditions, by position, grouped by index in order of first appearance;
    // a merge changes the kept condition in place, so every condition is saved first and put
    // back when the list turns out empty (it is left as it was).
    TQVLScanSearchCondition saved[kInPlace];
    for (size_t i = 0; i < count; ++i)
        saved[i].Assign(*items[i]);
    const auto restore = [&] {
        for (size_t i = 0; i < count; ++i)
            items[i]->Assign(saved[i]);
    };
    size_t kept[kInPlace];
    size_t keptCount = 0;
    for (size_t g = 0; g < idCount; ++g) {
        const size_t groupStart = keptCount;
        for (size_t i = 0; i < count; ++i) {
            TQVLScanSearchCondition& item = *items[i];
            if (!IsIndexCondition(item) || item.IndexID != indexIDs[g]) continue;
            bool absorbed = false;
            for (size_t k = groupStart; k < keptCount; ++k) {
                const TQVLMergeResult r = MergeConditions(TableData, *items[kept[k]], item);
                if (r == mrEmpty) {
                    restore();
                    return false;
                }
                if (r == mrChanged) {
                    absorbed = true;
                    break;
                }
            }
            if (!absorbed) kept[keptCount++] = i;
        }
    }
    // The list in its merged order: the kept index conditions, then the expressions; the
    // absorbed conditions go.
    std::unique_ptr<TQVLScanSearchCondition> order[kInPlace];
    size_t orderCount = 0;
    for (size_t k = 0; k < keptCount; ++k)
        order[orderCount++] = std::move(items[kept[k]]);
    const size_t indexPart = orderCount;
    for (size_t i = 0; i < count; ++i)
        if (items[i] != nullptr && items[i]->Expression != nullptr)
            order[orderCount++] = std::move(items[i]);
    items.clear();
    for (size_t i = 0; i < indexPart; ++i)
        items.push_back(std::move(order[i]));
    RemoveDuplicateConditions(TableData, List);
    for (size_t i = indexPart; i < orderCount; ++i)
        items.push_back(std::move(order[i]));
    return true;
}

void ChooseScanConditions(TQVLTableData& TableData, TQVLCursor* Cursor,
                          const TQVLScanSearchConditionArray& List, bool GoForward,
                          int32_t& StartCondition, int32_t& EndCondition) {
    StartCondition = EndCondition = -1;
    const int32_t count = List.Count();
    auto item = [&](int32_t i) -> const TQVLScanSearchCondition& {
        return *List.Items[static_cast<size_t>(i)];
    };
    // 1. An equality, preferably on an index that is unique for search.
    int32_t equalCount = 0, lastEqual = -1, indexCount = 0, lastIndex = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (!IsIndexCondition(item(i))) continue;
        ++indexCount;
        lastIndex = i;
        if (item(i).Condition != scEqual) continue;
        if (StartCondition == -1 && IsIndexUniqueForSearch(TableData, item(i).IndexID))
            StartCondition = i;
        ++equalCount;
        lastEqual = i;
    }
    if (StartCondition == -1 && equalCount == 1) StartCondition = lastEqual;
    if (StartCondition == -1 && indexCount == 1 && item(lastIndex).IndexID == Cursor->FIndexID)
        StartCondition = lastIndex;
    // One index condition, or one range of two bounds on one index: the estimate below could
    // only choose it or fall back to it, so it is taken without two descents of the index.
    if (StartCondition == -1 && (indexCount == 1 || indexCount == 2)) {
        int32_t first = 0;
        while (!IsIndexCondition(item(first))) ++first;
        // An index the table does not have fails as the estimate would have failed.
        IndexOf(TableData, item(first).IndexID, 20058);
        if (indexCount == 1 ||
            (lastIndex == first + 1 && item(first).IndexID == item(lastIndex).IndexID &&
             OppositeBound(TableData, List, first) == lastIndex))
            StartCondition = first;
    }
    // 2. The range that the indexes estimate smallest, when it is small enough.
    if (StartCondition == -1) {
        const int64_t recordCount = TableData.InternalGetRecordCount();
        const int32_t sessionID = CursorSessionID(Cursor);
        int64_t best = recordCount;
        for (int32_t i = 0; i < count; ++i) {
            if (!IsIndexCondition(item(i))) continue;
            int32_t second = -1;
            if (i + 1 < count && IsIndexCondition(item(i + 1)) &&
                item(i + 1).IndexID == item(i).IndexID)
                second = i + 1;
            TQVLIndex* index = IndexOf(TableData, item(i).IndexID, 20058);
            const int64_t estimate = index->GetApproxRangeRecordCount(
                sessionID, recordCount, &item(i), second == -1 ? nullptr : &item(second));
            if (estimate < best) {
                best = estimate;
                StartCondition = i;
                EndCondition = second;
            }
            if (second != -1) i = second;
        }
        if (StartCondition != -1) {
            int64_t limit = recordCount;
            if (Cursor->FIndexID == -1) {
                int64_t recNo = -1;
                if (TableData.GetRecordManager() != nullptr)
                    recNo = TableData.GetRecordManager()->GetApproximateRecNo(
                        Cursor->CurrentRecordID, sessionID);
                limit = (recordCount - recNo) / 5;
            }
            // best * best > limit, without overflowing.
            if (best > 0 && (limit < 0 || best > limit / best || (best * best > limit))) {
                StartCondition = EndCondition = -1;
            }
        }
    }
    // 3. The first index condition.
    if (StartCondition == -1) {
        for (int32_t i = 0; i < count && StartCondition == -1; ++i)
            if (IsIndexCondition(item(i))) StartCondition = i;
    }
    // A one-sided start takes a bound of the other side on the same index as its end, so that
    // the scan stops where the range ends instead of reading on to the end of the index and
    // testing every record it passes against that bound.
    if (StartCondition != -1 && EndCondition == -1)
        EndCondition = OppositeBound(TableData, List, StartCondition);
    if (StartCondition != -1 && EndCondition != -1) {
        TQVLIndex* index = IndexOf(TableData, item(StartCondition).IndexID, 20059);
        const int32_t order = index->CompareConditions(&item(StartCondition), &item(EndCondition));
        if (GoForward ? order > 0 : order < 0) std::swap(StartCondition, EndCondition);
    }
}

// ---- Table data members ---------------------------------------------------------------------

void TQVLTableData::ReadRecord(int32_t SessionID, TQVLNavigationInfo& NavigationInfo) {
    if (FRecordManager == nullptr) throw EQVLException(10015, msg::NilPointerOccured);
    if (FIndexManager == nullptr) throw EQVLException(10380, msg::NilPointerOccured);
    if (NavigationInfo.RecordBuffer == nullptr) throw EQVLException(10016, msg::NilPointerOccured);
    NavigationInfo.SessionID = SessionID;
    if (NavigationInfo.IndexID != -1 && NavigationInfo.GetRecordMode != grmCurrent) {
        FIndexManager->GetRecordBuffer(SessionID, NavigationInfo);
    } else {
        FRecordManager->SetRepair(FRepair);
        FRecordManager->GetRecordBuffer(NavigationInfo);
    }
}

const TQVLFieldSelection* TQVLTableData::SelectiveReadFields(TQVLCursor* Cursor) {
    if (!Cursor->GetSelectiveReads()) return nullptr;
    TQVLCursor::TSelectiveCache& cache = Cursor->FSelectiveCache;
    const void* filter = Cursor->FFilterExpression.get();
    const void* sqlFilter = Cursor->FSQLFilterExpression;
    if (cache.Generation != Cursor->SelectiveGeneration() || cache.Filter != filter ||
        cache.SQLFilter != sqlFilter || cache.IndexID != Cursor->FIndexID ||
        cache.FilterRecord != static_cast<bool>(Cursor->FilterRecord)) {
        // What the cursor's own restrictions read joins the fields learned (a new generation
        // when any is new, so that buffers read before know they lack it).
        std::vector<int32_t> fields;
        const bool restricted = AddCursorRestrictionFields(*this, Cursor, fields);
        for (int32_t no : fields) Cursor->AddSelectiveField(no);
        fields = Cursor->SelectiveFields();
        cache.Whole = !restricted || !MakeSelection(*this, fields, cache.Selection);
        cache.Generation = Cursor->SelectiveGeneration();
        cache.Filter = filter;
        cache.SQLFilter = sqlFilter;
        cache.IndexID = Cursor->FIndexID;
        cache.FilterRecord = static_cast<bool>(Cursor->FilterRecord);
    }
    return cache.Whole ? nullptr : &cache.Selection;
}

TQVLGetRecordResult TQVLTableData::ReadCursorRecord(TQVLCursor* Cursor,
                                                    TQVLGetRecordMode GetRecordMode,
                                                    const TQVLFieldSelection* ReadFields) {
    try {
        TQVLNavigationInfo info;
        info.ReadFields = ReadFields;
        info.GetRecordMode = GetRecordMode;
        info.IndexID = Cursor->FIndexID;
        info.RecordBuffer = Cursor->FCurrentRecordBuffer;
        info.RecordID = Cursor->CurrentRecordID;
        info.FirstPosition = Cursor->FirstPosition;
        info.LastPosition = Cursor->LastPosition;
        ReadRecord(CursorSessionID(Cursor), info);
        Cursor->CurrentRecordID = info.RecordID;
        Cursor->FirstPosition = info.FirstPosition;
        Cursor->LastPosition = info.LastPosition;
        return info.GetRecordResult;
    } catch (...) {
        RethrowIfSevere();
        return grrError;
    }
}

TQVLGetRecordResult TQVLTableData::StepToNeighbour(TQVLCursor* Cursor,
                                                   TQVLGetRecordMode GetRecordMode) {
    if (Cursor->IsViewRestricted()) return GetRecordBuffer(Cursor, GetRecordMode);
    TQVLFieldSelection selection;
    bool selected = false;
    try {
        if (InternalGetRecordCount() == 0) return grrEOF;
        // Only the record's place is wanted; a move in index order starts from the key.
        std::vector<int32_t> fields;
        selected = (Cursor->FIndexID == -1 || AddIndexFields(*this, Cursor->FIndexID, fields)) &&
                   MakeSelection(*this, fields, selection);
    } catch (...) {
        RethrowIfSevere();
        return grrError;
    }
    return ReadCursorRecord(Cursor, GetRecordMode, selected ? &selection : nullptr);
}

bool TQVLTableData::IsRecordInRange(TQVLCursor* Cursor) {
    if (Cursor->FIndexID == -1) return true;
    const uint8_t* record = Cursor->FCurrentRecordBuffer;
    if (Cursor->FRangeStartBuffer != nullptr) {
        const int32_t cmp = CompareKeys(*this, Cursor->FIndexID, record, Cursor->FRangeStartBuffer,
                                        Cursor->FRangeStartKeyFieldCount);
        if (cmp < 0 || (cmp == 0 && Cursor->FRangeStartExclusive)) return false;
    }
    if (Cursor->FRangeEndBuffer != nullptr) {
        const int32_t cmp = CompareKeys(*this, Cursor->FIndexID, record, Cursor->FRangeEndBuffer,
                                        Cursor->FRangeEndKeyFieldCount);
        if (cmp > 0 || (cmp == 0 && Cursor->FRangeEndExclusive)) return false;
    }
    return true;
}

bool TQVLTableData::RecordPassesRestrictions(TQVLCursor* Cursor) {
    if (!IsRecordInRange(Cursor)) return false;
    for (TQVLSearchExpression* e : {Cursor->FFilterExpression.get(), Cursor->FSQLFilterExpression}) {
        if (e == nullptr) continue;
        e->AssignCursorBuffer(Cursor->FCurrentRecordBuffer);
        if (!ExpressionHolds(e)) return false;
    }
    if (Cursor->FilterRecord) {
        if (Cursor->Dataset == nullptr) throw EQVLException(11635, msg::NilPointerOccured);
        return Cursor->FilterRecord(Cursor->FCurrentRecordBuffer, Cursor->Dataset);
    }
    return true;
}

namespace {

// Every condition of a search of Cursor, in one list: the key condition, the search
// expression, the cursor's filters and its range.
void CollectConditions(TQVLCursor* Cursor, TQVLSearchExpression* SearchExpression,
                       const TQVLScanSearchCondition* KeyCondition,
                       TQVLScanSearchConditionArray& List) {
    if (KeyCondition != nullptr) List.AddCondition(*KeyCondition);
    if (SearchExpression != nullptr) List.AddExpression(SearchExpression);
    if (Cursor->FFilterExpression != nullptr) List.AddExpression(Cursor->FFilterExpression.get());
    if (Cursor->FSQLFilterExpression != nullptr) List.AddExpression(Cursor->FSQLFilterExpression);
    if (Cursor->IsRangeApplied() && Cursor->FIndexID != -1) {
        TQVLScanSearchCondition bound;
        bound.IndexID = Cursor->FIndexID;
        if (Cursor->FRangeStartBuffer != nullptr) {
            bound.Condition = Cursor->FRangeStartExclusive ? scGreater : scGreaterEqual;
            bound.KeyRecordBuffer = Cursor->FRangeStartBuffer;
            bound.KeyFieldCount = Cursor->FRangeStartKeyFieldCount;
            List.AddCondition(bound);
        }
        if (Cursor->FRangeEndBuffer != nullptr) {
            bound.Condition = Cursor->FRangeEndExclusive ? scLower : scLowerEqual;
            bound.KeyRecordBuffer = Cursor->FRangeEndBuffer;
            bound.KeyFieldCount = Cursor->FRangeEndKeyFieldCount;
            List.AddCondition(bound);
        }
    }
}

// The expressions get their comparisons back whatever happens. On the normal path a failure to
// put one back is raised; while a search error unwinds, an entry that cannot go back frees its
// own key buffer and node.
struct TReturnConditions {
    TQVLScanSearchConditionArray& L;
    TQVLExtractedConditionsInfo& E;
    bool Done = false;
    void Return() {
        Done = true;
        L.ReturnConditionsToExpressions(E);
    }
    ~TReturnConditions() {
        if (Done) return;
        try {
            L.ReturnConditionsToExpressions(E);
        } catch (...) {
        }
    }
};

std::atomic<bool> gKeySeekAllowed{true};

// Whether the merged conditions pin at most one record: an equality on every column of a
// unique (or primary) index. A unique index holds each key once, a NULL key included.
bool PinsOneKey(TQVLTableData& Table, const TQVLScanSearchConditionArray& List) {
    for (const auto& item : List.Items) {
        const TQVLScanSearchCondition& c = *item;
        if (!IsIndexCondition(c) || c.Condition != scEqual || c.KeyRecordBuffer == nullptr)
            continue;
        const auto* def = static_cast<const TQVLIndexDef*>(
            IndexManagerOf(Table).GetIndexDefs().GetDefByObjectId(c.IndexID));
        if (def == nullptr || !(def->FUnique || def->FPrimary) || def->GetColumnCount() == 0)
            continue;
        if (c.KeyFieldCount >= def->GetColumnCount()) return true;
    }
    return false;
}

// The condition of a cursor restricted by nothing but an SQL filter of one equality that an
// index serves as its whole unique key (a point look-up), its key written with the filter's
// value of now into the cursor's EqualityKeyBuffer: the list ExtractConditionsFromExpressions and
// MergeAllConditions would leave, without taking the comparison out of the filter and giving
// it back, made List's only condition. False for any other cursor, List then holding nothing
// to search with.
bool EqualityKeyOnly(TQVLTableData& Table, TQVLCursor* Cursor, TQVLScanSearchConditionArray& List) {
    TQVLSearchExpression* filter = Cursor->FSQLFilterExpression;
    if (filter == nullptr || Cursor->FFilterExpression != nullptr || Cursor->FilterRecord ||
        Cursor->IsRangeApplied() || Cursor->FRecordBufferSize <= 0)
        return false;
    TQVLScanSearchCondition key;
    if (!filter->EqualityKeyCondition(&IndexManagerOf(Table).GetIndexDefs(), Cursor, key))
        return false;
    List.SetOnlyCondition(key);
    return PinsOneKey(Table, List);
}

// The conditions of a cursor restricted by nothing but an SQL filter whose every part an index
// serves (a range as `a >= :lo AND a < :hi`), their keys written with the filter's values of
// now into the cursor's key buffers: the list ExtractConditionsFromExpressions would leave
// before merging, less the filter it would leave empty, without taking the comparisons out of
// the filter and giving them back. False for any other cursor; List is then empty.
bool KeptConditionsOnly(TQVLTableData& Table, TQVLCursor* Cursor,
                        TQVLScanSearchConditionArray& List) {
    TQVLSearchExpression* filter = Cursor->FSQLFilterExpression;
    if (filter == nullptr || Cursor->FFilterExpression != nullptr || Cursor->FilterRecord ||
        Cursor->IsRangeApplied() || Cursor->FRecordBufferSize <= 0)
        return false;
    if (filter->KeptKeyConditions(&IndexManagerOf(Table).GetIndexDefs(), Cursor, List)) return true;
    List.Items.clear();
    return false;
}

// What a walk and a seek of merged conditions set up alike: where the conditions start and end,
// forward from the start, the cursor's session, whether a hit's key is read again (a memory
// table whose rows may hold changes its indexes lack yet), and the conditions' buffer.
void PrepareKeySearch(TSearch& Search, TSearchBuffer& Buffer) {
    TQVLTableData& table = Search.Table;
    ChooseScanConditions(table, Search.Cursor, Search.List, true, Search.Start, Search.End);
    Search.Restart = true;
    Search.GoForward = true;
    Search.SessionID = CursorSessionID(Search.Cursor);
    Search.RecheckKeys = table.GetInMemory() && !table.GetTemporary() && table.RowsMayLeadIndexes();
    Search.Buffer = Buffer.Get();
    for (const auto& item : Search.List.Items)
        if (item->Expression != nullptr) item->Expression->AssignCursorBuffer(Search.Buffer);
}

// Walks the index that the merged conditions start from (WalkKeys) for the cursor; False when
// the search would go another way and the caller builds the visible-record set.
bool WalkMergedConditions(TQVLTableData& Table, TQVLCursor* Cursor,
                          TQVLScanSearchConditionArray& List, std::vector<TQVLRecordID>& Out) {
    TSearch search{Table, Cursor, List};
    TSearchBuffer buffer(Table, Cursor);
    PrepareKeySearch(search, buffer);
    return search.WalkKeys(Out);
}

// The one record a search of conditions that pin one key finds for the cursor's seek. Asked
// under the table's read lock, as WalkMergedConditions is: a memory table whose rows hold no
// change its indexes lack yet needs no second read of the hit to test its key again.
bool SeekOneKey(TQVLTableData& Table, TQVLCursor* Cursor, TQVLScanSearchConditionArray& List,
                TQVLRecordID& Found) {
    // One equality and nothing else to test: the first index entry of the key is the record
    // the scan below would hand out first, found by one descent of the index without a scan's
    // state. No entry of the key: no record. A memory table whose rows may hold changes its
    // indexes lack yet tests the record's key as the scan does; one that fails it, and an
    // index kind without the seek, leave the search to the scan.
    if (List.Count() == 1 && !Cursor->FilterRecord) {
        const TQVLScanSearchCondition& c = *List.Items.front();
        if (IsIndexCondition(c) && c.Condition == scEqual && c.KeyRecordBuffer != nullptr) {
            TQVLRecordID id{};
            const int32_t sessionID = CursorSessionID(Cursor);
            const int32_t seek = IndexOf(Table, c.IndexID, 20058)->SeekEqualKey(sessionID, c, id);
            if (seek == 0) return false;
            if (seek > 0) {
                bool passes = true;
                if (Table.GetInMemory() && !Table.GetTemporary() && Table.RowsMayLeadIndexes()) {
                    TSearch check{Table, Cursor, List};
                    TSearchBuffer buffer(Table, Cursor);
                    check.Start = 0;
                    check.SessionID = sessionID;
                    check.RecheckKeys = true;
                    check.Buffer = buffer.Get();
                    passes = check.HitPasses(id, false);
                }
                if (passes) {
                    Found = id;
                    return true;
                }
            }
        }
    }
    TSearch search{Table, Cursor, List};
    TSearchBuffer buffer(Table, Cursor);
    PrepareKeySearch(search, buffer);
    search.ResultRecordID = &Found;
    search.StopAtFirstFoundRecord = true;
    return search.Run();
}

} // namespace

bool TQVLTableData::FindRecord(TQVLCursor* Cursor, TQVLSearchExpression* SearchExpression,
                               const TQVLScanSearchCondition* KeyCondition, bool Restart,
                               bool GoForward, TQVLRecordID* ResultRecordID,
                               TQVLRecordBitmap* RecordBitmap, bool InternalCall,
                               bool StopAtFirstFoundRecord) {
    (void)InternalCall; // read by the lockable table only
    if (Cursor == nullptr) throw EAssertionFailed("Table data: nil cursor");
    if (InternalGetRecordCount() <= 0) return false;
    TQVLScanSearchConditionArray list;
    CollectConditions(Cursor, SearchExpression, KeyCondition, list);
    TQVLExtractedConditionsInfo extracted;
    TReturnConditions giveBack{list, extracted};
    if (FIndexManager != nullptr)
        list.ExtractConditionsFromExpressions(&FIndexManager->GetIndexDefs(), extracted);
    const bool result = FindRecordWithConditions(Cursor, list, Restart, GoForward, ResultRecordID,
                                                 RecordBitmap, StopAtFirstFoundRecord);
    giveBack.Return();
    return result;
}

void TQVLTableData::SetKeySeekAllowed(bool Value) noexcept {
    gKeySeekAllowed.store(Value);
}

bool TQVLTableData::SeekVisibleRecord(TQVLCursor* Cursor) {
    TQVLCursor::TKeySeek& seek = Cursor->FKeySeek;
    if (seek.Active) return true;
    if (!gKeySeekAllowed.load() || FIndexManager == nullptr || Cursor->FRecordBitmap == nullptr ||
        InternalGetRecordCount() <= 0) {
        BuildVisibleRecords(Cursor);
        return false;
    }
    // A point look-up by the filter's one equality skips the taking out and merging; its
    // condition goes into the list the cursor keeps for it.
    if (EqualityKeyOnly(*this, Cursor, seek.Conditions)) {
        const uint64_t atRowChange = GetRowChangeCount();
        std::vector<TQVLRecordID> ids = std::move(seek.Records);
        ids.clear();
        TQVLRecordID found{};
        if (SeekOneKey(*this, Cursor, seek.Conditions, found)) ids.push_back(found);
        seek.Reset();
        seek.Active = true;
        seek.Records = std::move(ids);
        seek.AtRowChange = atRowChange;
        return true;
    }
    TQVLScanSearchConditionArray list;
    // A filter that the index conditions cover whole (a range) is not taken apart either: its
    // conditions are written where the cursor keeps them. A walk that would go another way
    // leaves the search to the general way below.
    if (KeptConditionsOnly(*this, Cursor, list)) {
        const bool possible = MergeAllConditions(*this, list);
        const uint64_t atRowChange = GetRowChangeCount();
        std::vector<TQVLRecordID> ids = std::move(seek.Records);
        ids.clear();
        bool walked = true;
        if (possible && PinsOneKey(*this, list)) {
            TQVLRecordID found{};
            if (SeekOneKey(*this, Cursor, list, found)) ids.push_back(found);
        } else if (possible) {
            walked = WalkMergedConditions(*this, Cursor, list, ids);
        }
        if (walked) {
            seek.Reset();
            seek.Active = true;
            seek.Records = std::move(ids);
            seek.AtRowChange = atRowChange;
            return true;
        }
        seek.Records = std::move(ids);
        list.Items.clear();
    }
    CollectConditions(Cursor, nullptr, nullptr, list);
    TQVLExtractedConditionsInfo extracted;
    TReturnConditions giveBack{list, extracted};
    list.ExtractConditionsFromExpressions(&FIndexManager->GetIndexDefs(), extracted);
    // Conditions that exclude each other show nothing: the set is empty.
    const bool possible = MergeAllConditions(*this, list);
    // Taken before the index is walked, as a visible-record set takes it.
    const uint64_t atRowChange = GetRowChangeCount();
    // The ids go into the room the cursor's last seek left.
    std::vector<TQVLRecordID> ids = std::move(seek.Records);
    ids.clear();
    if (possible && PinsOneKey(*this, list)) {
        // At most one record passes, so the first one the search meets is the set, whatever
        // scan it chooses and whatever the cursor's order.
        TQVLRecordID found{};
        if (SeekOneKey(*this, Cursor, list, found)) ids.push_back(found);
    } else if (possible && !WalkMergedConditions(*this, Cursor, list, ids)) {
        // The set, from the conditions already taken out.
        FillVisibleRecords(Cursor, &list);
        giveBack.Return();
        return false;
    }
    giveBack.Return();
    seek.Reset();
    seek.Active = true;
    seek.Records = std::move(ids);
    seek.AtRowChange = atRowChange;
    return true;
}

void TQVLTableData::KeepVisibleRecords(TQVLCursor* Cursor) {
    TQVLCursor::TKeySeek& seek = Cursor->FKeySeek;
    if (!seek.Active) return;
    TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    seek.Active = false;
    const std::vector<TQVLRecordID> ids = std::move(seek.Records);
    const uint64_t atRowChange = seek.AtRowChange;
    seek.Reset();
    if (bitmap == nullptr) return;
    // The set a build at the walk's time would have made, in the same order.
    bitmap->SetActive(false);
    bitmap->SetIndexed(Cursor->FIndexID != -1);
    bitmap->PrepareBitmapForActivation();
    if (InternalGetRecordCount() <= 0 && ids.empty()) return;
    bitmap->SetBuiltAtRowChange(atRowChange);
    for (const TQVLRecordID& id : ids)
        bitmap->ShowRecord(id);
    bitmap->SetActive(true);
}

bool TQVLTableData::FindRecordWithConditions(TQVLCursor* Cursor, TQVLScanSearchConditionArray& list,
                                             bool Restart, bool GoForward,
                                             TQVLRecordID* ResultRecordID,
                                             TQVLRecordBitmap* RecordBitmap,
                                             bool StopAtFirstFoundRecord) {
    if (!MergeAllConditions(*this, list)) return false;
    return SearchMergedConditions(Cursor, list, Restart, GoForward, ResultRecordID, RecordBitmap,
                                  StopAtFirstFoundRecord);
}

bool TQVLTableData::SearchMergedConditions(TQVLCursor* Cursor, TQVLScanSearchConditionArray& list,
                                           bool Restart, bool GoForward,
                                           TQVLRecordID* ResultRecordID,
                                           TQVLRecordBitmap* RecordBitmap,
                                           bool StopAtFirstFoundRecord) {
    TSearch search{*this, Cursor, list};
    ChooseScanConditions(*this, Cursor, list, GoForward, search.Start, search.End);
    search.Restart = Restart;
    search.GoForward = GoForward;
    search.ResultRecordID = ResultRecordID;
    search.Bitmap = RecordBitmap;
    search.StopAtFirstFoundRecord = StopAtFirstFoundRecord;
    search.SessionID = CursorSessionID(Cursor);
    search.RecheckKeys = FInMemory && !FTemporary;
    TSearchBuffer buffer(*this, Cursor);
    search.Buffer = buffer.Get();
    // A record read to be tested fills only what the tests and the moves read (ReadFields):
    // found records are passed on by id, and whoever reads one reads it whole.
    for (const auto& item : list.Items)
        if (item->Expression != nullptr) item->Expression->AssignCursorBuffer(search.Buffer);

    return search.Run();
}

bool TQVLTableData::VisibleRecordsMayBeStale(const TQVLCursor* Cursor) const noexcept {
    if (Cursor->FKeySeek.Active) return Cursor->FKeySeek.AtRowChange != GetRowChangeCount();
    const TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    return bitmap != nullptr && bitmap->GetBuiltAtRowChange() != GetRowChangeCount();
}

void TQVLTableData::BuildVisibleRecords(TQVLCursor* Cursor) {
    FillVisibleRecords(Cursor, nullptr);
}

void TQVLTableData::FillVisibleRecords(TQVLCursor* Cursor, TQVLScanSearchConditionArray* Merged) {
    TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    if (bitmap == nullptr) throw EQVLException(11635, msg::NilPointerOccured);
    Cursor->FKeySeek.Reset();
    bitmap->SetActive(false);
    bitmap->SetIndexed(Cursor->FIndexID != -1);
    bitmap->PrepareBitmapForActivation();
    if (InternalGetRecordCount() <= 0) return;
    uint8_t* savedPosition = Cursor->SavePosition();
    uint8_t* savedBuffer = Cursor->FCurrentRecordBuffer;
    uint8_t* scratch = nullptr;
    struct TRestore {
        TQVLCursor* C;
        uint8_t*& Position;
        uint8_t* Buffer;
        uint8_t*& Scratch;
        ~TRestore() {
            C->FreeRecordBuffer(Scratch);
            C->FCurrentRecordBuffer = Buffer;
            C->RestorePosition(Position);
            C->FreePosition(Position);
        }
    } restore{Cursor, savedPosition, savedBuffer, scratch};
    scratch = Cursor->AllocateRecordBuffer();
    Cursor->FCurrentRecordBuffer = scratch;
    Cursor->FirstPosition = true;
    Cursor->LastPosition = false;
    // Taken before the first row is read: any change the scan may meet moves the count on.
    bitmap->SetBuiltAtRowChange(GetRowChangeCount());
    if (Merged != nullptr)
        SearchMergedConditions(Cursor, *Merged, true, true, nullptr, bitmap, false);
    else
        FindRecord(Cursor, nullptr, nullptr, true, true, nullptr, bitmap, true, false);
    bitmap->SetActive(true);
}

void TQVLTableData::ShowRecord(TQVLCursor* Cursor) {
    KeepVisibleRecords(Cursor);
    TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    if (bitmap == nullptr) throw EQVLException(11635, msg::NilPointerOccured);
    const TQVLRecordID id = Cursor->CurrentRecordID;
    TQVLRecordID prior{};
    bool hasPrior = false;
    {
        uint8_t* saved = Cursor->FCurrentRecordBuffer;
        TSearchBuffer scratch(*this, Cursor);
        struct TRestore {
            TQVLCursor* C;
            uint8_t* B;
            ~TRestore() { C->FCurrentRecordBuffer = B; }
        } restore{Cursor, saved};
        std::copy_n(saved, static_cast<size_t>(Cursor->FRecordBufferSize), scratch.Get());
        Cursor->FCurrentRecordBuffer = scratch.Get();
        TQVLNavigationInfo info;
        info.GetRecordMode = grmPrior;
        info.IndexID = Cursor->FIndexID;
        info.RecordID = id;
        info.RecordBuffer = scratch.Get();
        // The records passed over are only tested: they fill what the test and the moves read.
        TQVLFieldSelection selection;
        std::vector<int32_t> fields;
        if (AddCursorRestrictionFields(*this, Cursor, fields) &&
            MakeSelection(*this, fields, selection))
            info.ReadFields = &selection;
        for (;;) {
            ReadRecord(CursorSessionID(Cursor), info);
            if (info.GetRecordResult != grrOK) break;
            if (RecordPassesRestrictions(Cursor)) {
                prior = info.RecordID;
                hasPrior = true;
                break;
            }
        }
    }
    bitmap->InsertVisibleRecord(id, prior, !hasPrior, false);
}

void TQVLTableData::PositionAfterInsert(TQVLCursor* Cursor, const uint8_t* SavedPosition) {
    KeepVisibleRecords(Cursor);
    TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    if (!RecordPassesRestrictions(Cursor)) {
        Cursor->RestorePosition(SavedPosition);
        if (!Cursor->FirstPosition && !Cursor->LastPosition) ReadCursorRecord(Cursor, grmCurrent);
        return;
    }
    if (bitmap == nullptr) return;
    if (Cursor->FIndexID != -1)
        ShowRecord(Cursor);
    else
        bitmap->InsertVisibleRecord(Cursor->CurrentRecordID, TQVLRecordID{}, false, true);
}

void TQVLTableData::PositionAfterUpdate(TQVLCursor* Cursor) {
    KeepVisibleRecords(Cursor);
    TQVLRecordBitmap* bitmap = Cursor->FRecordBitmap;
    if (bitmap == nullptr) return;
    const TQVLRecordID id = Cursor->CurrentRecordID;
    if (RecordPassesRestrictions(Cursor)) {
        if (Cursor->FIndexID == -1 || Cursor->FEditRecordBuffer == nullptr) return;
        if (CompareKeys(*this, Cursor->FIndexID, Cursor->FCurrentRecordBuffer,
                        Cursor->FEditRecordBuffer, 0) == 0)
            return;
        bitmap->HideRecord(id);
        ShowRecord(Cursor);
        return;
    }
    // The record left the cursor's view: move to its neighbour, then hide it.
    if (Cursor->GetRecordBuffer(grmNext) != grrOK) Cursor->GetRecordBuffer(grmPrior);
    bitmap->HideRecord(id);
}

} // namespace qvl
