/*
 * Saves the bytes a write step is about to overwrite in a journal beside the database, so that an
 * unfinished step can be undone. A segment holds the old bytes of its blocks and just the length
 * and CRC of the new ones, and it is synced before the caller may touch the database. After an
 * interruption the segments that check out are read, their CRCs are compared with the database to
 * find how many still stand, and the old bytes of the rest are put back. A nonce in the header and
 * running sequence numbers tie segments and end marks to one journal.
 */
#include "engines/file/database_journal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "core/crc32.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/endian.h"

namespace qvl {

namespace {

// The magics carry no terminating zero, so they are copied and compared by exact length, never as
// C strings.
constexpr char HeaderMagic[8] = {'Q', 'V', 'L', 'J', 'O', 'U', 'R', 'N'};
constexpr char SegmentMagic[4] = {'Q', 'S', 'E', 'G'};
constexpr char DoneMagic[4] = {'Q', 'E', 'N', 'D'};
constexpr char AbandonedMagic[4] = {'Q', 'A', 'B', 'T'};
// Positions and sizes a journal may name: far beyond any file, far below overflow.
constexpr int64_t MaxJournalPosition = int64_t(1) << 56;
// DecodeHeader refuses a block size outside this range, so that block arithmetic on a journal
// being read starts from a sane divisor.
constexpr int32_t MinBlockSize = 64;
constexpr int32_t MaxBlockSize = 65535;
// Bytes read at a time when the journal's or the database's bytes are only checksummed.
constexpr int64_t ChunkSize = 65536;

// The standard CRC-32 (register inverted before and after), kept running across chunks: start
// from CRCStart, feed, and finish with CRCEnd.
constexpr uint32_t CRCStart = 0xFFFFFFFFu;
// CalcCRC32 takes a 32-bit count, so a larger buffer goes in passes of at most 1 GiB: 2.5 GiB
// takes three, of 1, 1 and 0.5 GiB. A Count of 0 returns the register unchanged and does not touch
// Data.
uint32_t CRCFeed(uint32_t Register, const void* Data, int64_t Count) noexcept {
    const auto* p = static_cast<const uint8_t*>(Data);
    while (Count > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, 1 << 30));
        Register = CalcCRC32(Register, p, n);
        p += n;
        Count -= n;
    }
    return Register;
}
uint32_t CRCEnd(uint32_t Register) noexcept {
    return Register ^ 0xFFFFFFFFu;
}
// No bytes at all give 0 (the start value inverted). A block cut away entirely is therefore
// recorded with NewLength 0 and NewCRC 0, which is also what MatchJournal computes for a block the
// database no longer holds.
uint32_t CRCOf(const void* Data, int64_t Count) noexcept {
    return CRCEnd(CRCFeed(CRCStart, Data, Count));
}

std::string ErrorText(int err) {
    return std::strerror(err);
}

// The CRC goes in last, as it covers the 68 bytes before it. The fields at 32 and 60 must be zero:
// DecodeHeader refuses a header with anything else there.
void EncodeHeader(uint8_t* b, const TQVLJournalHeader& h) {
    std::memcpy(b, HeaderMagic, 8);
    StoreLE<uint32_t>(b + 8, JournalLayoutVersion);
    StoreLE<uint32_t>(b + 12, JournalHeaderSize);
    StoreLE<uint64_t>(b + 16, h.Nonce);
    StoreLE<int64_t>(b + 24, h.PrologueLength);
    StoreLE<uint64_t>(b + 32, 0);
    StoreLE<int64_t>(b + 40, h.DatabaseOffset);
    StoreLE<int64_t>(b + 48, h.FirstBlockOffset);
    StoreLE<int32_t>(b + 56, h.BlockSize);
    StoreLE<uint32_t>(b + 60, 0);
    StoreLE<uint32_t>(b + 64, h.Fingerprint);
    StoreLE<uint32_t>(b + 68, CRCOf(b, 68));
}

// False when the bytes are not a whole header of this layout; OtherVersion then names the
// version of a whole header of another one.
bool DecodeHeader(const uint8_t* b, TQVLJournalHeader& h, uint32_t& OtherVersion) {
    OtherVersion = 0;
    // Magic, size and CRC come before the version, so OtherVersion is set only from a header that
    // is intact. Another version is recognised only while it keeps this header size and the CRC at
    // byte 68.
    if (std::memcmp(b, HeaderMagic, 8) != 0 ||
        LoadLE<uint32_t>(b + 12) != uint32_t(JournalHeaderSize) ||
        LoadLE<uint32_t>(b + 68) != CRCOf(b, 68))
        return false;
    const uint32_t version = LoadLE<uint32_t>(b + 8);
    if (version != JournalLayoutVersion) {
        OtherVersion = version;
        return false;
    }
    h.Nonce = LoadLE<uint64_t>(b + 16);
    h.PrologueLength = LoadLE<int64_t>(b + 24);
    h.DatabaseOffset = LoadLE<int64_t>(b + 40);
    h.FirstBlockOffset = LoadLE<int64_t>(b + 48);
    h.BlockSize = LoadLE<int32_t>(b + 56);
    h.Fingerprint = LoadLE<uint32_t>(b + 64);
    // A matching CRC is not enough, the values must also make sense. Both offsets stay below 2^56,
    // so adding a database size of up to 2^56 to them cannot overflow 64 bits. On a refusal here h
    // is already filled in, and OtherVersion stays 0.
    return LoadLE<uint64_t>(b + 32) == 0 && LoadLE<uint32_t>(b + 60) == 0 &&
           h.BlockSize >= MinBlockSize && h.BlockSize <= MaxBlockSize && h.DatabaseOffset >= 0 &&
           h.DatabaseOffset < MaxJournalPosition && h.FirstBlockOffset >= 0 &&
           h.FirstBlockOffset < MaxJournalPosition && h.PrologueLength >= 0 &&
           h.PrologueLength <= h.FirstBlockOffset;
}

