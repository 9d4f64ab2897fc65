/*
 * Keeps the catalogue of a database in memory and moves it between the list file and its lists.
 * Items, names and comments are parallel lists: position i in each belongs to the same table, so
 * each change to the set of tables touches all three. Load fills them through LoadContents and
 * Save writes them back whole; changes to tables, comments and views in between stay in memory
 * until Save. Table states go another way: they are read and written directly at the address held
 * in the item, and state pages are added and removed at once. Load and Save hold FThreadSync,
 * while the lookup and change methods take no lock themselves.
 */
#include "engines/file/table_list_file.h"

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>

#include "core/constants.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "engines/file/free_space_manager.h"
#include "platform/datetime.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "storage/page/page.h"
#include "storage/table/database_data.h"

namespace qvl {

// The fields are packed without padding: the state address takes bytes 8 to 13, so the date starts
// at 14, and the last page number ends at 30 + 4 = 34. The struct in memory may be padded, so it
// cannot be copied as a block. DecodeTableListItem must use the same offsets.
void EncodeTableListItem(uint8_t* b, const TQVLTableListItem& Item) noexcept {
    StoreLE<uint32_t>(b, Item.TableNameCRC);
    StoreLE<int32_t>(b + 4, Item.TableID);
    StoreLE<int32_t>(b + 8, Item.TableStateAddress.PageNo);
    StoreLE<uint16_t>(b + 12, Item.TableStateAddress.PageItemNo);
    StoreLE<double>(b + 14, Item.CreationDate);
    StoreLE<int32_t>(b + 22, Item.MetaDataFilePageNo);
    StoreLE<int32_t>(b + 26, Item.MostUpdatedDataFilePageNo);
    StoreLE<int32_t>(b + 30, Item.LockFilePageNo);
}

TQVLTableListItem DecodeTableListItem(const uint8_t* b) noexcept {
    TQVLTableListItem item;
    item.TableNameCRC = LoadLE<uint32_t>(b);
    item.TableID = LoadLE<int32_t>(b + 4);
    item.TableStateAddress.PageNo = LoadLE<int32_t>(b + 8);
    item.TableStateAddress.PageItemNo = LoadLE<uint16_t>(b + 12);
    item.CreationDate = LoadLE<double>(b + 14);
    item.MetaDataFilePageNo = LoadLE<int32_t>(b + 22);
    item.MostUpdatedDataFilePageNo = LoadLE<int32_t>(b + 26);
    item.LockFilePageNo = LoadLE<int32_t>(b + 30);
    return item;
}

// Packed as 4 + 1 + 2 + 1 + 8 = 16 bytes, exactly one slot. The flags therefore sit at the odd
// offset 5, and the last operation is the single byte 7.
void EncodeTableState(uint8_t* b, const TQVLTableState& State) noexcept {
    StoreLE<uint32_t>(b, State.TableState);
    b[4] = State.TableMetaDataState;
    StoreLE<uint16_t>(b + 5, State.TableFailureFlags);
    b[7] = State.LastTableOperation;
    StoreLE<double>(b + 8, State.LastModificationDate);
}

// Byte 7 is cast to the enumeration without a range check; LoadTableState tests the raw byte
// before it hands the result out.
TQVLTableState DecodeTableState(const uint8_t* b) noexcept {
    TQVLTableState state{};
    state.TableState = LoadLE<uint32_t>(b);
    state.TableMetaDataState = b[4];
    state.TableFailureFlags = LoadLE<uint16_t>(b + 5);
    state.LastTableOperation = static_cast<TQVLLastTableOperation>(b[7]);
    state.LastModificationDate = LoadLE<double>(b + 8);
    return state;
}

namespace {

// Tells whether a page number read from the file may belong to a table. With 10 pages in total, 2
// and 10 are refused and 3 to 9 pass, unless the free space manager counts them as system pages.
// Without a manager only the range is tested.
bool IsDataPage(int32_t PageNo, int32_t TotalPageCount,
                const TQVLDatabaseFreeSpaceManager* FreeSpace) {
    if (PageNo <= 2 || PageNo >= TotalPageCount) return false;
    return FreeSpace == nullptr || !FreeSpace->IsSystemPage(PageNo);
}

} // namespace

TQVLTableListFile::TQVLTableListFile(TQVLDiskPageManager* PageManager)
    : LPageManager(PageManager),
      FThreadSync(std::make_unique<TQVLReadWriteThreadSyncBySingleCriticalSection>(this)),
      FNames(std::make_unique<TQVLObjectNameArray>()),
      FComments(std::make_unique<TQVLObjectNameArray>()), FViews(std::make_unique<TQVLViewDefs>()) {
    // This must come before FHandle is built and the page size is read, since both need the page
    // manager.
    if (LPageManager == nullptr) throw EQVLException(11857, msg::NilPointerOccured);
    FHandle =
        std::make_unique<TQVLInternalDBFile>(LPageManager, PageTypeIDTableList, -1, false, false);
    // A 4096-byte page gives 256 slots and 32 map bytes. The byte count is rounded up: 62 slots
    // need (62 + 7) / 8 = 8 bytes, which leaves 2 spare bits.
    FStatesPerPage = LPageManager->GetPageSize() / TableStateSize;
    FStateMapBytesPerPage = (FStatesPerPage + 7) / 8;
}

TQVLTableListFile::~TQVLTableListFile() = default;

// The object counts as loaded straight away, so the empty lists of a fresh object stand for the
// new file. The lists are not cleared here.
int32_t TQVLTableListFile::CreateFile() {
    FHandle->CreateFile(0, -1, dbstNone, 0);
    FHeader = TQVLTLHeader{};
    FStamp = LPageManager->WriteTLHeader(FHeader);
    FState = 0;
    FNotLoaded = false;
    return FHandle->GetStartPageNo();
}

void TQVLTableListFile::OpenFile(int32_t aStartPageNo) {
    FHandle->OpenFile(aStartPageNo);
    // Nothing of the catalogue is read yet; the flag makes the next Load read the file whatever
    // the stamp and State say.
    FNotLoaded = true;
}

// ---------------------------------------------------------------------------------------------
// Load and save

void TQVLTableListFile::LoadContents(TQVLMemoryStream& Stream, const TQVLTLHeader& Header,
                                     int32_t TotalPageCount, uint16_t PageSize,
                                     const TQVLDatabaseFreeSpaceManager* FreeSpace,
                                     TQVLTableListContents& c) {
    // Everything goes into c and no member is touched, so a throw leaves the caller's catalogue as
    // it was. Damage in the table part throws, while damage in the view part is only recorded in
    // c.
    Stream.SetPosition(0);
    const uint32_t count = Header.TableCount;
    // With no tables, Save writes neither name arrays nor items, so the view section, if there is
    // one, begins at position 0.
    if (count > 0) {
        c.Names->LoadFromStream(Stream);
        c.Comments->LoadFromStream(Stream);
        const int64_t left = StreamBytesLeft(Stream);
        // Both arrays must match the header's count because they are addressed by item index
        // later. The size test comes before the buffer is allocated, so a wrong count cannot ask
        // for more than the stream holds: 3 tables need 3 * 34 = 102 bytes.
        if (uint32_t(c.Names->Count()) != count || uint32_t(c.Comments->Count()) != count ||
            int64_t(count) * TableListItemSize > left)
            throw EQVLException(50047, msg::TLCountMismatch,
                                {int64_t(count), c.Names->Count(), c.Comments->Count(), left});
        std::vector<uint8_t> bytes(size_t(count) * TableListItemSize);
        LoadDataFromStream(bytes.data(), static_cast<int32_t>(bytes.size()), Stream, 11957);
        c.Items.resize(count);
        std::unordered_set<int32_t> ids;
        std::unordered_set<int64_t> slots;
        std::unordered_set<int32_t> pages;
        for (uint32_t i = 0; i < count; ++i) {
            const TQVLTableListItem item =
                DecodeTableListItem(bytes.data() + i * TableListItemSize);
            const int32_t page = item.TableStateAddress.PageNo;
            const uint16_t offset = item.TableStateAddress.PageItemNo;
            // A state address must lie on a data page, start on a 16-byte boundary, fit in the
            // page and be used by one table only. Page and offset are joined into one key for the
            // last test: page 5, offset 32 gives 5 * 65536 + 32 = 327712. Two tables sharing a
            // slot would overwrite each other's state, and dropping one would free the slot of the
            // other.
            if (!IsDataPage(page, TotalPageCount, FreeSpace) || offset % TableStateSize != 0 ||
                offset + TableStateSize > PageSize ||
                !slots.insert(int64_t(page) << 16 | offset).second)
                throw EQVLException(50048, msg::TLInvalidStateAddress, {int64_t(i), page, offset});
            if (!IsDataPage(item.MetaDataFilePageNo, TotalPageCount, FreeSpace) ||
                !IsDataPage(item.MostUpdatedDataFilePageNo, TotalPageCount, FreeSpace) ||
                !IsDataPage(item.LockFilePageNo, TotalPageCount, FreeSpace))
                throw EQVLException(50051, msg::TLInvalidFilePages,
                                    {int64_t(i), item.MetaDataFilePageNo,
                                     item.MostUpdatedDataFilePageNo, item.LockFilePageNo});
            // Rules out NaN and infinity, which any 8 bytes from the file could decode to.
            if (!std::isfinite(item.CreationDate))
                throw EQVLException(50052, msg::TLInvalidCreationDate, {int64_t(i)});
            // TableNameOf finds a table by its id alone, so an id may occur only once.
            if (!ids.insert(item.TableID).second)
                throw EQVLException(50050, msg::TLDuplicateTableID, {item.TableID});
            if (pages.insert(page).second) c.StatePages.push_back(page);
            c.Items[i] = item;
        }
        // Fewer pages than the header states are accepted; only more of them are an error.
        if (c.StatePages.size() > Header.StatePageCount)
            throw EQVLException(50049, msg::TLTooManyStatePages,
                                {int64_t(c.StatePages.size()), int64_t(Header.StatePageCount)});
    }
    // The view section: kept as it stands when it does not read as a whole.
    const int64_t start = Stream.GetPosition();
    const int64_t left = StreamBytesLeft(Stream);
    // Fewer than 4 remaining bytes count as no view section, not as a damaged one.
    if (left < 4) return;
    bool damaged = false;
    try {
        c.Views->LoadFromStream(Stream);
        // The section must also end exactly at the end of the stream. Leftover bytes mean it was
        // not understood completely, and saving the parsed views would lose them.
        damaged = Stream.GetPosition() != Stream.GetSize();
    } catch (const Exception&) {
        damaged = true;
    }
    if (damaged) {
        // A failed load may have added some definitions already. They are dropped so that a
        // partial list is not taken for the whole, and the bytes from the section's start are kept
        // instead.
        c.Views->Clear();
        c.ViewsDamaged = true;
        const uint8_t* from = Stream.GetMemory() + start;
        c.RawViews.assign(from, from + left);
    }
}

void TQVLTableListFile::Load() {
    TQVLSyncLock lock(*FThreadSync, true);
    // Taken before the header is read: a change from here on moves it past what is kept.
    const uint64_t stamp = LPageManager->GetTLStamp();
    // The cheapest way out: without exclusive access another process could have saved unnoticed by
    // the stamp, so the header has to be read then.
    if (!FNotLoaded && stamp == FStamp && LPageManager->GetExclusive()) return;
    TQVLTLHeader header;
    LPageManager->ReadTLHeader(header);
    ++FHeaderReadCount;
    // An equal State means no save happened since this object last loaded or saved, so the lists
    // are kept, including changes not yet saved. To discard such changes, MarkNotLoaded must be
    // called first. Taking over the stamp lets the next exclusive Load skip the header.
    if (!FNotLoaded && header.State == FState) {
        FStamp = stamp;
        return;
    }
    FHandle->ReadFile(-1, dbstNone, 0);
    ++FFileReadCount;
    // The contents are checked in a local object first. If LoadContents throws, the lists, FState
    // and FNotLoaded keep their values, and the moves below are not reached.
    TQVLTableListContents c;
    LoadContents(*FHandle->GetDataStream(), header, LPageManager->GetTotalPageCount(),
                 LPageManager->GetPageSize(), LPageManager->GetFreeSpaceManager(), c);
    FNames = std::move(c.Names);
    FComments = std::move(c.Comments);
    FTableList = std::move(c.Items);
    FViews = std::move(c.Views);
    FRawViews = std::move(c.RawViews);
    FViewsDamaged = c.ViewsDamaged;
    FStatePages.SetSize(0);
    for (int32_t page : c.StatePages)
        FStatePages.Insert(page, false);
    // Needs both FTableList and FStatePages in their new form, since it maps the items' addresses
    // to page positions.
    RebuildStateMap();
    FHeader = header;
    FState = header.State;
    FStamp = stamp;
    FNotLoaded = false;
}

// The stored catalogue is replaced whole by this object's lists, so they must be current: what
// another process saved since the last Load would be overwritten.
void TQVLTableListFile::Save() {
    TQVLSyncLock lock(*FThreadSync, true);
    TQVLMemoryStream& stream = *FHandle->GetDataStream();
    stream.SetSize(0);
    const bool views = FViewsDamaged || FViews->Count() > 0;
    if (!FTableList.empty()) {
        FNames->SaveToStream(stream);
        FComments->SaveToStream(stream);
        std::vector<uint8_t> bytes(FTableList.size() * TableListItemSize);
        for (size_t i = 0; i < FTableList.size(); ++i)
            EncodeTableListItem(bytes.data() + i * TableListItemSize, FTableList[i]);
        SaveDataToStream(bytes.data(), static_cast<int32_t>(bytes.size()), stream, 11958);
    }
    // The tables are always followed by the view section (its count 0 when there is none);
    // without tables it is written only when there are views.
    if (FViewsDamaged)
        SaveDataToStream(FRawViews.data(), static_cast<int32_t>(FRawViews.size()), stream, 11958);
    else if (!FTableList.empty() || FViews->Count() > 0)
        FViews->SaveToStream(stream);
    // When there are neither tables nor views the stream is empty, and the file is emptied instead
    // of written.
    if (!FTableList.empty() || views)
        FHandle->WriteFile(-1, dbstNone, 0);
    else
        FHandle->EmptyFile(-1, dbstNone, 0);
    // The header goes out after the contents, so the new State is not announced before the data it
    // stands for. The members take the new values only once the header is written; if a write
    // throws, FState still names the last known save.
    TQVLTLHeader header = FHeader;
    header.TableCount = static_cast<uint32_t>(FTableList.size());
    header.StatePageCount = static_cast<uint32_t>(FStatePages.GetCount());
    header.State = FHeader.State + 1;
    const uint64_t stamp = LPageManager->WriteTLHeader(header);
    FHeader = header;
    FStamp = stamp;
    FState = header.State;
}

// ---------------------------------------------------------------------------------------------
// State slots

bool TQVLTableListFile::IsSlotUsed(int32_t PageIndex, int32_t Slot) const {
    // With 32 map bytes per page, slot 10 of the page at index 2 is in byte 2 * 32 + 10 / 8 = 65,
    // bit 10 % 8 = 2. SetSlot uses the same arithmetic.
    const size_t byte = size_t(PageIndex) * FStateMapBytesPerPage + Slot / 8;
    return (FStateMap[byte] >> (Slot % 8) & 1) != 0;
}

void TQVLTableListFile::SetSlot(int32_t PageIndex, int32_t Slot, bool Used) {
    const size_t byte = size_t(PageIndex) * FStateMapBytesPerPage + Slot / 8;
    const uint8_t mask = uint8_t(1u << (Slot % 8));
    FStateMap[byte] = Used ? uint8_t(FStateMap[byte] | mask) : uint8_t(FStateMap[byte] & ~mask);
}

void TQVLTableListFile::RebuildStateMap() {
    // One block per known state page; the bits past a page's last slot stay clear.
    FStateMap.assign(size_t(FStatePages.GetCount()) * FStateMapBytesPerPage, 0);
    for (const TQVLTableListItem& item : FTableList) {
        // The position in FStatePages is also the number of the block in the map, so the two must
        // keep the same order. An offset of 48 means slot 48 / 16 = 3.
        const int32_t index = FStatePages.Find(item.TableStateAddress.PageNo);
        if (index >= 0) SetSlot(index, item.TableStateAddress.PageItemNo / TableStateSize, true);
    }
}

// Takes the first free slot in page order, so gaps left by dropped tables are filled before the
// file grows.
TQVLRecordID TQVLTableListFile::AllocateStateSlot() {
    // Only a page's own slots are searched, never the spare bits at the end of its block.
    for (int32_t k = 0; k < FStatePages.GetCount(); ++k)
        for (int32_t s = 0; s < FStatesPerPage; ++s) {
            // A full byte is skipped in one step: at s = 8 with byte 1 full, s becomes 15 and the
            // loop goes on at 16. The last byte of a block with spare bits never reads 0xFF, and
            // its slots are tested one by one.
            if (s % 8 == 0 && FStateMap[size_t(k) * FStateMapBytesPerPage + s / 8] == 0xFF) {
                s += 7;
                continue;
            }
            if (!IsSlotUsed(k, s)) {
                SetSlot(k, s, true);
                return {FStatePages.GetItem(k), uint16_t(s * TableStateSize)};
            }
        }
    const int32_t page = LPageManager->DirectAddPage();
    // The map grows at its end, so the new page's position k has to be the last one for block and
    // page to match. Slot 0 is taken at once, which is why the returned offset is 0.
    const int32_t k = FStatePages.Insert(page, false);
    FStateMap.resize(FStateMap.size() + FStateMapBytesPerPage, 0);
    SetSlot(k, 0, true);
    return {page, 0};
}

void TQVLTableListFile::FreeStateSlot(const TQVLRecordID& Address) {
    const int32_t page = Address.PageNo;
    const int32_t k = FStatePages.Find(page);
    if (k < 0) throw EQVLException(11861, msg::TLPageNotFound, {page, FStatePages.GetCount()});
    const int32_t slot = Address.PageItemNo / TableStateSize;
    const int64_t bits = int64_t(FStateMap.size()) * 8;
    // The number of the slot's bit in the whole map: page index 1 with 32 bytes per page and slot
    // 3 gives 32 * 8 + 3 = 259. The slot is also checked against the page's own count, because a
    // spare bit would still lie inside the map.
    const int64_t bitNo = int64_t(k) * FStateMapBytesPerPage * 8 + slot;
    if (slot >= FStatesPerPage || bitNo >= bits)
        throw EQVLException(11862, msg::InvalidBitNo, {bitNo, bits});
    SetSlot(k, slot, false);
    const size_t from = size_t(k) * FStateMapBytesPerPage;
    if (from + FStateMapBytesPerPage > FStateMap.size())
        throw EQVLException(11863, msg::InvalidBitNo, {int64_t(from) * 8, bits});
    // One set bit means another table still has its state here, and the page stays. The test
    // covers whole bytes, so the spare bits must stay clear or the page would never count as
    // empty.
    for (int32_t i = 0; i < FStateMapBytesPerPage; ++i)
        if (FStateMap[from + i] != 0) return;
    LPageManager->DirectRemovePage(page);
    // The block and the page entry are removed together. Dropping only one would shift every later
    // page against its bits.
    FStateMap.erase(FStateMap.begin() + static_cast<std::ptrdiff_t>(from),
                    FStateMap.begin() + static_cast<std::ptrdiff_t>(from + FStateMapBytesPerPage));
    FStatePages.DeleteByPosition(k);
    FHeader.StatePageCount = static_cast<uint32_t>(FStatePages.GetCount());
}

// ---------------------------------------------------------------------------------------------
// Tables

int32_t TQVLTableListFile::FindTable(uint32_t TableNameCRC, const WideString& TableName) const {
    WideString upper;
    for (size_t i = 0; i < FTableList.size(); ++i) {
        // The hash only sorts out candidates; names with equal hashes are still compared in upper
        // case. The search name is converted at the first candidate, so most misses cost no
        // conversion. A hash passed in must come from GetWideStringCRC with true, as CreateTable
        // and RenameTable store it.
        if (FTableList[i].TableNameCRC != TableNameCRC) continue;
        if (upper.empty()) upper = WideUpper(TableName);
        if (WideUpper(FNames->GetString(int32_t(i))) == upper) return int32_t(i);
    }
    return -1;
}

int32_t TQVLTableListFile::FindTable(const WideString& TableName) const {
    return FindTable(GetWideStringCRC(TableName, true), TableName);
}

int32_t TQVLTableListFile::FindViewIndex(const WideString& ViewName) const {
    // A caller cannot tell "absent" from "unreadable" by this result. Methods that need the
    // difference call CheckViewsUsable first.
    if (FViewsDamaged) return -1;
    const uint32_t crc = GetWideStringCRC(ViewName, true);
    const WideString upper = WideUpper(ViewName);
    for (int32_t i = 0; i < FViews->Count(); ++i) {
        const TQVLViewDef* def = FViews->GetDef(i);
        if (def->GetNameCRC() == crc && WideUpper(def->GetName()) == upper) return i;
    }
    return -1;
}

void TQVLTableListFile::CheckViewsUsable() const {
    if (FViewsDamaged) throw EQVLException(50054, msg::TLViewsUnreadable);
}

bool TQVLTableListFile::GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                                             TQVLTableListItem& TableItem) const {
    int32_t index;
    return GetTableItemIfExists(TableNameCRC, TableName, TableItem, index);
}

