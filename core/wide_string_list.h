// The system's list of wide (UTF-16) texts: names of fields and tables, script lines, lists of
// databases and messages. It is guarded by its own reader/writer lock so that several threads
// may share one list, remembers whether any of its texts needs more than 8 bits per character
// (which picks the UTF-16 or the ANSI file form) and overwrites the texts it drops while
// encryption is in use.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/read_write_thread_sync.h"
#include "platform/text.h"

namespace qvl {

class TQVLStream;

// The host string list that Assign and ExportToTstrings accept: ANSI texts in order.
using TQVLAnsiStrings = std::vector<AnsiString>;

class TQVLWideStringList {
public:
    using TNotifyEvent = std::function<void(TQVLWideStringList* Sender)>;

    explicit TQVLWideStringList(int32_t Size = 0, int32_t DefaultAllocBy = 10,
                                int32_t MaximumAllocBy = 100);
    ~TQVLWideStringList();
    TQVLWideStringList(const TQVLWideStringList&) = delete;
    TQVLWideStringList& operator=(const TQVLWideStringList&) = delete;

    // Growth policy of the growable arrays; takes no lock (callers that share the list bracket
    // it with Lock and Unlock). Dropped items are wiped while encryption is in use.
    void SetSize(int32_t NewSize);

    WideString GetStrings(int32_t Index) const;
    void SetStrings(int32_t Index, const WideString& Value);
    // Every item followed by CR LF.
    WideString GetText() const;
    // Splits Value at CR, LF, CR LF and zero characters.
    void SetText(const WideString& Value);
    int32_t Count() const noexcept { return FItemCount; }
    bool IsUnicode() const noexcept { return FUnicode; }

    // Index of the new item, or -1 when bAddIfNotExists and an equal item exists.
    int32_t Add(const WideString& Value, bool bAddIfNotExists = false);
    void Delete(int32_t Index);
    // Deletes the first equal item; does not notify.
    void Remove(const WideString& Value);
    int32_t IndexOf(const WideString& Value) const;
    void Clear();

    // 11947 for nullptr.
    void Assign(const TQVLWideStringList* Source);
    // Copies ANSI texts, widened; 11947 for nullptr.
    void Assign(const TQVLAnsiStrings* Source);
    // Appends every item, narrowed to ANSI; takes no lock. 12110 for nullptr.
    void ExportToTstrings(TQVLAnsiStrings* Destination) const;

    // Case-ignoring sort in collation order.
    void Sort();

    // UTF-16 with a FF FE mark when the list holds a character above 0xFF, else ANSI text.
    void SaveToStream(TQVLStream& Stream) const;
    // Reads everything from the position to the end: UTF-16 after a FF FE mark, else ANSI.
    void LoadFromStream(TQVLStream& Stream);
    void LoadFromFile(const AnsiString& FileName);
    void LoadFromFile(const WideString& FileName);
    void SaveToFile(const AnsiString& FileName) const;
    void SaveToFile(const WideString& FileName) const;

    // Hold the list across several operations; its own operations lock again inside.
    void Lock(bool Exclusive) const;
    void Unlock() const;
    void BeginUpdate() const { Lock(true); }
    void EndUpdate() const { Unlock(); }
    // The list's lock, for a TQVLSyncLock held across several operations.
    TQVLReadWriteThreadSync& ThreadSync() const noexcept { return FThreadSync; }

    TNotifyEvent OnChange;

private:
    template <typename F> void WriteAndNotify(F&& Body);
    void Changed();
    void AppendItem(const WideString& Value);
    void DeleteItem(int32_t Index);
    void ReplaceItems(std::vector<WideString>& Items);
    WideString TextLocked() const;
    void SetTextLocked(const WideString& Value);
    void LoadFromFileStream(TQVLStream& Stream);

    std::vector<WideString> FItems; // FAllocItemCount slots, FItemCount in use
    int32_t FItemCount = 0;
    int32_t FAllocItemCount = 0;
    int32_t FAllocBy;
    int32_t FdeAllocBy;
    int32_t FMaxAllocBy;
    bool FUnicode = false;
    // Many readers, or one writer that may lock again for reading and writing.
    mutable TQVLReadWriteThreadSyncByCriticalSections FThreadSync;
};

// Appends to List the names of S separated by ";" and ",", trimmed of blanks and control
// characters; S without any separator is appended whole.
void SplitNameList(const WideString& S, TQVLWideStringList& List);

} // namespace qvl