// Sequence and Nonce name the segment the mark closes, so a mark of another segment or another
// journal is not taken for this one's. The CRC covers the 20 bytes before it and is stored last.
void EncodeEndMark(uint8_t* b, bool Abandoned, uint32_t Sequence, uint64_t Nonce) {
    std::memcpy(b, Abandoned ? AbandonedMagic : DoneMagic, 4);
    StoreLE<uint32_t>(b + 4, Sequence);
    StoreLE<uint64_t>(b + 8, Nonce);
    StoreLE<uint32_t>(b + 16, 0);
    StoreLE<uint32_t>(b + 20, CRCOf(b, 20));
}

// The end mark's kind, or jseNone when the bytes are not the end mark of that segment.
TQVLJournalSegmentEnd DecodeEndMark(const uint8_t* b, uint32_t Sequence, uint64_t Nonce) {
    if (LoadLE<uint32_t>(b + 4) != Sequence || LoadLE<uint64_t>(b + 8) != Nonce ||
        LoadLE<uint32_t>(b + 16) != 0 || LoadLE<uint32_t>(b + 20) != CRCOf(b, 20))
        return jseNone;
    if (std::memcmp(b, DoneMagic, 4) == 0) return jseDone;
    if (std::memcmp(b, AbandonedMagic, 4) == 0) return jseAbandoned;
    return jseNone;
}

// Reads one segment at Pos; False when it does not check out.
bool ReadSegment(const TQVLJournalReader& Read, int64_t Size, int64_t Pos,
                 const TQVLJournalHeader& Header, uint32_t Sequence, TQVLJournalSegment& Segment,
                 int64_t& Next) {
    uint8_t h[JournalSegmentHeaderSize];
    // Written as a subtraction because Pos plus a length could overflow, while Size - Pos cannot
    // for positions inside the file.
    if (Size - Pos < JournalSegmentHeaderSize || !Read(Pos, h, JournalSegmentHeaderSize))
        return false;
    // A segment out of turn or with another nonce does not belong to this journal at this place,
    // even when its own CRC is right.
    if (std::memcmp(h, SegmentMagic, 4) != 0 || LoadLE<uint32_t>(h + 4) != Sequence ||
        LoadLE<uint64_t>(h + 8) != Header.Nonce || LoadLE<uint32_t>(h + 52) != CRCOf(h, 52))
        return false;
    const uint32_t flags = LoadLE<uint32_t>(h + 16);
    const int32_t count = LoadLE<int32_t>(h + 20);
    const int64_t before = LoadLE<int64_t>(h + 24);
    const int64_t after = LoadLE<int64_t>(h + 32);
    const int64_t length = LoadLE<int64_t>(h + 40);
    const uint32_t recordsCRC = LoadLE<uint32_t>(h + 48);
    const int64_t left = Size - Pos - JournalSegmentHeaderSize;
    // The length must fit in what is left of the file and the count in that length. This comes
    // before the reserve below, so that a wild count cannot ask for more memory than the file
    // could justify.
    if (flags > 1 || count < 0 || before < 0 || before >= MaxJournalPosition || after < 0 ||
        after >= MaxJournalPosition || length < 0 || length > left ||
        int64_t(count) > length / JournalRecordHeaderSize)
        return false;
    const TQVLBlockLayout layout = Header.Layout();
    const int64_t firstBlock = layout.BlockOf(layout.DatabaseOffset);
    // Block numbers are held to what a database of the largest accepted size could have, which
    // keeps the positions computed from them below overflow.
    const int64_t lastBlock = layout.BlockOf(layout.DatabaseOffset + MaxJournalPosition);
    Segment = TQVLJournalSegment{};
    Segment.Sequence = Sequence;
    Segment.Final = (flags & 1) != 0;
    Segment.SizeBefore = before;
    Segment.SizeAfter = after;
    Segment.Records.reserve(static_cast<size_t>(count));
    uint32_t crc = CRCStart;
    int64_t at = Pos + JournalSegmentHeaderSize;
    const int64_t end = at + length;
    std::vector<uint8_t> chunk;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t r[JournalRecordHeaderSize];
        if (end - at < JournalRecordHeaderSize || !Read(at, r, JournalRecordHeaderSize))
            return false;
        TQVLJournalRecord record;
        record.Block = LoadLE<int64_t>(r);
        record.OldLength = LoadLE<int32_t>(r + 8);
        record.NewLength = LoadLE<int32_t>(r + 12);
        record.NewCRC = LoadLE<uint32_t>(r + 16);
        if (record.Block < firstBlock || record.Block > lastBlock) return false;
        const int64_t blockLength = layout.LengthOf(record.Block);
        // Old bytes lie inside the database as it was, new ones inside it as it became.
        const int64_t from = layout.StartOf(record.Block) - layout.DatabaseOffset;
        // Example: a block that starts 8192 bytes into a database of 10000 bytes can have at most
        // 1808 old bytes. A length of 0 is valid on either side: the block had no bytes before, or
        // has none afterwards.
        if (record.OldLength < 0 || record.OldLength > blockLength || record.NewLength < 0 ||
            record.NewLength > blockLength ||
            record.OldLength > end - at - JournalRecordHeaderSize ||
            (record.OldLength > 0 && from + record.OldLength > before) ||
            (record.NewLength > 0 && from + record.NewLength > after))
            return false;
        // Record header and old bytes go into one running CRC in the order AppendSegment fed them;
        // changing the order on one side makes every journal of the other unreadable.
        crc = CRCFeed(crc, r, JournalRecordHeaderSize);
        // The old bytes are checksummed here but not kept. The record remembers where they stand,
        // and playback reads them again from the journal, so the file must stay as it is until
        // then.
        record.OldAt = at + JournalRecordHeaderSize;
        chunk.resize(static_cast<size_t>(record.OldLength));
        if (record.OldLength > 0 && !Read(record.OldAt, chunk.data(), record.OldLength))
            return false;
        crc = CRCFeed(crc, chunk.data(), record.OldLength);
        at = record.OldAt + record.OldLength;
        Segment.Records.push_back(record);
    }
    // The records must fill the stated length exactly; bytes left over mean that count and length
    // disagree. Next is set only on success.
    if (at != end || CRCEnd(crc) != recordsCRC) return false;
    Next = end;
    return true;
}

} // namespace