bool TQVLTableListFile::GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                                             TQVLTableListItem& TableItem,
                                             WideString& Comment) const {
    int32_t index;
    if (!GetTableItemIfExists(TableNameCRC, TableName, TableItem, index)) return false;
    Comment = FComments->GetString(index);
    return true;
}

bool TQVLTableListFile::GetTableItemIfExists(uint32_t TableNameCRC, const WideString& TableName,
                                             TQVLTableListItem& TableItem,
                                             int32_t& ItemIndex) const {
    // When the table is missing, ItemIndex becomes -1 and TableItem is left as the caller had it.
    ItemIndex = FindTable(TableNameCRC, TableName);
    if (ItemIndex < 0) return false;
    TableItem = FTableList[size_t(ItemIndex)];
    return true;
}

void TQVLTableListFile::UpdateTableItem(int32_t ItemIndex, const TQVLTableListItem& TableItem,
                                        const WideString& Comment) {
    // The item is replaced whole, with its name hash and state address, while the name stays. The
    // caller should start from the item it got for this index: another hash would make the table
    // unfindable, and another address would detach it from its slot.
    if (ItemIndex < 0 || size_t(ItemIndex) >= FTableList.size()) return;
    FTableList[size_t(ItemIndex)] = TableItem;
    FComments->SetString(ItemIndex, Comment);
}

