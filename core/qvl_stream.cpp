/*
 * Copies a whole stream or a range of one in blocks of FBlockSize bytes through a temporary
 * buffer, reporting progress after each block. The file methods open a file stream and use the
 * same two copy loops. An abort set by the progress handler ends a copy without an error and
 * leaves the part already written. The copies do not take the stream's lock, so threads that share
 * a stream must hold it around them.
 */
#include "core/qvl_stream.h"

#include <algorithm>

#include "core/file_stream.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"

namespace qvl {

namespace {

// The positions of the two streams of a copy, put back when it ends, also by an error.
class TPositionsKept {
public:
    TPositionsKept(TStream& Own, TStream& Other)
        : FOwn(Own), FOther(Other), FOwnPos(Own.GetPosition()), FOtherPos(Other.GetPosition()) {}
    ~TPositionsKept() {
        if (FRestored) return;
        try {
            Restore();
        } catch (...) {
        }
    }
    void Restore() const {
        // Set before the moves, so that after an error in an explicit Restore the destructor does
        // not try again.
        FRestored = true;
        FOwn.SetPosition(FOwnPos);
        FOther.SetPosition(FOtherPos);
    }

private:
    TStream& FOwn;
    TStream& FOther;
    const int64_t FOwnPos;
    const int64_t FOtherPos;
    mutable bool FRestored = false;
};

} // namespace

void TQVLStream::Lock() {
    FThreadSync.WaitAndLockForWrite();
}

void TQVLStream::Unlock() {
    FThreadSync.Unlock();
}

void TQVLStream::DoProgress(double PercentDone) {
    if (OnProgress) OnProgress(this, PercentDone, FAbort);
}

void TQVLStream::SaveToStream(TStream& Stream) {
    if (FBlockSize <= 0) throw EQVLException(10418, msg::StreamBlockSizeZero);
    const TPositionsKept kept(*this, Stream);
    SetPosition(0);
    // Cleared before the first event, so that a handler can abort before anything is copied.
    FAbort = false;
    DoProgress(0);
    const int64_t total = GetSize();
    TScopedMemoryBlock buffer(FBlockSize);
    int64_t copied = 0;
    while (!FAbort && copied < total) {
        // With the default block size, 250000 bytes go as 102400, 102400 and 45200.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(FBlockSize, total - copied));
        LoadDataFromStream(buffer.Data(), n, *this, 10146);
        SaveDataToStream(buffer.Data(), n, Stream, 10147);
        copied += n;
        DoProgress(static_cast<double>(copied) / static_cast<double>(GetSize()) * 100.0);
    }
    // Called here because the destructor swallows errors; the closing event also finds both
    // positions put back.
    kept.Restore();
    if (!FAbort) DoProgress(100);
}

void TQVLStream::LoadFromStream(TStream& Stream) {
    LoadFromStreamWithPosition(Stream, Stream.GetSize(), 0);
}

void TQVLStream::LoadFromStreamWithPosition(TStream& Stream, int64_t StreamSize,
                                            int64_t FromPosition) {
    if (FBlockSize <= 0) throw EQVLException(10419, msg::StreamBlockSizeZero);
    int64_t end;
    // The range is checked before SetSize(0) discards the old contents; a negative StreamSize
    // counts as an empty range.
    if (__builtin_add_overflow(FromPosition, std::max<int64_t>(StreamSize, 0), &end))
        throw EIntOverflow();
    const TPositionsKept kept(*this, Stream);
    Stream.SetPosition(FromPosition);
    SetSize(0);
    SetPosition(0);
    FAbort = false;
    DoProgress(0);
    TScopedMemoryBlock buffer(FBlockSize);
    int64_t pos;
    while (!FAbort && (pos = Stream.GetPosition()) < end) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(FBlockSize, end - pos));
        LoadDataFromStream(buffer.Data(), n, Stream, 10148);
        SaveDataToStream(buffer.Data(), n, *this, 10149);
        const int64_t sourceSize = Stream.GetSize();
        // Measured against the whole source, not the range: 100 bytes from position 500 of a
        // 1000-byte source report 60 before the closing 100.
        DoProgress(sourceSize > 0 ? static_cast<double>(Stream.GetPosition()) / sourceSize * 100.0
                                  : 100.0);
    }
    kept.Restore();
    if (!FAbort) DoProgress(100);
}

void TQVLStream::LoadFromFile(const std::string& FileName) {
    TQVLFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

void TQVLStream::SaveToFile(const std::string& FileName) {
    TQVLFileStream file(FileName, fmCreate);
    SaveToStream(file);
}

void TQVLStream::Reset() {
    SetSize(0);
    SetPosition(0);
}

} // namespace qvl