// Symbolic links are resolved first, so that a database opened through a link and by its real name
// gets the same journal. If link.db points to /data/real.db, both names lead to /data/real.db plus
// the suffix. When neither the file nor its folder resolves, the name is used as given.
std::string JournalFileNameOf(const std::string& DatabaseFileName) {
    std::string real = DatabaseFileName;
    if (char* resolved = ::realpath(DatabaseFileName.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    } else {
        // Not there yet (a database being made): its folder's real path and its own name.
        const size_t slash = DatabaseFileName.rfind('/');
        // A name without a slash lies in the current folder. For "/new.db" the part before the
        // slash is empty, so the root is named explicitly.
        const std::string folder =
            slash == std::string::npos
                ? std::string(".")
                : (slash == 0 ? std::string("/") : DatabaseFileName.substr(0, slash));
        const std::string leaf =
            slash == std::string::npos ? DatabaseFileName : DatabaseFileName.substr(slash + 1);
        if (char* dir = ::realpath(folder.c_str(), nullptr)) {
            // The root already ends in a slash; adding another would give "//new.db", a different
            // string for the same file.
            real = std::string(dir) + (std::string(dir) == "/" ? "" : "/") + leaf;
            std::free(dir);
        }
    }
    return real + JournalFileSuffix;
}

// Returns -1 only when the file does not exist and Create is false; every other failure raises
// 50202. An existing file is never truncated here, since it may hold the old bytes a playback
// needs. An open interrupted by a signal is tried again.
int OpenJournalFileHandle(const std::string& Name, bool Create) {
    int fd;
    do {
        fd = ::open(Name.c_str(), O_RDWR | O_CLOEXEC | (Create ? O_CREAT : 0), 0666);
    } while (fd < 0 && errno == EINTR);
    // The read-only attempt is made only without Create: a caller that asks for creation is going
    // to write, and should fail here rather than at its first write.
    if (fd < 0 && !Create && (errno == EACCES || errno == EROFS)) {
        // A file that can only be read (a read-only database) is still read.
        do {
            fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        if (errno == ENOENT && !Create) return -1;
        const int err = errno;
        throw EQVLException(50202, msg::JournalCannotOpen, {Name, err, ErrorText(err)});
    }
    return fd;
}

// Keeps the trailing slash, so that "/x" gives "/" and not an empty name.
std::string FolderOfFile(const std::string& Name) {
    const size_t slash = Name.rfind('/');
    return slash == std::string::npos ? std::string(".") : Name.substr(0, slash + 1);
}

// True when neither file is left; one that was not there counts as gone.
bool RemoveJournalOf(const std::string& DatabaseFileName) noexcept {
    const std::string name = JournalFileNameOf(DatabaseFileName);
    // The write-ahead log of an exclusive open (database_log.h) goes with it.
    const std::string log =
        name.substr(0, name.size() - (sizeof(JournalFileSuffix) - 1)) + "-wal";
    // The result is held in a variable so that the journal is unlinked even when the log could not
    // be.
    const bool logGone = ::unlink(log.c_str()) == 0 || errno == ENOENT;
    return (::unlink(name.c_str()) == 0 || errno == ENOENT) && logGone;
}

// ---------------------------------------------------------------------------------------------
// Reading and playback

namespace {

// Whether a segment whole in itself starts at Pos (see TQVLJournalContents::UnreadSegment).
bool WholeSegmentAt(const TQVLJournalReader& Read, int64_t Size, int64_t Pos) {
    uint8_t h[JournalSegmentHeaderSize];
    if (Pos < 0 || Size - Pos < JournalSegmentHeaderSize || !Read(Pos, h, JournalSegmentHeaderSize))
        return false;
    // Neither sequence nor nonce is compared: the journal header that would supply the nonce may
    // be the very thing that cannot be read. Magic and the two CRCs decide alone.
    if (std::memcmp(h, SegmentMagic, 4) != 0 || LoadLE<uint32_t>(h + 52) != CRCOf(h, 52))
        return false;
    const int64_t length = LoadLE<int64_t>(h + 40);
    const int64_t left = Size - Pos - JournalSegmentHeaderSize;
    if (length < 0 || length > left) return false;
    uint32_t crc = CRCStart;
    std::vector<uint8_t> chunk(size_t(std::min<int64_t>(length, ChunkSize)));
    for (int64_t done = 0; done < length;) {
        const int64_t n = std::min<int64_t>(length - done, ChunkSize);
        if (!Read(Pos + JournalSegmentHeaderSize + done, chunk.data(), n)) return false;
        crc = CRCFeed(crc, chunk.data(), n);
        done += n;
    }
    return CRCEnd(crc) == LoadLE<uint32_t>(h + 48);
}

} // namespace

// Walks the segments from number 1 and stops at the first that does not check out, so what comes
// back is an unbroken run from the start. ValidEnd is the position behind the last good segment
// and its mark, if it has one.
TQVLJournalContents ReadJournalContents(const TQVLJournalReader& Read, int64_t Size) {
    TQVLJournalContents c;
    uint8_t h[JournalHeaderSize];
    if (Size < JournalHeaderSize || !Read(0, h, JournalHeaderSize) ||
        !DecodeHeader(h, c.Header, c.OtherVersion)) {
        // Without a readable header the segments cannot be tied to a journal, but a whole one
        // right behind it shows that old bytes were saved here, which sets this case apart from
        // plain rubbish.
        c.UnreadSegment = WholeSegmentAt(Read, Size, JournalHeaderSize);
        return c;
    }
    c.HeaderValid = true;
    int64_t pos = JournalHeaderSize;
    // Sequence numbers start at 1; the loop ends when the 32-bit counter wraps to 0.
    for (uint32_t sequence = 1; sequence != 0; ++sequence) {
        TQVLJournalSegment segment;
        int64_t next = 0;
        if (!ReadSegment(Read, Size, pos, c.Header, sequence, segment, next)) break;
        pos = next;
        uint8_t mark[JournalEndMarkSize];
        if (Size - pos >= JournalEndMarkSize && Read(pos, mark, JournalEndMarkSize)) {
            // Bytes that are not this segment's mark are not skipped: pos stays, and the next
            // segment is looked for right there. A segment without a mark still counts as read.
            segment.End = DecodeEndMark(mark, sequence, c.Header.Nonce);
            if (segment.End != jseNone) pos += JournalEndMarkSize;
        }
        c.Segments.push_back(std::move(segment));
    }
    c.ValidEnd = pos;
    // Tells a torn tail, where nothing whole follows, from a whole segment that stands where the
    // run broke off, for instance one with an unexpected sequence number.
    c.UnreadSegment = WholeSegmentAt(Read, Size, pos);
    return c;
}

namespace {

// CRC of Count database bytes at Pos; False when they are not all there.
bool DatabaseCRC(TQVLJournalTarget& Database, int64_t Pos, int64_t Count, uint32_t& CRC) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(Count, ChunkSize)));
    uint32_t crc = CRCStart;
    for (int64_t done = 0; done < Count;) {
        const int64_t n = std::min<int64_t>(Count - done, ChunkSize);
        if (!Database.Read(Pos + done, chunk.data(), n)) return false;
        crc = CRCFeed(crc, chunk.data(), n);
        done += n;
    }
    CRC = CRCEnd(crc);
    return true;
}

