/*
 * Gives string lists their shared behaviour in TStrings, built on a few calls that a concrete list
 * supplies, and adds TStringList, which stores its items in a vector and can keep them sorted.
 * TStringList brackets its edits with Changing and Changed. While an update is open, Changed only
 * sets a flag, and the outermost EndUpdate then fires OnChange once. Sorted lists are searched by
 * binary search, so their order must agree with CompareStrings.
 */
#include "platform/string_list.h"

#include <algorithm>

#include "platform/unicode.h"

namespace qvl {

void TStrings::Put(int32_t Index, const WideString& S) {
    BeginUpdate();
    try {
        Delete(Index);
        Insert(Index, S);
    } catch (...) {
        // The update has to be closed before the exception leaves; otherwise the count would stay
        // raised and later changes would not reach OnChange.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

int32_t TStrings::Add(const WideString& S) {
    int32_t at = Count();
    Insert(at, S);
    return at;
}

int32_t TStrings::IndexOf(const WideString& S) const {
    for (int32_t i = 0, n = Count(); i < n; ++i)
        if (CompareStrings(Get(i), S) == 0) return i;
    return -1;
}

void TStrings::AddStrings(const TStrings& Source) {
    BeginUpdate();
    try {
        // The count is read once, so adding a list to itself ends after the original number of
        // items instead of running on.
        for (int32_t i = 0, n = Source.Count(); i < n; ++i)
            Add(Source.Get(i));
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrings::Assign(const TPersistent* Source) {
    auto* strings = dynamic_cast<const TStrings*>(Source);
    if (strings == nullptr) return TPersistent::Assign(Source);
    // Clearing first would empty the source when a list is assigned to itself.
    if (strings == this) return;
    BeginUpdate();
    try {
        Clear();
        AddStrings(*strings);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

bool TStrings::Equals(const TStrings& Other) const {
    if (Count() != Other.Count()) return false;
    // Items are compared directly and not through CompareStrings, so the case setting has no
    // effect here.
    for (int32_t i = 0, n = Count(); i < n; ++i)
        if (Get(i) != Other.Get(i)) return false;
    return true;
}

WideString TStrings::Text() const {
    WideString out;
    for (int32_t i = 0, n = Count(); i < n; ++i) {
        out += Get(i);
        out += u"\r\n";
    }
    return out;
}

void TStrings::SetText(const WideString& Value) {
    BeginUpdate();
    try {
        Clear();
        size_t start = 0;
        // CR, LF and CRLF each end one line. "a\r\nb\n" gives two items, since nothing follows the
        // last break, while "a\n\nb" gives three with an empty one in the middle.
        while (start < Value.size()) {
            size_t end = Value.find_first_of(u"\r\n", start);
            if (end == WideString::npos) {
                Add(Value.substr(start));
                break;
            }
            Add(Value.substr(start, end - start));
            start = end + 1;
            if (Value[end] == u'\r' && start < Value.size() && Value[start] == u'\n') ++start;
        }
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

WideString TStrings::DelimitedText(char16_t Delimiter) const {
    WideString out;
    for (int32_t i = 0, n = Count(); i < n; ++i) {
        if (i > 0) out += Delimiter;
        out += Get(i);
    }
    return out;
}

WideString TStrings::Names(int32_t Index) const {
    WideString s = Get(Index);
    // The first "=" ends the name, so "a=b=c" has the name "a" and the value "b=c". An item
    // without "=" has neither.
    size_t eq = s.find(u'=');
    return eq == WideString::npos ? WideString() : s.substr(0, eq);
}

WideString TStrings::ValueFromIndex(int32_t Index) const {
    WideString s = Get(Index);
    size_t eq = s.find(u'=');
    return eq == WideString::npos ? WideString() : s.substr(eq + 1);
}

int32_t TStrings::IndexOfName(const WideString& Name) const {
    for (int32_t i = 0, n = Count(); i < n; ++i) {
        WideString s = Get(i);
        size_t eq = s.find(u'=');
        if (eq != WideString::npos && CompareStrings(s.substr(0, eq), Name) == 0) return i;
    }
    return -1;
}

WideString TStrings::Values(const WideString& Name) const {
    int32_t i = IndexOfName(Name);
    return i < 0 ? WideString() : ValueFromIndex(i);
}

void TStrings::SetValues(const WideString& Name, const WideString& Value) {
    int32_t i = IndexOfName(Name);
    // An empty value means removal: an existing entry is deleted and a missing one is not created.
    if (Value.empty()) {
        if (i >= 0) Delete(i);
        return;
    }
    WideString line = Name + u"=" + Value;
    if (i >= 0)
        Put(i, line);
    else
        Add(line);
}

void TStrings::BeginUpdate() {
    ++FUpdateCount;
}

void TStrings::EndUpdate() {
    // An unmatched call is ignored, which keeps the count from going below zero.
    if (FUpdateCount == 0) return;
    if (--FUpdateCount == 0 && FChangedWhileUpdating) {
        // The flag is cleared before the handler runs, so changes the handler makes in an update
        // of its own are recorded afresh.
        FChangedWhileUpdating = false;
        if (OnChange) OnChange(this);
    }
}

int TStrings::CompareStrings(const WideString& A, const WideString& B) const {
    if (FCaseSensitive) return A == B ? 0 : CompareWide(A, B, false) < 0 ? -1 : 1;
    return CompareWide(A, B, true);
}

void TStrings::Changing() {
    if (FUpdateCount == 0 && OnChanging) OnChanging(this);
}

void TStrings::Changed() {
    if (FUpdateCount > 0) {
        FChangedWhileUpdating = true;
        return;
    }
    if (OnChange) OnChange(this);
}

// --------------------------------------------------------------------------------------------

WideString TStringList::Get(int32_t Index) const {
    if (Index < 0 || Index >= Count())
        throw ERangeError("List index out of bounds (" + std::to_string(Index) + ")");
    return FItems[static_cast<size_t>(Index)];
}

void TStringList::Put(int32_t Index, const WideString& S) {
    if (FSorted) throw EComponentError("Operation not allowed on sorted list");
    if (Index < 0 || Index >= Count())
        throw ERangeError("List index out of bounds (" + std::to_string(Index) + ")");
    Changing();
    FItems[static_cast<size_t>(Index)] = S;
    Changed();
}

void TStringList::Insert(int32_t Index, const WideString& S) {
    if (FSorted) throw EComponentError("Operation not allowed on sorted list");
    // Index may equal Count, which appends.
    if (Index < 0 || Index > Count())
        throw ERangeError("List index out of bounds (" + std::to_string(Index) + ")");
    InsertItem(Index, S);
}

// Does no checks of its own, so callers must pass an index from 0 to Count. Add uses it directly
// because Insert refuses sorted lists.
void TStringList::InsertItem(int32_t Index, const WideString& S) {
    Changing();
    FItems.insert(FItems.begin() + Index, S);
    Changed();
}

void TStringList::Delete(int32_t Index) {
    if (Index < 0 || Index >= Count())
        throw ERangeError("List index out of bounds (" + std::to_string(Index) + ")");
    Changing();
    FItems.erase(FItems.begin() + Index);
    Changed();
}

void TStringList::Clear() {
    // Clearing an empty list raises no events.
    if (FItems.empty()) return;
    Changing();
    FItems.clear();
    Changed();
}

int32_t TStringList::Add(const WideString& S) {
    if (!FSorted) {
        int32_t at = Count();
        InsertItem(at, S);
        return at;
    }
    int32_t at = 0;
    if (Find(S, at)) {
        // The index of the item already present is returned, and no change is signalled.
        if (Duplicates == dupIgnore) return at;
        if (Duplicates == dupError) throw EComponentError("String list does not allow duplicates");
    }
    InsertItem(at, S);
    return at;
}

int32_t TStringList::IndexOf(const WideString& S) const {
    if (!FSorted) return TStrings::IndexOf(S);
    int32_t at = 0;
    return Find(S, at) ? at : -1;
}

// On return Index is the place of a match, or the place where S would have to be inserted. With
// dupAccept the search goes on leftwards to the first equal item: looking for "b" in a, b, b, c
// hits position 1, then tests 0 and ends with 1. Otherwise any match ends it, since lo becomes mid
// while hi is already mid - 1.
bool TStringList::Find(const WideString& S, int32_t& Index) const {
    int32_t lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = CompareStrings(FItems[static_cast<size_t>(mid)], S);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                if (Duplicates != dupAccept) lo = mid;
            }
        }
    }
    Index = lo;
    return found;
}

void TStringList::Sort() {
    Changing();
    // A stable sort keeps items that compare equal, such as those differing only in ignored case,
    // in their previous order.
    std::stable_sort(
        FItems.begin(), FItems.end(),
        [this](const WideString& a, const WideString& b) { return CompareStrings(a, b) < 0; });
    Changed();
}

void TStringList::SetSorted(bool Value) {
    if (Value == FSorted) return;
    // Sorting comes before the flag is set, because Find relies on the order as soon as FSorted is
    // true.
    if (Value) Sort();
    FSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
    if (Value == CaseSensitive()) return;
    TStrings::SetCaseSensitive(Value);
    // The comparison has just changed, so the old order may no longer suit the binary search in
    // Find.
    if (FSorted) Sort();
}

} // namespace qvl
