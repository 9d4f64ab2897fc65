/*
 * Parses ini text into an ordered vector of sections, each holding an ordered vector of key and
 * value pairs, with a hash index beside each vector that maps a case-folded name to its position.
 * Reads pass through FindSection and FindValue, and writes through WriteString and AddSection.
 * Erasing shifts positions, so the index affected is rebuilt each time. Saving turns the memory
 * copy back into text for WriteFileReplacing, which fills a temporary file and renames it over the
 * target, so other processes see either the old contents or the new.
 */
#include "platform/ini_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"
#include "platform/number_text.h"

namespace qvl {

namespace {

// Only the bytes A to Z change, whatever the locale, so other bytes of a UTF-8 name stay intact.
// Both indexes are keyed by this form, so a lookup has to fold its argument first.
std::string Folded(std::string_view Name) {
    std::string folded(Name);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

std::string_view Trimmed(std::string_view Text) {
    // Counting CR as a blank is what removes the CR of a CRLF line end, since SetText splits at LF
    // alone.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!Text.empty() && blank(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && blank(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

void CheckNoLineBreak(std::string_view Text) {
    if (Text.find_first_of("\r\n") != std::string_view::npos)
        throw EConvertError("Ini file names and values cannot hold line breaks");
}

std::string SystemReason(int Error) {
    return std::strerror(Error);
}

std::mutex FaultLock;
TWriteFileFault WriteFault;

// Hands out a copy, so the lock is no longer held while the hook runs and the hook may itself call
// SetWriteFileFault.
TWriteFileFault CurrentFault() {
    std::lock_guard<std::mutex> guard(FaultLock);
    return WriteFault;
}

// Writes all of Text to Handle: false with errno set on failure.
bool WriteAll(int Handle, std::string_view Text) {
    while (!Text.empty()) {
        // write may take fewer bytes than it was offered, so the loop drops the part written and
        // continues with the rest. An interrupted call is simply repeated.
        const ssize_t written = ::write(Handle, Text.data(), Text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        Text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// The folder part of a path: "a.ini" gives ".", "/a.ini" gives "/" and "/etc/a.ini" gives "/etc".
std::string FolderOf(const std::string& FileName) {
    const size_t slash = FileName.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return FileName.substr(0, slash);
}

} // namespace

void SetWriteFileFault(TWriteFileFault Fault) {
    std::lock_guard<std::mutex> guard(FaultLock);
    WriteFault = std::move(Fault);
}

void WriteFileReplacing(const std::string& FileName, std::string_view Text, mode_t Mode) {
    // mkstemp replaces the six X in place, so newName afterwards holds the real name. Keeping the
    // file in the target's folder matters because rename cannot cross file systems.
    std::string newName = FileName + ".XXXXXX";
    const int handle = ::mkstemp(newName.data());
    if (handle < 0) throw EFCreateError(FileName + ": " + SystemReason(errno));
    // The error number comes in as an argument because close and unlink may overwrite errno before
    // the message is built.
    const auto fail = [&](int Error) {
        ::close(handle);
        ::unlink(newName.c_str());
        throw EWriteError(FileName + ": " + SystemReason(Error));
    };
    // mkstemp gives the file to its owner alone, so the requested mode has to be set explicitly.
    if (::fchmod(handle, Mode) != 0) fail(errno);
    if (!WriteAll(handle, Text)) fail(errno);
    if (TWriteFileFault fault = CurrentFault()) {
        try {
            fault(newName);
        } catch (...) {
            ::close(handle);
            ::unlink(newName.c_str());
            throw;
        }
    }
    // The data must reach the disk before the rename; otherwise a crash could leave FileName
    // pointing at incomplete contents.
    if (::fsync(handle) != 0) fail(errno);
    // The handle counts as released even when close fails, so this path must not go through fail,
    // which would close it again.
    if (::close(handle) != 0) {
        const int error = errno;
        ::unlink(newName.c_str());
        throw EWriteError(FileName + ": " + SystemReason(error));
    }
    if (::rename(newName.c_str(), FileName.c_str()) != 0) {
        const int error = errno;
        ::unlink(newName.c_str());
        throw EWriteError(FileName + ": " + SystemReason(error));
    }
    // The rename is durable once the folder is synced; a folder that cannot be opened for it
    // (no read right) still holds the new file.
    const int folder = ::open(FolderOf(FileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Results are ignored here: the new file is already in place, so raising an error would
    // wrongly tell the caller that the old contents remain.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// ---------------------------------------------------------------------------------------------
// TIniFile

void TIniFile::Clear() {
    FSections.clear();
    FSectionIndex.clear();
}

void TIniFile::SetText(std::string_view Text) {
    Clear();
    // Points into FSections, which may reallocate when a section is added. That is harmless here
    // because the only call that adds one also reassigns this pointer.
    TSection* current = nullptr;
    while (!Text.empty()) {
        const size_t end = Text.find('\n');
        // For a last line without LF, end is npos and substr takes all that is left.
        std::string_view line = Trimmed(Text.substr(0, end));
        Text = end == std::string_view::npos ? std::string_view() : Text.substr(end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // A header without "]" is skipped and leaves current alone, so the keys below it join
            // the section before.
            if (close == std::string_view::npos) continue;
            current = &AddSection(Trimmed(line.substr(1, close - 1)));
            continue;
        }
        // The first "=" separates, so "a=b=c" gives the key "a" with the value "b=c".
        const size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) continue;
        const std::string_view key = Trimmed(line.substr(0, equals));
        std::string folded = Folded(key);
        if (current->Index.count(folded) != 0) continue;
        // The size before the append is the position the new pair will get, so the index entry has
        // to be made first.
        current->Index.emplace(std::move(folded), current->Values.size());
        current->Values.emplace_back(std::string(key),
                                     std::string(Trimmed(line.substr(equals + 1))));
    }
}

std::string TIniFile::GetText() const {
    std::string text;
    for (const TSection& section : FSections) {
        text += '[';
        text += section.Name;
        text += "]\n";
        for (const auto& [key, value] : section.Values) {
            text += key;
            text += '=';
            text += value;
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

// The file is read completely before SetText runs, so a failed load leaves the previous contents
// in place.
void TIniFile::LoadFromFile(const std::string& FileName, int64_t MaxSize) {
    const int handle = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) throw EFOpenError(FileName + ": " + SystemReason(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t read = ::read(handle, buffer, sizeof buffer);
        if (read < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(handle);
            throw EReadError(FileName + ": " + SystemReason(error));
        }
        if (read == 0) break;
        // Tested before the append, so the text never grows past MaxSize; a file of exactly
        // MaxSize bytes is accepted.
        if (static_cast<int64_t>(text.size()) + read > MaxSize) {
            ::close(handle);
            throw EReadError(FileName + ": larger than " + std::to_string(MaxSize) + " bytes");
        }
        text.append(buffer, static_cast<size_t>(read));
    }
    ::close(handle);
    SetText(text);
}

void TIniFile::SaveToFile(const std::string& FileName, mode_t Mode) const {
    WriteFileReplacing(FileName, GetText(), Mode);
}

// The result points into FSections and holds only until sections are added or erased.
const TIniFile::TSection* TIniFile::FindSection(std::string_view Section) const {
    const auto found = FSectionIndex.find(Folded(Section));
    return found == FSectionIndex.end() ? nullptr : &FSections[found->second];
}

// Returns the existing section under any casing, keeping its first spelling, or appends a new one.
// The reference is good until the next section is added or erased.
TIniFile::TSection& TIniFile::AddSection(std::string_view Section) {
    std::string folded = Folded(Section);
    const auto found = FSectionIndex.find(folded);
    if (found != FSectionIndex.end()) return FSections[found->second];
    FSectionIndex.emplace(std::move(folded), FSections.size());
    FSections.push_back(TSection{std::string(Section), {}, {}});
    return FSections.back();
}

const std::string* TIniFile::FindValue(std::string_view Section, std::string_view Key) const {
    const TSection* section = FindSection(Section);
    if (section == nullptr) return nullptr;
    const auto found = section->Index.find(Folded(Key));
    return found == section->Index.end() ? nullptr : &section->Values[found->second].second;
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key,
                                 std::string_view Default) const {
    const std::string* value = FindValue(Section, Key);
    return value != nullptr ? *value : std::string(Default);
}

int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Key,
                              int32_t Default) const {
    const std::string* value = FindValue(Section, Key);
    int32_t result = 0;
    return value != nullptr && TryStrToInt(*value, result) ? result : Default;
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const {
    // Default travels through ReadInteger as 1 or 0. The text "true" is not an integer and so
    // yields Default, while "2" and "-1" yield true.
    return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value) {
    // All three checks come before AddSection, so a rejected write does not leave an empty section
    // behind.
    CheckNoLineBreak(Section);
    CheckNoLineBreak(Key);
    CheckNoLineBreak(Value);
    TSection& section = AddSection(Section);
    std::string folded = Folded(Key);
    const auto found = section.Index.find(folded);
    if (found != section.Index.end()) {
        // Only the value changes; the key keeps its original spelling and place.
        section.Values[found->second].second = std::string(Value);
        return;
    }
    section.Index.emplace(std::move(folded), section.Values.size());
    section.Values.emplace_back(std::string(Key), std::string(Value));
}

void TIniFile::WriteInteger(std::string_view Section, std::string_view Key, int32_t Value) {
    WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(std::string_view Section, std::string_view Key, bool Value) {
    WriteString(Section, Key, Value ? "1" : "0");
}

bool TIniFile::SectionExists(std::string_view Section) const {
    return FindSection(Section) != nullptr;
}

bool TIniFile::ValueExists(std::string_view Section, std::string_view Key) const {
    return FindValue(Section, Key) != nullptr;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> names;
    names.reserve(FSections.size());
    for (const TSection& section : FSections)
        names.push_back(section.Name);
    return names;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view Section) const {
    std::vector<std::string> keys;
    if (const TSection* section = FindSection(Section))
        for (const auto& value : section->Values)
            keys.push_back(value.first);
    return keys;
}

// Erasing a section moves the later ones down by one: with three sections, removing position 0
// turns 1 and 2 into 0 and 1. The old index would then point at the wrong entries or past the end.
void TIniFile::RebuildSectionIndex() {
    FSectionIndex.clear();
    for (size_t i = 0; i < FSections.size(); ++i)
        FSectionIndex.emplace(Folded(FSections[i].Name), i);
}

void TIniFile::EraseSection(std::string_view Section) {
    const auto found = FSectionIndex.find(Folded(Section));
    if (found == FSectionIndex.end()) return;
    FSections.erase(FSections.begin() + static_cast<std::ptrdiff_t>(found->second));
    RebuildSectionIndex();
}

void TIniFile::DeleteKey(std::string_view Section, std::string_view Key) {
    const auto found = FSectionIndex.find(Folded(Section));
    if (found == FSectionIndex.end()) return;
    TSection& section = FSections[found->second];
    const auto key = section.Index.find(Folded(Key));
    if (key == section.Index.end()) return;
    section.Values.erase(section.Values.begin() + static_cast<std::ptrdiff_t>(key->second));
    // Later pairs have moved down by one, so the key index is rebuilt in full. The section itself
    // stays, even when its last key is gone.
    section.Index.clear();
    for (size_t i = 0; i < section.Values.size(); ++i)
        section.Index.emplace(Folded(section.Values[i].first), i);
}

} // namespace qvl