// The records that name a block of the prologue, in the journal's order.
std::unordered_map<int64_t, std::vector<const TQVLJournalRecord*>>
PrologueRecords(const TQVLJournalContents& Contents) {
    // The pointers reach into Contents.Segments, so the map is good only while Contents stands
    // unchanged. Blocks before the first regular one have negative numbers. In each list the front
    // record is the oldest, which JournalStartPrologue relies on.
    std::unordered_map<int64_t, std::vector<const TQVLJournalRecord*>> records;
    const TQVLBlockLayout layout = Contents.Header.Layout();
    const int64_t first = layout.BlockOf(layout.DatabaseOffset);
    for (const TQVLJournalSegment& segment : Contents.Segments)
        for (const TQVLJournalRecord& record : segment.Records)
            if (record.Block >= first && record.Block < 0) records[record.Block].push_back(&record);
    return records;
}

// The bytes of a block that the database holds now (cut at its end).
int64_t HeldLength(TQVLJournalTarget& Database, const TQVLBlockLayout& Layout, int64_t Block) {
    // Example: with blocks of 4096 bytes and a file of 5000, the block at 4096 holds 904 bytes.
    // For the one at 8192 the difference is -3192, which the clamp turns into 0.
    const int64_t start = Layout.StartOf(Block);
    return std::clamp<int64_t>(Database.Size() - start, 0, Layout.EndOf(Block) - start);
}

} // namespace

