/*
 * Keeps an ordered list of wide strings in a vector that can hold spare slots beyond the item
 * count, guarded by one reader-writer lock. Helpers such as SetTextLocked, AppendItem and
 * DeleteItem take no lock and rely on their caller to hold it. Most changes run through
 * WriteAndNotify, which calls OnChange after its own lock is released. The text form, items joined
 * by CR LF, links the list to streams and files. FUnicode selects the saved encoding: UTF-16LE
 * behind a byte order mark, or ANSI.
 */
#include "core/wide_string_list.h"

#include <cstring>
#include <limits>
#include <utility>

#include "core/checked_quick_sort.h"
#include "core/constants.h"
#include "core/file_stream.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/qvl_stream.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "platform/file.h"

namespace qvl {

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';

} // namespace

// Runs Body under the write lock, then notifies, whether Body succeeded or not.
template <typename F> void TQVLWideStringList::WriteAndNotify(F&& Body) {
    // The lock lives inside the try block, so it is gone before Changed runs on either path, and
    // an OnChange handler may call back into the list. If the handler throws while a failure is
    // being reported, its exception replaces the original one.
    try {
        TQVLWriteLock lock(FThreadSync);
        Body();
    } catch (...) {
        Changed();
        throw;
    }
    Changed();
}

// ---------------------------------------------------------------------------------------------
// Construction and storage

TQVLWideStringList::TQVLWideStringList(int32_t Size, int32_t DefaultAllocBy, int32_t MaximumAllocBy)
    : FAllocBy(DefaultAllocBy), FdeAllocBy(DefaultAllocBy), FMaxAllocBy(MaximumAllocBy),
      FThreadSync(false, this, "TQVLWideStringList") {
    SetSize(Size);
}

// SetSize(0) passes the items to WipeWideString before their storage is freed.
TQVLWideStringList::~TQVLWideStringList() {
    OnChange = nullptr;
    SetSize(0);
}

// Changes the item count while FItems.size() stays equal to FAllocItemCount, which may exceed
// FItemCount. The caller holds the write lock, except during construction and destruction. A
// negative size throws before anything is touched.
void TQVLWideStringList::SetSize(int32_t NewSize) {
    if (NewSize < 0) throw ERangeError();
    for (int32_t i = NewSize; i < FItemCount; ++i)
        WipeWideString(FItems[i], true);
    // Size zero releases all storage at once, whatever the slack, but FAllocBy and FdeAllocBy keep
    // the values they have grown to.
    if (NewSize == 0) {
        FItems.clear();
        FItems.shrink_to_fit();
        FItemCount = 0;
        FAllocItemCount = 0;
        return;
    }
    if (NewSize > FAllocItemCount) {
        // The step doubles before it is used, up to FMaxAllocBy. With a step of 16, a maximum of
        // 1000 and no storage, size 1 makes the step 32 and allocates 32 slots; size 33 then makes
        // it 64 and allocates 96. The sums are 64-bit so that they cannot overflow near the
        // int32_t limit.
        FAllocBy = static_cast<int32_t>(std::min<int64_t>(int64_t(FAllocBy) * 2, FMaxAllocBy));
        const int64_t grown = int64_t(FAllocItemCount) + FAllocBy;
        FAllocItemCount = FAllocBy > 0 && grown > NewSize
                              ? static_cast<int32_t>(
                                    std::min<int64_t>(grown, std::numeric_limits<int32_t>::max()))
                              : NewSize;
        FItems.resize(FAllocItemCount);
    } else if (NewSize < FItemCount) {
        // Storage shrinks only when the slack exceeds FdeAllocBy, which then doubles, so repeated
        // shrinking reallocates less often. Smaller reductions just lower FItemCount and leave the
        // slots as spares.
        if (FAllocItemCount - NewSize > FdeAllocBy) {
            FdeAllocBy =
                static_cast<int32_t>(std::min<int64_t>(int64_t(FdeAllocBy) * 2, FMaxAllocBy));
            FItems.resize(NewSize);
            FItems.shrink_to_fit();
            FAllocItemCount = NewSize;
        }
    }
    // Spare slots can be reused here, so they are cleared to make new items start empty.
    for (int32_t i = FItemCount; i < NewSize; ++i)
        FItems[i].clear();
    FItemCount = NewSize;
}

void TQVLWideStringList::Changed() {
    if (OnChange) OnChange(this);
}

void TQVLWideStringList::Lock(bool Exclusive) const {
    FThreadSync.Lock(Exclusive);
}