void TQVLTableListFile::CreateTable(TQVLTableListItem& TableItem, const TQVLTableState& TableState,
                                    const WideString& TableName, const WideString& Comment) {
    (void)TableState; // written by the caller through SaveTableState
    // Tables and views share one set of names. The test comes before a slot is reserved, as
    // reserving may already add a page to the file.
    if (FindTable(TableName) >= 0 || FindViewIndex(TableName) >= 0)
        throw EQVLException(30394, msg::TLTableExists, {WideToUtf8(TableName)});
    // The hash and the state address are written into the caller's item too, so it can be passed
    // to SaveTableState afterwards. The id, date and file pages are taken as the caller filled
    // them in.
    TableItem.TableNameCRC = GetWideStringCRC(TableName, true);
    TableItem.TableStateAddress = AllocateStateSlot();
    FTableList.push_back(TableItem);
    FNames->Add(TableName);
    FComments->Add(Comment);
    FHeader.TableCount = static_cast<uint32_t>(FTableList.size());
    FHeader.StatePageCount = static_cast<uint32_t>(FStatePages.GetCount());
}

void TQVLTableListFile::DeleteTable(uint32_t TableNameCRC, const WideString& TableName) {
    const int32_t index = FindTable(TableNameCRC, TableName);
    if (index < 0) throw EQVLException(40003, msg::TLTableDoesNotExist, {WideToUtf8(TableName)});
    // The address is read from the item, so the slot is freed before the item is erased. If
    // freeing throws, all three lists still hold the table. FreeStateSlot also brings the header's
    // state page count up to date.
    FreeStateSlot(FTableList[size_t(index)].TableStateAddress);
    FTableList.erase(FTableList.begin() + index);
    FNames->Delete(index);
    FComments->Delete(index);
    FHeader.TableCount = static_cast<uint32_t>(FTableList.size());
}