// Rebuilds length and CRC of the prologue as it was when the journal began: a block some record
// names counts with the old bytes of its first record, any other with what the database holds now.
// On False a read failed, and Length and CRC are not to be used.
bool JournalStartPrologue(const TQVLJournalContents& Contents, const TQVLJournalReader& Read,
                          TQVLJournalTarget& Database, int64_t& Length, uint32_t& CRC) {
    const TQVLBlockLayout layout = Contents.Header.Layout();
    const auto records = PrologueRecords(Contents);
    std::vector<uint8_t> bytes;
    uint32_t crc = CRCStart;
    Length = 0;
    // The blocks that hold bytes: those the database holds now, and those a record names (a
    // header may claim a prologue far larger than the file).
    std::vector<int64_t> blocks;
    const int64_t end = std::min(Database.Size(), layout.FirstBlockOffset);
    if (end > layout.DatabaseOffset)
        for (int64_t block = layout.BlockOf(layout.DatabaseOffset);
             block <= layout.BlockOf(end - 1); ++block)
            blocks.push_back(block);
    for (const auto& entry : records)
        blocks.push_back(entry.first);
    // The CRC depends on the order, so the blocks go by position; a block both held and named was
    // entered twice and must count once.
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    for (const int64_t block : blocks) {
        const int64_t start = layout.StartOf(block);
        const auto it = records.find(block);
        if (it != records.end()) {
            // Later records of the same block hold states from between two segments, not the one
            // at the start.
            const TQVLJournalRecord& first = *it->second.front();
            bytes.resize(size_t(first.OldLength));
            if (!bytes.empty() && !Read(first.OldAt, bytes.data(), first.OldLength)) return false;
        } else {
            bytes.resize(size_t(HeldLength(Database, layout, block)));
            if (!bytes.empty() && !Database.Read(start, bytes.data(), int64_t(bytes.size())))
                return false;
        }
        crc = CRCFeed(crc, bytes.data(), int64_t(bytes.size()));
        Length += int64_t(bytes.size());
    }
    CRC = CRCEnd(crc);
    return true;
}

// Decides whether the journal belongs to this database by the prologue alone. Each prologue block
// a record names must be in a state the journal knows, and the prologue rebuilt to its start must
// have the length and CRC of the header. A failed read counts as no match. A journal without
// segments matches, as there is nothing to play back.
TQVLJournalMatch MatchJournal(const TQVLJournalContents& Contents, const TQVLJournalReader& Read,
                              TQVLJournalTarget& Database) {
    if (!Contents.HeaderValid) return Contents.OtherVersion != 0 ? jmOtherVersion : jmUnreadable;
    if (Contents.Segments.empty()) return jmMatches;
    const TQVLBlockLayout layout = Contents.Header.Layout();
    std::vector<uint8_t> bytes;
    for (const auto& [block, records] : PrologueRecords(Contents)) {
        // The block as the database holds it now ...
        const int64_t held = HeldLength(Database, layout, block);
        bytes.resize(size_t(held));
        if (held > 0 && !Database.Read(layout.StartOf(block), bytes.data(), held))
            return jmOtherDatabase;
        const uint32_t now = CRCOf(bytes.data(), held);
        // ... is one of the states the journal knows for it.
        bool known = false;
        for (const TQVLJournalRecord* record : records) {
            if (record->NewLength == held && record->NewCRC == now) known = true;
            // For the old state there is no CRC in the record, so the bytes are read from the
            // journal and summed. Reusing the buffer is fine: the sum of the database's bytes is
            // already in now.
            if (!known && record->OldLength == held) {
                bytes.resize(size_t(held));
                if ((held == 0 || Read(record->OldAt, bytes.data(), held)) &&
                    CRCOf(bytes.data(), held) == now)
                    known = true;
            }
            if (known) break;
        }
        if (!known) return jmOtherDatabase;
    }
    int64_t length = 0;
    uint32_t crc = 0;
    if (!JournalStartPrologue(Contents, Read, Database, length, crc) ||
        length != Contents.Header.PrologueLength || crc != Contents.Header.Fingerprint)
        return jmOtherDatabase;
    return jmMatches;
}