void TQVLWideStringList::Unlock() const {
    FThreadSync.Unlock();
}

void TQVLWideStringList::AppendItem(const WideString& Value) {
    // Checked first because FItemCount + 1 would overflow a signed integer.
    if (FItemCount == std::numeric_limits<int32_t>::max()) throw EIntOverflow();
    SetSize(FItemCount + 1);
    FItems[FItemCount - 1] = Value;
}

// Index must already be in range and the write lock held; Delete and Remove see to both. Removing
// the last item goes through SetSize and may release storage. Otherwise later items move down:
// deleting index 1 of 4 moves slots 2 and 3 to 1 and 2, clears slot 3 and leaves the capacity
// alone.
void TQVLWideStringList::DeleteItem(int32_t Index) {
    const bool hadWide = FUnicode && HasWideChars(FItems[Index]);
    WipeWideString(FItems[Index], true);
    if (Index == FItemCount - 1) {
        SetSize(Index);
    } else {
        for (int32_t i = Index; i < FItemCount - 1; ++i)
            FItems[i] = std::move(FItems[i + 1]);
        FItems[FItemCount - 1].clear();
        --FItemCount;
    }
    // Only the loss of an item with wide characters can turn FUnicode off, so the whole text is
    // rescanned in that case alone.
    if (hadWide) {
        WideString text = TextLocked();
        FUnicode = HasWideChars(text);
        WipeWideString(text, true);
    }
}

// ---------------------------------------------------------------------------------------------
// Items

WideString TQVLWideStringList::GetStrings(int32_t Index) const {
    // The result is a copy, so it stays valid after the lock is released. An index out of range
    // gives an empty string, the same as an empty item does.
    TQVLReadLock lock(FThreadSync);
    if (Index < 0 || Index >= FItemCount) return WideString();
    return FItems[Index];
}

void TQVLWideStringList::SetStrings(int32_t Index, const WideString& Value) {
    WriteAndNotify([&] {
        // An index out of range changes nothing, yet OnChange is still called.
        if (Index >= 0 && Index < FItemCount) {
            WipeWideString(FItems[Index], true);
            FItems[Index] = Value;
            if (!FUnicode) FUnicode = HasWideChars(Value);
        }
    });
}

int32_t TQVLWideStringList::Add(const WideString& Value, bool bAddIfNotExists) {
    int32_t result = -1;
    WriteAndNotify([&] {
        if (!FUnicode) FUnicode = HasWideChars(Value);
        // IndexOf takes a read lock while this thread holds the write lock, so FThreadSync must
        // allow that nesting. When the value is already present, the result stays -1 and OnChange
        // still runs.
        if (!bAddIfNotExists || IndexOf(Value) < 0) {
            AppendItem(Value);
            result = FItemCount - 1;
        }
    });
    return result;
}

void TQVLWideStringList::Delete(int32_t Index) {
    WriteAndNotify([&] {
        if (Index >= 0 && Index < FItemCount) DeleteItem(Index);
    });
}

void TQVLWideStringList::Remove(const WideString& Value) {
    TQVLWriteLock lock(FThreadSync);
    const int32_t index = IndexOf(Value);
    if (index >= 0) DeleteItem(index);
}

// Linear search by exact code unit equality. With duplicates the lowest index is returned, and -1
// when there is no match.
int32_t TQVLWideStringList::IndexOf(const WideString& Value) const {
    TQVLReadLock lock(FThreadSync);
    for (int32_t i = 0; i < FItemCount; ++i) {
        if (FItems[i] == Value) return i;
    }
    return -1;
}

void TQVLWideStringList::Clear() {
    WriteAndNotify([&] { SetSize(0); });
}

// ---------------------------------------------------------------------------------------------
// Text form

WideString TQVLWideStringList::TextLocked() const {
    // Each item, the last included, is followed by CR LF: "a" and "bc" give 3 + 4 = 7 units.
    // Reserving the full length keeps the appends from reallocating and leaving partial copies of
    // the text in freed memory.
    size_t length = 0;
    for (int32_t i = 0; i < FItemCount; ++i)
        length += FItems[i].size() + 2;
    WideString text;
    text.reserve(length);
    for (int32_t i = 0; i < FItemCount; ++i) {
        text += FItems[i];
        text += CR;
        text += LF;
    }
    return text;
}

WideString TQVLWideStringList::GetText() const {
    TQVLReadLock lock(FThreadSync);
    return TextLocked();
}