void TQVLTableListFile::RenameTable(const WideString& OldTableName,
                                    const WideString& NewTableName) {
    const int32_t index = FindTable(OldTableName);
    if (index < 0) throw EQVLException(40003, msg::TLTableDoesNotExist, {WideToUtf8(OldTableName)});
    FNames->SetString(index, NewTableName);
    // The hash has to follow the name, or FindTable would pass over the table under its new name.
    // The id, state slot and file pages do not change.
    FTableList[size_t(index)].TableNameCRC = GetWideStringCRC(NewTableName, true);
}

void TQVLTableListFile::GetTablesList(TQVLWideStringList& List) const {
    for (int32_t i = 0; i < FNames->Count(); ++i)
        List.Add(FNames->GetString(i));
    if (FViewsDamaged) return;
    for (int32_t i = 0; i < FViews->Count(); ++i)
        List.Add(FViews->GetDef(i)->GetName());
}

TQVLTableInfoArray TQVLTableListFile::GetTablesInfo(bool SortByTableName) {
    TQVLTableInfoArray infos;
    for (size_t i = 0; i < FTableList.size(); ++i) {
        TQVLTableInfo info;
        info.TableName = FNames->GetString(int32_t(i));
        info.Comment = FComments->GetString(int32_t(i));
        // Each table costs a read of its state from the file, and one invalid state makes the
        // whole call throw.
        info.TableState = LoadTableState(FTableList[i]);
        info.CreationDate = FTableList[i].CreationDate;
        infos.push_back(std::move(info));
    }
    if (!FViewsDamaged)
        for (int32_t i = 0; i < FViews->Count(); ++i) {
            const TQVLViewDef* def = FViews->GetDef(i);
            TQVLTableInfo info;
            info.TableName = def->GetName();
            info.Comment = def->FComment;
            // Views have no state slot, so a state is made up for them, with the creation date
            // standing in as the last modification.
            info.TableState.LastTableOperation = ltoCreateView;
            info.TableState.LastModificationDate = def->FCreationDate;
            info.CreationDate = def->FCreationDate;
            infos.push_back(std::move(info));
        }
    if (SortByTableName && !infos.empty())
        SortTableInfoArray(infos, 0, static_cast<int32_t>(infos.size()) - 1);
    return infos;
}