// Finds the longest run of leading segments whose changes are to stay, then collects what undoes
// the others. It only reads; ApplyPlayback does the writing. The plan points into Contents, which
// must outlive it.
TQVLPlaybackPlan PlanPlayback(const TQVLJournalContents& Contents, const TQVLJournalReader& Read,
                              TQVLJournalTarget& Database, bool Known) {
    TQVLPlaybackPlan plan;
    plan.Match = MatchJournal(Contents, Read, Database);
    // Known lets the caller vouch for the database when the prologue does not match. It does not
    // help a journal whose header is unreadable or of another version.
    if (Known && plan.Match == jmOtherDatabase) plan.Match = jmMatches;
    if (plan.Match != jmMatches) return plan;
    const std::vector<TQVLJournalSegment>& segments = Contents.Segments;
    const size_t n = segments.size();
    if (n == 0) return plan;
    const TQVLJournalHeader& header = Contents.Header;
    const TQVLBlockLayout layout = header.Layout();
    // The segment that wrote each block last, and what it wrote.
    struct TLast {
        size_t Segment;
        const TQVLJournalRecord* Record;
    };
    // Only the last writer of a block can be checked: if segments 1 and 3 both changed block 7,
    // the database should hold the bytes of segment 3, and those of segment 1 are rightly gone.
    std::unordered_map<int64_t, TLast> last;
    for (size_t i = 0; i < n; ++i)
        for (const TQVLJournalRecord& record : segments[i].Records)
            last[record.Block] = {i, &record};
    // The first segment that left a block without its bytes.
    size_t firstBad = n;
    for (const auto& [block, entry] : last) {
        // An entry at or behind the bad segment found so far cannot move it forward, so its bytes
        // need not be read. A block with NewLength 0 has no new bytes to compare.
        if (entry.Segment >= firstBad || entry.Record->NewLength == 0) continue;
        uint32_t crc = 0;
        if (!DatabaseCRC(Database, layout.StartOf(block), entry.Record->NewLength, crc) ||
            crc != entry.Record->NewCRC)
            firstBad = entry.Segment;
    }
    // Counts the segments that stay, [0, kept). An abandoned segment ends the run even when its
    // blocks match.
    size_t kept = firstBad;
    for (size_t i = 0; i < kept; ++i)
        if (segments[i].End == jseAbandoned) kept = i;
    // A step may span several segments and stands or falls as a whole, so the run is cut back to
    // the last Final one. Example: segments 1 (final), 2 (not final) and 3 (final), with 3 bad:
    // kept goes from 2 to 1, and 2 is undone along with 3.
    while (kept > 0 && !segments[kept - 1].Final)
        --kept;
    plan.KeptSegments = kept;
    // For a block changed by several undone segments the earliest record counts, since its old
    // bytes are those at the point kept. If 2 and 3 are undone and both changed block 7, the old
    // bytes in 2 are restored.
    std::unordered_set<int64_t> seen;
    for (size_t i = kept; i < n; ++i)
        for (const TQVLJournalRecord& record : segments[i].Records)
            if (seen.insert(record.Block).second) plan.Restore.push_back(&record);
    // Segment sizes count from DatabaseOffset, the target is a file position. When every segment
    // stays, Restore is empty but the size of the last one still applies, so a resize that did not
    // get through is completed.
    const int64_t size = kept == 0 ? segments[0].SizeBefore : segments[kept - 1].SizeAfter;
    plan.TargetSize = header.DatabaseOffset + size;
    return plan;
}

// The old bytes are whole and absolute, so carrying out the same plan again after a failure
// halfway ends in the same state. Nothing is flushed here by a call of its own; the journal must
// be kept until the restored bytes are durable.
void ApplyPlayback(const TQVLJournalContents& Contents, const TQVLPlaybackPlan& Plan,
                   const TQVLJournalReader& Read, TQVLJournalTarget& Database,
                   const std::string& JournalName) {
    const TQVLBlockLayout layout = Contents.Header.Layout();
    std::vector<uint8_t> bytes;
    for (const TQVLJournalRecord* record : Plan.Restore) {
        // The block had no bytes before the step; the resize at the end deals with it.
        if (record->OldLength == 0) continue;
        bytes.resize(static_cast<size_t>(record->OldLength));
        if (!Read(record->OldAt, bytes.data(), record->OldLength))
            throw EQVLException(50205, msg::JournalCannotRead,
                                {JournalName, record->OldAt, int64_t(record->OldLength)});
        Database.Write(layout.StartOf(record->Block), bytes.data(), record->OldLength);
    }
    if (Plan.TargetSize >= 0 && Plan.TargetSize != Database.Size())
        Database.SetSize(Plan.TargetSize);
}

// ---------------------------------------------------------------------------------------------
// TQVLDatabaseJournal

TQVLDatabaseJournal::TQVLDatabaseJournal(std::string FileName, std::shared_ptr<TQVLFileIO> IO)
    : FFileName(std::move(FileName)), FIO(std::move(IO)) {}

TQVLDatabaseJournal::~TQVLDatabaseJournal() {
    Close();
}

// Nonce and next sequence number are left alone; Inspect sets them again when it reads an existing
// journal.
void TQVLDatabaseJournal::Close() noexcept {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
    FEnd = 0;
    FLastSegmentAt = -1;
}

// True when the journal is open, False when it is missing and Create is false; other failures
// raise. A handle already open is kept without refreshing FEnd.
bool TQVLDatabaseJournal::OpenFile(bool Create) {
    struct stat named {};
    const bool exists = ::stat(FFileName.c_str(), &named) == 0;
    if (FHandle >= 0) {
        struct stat open {};
        // The name may by now stand for another file, deleted and made anew elsewhere. Device and
        // inode show it; writing on to the old handle would put old bytes where no later playback
        // finds them.
        if (exists && ::fstat(FHandle, &open) == 0 && open.st_dev == named.st_dev &&
            open.st_ino == named.st_ino)
            return true;
        Close();
    }
    if (!exists && !Create) return false;
    const int fd = OpenJournalFileHandle(FFileName, Create);
    if (fd < 0) return false;
    FHandle = fd;
    struct stat st {};
    FEnd = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    FLastSegmentAt = -1;
    if (Create && !exists) {
        // The new name must survive a power loss as well as the bytes behind it.
        const std::string folder = FolderOfFile(FFileName);
        const int dir = FIO->OpenFolder(folder);
        // When the name is not known to survive, the file goes again, so that the next step
        // makes it anew and syncs the folder then.
        if (dir < 0) {
            // As a failed sync of the folder.
            const int err = errno;
            // errno was saved before this, because Remove makes system calls that may change it.
            Remove();
            throw EQVLException(50204, msg::JournalCannotFlush, {folder, err, ErrorText(err)});
        }
        try {
            Sync(dir, frDirectory, folder);
        } catch (...) {
            ::close(dir);
            Remove();
            throw;
        }
        ::close(dir);
    }
    return true;
}