// Splits at CR LF, a lone CR, a lone LF or a zero unit. A break ends an item rather than starting
// one, so "a" CR LF gives one item, while "a" CR LF CR LF "b" gives "a", an empty item and "b".
void TQVLWideStringList::SetTextLocked(const WideString& Value) {
    SetSize(0);
    if (Value.empty()) return;
    const size_t n = Value.size();
    size_t i = 0;
    while (i < n) {
        const size_t start = i;
        while (i < n && Value[i] != CR && Value[i] != LF && Value[i] != 0)
            ++i;
        AppendItem(Value.substr(start, i - start));
        if (i < n && Value[i] == 0) {
            ++i;
        } else {
            // CR is tested before LF so that the pair counts as one break; LF followed by CR
            // counts as two.
            if (i < n && Value[i] == CR) ++i;
            if (i < n && Value[i] == LF) ++i;
        }
    }
    FUnicode = HasWideChars(Value);
}

void TQVLWideStringList::SetText(const WideString& Value) {
    WriteAndNotify([&] { SetTextLocked(Value); });
}

// ---------------------------------------------------------------------------------------------
// Copies

void TQVLWideStringList::ReplaceItems(std::vector<WideString>& Items) {
    // Emptying first wipes the old items. The strings are then moved out of Items, whose contents
    // the caller must not rely on afterwards, and whose size must fit int32_t.
    SetSize(0);
    SetSize(static_cast<int32_t>(Items.size()));
    bool wide = false;
    for (int32_t i = 0; i < FItemCount; ++i) {
        FItems[i] = std::move(Items[i]);
        if (!wide) wide = HasWideChars(FItems[i]);
    }
    FUnicode = wide;
}

void TQVLWideStringList::Assign(const TQVLWideStringList* Source) {
    if (Source == nullptr) throw EQVLException(11947, msg::NilPointerOccured);
    // The source is copied under its own read lock before this list is locked, so that two
    // lists assigned to each other from two threads cannot wait for each other. Assigning a
    // list to itself keeps its items.
    std::vector<WideString> items;
    if (Source != this) {
        TQVLReadLock sourceLock(Source->FThreadSync);
        // Copies only the first FItemCount slots, leaving out the spares.
        items.assign(Source->FItems.begin(), Source->FItems.begin() + Source->FItemCount);
    }
    WriteAndNotify([&] {
        if (Source != this) ReplaceItems(items);
    });
}

void TQVLWideStringList::Assign(const TQVLAnsiStrings* Source) {
    if (Source == nullptr) throw EQVLException(11947, msg::NilPointerOccured);
    if (Source->size() > size_t(std::numeric_limits<int32_t>::max())) throw EIntOverflow();
    std::vector<WideString> items;
    items.reserve(Source->size());
    // Conversion happens before the write lock is taken, so a failure here leaves the list
    // unchanged and calls no handler.
    for (const AnsiString& s : *Source)
        items.push_back(AnsiToWide(s));
    WriteAndNotify([&] { ReplaceItems(items); });
}

void TQVLWideStringList::ExportToTstrings(TQVLAnsiStrings* Destination) const {
    if (Destination == nullptr) throw EQVLException(12110, msg::NilPointerOccured);
    // Items are appended; what Destination already holds is kept.
    for (int32_t i = 0; i < FItemCount; ++i)
        Destination->push_back(WideToAnsi(FItems[i]));
}

// ---------------------------------------------------------------------------------------------
// Sort

void TQVLWideStringList::Sort() {
    TQVLWriteLock lock(FThreadSync);
    // The bounds are inclusive and stop at the last item, which keeps spare slots out of the sort.
    // Reordering cannot affect FUnicode.
    if (FItemCount > 1)
        CheckedQuickSort(
            FItems, 0, FItemCount - 1,
            [](const WideString& a, const WideString& b) { return WideCompare(a, b, false); },
            [this](int32_t i, int32_t j, int32_t Lo, int32_t Hi) {
                throw EQVLException(12130, msg::WideStringListSortingError,
                                    {i, j, Lo, Hi, FItemCount});
            });
}

// ---------------------------------------------------------------------------------------------
// Stream and file forms