// Draws again until the id is free, because LoadContents refuses a list with the same id twice.
// Only ids already in FTableList are seen, so two calls without a CreateTable between them are not
// checked against each other.
int32_t TQVLTableListFile::GetNewTableID() const {
    for (;;) {
        const int32_t id = GenerateRandomId();
        bool used = false;
        for (const TQVLTableListItem& item : FTableList)
            if (item.TableID == id) {
                used = true;
                break;
            }
        if (!used) return id;
    }
}

// Serves the error message of LoadTableState. An item that is not in the list is named by the
// digits of its id, so building the message does not fail.
WideString TQVLTableListFile::TableNameOf(const TQVLTableListItem& TableItem) const {
    for (size_t i = 0; i < FTableList.size(); ++i)
        if (FTableList[i].TableID == TableItem.TableID) return FNames->GetString(int32_t(i));
    const std::string id = std::to_string(TableItem.TableID);
    return WideString(id.begin(), id.end());
}

TQVLTableState TQVLTableListFile::LoadTableState(const TQVLTableListItem& TableItem) {
    uint8_t b[TableStateSize];
    LPageManager->DirectReadPagePart(b, TableItem.TableStateAddress.PageNo,
                                     TableItem.TableStateAddress.PageItemNo, TableStateSize, true);
    const TQVLTableState state = DecodeTableState(b);
    // The raw byte is compared, not the enumeration value made from it. Values from 0 up to
    // ltoCreateView pass.
    if (b[7] > ltoCreateView)
        throw EQVLException(50053, msg::TLInvalidTableState,
                            {WideToUtf8(TableNameOf(TableItem)), int32_t(b[7])});
    return state;
}

