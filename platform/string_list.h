// Lists of texts: TStrings, the abstract list that the dataset layer and the components hand
// around (SQL text, field and table names, Name=Value settings), and TStringList, the list that
// holds its texts, optionally sorted. Texts are wide (UTF-16). Comparisons ignore case unless
// CaseSensitive is set; both use the system's own collation, so they never depend on the locale.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/component.h"
#include "platform/text.h"

namespace qvl {

class TStrings : public TPersistent {
public:
    using TNotifyEvent = std::function<void(TStrings* Sender)>;

    std::string ClassName() const override { return "TStrings"; }

    virtual int32_t Count() const = 0;
    // ERangeError outside 0 .. Count - 1 (Put too).
    virtual WideString Get(int32_t Index) const = 0;
    virtual void Put(int32_t Index, const WideString& S);
    virtual void Insert(int32_t Index, const WideString& S) = 0;
    virtual void Delete(int32_t Index) = 0;
    virtual void Clear() = 0;
    // Position of the new text.
    virtual int32_t Add(const WideString& S);
    // First text equal to S (case ignored unless CaseSensitive); -1 when none.
    virtual int32_t IndexOf(const WideString& S) const;
    void AddStrings(const TStrings& Source);
    // Copies the texts of another TStrings; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;
    bool Equals(const TStrings& Other) const;

    // Every text followed by CR LF; setting splits at CR, LF and CR LF.
    WideString Text() const;
    void SetText(const WideString& Value);
    // The texts joined by Delimiter (no quoting).
    WideString DelimitedText(char16_t Delimiter = u',') const;

    // Name=Value pairs: the name of text Index (empty when it has no '='), the position of the
    // first text whose name is Name, and the value of that text (empty when none). Setting a
    // value replaces it, appends "Name=Value" when the name is new, deletes the text when the
    // value is empty.
    WideString Names(int32_t Index) const;
    WideString ValueFromIndex(int32_t Index) const;
    int32_t IndexOfName(const WideString& Name) const;
    WideString Values(const WideString& Name) const;
    void SetValues(const WideString& Name, const WideString& Value);

    // Between BeginUpdate and the matching EndUpdate no change is notified; the last EndUpdate
    // notifies once when something changed. Calls nest.
    void BeginUpdate();
    void EndUpdate();
    int32_t UpdateCount() const noexcept { return FUpdateCount; }

    bool CaseSensitive() const noexcept { return FCaseSensitive; }
    virtual void SetCaseSensitive(bool Value) { FCaseSensitive = Value; }

    TNotifyEvent OnChanging;
    TNotifyEvent OnChange;

protected:
    int CompareStrings(const WideString& A, const WideString& B) const;
    // A change is about to be made / was made.
    void Changing();
    void Changed();

private:
    int32_t FUpdateCount = 0;
    bool FChangedWhileUpdating = false;
    bool FCaseSensitive = false;
};

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TStringList : public TStrings {
public:
    std::string ClassName() const override { return "TStringList"; }

    int32_t Count() const override { return static_cast<int32_t>(FItems.size()); }
    WideString Get(int32_t Index) const override;
    // A sorted list refuses Put and Insert with EComponentError "Operation not allowed on
    // sorted list".
    void Put(int32_t Index, const WideString& S) override;
    void Insert(int32_t Index, const WideString& S) override;
    void Delete(int32_t Index) override;
    void Clear() override;
    // A sorted list inserts at the sorted place; a duplicate is then dropped (dupIgnore, -1
    // is not returned: the existing position is), kept (dupAccept) or refused (dupError:
    // EComponentError "String list does not allow duplicates").
    int32_t Add(const WideString& S) override;
    int32_t IndexOf(const WideString& S) const override;
    // Binary search of a sorted list: true and the position when found, else false and the
    // place S would take.
    bool Find(const WideString& S, int32_t& Index) const;
    void Sort();

    bool Sorted() const noexcept { return FSorted; }
    void SetSorted(bool Value);
    void SetCaseSensitive(bool Value) override;
    TDuplicates Duplicates = dupIgnore;

private:
    void InsertItem(int32_t Index, const WideString& S);
    std::vector<WideString> FItems;
    bool FSorted = false;
};

} // namespace qvl
