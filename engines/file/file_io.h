// What the database file and its journal ask of the operating system: opening an existing
// database file, positioned reads and writes, syncs and size changes. The base class passes each
// call straight to POSIX. Tests install a derived one (SetFileIO) that records every write and
// sync, fails one of them (or a rename), or stops the world after a given write, to show what a crash leaves
// behind; a file keeps the implementation that was installed when it was opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qvl {

// Which file a call is for.
// frBackup: a backup file, or a copy of a database file being made beside it.
enum TQVLFileRole : uint8_t { frDatabase, frJournal, frDirectory, frBackup };

class TQVLFileIO {
public:
    virtual ~TQVLFileIO() = default;

    // Opens FileName with the share-mode flags of platform/file.h (FileOpenShared): the handle,
    // or -1 with errno set.
    virtual int Open(const std::string& FileName, TQVLFileRole Role, uint16_t Mode);
    // Opens a folder for reading (to sync the names in it): the handle, or -1 with errno set.
    virtual int OpenFolder(const std::string& Folder);

    // Count bytes at Pos, looping over short counts and interrupted calls: the count moved (less
    // at the end of the file), or -1 with errno set when an error moved nothing.
    virtual int64_t Read(int Handle, TQVLFileRole Role, void* Buffer, int64_t Count, int64_t Pos);
    // Count bytes at Pos: the count moved, or -1 with errno set when an error moved nothing.
    virtual int64_t Write(int Handle, TQVLFileRole Role, const void* Buffer, int64_t Count,
                          int64_t Pos);
    // Forces the file's data (and the size that reaches it) to durable storage: 0 or an errno.
    virtual int Sync(int Handle, TQVLFileRole Role);
    // Starts the write-back of Count bytes at Pos without waiting for it: a later Sync has less
    // to wait for. Promises nothing about durability. 0 or an errno.
    virtual int StartWriteBack(int Handle, TQVLFileRole Role, int64_t Pos, int64_t Count);
    // Sets the file's size: 0 or an errno.
    virtual int Truncate(int Handle, TQVLFileRole Role, int64_t Size);
    // Renames From to To, replacing a file of that name in one step: 0 or an errno.
    virtual int Rename(const std::string& From, const std::string& To, TQVLFileRole Role);
};

// Syncs the names in the folder that holds FileName (after a file in it was created, renamed or
// removed): 0 or an errno.
int SyncFolderOf(const std::string& FileName);

// The implementation that files opened from now on use.
std::shared_ptr<TQVLFileIO> GetFileIO();
// Installs IO (nullptr: the plain POSIX one) and hands back the one it replaces.
std::shared_ptr<TQVLFileIO> SetFileIO(std::shared_ptr<TQVLFileIO> IO);

} // namespace qvl