// Goes to the file at once and does not wait for Save; neither the lists nor the State counter
// change.
void TQVLTableListFile::SaveTableState(const TQVLTableListItem& TableItem,
                                       const TQVLTableState& TableState) {
    uint8_t b[TableStateSize];
    EncodeTableState(b, TableState);
    LPageManager->DirectWritePagePart(b, TableItem.TableStateAddress.PageNo,
                                      TableItem.TableStateAddress.PageItemNo, TableStateSize, true);
}

// ---------------------------------------------------------------------------------------------
// Comments and views

WideString TQVLTableListFile::GetTableComment(const WideString& TableName) const {
    const int32_t index = FindTable(TableName);
    if (index >= 0) return FComments->GetString(index);
    // Reached only when no table has the name, so table comments stay readable while the view
    // section is damaged. A name that is neither table nor view gives an empty string, whereas
    // SetTableComment throws for it.
    CheckViewsUsable();
    const int32_t view = FindViewIndex(TableName);
    return view >= 0 ? FViews->GetDef(view)->FComment : WideString();
}

void TQVLTableListFile::SetTableComment(const WideString& TableName, const WideString& Comment) {
    const int32_t index = FindTable(TableName);
    if (index >= 0) {
        FComments->SetString(index, Comment);
        return;
    }
    CheckViewsUsable();
    const int32_t view = FindViewIndex(TableName);
    if (view < 0) throw EQVLException(11964, msg::TLTableDoesNotExist, {WideToUtf8(TableName)});
    FViews->GetDef(view)->FComment = Comment;
}

