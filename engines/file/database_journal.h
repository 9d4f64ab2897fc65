// The rollback journal of a database file: a file beside it (the database file's name plus
// "-journal") that holds, for every write step, the old bytes of each block the step changes and
// the file's old size, written and synced before the first byte of the database is overwritten.
// A process that dies in the middle of a step, or a machine that loses power, leaves a journal
// from which the last whole state of the database is put back. docs/decisions-journal.md tells
// why a rollback journal and not a write-ahead log, and how the playback finds its point.
//
// Layout (little-endian; CRC is the standard CRC-32, which a run of zeros does not fool):
//   header, 72 bytes: "QVLJOURN", version 2 (UInt32), header size 72 (UInt32), nonce (UInt64,
//     random per journal), the prologue's length when the journal began (Int64: the bytes of the
//     database before page 0 that the file held), 8 zero bytes, offset of the database in its
//     file (Int64), offset of page 0 from there (Int64), block size (the page size, Int32),
//     flags (UInt32, 0), CRC of the prologue when the journal began (the fingerprint), CRC of
//     the 68 bytes before it. A journal names no device, inode or path: it belongs to the
//     database whose prologue holds a state it knows (PlanPlayback), so a copy of the pair, a
//     restore or a remount keeps them together. Version 1 (which named the device and inode) is
//     refused, never played back or removed.
//   segment, one per step (or per part of a step too large to hold in memory), 56 bytes and its
//     records: "QSEG", sequence number from 1 (UInt32), nonce, flags (bit 0: the last segment
//     of its step), record count (Int32), the database's size before and after (Int64 each,
//     from the database's start), byte length of the records (Int64), CRC of the records, CRC
//     of the 52 bytes before it. A record: block number (Int64), old length, new length (Int32
//     each), CRC of the new bytes, then the old bytes.
//   end mark after a segment, 24 bytes: "QEND" (the step's writes are done) or "QABT" (the step
//     failed and its writes must be undone), sequence number, nonce, 4 zero bytes, CRC of the
//     20 bytes before it. It is written without a sync.
// Block numbers and sizes count from the database's start, so a database behind an executable
// journals the same way as one on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/file/file_io.h"
#include "engines/file/write_step_buffer.h"

namespace qvl {

inline constexpr char JournalFileSuffix[] = "-journal";
inline constexpr int32_t JournalHeaderSize = 72;
inline constexpr int32_t JournalSegmentHeaderSize = 56;
inline constexpr int32_t JournalRecordHeaderSize = 20;
inline constexpr int32_t JournalEndMarkSize = 24;
inline constexpr uint32_t JournalLayoutVersion = 2;

// The journal's name beside a database file (names as the operating system sees them): beside
// the file's real path (symbolic links and relative names resolved), so every name of one file
// finds the same journal. A name that does not exist yet is resolved through its folder.
std::string JournalFileNameOf(const std::string& DatabaseFileName);
// Removes the journal of a database file, and its write-ahead log, if any (creating or
// replacing a database leaves neither of an earlier file beside it); False when one stays.
bool RemoveJournalOf(const std::string& DatabaseFileName) noexcept;

// Opens the journal or log file Name for reading and writing (created when Create), or only for
// reading where it cannot be written. -1 when it does not exist and Create is false; 50202 when
// it cannot be opened.
int OpenJournalFileHandle(const std::string& Name, bool Create);
// The folder that holds file Name, for syncing the new name.
std::string FolderOfFile(const std::string& Name);

struct TQVLJournalHeader {
    uint64_t Nonce = 0;
    int64_t DatabaseOffset = 0;
    int64_t FirstBlockOffset = 0; // from the database's start
    int32_t BlockSize = 0;
    // The prologue (the database's bytes before page 0) as the file held it when the journal
    // began: its length and CRC.
    int64_t PrologueLength = 0;
    uint32_t Fingerprint = 0;