// The error comes from the return value, not from errno. A failed sync is counted too.
void TQVLDatabaseJournal::Sync(int Handle, TQVLFileRole Role, const std::string& Name) {
    const int err = FIO->Sync(Handle, Role);
    ++FSyncCount;
    if (err != 0) throw EQVLException(50204, msg::JournalCannotFlush, {Name, err, ErrorText(err)});
}

void TQVLDatabaseJournal::WriteAt(const void* Buffer, int64_t Count, int64_t Pos) {
    const int64_t n = FIO->Write(FHandle, frJournal, Buffer, Count, Pos);
    if (n != Count) {
        // A short write sets no errno, so it is reported as a full disk.
        const int err = n < 0 ? errno : ENOSPC;
        throw EQVLException(50203, msg::JournalCannotWrite,
                            {FFileName, Pos, Count, err, ErrorText(err)});
    }
}

// The reader refers to this object and must not outlive it. A short read, or one after Close,
// comes back as False instead of an exception, so that damaged or cut journals are judged by the
// checks of the callers.
TQVLJournalReader TQVLDatabaseJournal::Reader() {
    return [this](int64_t Pos, void* Buffer, int64_t Count) {
        return FHandle >= 0 && Count >= 0 &&
               FIO->Read(FHandle, frJournal, Buffer, Count, Pos) == Count;
    };
}