void TQVLTableListFile::CreateView(const WideString& ViewName,
                                   std::unique_ptr<TQVLViewDef> ViewDef) {
    CheckViewsUsable();
    (void)ViewName; // the definition carries its name
    // ViewDef is dereferenced here and must not be null. A date already set in it is replaced.
    ViewDef->FCreationDate = Now();
    FViews->Add(std::move(ViewDef));
}

std::unique_ptr<TQVLViewDef> TQVLTableListFile::FindView(const WideString& ViewName) const {
    CheckViewsUsable();
    const int32_t index = FindViewIndex(ViewName);
    if (index < 0) return nullptr;
    // The caller gets an object of its own, so dropping the view from FViews does not leave it
    // with a dangling pointer.
    auto copy = std::make_unique<TQVLViewDef>();
    copy->Assign(*FViews->GetDef(index));
    return copy;
}

bool TQVLTableListFile::ViewExists(const WideString& ViewName) const {
    CheckViewsUsable();
    return FindViewIndex(ViewName) >= 0;
}

void TQVLTableListFile::DropView(const WideString& ViewName, bool Cascade) {
    CheckViewsUsable();
    // Without Cascade, a view that others refer to throws and nothing is removed.
    if (Cascade)
        FViews->DeleteChildren(ViewName);
    else if (FViews->FindChildren(ViewName))
        throw EQVLException(12583, msg::TLViewReferencedByViews, {WideToUtf8(ViewName)});
    // Looked up only now, since deleting the children may have shifted the positions. A view that
    // does not exist is passed over without an error.
    const int32_t index = FindViewIndex(ViewName);
    if (index >= 0) FViews->Delete(index);
}

// Handles only the views that refer to the table. DeleteTable does not call it, so whoever drops a
// table has to do both.
void TQVLTableListFile::DeleteViewsByTable(const WideString& TableName, bool Cascade) {
    CheckViewsUsable();
    if (Cascade)
        FViews->DeleteChildren(TableName);
    else if (FViews->FindChildren(TableName))
        throw EQVLException(12580, msg::TLTableReferencedByViews, {WideToUtf8(TableName)});
}

bool TQVLTableListFile::TableExists(const WideString& TableName) const {
    // True for a view's name as well. Unlike ViewExists it does not throw while the view section
    // is damaged; only tables are found then.
    return FindTable(TableName) >= 0 || FindViewIndex(TableName) >= 0;
}

} // namespace qvl