    // The blocks in file offsets.
    TQVLBlockLayout Layout() const noexcept {
        return {DatabaseOffset, DatabaseOffset + FirstBlockOffset, BlockSize};
    }
};

struct TQVLJournalRecord {
    int64_t Block = 0;
    int32_t OldLength = 0;
    int32_t NewLength = 0;
    uint32_t NewCRC = 0;
    int64_t OldAt = 0; // journal offset of the old bytes
};

enum TQVLJournalSegmentEnd : uint8_t { jseNone, jseDone, jseAbandoned };

struct TQVLJournalSegment {
    uint32_t Sequence = 0;
    bool Final = false;
    TQVLJournalSegmentEnd End = jseNone;
    int64_t SizeBefore = 0; // from the database's start
    int64_t SizeAfter = 0;
    std::vector<TQVLJournalRecord> Records;
};

struct TQVLJournalContents {
    bool HeaderValid = false;
    // A whole journal header of another layout version (0 when the header does not read).
    uint32_t OtherVersion = 0;
    TQVLJournalHeader Header;
    // Every segment up to the first one that does not check out.
    std::vector<TQVLJournalSegment> Segments;
    // Bytes up to the end of the last item that checked out.
    int64_t ValidEnd = 0;
    // Where the reading stopped (right after the header, or after the last segment that
    // checked out, when the header does not read: right after where it would end) lies a
    // segment that is whole in itself (its magic, its own CRC and its records' CRC check out)
    // but does not fit the header. A torn segment never checks out in itself: this is a header
    // that is not the one the segment was written under, and the step may be in the file.
    bool UnreadSegment = false;
};

// Reads Count journal bytes at Pos into Buffer; False when they are not all there.
using TQVLJournalReader = std::function<bool(int64_t Pos, void* Buffer, int64_t Count)>;

// Reads a journal of Size bytes: the header, then each segment and end mark while they check out
// (checksums, sequence, nonce and every length against the bytes left and the block size).
// Nothing is allocated beyond what the journal's own bytes back.
TQVLJournalContents ReadJournalContents(const TQVLJournalReader& Read, int64_t Size);

// The database side of a playback, in file offsets.
class TQVLJournalTarget {
public:
    virtual ~TQVLJournalTarget() = default;
    virtual int64_t Size() = 0;
    // False when the bytes are not all there.
    virtual bool Read(int64_t Pos, void* Buffer, int64_t Count) = 0;
    virtual void Write(int64_t Pos, const void* Buffer, int64_t Count) = 0;
    virtual void SetSize(int64_t Size) = 0;
};

// Whether a journal may be played back onto a database.
enum TQVLJournalMatch : uint8_t {
    jmMatches,
    // The header does not read: written without a sync, so no step of it reached the file.
    jmUnreadable,
    // A journal of another layout version: refused.
    jmOtherVersion,
    // The database's prologue holds no state the journal knows: refused.
    jmOtherDatabase,
};

struct TQVLPlaybackPlan {
    TQVLJournalMatch Match = jmMatches;
    // Segments whose changes stay; the later ones are undone.
    size_t KeptSegments = 0;
    // The old bytes to put back (the first record of each block after the kept segments).
    std::vector<const TQVLJournalRecord*> Restore;
    // The database's size afterwards (file offset), or -1 to leave it.
    int64_t TargetSize = -1;

