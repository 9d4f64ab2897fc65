// Ini files: sections in square brackets, Key=Value lines. Section and key names compare
// without regard to ASCII case; sections and keys keep the order in which they first appear.
// The file is held in memory: reading parses it whole, writing changes the memory copy, and
// SaveToFile writes the copy as a new file that replaces the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace qvl {

class TIniFile {
public:
    TIniFile() = default;

    // Replaces the contents with the parsed Text. Lines are split at LF (a CR before it is
    // dropped); blanks around names and values are ignored; lines starting with ';' or '#',
    // lines without '=' and keys before the first section are skipped. A section named twice is
    // one section; of a key named twice in a section, the first value counts.
    void SetText(std::string_view Text);
    // The contents as file text: each section as "[Name]" followed by its "Key=Value" lines
    // and an empty line.
    std::string GetText() const;
    // Reads a file of at most MaxSize bytes: EFOpenError when it cannot be opened, EReadError
    // when it cannot be read or is larger.
    void LoadFromFile(const std::string& FileName, int64_t MaxSize);
    // Writes the text through WriteFileReplacing.
    void SaveToFile(const std::string& FileName, mode_t Mode) const;

    // Default when the section or key is missing.
    std::string ReadString(std::string_view Section, std::string_view Key,
                           std::string_view Default) const;
    // Default also when the value is not an integer or lies outside Int32 (decimal, or
    // hexadecimal after "$" or "0x").
    int32_t ReadInteger(std::string_view Section, std::string_view Key, int32_t Default) const;
    // An integer, non-zero meaning True; Default when it is not one.
    bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;

    // Sets the value, adding the section and key at the end when they are new. A line break in
    // a name or value raises EConvertError, since it would make lines of its own.
    void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
    void WriteInteger(std::string_view Section, std::string_view Key, int32_t Value);
    // Written as 1 or 0.
    void WriteBool(std::string_view Section, std::string_view Key, bool Value);

    bool SectionExists(std::string_view Section) const;
    bool ValueExists(std::string_view Section, std::string_view Key) const;
    // Section names in file order; the keys of one section in file order.
    std::vector<std::string> ReadSections() const;
    std::vector<std::string> ReadSection(std::string_view Section) const;
    void EraseSection(std::string_view Section);
    void DeleteKey(std::string_view Section, std::string_view Key);
    void Clear();

private:
    struct TSection {
        std::string Name;
        std::vector<std::pair<std::string, std::string>> Values;
        std::unordered_map<std::string, size_t> Index; // folded key -> position in Values
    };

    const TSection* FindSection(std::string_view Section) const;
    TSection& AddSection(std::string_view Section);
    const std::string* FindValue(std::string_view Section, std::string_view Key) const;
    void RebuildSectionIndex();

    std::vector<TSection> FSections;
    std::unordered_map<std::string, size_t> FSectionIndex; // folded name -> position
};

// Writes Text as the new contents of FileName: a new file in the same folder, given Mode
// whatever the umask, written, synced and renamed over FileName, then the folder is synced. On
// any failure the new file is removed and FileName keeps its old contents; EFCreateError or
// EWriteError carries the system's reason.
void WriteFileReplacing(const std::string& FileName, std::string_view Text, mode_t Mode);

// Test seam: when set, called with the new file's name once its text is written, before it is
// synced and renamed; what it throws fails the write as a failed write would.
using TWriteFileFault = std::function<void(const std::string& NewFileName)>;
void SetWriteFileFault(TWriteFileFault Fault);

} // namespace qvl