// Judges the journal by its header and its last bytes, without reading the segments. No file or an
// empty one is jsEmpty; a header alone, or a done mark at the very end, is jsEnded; anything else,
// an abandoned mark included, is jsHot. On jsEnded the nonce and next number are set, so that
// AppendSegment can continue the file.
TQVLDatabaseJournal::TState TQVLDatabaseJournal::Inspect() {
    if (!OpenFile(false)) return jsEmpty;
    struct stat st {};
    FEnd = ::fstat(FHandle, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    FLastSegmentAt = -1;
    FNextSequence = 1;
    if (FEnd == 0) return jsEmpty;
    uint8_t h[JournalHeaderSize];
    TQVLJournalHeader header;
    uint32_t otherVersion = 0;
    if (FEnd < JournalHeaderSize || !Reader()(0, h, JournalHeaderSize) ||
        !DecodeHeader(h, header, otherVersion))
        return jsHot;
    FNonce = header.Nonce;
    if (FEnd == JournalHeaderSize) return jsEnded;
    uint8_t mark[JournalEndMarkSize];
    if (FEnd < JournalHeaderSize + JournalSegmentHeaderSize + JournalEndMarkSize ||
        !Reader()(FEnd - JournalEndMarkSize, mark, JournalEndMarkSize))
        return jsHot;
    const uint32_t sequence = LoadLE<uint32_t>(mark + 4);
    // The mark is checked against its own sequence number, so only the nonce, the CRC and the kind
    // decide. With a done mark for segment 4, the next one gets number 5.
    if (DecodeEndMark(mark, sequence, FNonce) != jseDone) return jsHot;
    FNextSequence = sequence + 1;
    return jsEnded;
}

TQVLJournalContents TQVLDatabaseJournal::ReadContents() {
    if (!OpenFile(false)) return {};
    struct stat st {};
    FEnd = ::fstat(FHandle, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    return ReadJournalContents(Reader(), FEnd);
}

// Returns only once the segment is synced; the caller may overwrite the blocks after that and not
// before, or a power loss could leave new bytes with no old ones to return to. The Old and New
// pointers of Changes must stay valid during the call.
void TQVLDatabaseJournal::AppendSegment(
    TQVLJournalHeader Header, int64_t SizeBefore, int64_t SizeAfter,
    const std::vector<TQVLWriteStepBuffer::TBlockChange>& Changes, bool Final) {
    OpenFile(true);
    std::vector<uint8_t>& out = FOut;
    out.clear();
    // An empty file gets a header with a fresh nonce, and numbering starts at 1. Otherwise Header
    // is not used, and the nonce and number set by Inspect or an earlier append go on.
    if (FEnd == 0) {
        // Should the system give no random bytes, the object's address and the process id (shifted
        // into the upper half) are mixed in instead.
        if (::getrandom(&Header.Nonce, sizeof(Header.Nonce), 0) != sizeof(Header.Nonce))
            Header.Nonce ^= reinterpret_cast<uintptr_t>(this) ^ uint64_t(::getpid()) << 32;
        FNonce = Header.Nonce;
        FNextSequence = 1;
        out.resize(JournalHeaderSize);
        EncodeHeader(out.data(), Header);
    }
    const size_t at = out.size();
    int64_t length = 0;
    // Only old bytes take room: changes with 4096 and 0 old bytes need two record headers and 4096
    // bytes.
    for (const auto& change : Changes)
        length += JournalRecordHeaderSize + change.OldLength;
    out.resize(at + JournalSegmentHeaderSize + static_cast<size_t>(length));
    uint8_t* h = out.data() + at;
    uint8_t* r = h + JournalSegmentHeaderSize;
    uint32_t crc = CRCStart;
    for (const auto& change : Changes) {
        StoreLE<int64_t>(r, change.Block);
        StoreLE<int32_t>(r + 8, change.OldLength);
        StoreLE<int32_t>(r + 12, change.NewLength);
        StoreLE<uint32_t>(r + 16, CRCOf(change.New, change.NewLength));
        if (change.OldLength > 0)
            std::memcpy(r + JournalRecordHeaderSize, change.Old, size_t(change.OldLength));
        const size_t n = JournalRecordHeaderSize + size_t(change.OldLength);
        crc = CRCFeed(crc, r, static_cast<int64_t>(n));
        r += n;
    }
    // The segment header is filled after the records because it carries their CRC, and its own CRC
    // comes last, over the 52 bytes before it.
    std::memcpy(h, SegmentMagic, 4);
    StoreLE<uint32_t>(h + 4, FNextSequence);
    StoreLE<uint64_t>(h + 8, FNonce);
    StoreLE<uint32_t>(h + 16, Final ? 1u : 0u);
    StoreLE<int32_t>(h + 20, static_cast<int32_t>(Changes.size()));
    StoreLE<int64_t>(h + 24, SizeBefore);
    StoreLE<int64_t>(h + 32, SizeAfter);
    StoreLE<int64_t>(h + 40, length);
    StoreLE<uint32_t>(h + 48, CRCEnd(crc));
    StoreLE<uint32_t>(h + 52, CRCOf(h, 52));
    const int64_t start = FEnd;
    try {
        // A new journal's header and first segment go out in a single write at the old end.
        WriteAt(out.data(), static_cast<int64_t>(out.size()), start);
        FEnd = start + static_cast<int64_t>(out.size());
        FLastSegmentAt = start + static_cast<int64_t>(at);
        Sync(FHandle, frJournal, FFileName);
    } catch (...) {
        // Nothing of the database changed: what the failed write left goes.
        FIO->Truncate(FHandle, frJournal, start);
        // start is the end before the call, so for a new journal the header goes as well and the
        // next attempt draws a new nonce. FNextSequence has not moved, so a retry uses the same
        // number.
        FEnd = start;
        FLastSegmentAt = -1;
        throw;
    }
    ++FNextSequence;
}

// Marks the segment last appended, the one before FNextSequence; without any there is nothing to
// mark. The mark is not synced: if a done mark is lost, PlanPlayback still keeps a final segment
// whose blocks match their CRCs. From here on DropLastSegment does nothing.
void TQVLDatabaseJournal::AppendEnd(bool Abandoned) {
    if (FHandle < 0 || FNextSequence <= 1) return;
    uint8_t mark[JournalEndMarkSize];
    EncodeEndMark(mark, Abandoned, FNextSequence - 1, FNonce);
    WriteAt(mark, JournalEndMarkSize, FEnd);
    FEnd += JournalEndMarkSize;
    FLastSegmentAt = -1;
}

// Takes back the segment just appended, for a step that left the database untouched. It works
// once, and only before AppendEnd, since both clear FLastSegmentAt.
void TQVLDatabaseJournal::DropLastSegment() {
    if (FHandle < 0 || FLastSegmentAt < 0) return;
    // A journal left with its header only holds nothing: it goes empty.
    const int64_t to = FLastSegmentAt == JournalHeaderSize ? 0 : FLastSegmentAt;
    const int err = FIO->Truncate(FHandle, frJournal, to);
    if (err != 0)
        throw EQVLException(50206, msg::JournalCannotTruncate, {FFileName, err, ErrorText(err)});
    FEnd = to;
    FLastSegmentAt = -1;
    // The number is free again; after dropping segment 1 the count is back at 1, as for a new
    // journal.
    --FNextSequence;
}

// Ends the whole journal by emptying it: with no old bytes left, the steps can no longer be
// undone. The database must be durable first. The next append writes a new header with a new
// nonce.
void TQVLDatabaseJournal::Reset(bool Durable) {
    if (FHandle < 0) return;
    const int err = FIO->Truncate(FHandle, frJournal, 0);
    if (err != 0)
        throw EQVLException(50206, msg::JournalCannotTruncate, {FFileName, err, ErrorText(err)});
    FEnd = 0;
    FLastSegmentAt = -1;
    FNextSequence = 1;
    // The fields are set before this, so they fit the emptied file even when the sync raises.
    if (Durable) Sync(FHandle, frJournal, FFileName);
}

// 0 stands for no open journal or a failed query.
uint64_t TQVLDatabaseJournal::GetInode() const noexcept {
    struct stat st {};
    return FHandle >= 0 && ::fstat(FHandle, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// The handle is closed whether or not the unlink worked, and a failure is not reported. The next
// append makes the file anew and syncs its folder again.
void TQVLDatabaseJournal::Remove() noexcept {
    ::unlink(FFileName.c_str());
    Close();
}

} // namespace qvl