    bool ChangesDatabase(int64_t CurrentSize) const noexcept {
        return !Restore.empty() || (TargetSize >= 0 && TargetSize != CurrentSize);
    }
};

// Finds how far the database goes back. A segment's changes stay when it ends its step, no
// abandoned step lies before it, and every block that it or an earlier segment wrote last holds
// exactly what was written (the block's CRC in the database against the record's): a process
// that died wrote all of its steps' bytes, a power loss may have kept any of them. Then
// the old bytes of every later segment go back, each block to its state before the first of
// them. First the journal must match the database: every block of the prologue holds a state
// the journal knows for it (the old bytes of one of its records, or the new bytes whose CRC one
// records), and the prologue as it stood when the journal began (each block's first old bytes,
// or the block as it is when no record names it) has the header's fingerprint. A journal that
// has no segment that checks out matches any database: it holds nothing to undo.
TQVLJournalMatch MatchJournal(const TQVLJournalContents& Contents, const TQVLJournalReader& Read,
                              TQVLJournalTarget& Database);
// The length and CRC of the prologue as it stood when the journal began, rebuilt as above
// (fuzzing sets a header's fingerprint with it); False when bytes cannot be read.
bool JournalStartPrologue(const TQVLJournalContents& Contents, const TQVLJournalReader& Read,
                          TQVLJournalTarget& Database, int64_t& Length, uint32_t& CRC);
// Known: the caller wrote the journal itself in this session (a failed step putting itself
// back), so a prologue its own failed write tore does not make it a stranger.
TQVLPlaybackPlan PlanPlayback(const TQVLJournalContents& Contents, const TQVLJournalReader& Read,
                              TQVLJournalTarget& Database, bool Known = false);
// Writes the plan's old bytes and sets the size. Raises 50205 when the journal cannot be read.
void ApplyPlayback(const TQVLJournalContents& Contents, const TQVLPlaybackPlan& Plan,
                   const TQVLJournalReader& Read, TQVLJournalTarget& Database,
                   const std::string& JournalName);

// The journal file of one open database. The page store uses it under the commit lock only.
class TQVLDatabaseJournal {
public:
    enum TState : uint8_t {
        jsEmpty, // no journal, or nothing in it
        jsEnded, // every step in it finished: nothing to undo while the machine stays up
        jsHot,   // a step that did not finish, or bytes that do not read as this layout
    };

    TQVLDatabaseJournal(std::string FileName, std::shared_ptr<TQVLFileIO> IO);
    ~TQVLDatabaseJournal();
    TQVLDatabaseJournal(const TQVLDatabaseJournal&) = delete;
    TQVLDatabaseJournal& operator=(const TQVLDatabaseJournal&) = delete;

    const std::string& GetFileName() const noexcept { return FFileName; }

    // Looks at the file the name now names (another process may have replaced or removed it):
    // its header and its last bytes.
    TState Inspect();
    // The whole journal as it reads now.
    TQVLJournalContents ReadContents();
    TQVLJournalReader Reader();

    // Appends one segment and syncs the journal. An empty journal first gets Header (with a
    // new nonce); the file is made when missing, and its folder synced so that it stays.
    void AppendSegment(TQVLJournalHeader Header, int64_t SizeBefore, int64_t SizeAfter,
                       const std::vector<TQVLWriteStepBuffer::TBlockChange>& Changes, bool Final);
    // The end mark of the last segment, unsynced.
    void AppendEnd(bool Abandoned);
    // Takes the last appended segment back out (its step wrote nothing to the database).
    void DropLastSegment();
    // Empties the journal; synced when Durable.
    void Reset(bool Durable);
    // Removes the file.
    void Remove() noexcept;
    void Close() noexcept;
    int64_t GetSize() const noexcept { return FEnd; }
    // Inode of the open journal file (0 when none is open).
    uint64_t GetInode() const noexcept;
    // Syncs of the journal and its folder so far.
    int64_t GetSyncCount() const noexcept { return FSyncCount; }

private:
    // Opens the file the name names, when it exists (or makes it when Create); False when
    // there is none.
    bool OpenFile(bool Create);
    void Sync(int Handle, TQVLFileRole Role, const std::string& Name);
    void WriteAt(const void* Buffer, int64_t Count, int64_t Pos);

    std::string FFileName;
    std::shared_ptr<TQVLFileIO> FIO;
    int FHandle = -1;
    int64_t FEnd = 0;
    int64_t FLastSegmentAt = -1;
    uint64_t FNonce = 0;
    uint32_t FNextSequence = 1;
    int64_t FSyncCount = 0;
    // The bytes of a segment being written, kept from one to the next.
    std::vector<uint8_t> FOut;
};

} // namespace qvl