void TQVLWideStringList::SaveToStream(TQVLStream& Stream) const {
    TQVLReadLock lock(FThreadSync);
    WideString text = TextLocked();
    if (FUnicode) {
        SaveDataToStream(UTF16LEByteOrderMark, 2, Stream, 11950);
        // The text form without the line break after the last item. On this little-endian host
        // the code units are already UTF-16LE.
        const size_t units = text.size() > 2 ? text.size() - 2 : 0;
        if (units > 0) {
            // The limit is half of the int32_t range because each unit takes two bytes. A list
            // holding just one single-unit item writes the 2-byte mark and 2 bytes of text.
            if (units > size_t(std::numeric_limits<int32_t>::max() / 2)) throw EIntOverflow();
            SaveDataToStream(text.data(), static_cast<int32_t>(units * 2), Stream, 11951);
        }
    } else {
        AnsiString ansi = WideToAnsi(text);
        if (ansi.size() > size_t(std::numeric_limits<int32_t>::max())) throw EIntOverflow();
        if (!ansi.empty()) {
            SaveDataToStream(ansi.data(), static_cast<int32_t>(ansi.size()), Stream, 11953);
        }
        WipeAnsiString(ansi, true);
    }
    WipeWideString(text, true);
}

void TQVLWideStringList::LoadFromStream(TQVLStream& Stream) {
    WriteAndNotify([&] {
        // Reads from the current position to the end of the stream. The old items are replaced
        // only in SetTextLocked, so an exception before that leaves them in place, although
        // OnChange is still called.
        const int64_t remaining = StreamBytesLeft(Stream);
        if (remaining <= 0) {
            // Nothing left to read is an empty text: an empty list saves no bytes at all.
            SetTextLocked(WideString());
        } else {
            if (remaining > std::numeric_limits<int32_t>::max()) {
                throw EQVLException(11949, msg::StreamDataTooLarge,
                                    {remaining, int64_t(std::numeric_limits<int32_t>::max())});
            }
            const int32_t n = static_cast<int32_t>(remaining);
            TScopedMemoryBlock buffer(n);
            buffer.WipeOnFreeWhenCryptoInUse();
            const uint8_t* bytes = buffer.Data();
            LoadDataFromStream(buffer.Data(), n, Stream, 11949);
            WideString text;
            // UTF-16LE needs both the mark and an even byte count; anything else is taken as ANSI.
            // Four bytes give 4 / 2 - 1 = 1 unit, and the mark alone gives an empty text.
            if (n > 1 && n % 2 == 0 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
                text.resize(static_cast<size_t>(n / 2 - 1));
                for (size_t k = 0; k < text.size(); ++k) {
                    text[k] = LoadLE<char16_t>(bytes + 2 + 2 * k);
                }
            } else {
                AnsiString ansi(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
                text = AnsiToWide(ansi);
                WipeAnsiString(ansi, true);
            }
            SetTextLocked(text);
            WipeWideString(text, true);
        }
    });
}

void TQVLWideStringList::LoadFromFile(const AnsiString& FileName) {
    TQVLFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

void TQVLWideStringList::LoadFromFile(const WideString& FileName) {
    TQVLFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

// An empty list with FUnicode off writes no bytes, and LoadFromStream reads that back as an empty
// list.
void TQVLWideStringList::SaveToFile(const AnsiString& FileName) const {
    TQVLFileStream stream(FileName, fmCreate);
    SaveToStream(stream);
}

void TQVLWideStringList::SaveToFile(const WideString& FileName) const {
    TQVLFileStream stream(FileName, fmCreate);
    SaveToStream(stream);
}

// ---------------------------------------------------------------------------------------------

void SplitNameList(const WideString& S, TQVLWideStringList& List) {
    // Appends the names in S to List without clearing it. Blanks are all units up to 32, so tabs
    // and line breaks are trimmed as well.
    auto isBlank = [](char16_t c) { return c <= 32; };
    auto trimmed = [&](size_t from, size_t to) {
        while (from < to && isBlank(S[from]))
            ++from;
        while (to > from && isBlank(S[to - 1]))
            --to;
        return S.substr(from, to - from);
    };
    bool separatorSeen = false;
    size_t start = 0;
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] == u';' || S[i] == u',') {
            separatorSeen = true;
            // The length is tested before trimming: "a;;b" gives two names, but "a; ;b" gives
            // three, the middle one empty.
            if (i > start) List.Add(trimmed(start, i), false);
            start = i + 1;
        }
    }
    if (!separatorSeen) {
        // Without any separator the whole string is one name and keeps its outer blanks.
        if (!S.empty()) List.Add(S, false);
    } else if (start < S.size()) {
        List.Add(trimmed(start, S.size()), false);
    }
}

} // namespace qvl
