#include "core/qvl_stream.h"

#include <algorithm>

#include "core/file_stream.h"
#include "core/memory_manager.h"
#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

namespace {

// A copy buffer of the shared memory manager, freed on every way out.
class CopyBuffer {
public:
    explicit CopyBuffer(int32_t size) : FData(SharedMemoryManager().GetMem(size)) {}
    ~CopyBuffer() {
        try {
            SharedMemoryManager().FreeAndNilMem(FData);
        } catch (...) {
        }
    }
    void* Data() const noexcept { return FData; }

private:
    void* FData;
};

} // namespace

void TQVLStream::Lock() {
    FThreadSync.lock();
}

void TQVLStream::Unlock() {
    FThreadSync.unlock();
}

void TQVLStream::DoProgress(double PercentDone) {
    if (OnProgress) OnProgress(this, PercentDone, FAbort);
}

void TQVLStream::SaveToStream(TStream& Stream) {
    if (FBlockSize <= 0) throw EQVLException(10418, msg::StreamBlockSizeZero);
    const int64_t ownPos = GetPosition();
    const int64_t destPos = Stream.GetPosition();
    try {
        SetPosition(0);
        FAbort = false;
        DoProgress(0);
        const int64_t total = GetSize();
        CopyBuffer buffer(FBlockSize);
        int64_t copied = 0;
        while (!FAbort && copied < total) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(FBlockSize, total - copied));
            const int64_t readPos = GetPosition();
            const int32_t got = Read(buffer.Data(), n);
            if (got != n)
                throw EQVLException(10146, msg::CannotReadFromStream, {readPos, GetSize(), n, got});
            const int64_t writePos = Stream.GetPosition();
            const int32_t put = Stream.Write(buffer.Data(), n);
            if (put != n)
                throw EQVLException(10147, msg::CannotWriteToStream,
                                    {writePos, Stream.GetSize(), n, put});
            copied += n;
            DoProgress(static_cast<double>(copied) / static_cast<double>(GetSize()) * 100.0);
        }
    } catch (...) {
        SetPosition(ownPos);
        Stream.SetPosition(destPos);
        throw;
    }
    SetPosition(ownPos);
    Stream.SetPosition(destPos);
    if (!FAbort) DoProgress(100);
}

void TQVLStream::LoadFromStream(TStream& Stream) {
    LoadFromStreamWithPosition(Stream, Stream.GetSize(), 0);
}

void TQVLStream::LoadFromStreamWithPosition(TStream& Stream, int64_t StreamSize,
                                            int64_t FromPosition) {
    if (FBlockSize <= 0) throw EQVLException(10419, msg::StreamBlockSizeZero);
    const int64_t ownPos = GetPosition();
    const int64_t sourcePos = Stream.GetPosition();
    try {
        Stream.SetPosition(FromPosition);
        SetSize(0);
        SetPosition(0);
        FAbort = false;
        DoProgress(0);
        CopyBuffer buffer(FBlockSize);
        const int64_t end = FromPosition + std::max<int64_t>(StreamSize, 0);
        int64_t pos;
        while (!FAbort && (pos = Stream.GetPosition()) < end) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(FBlockSize, end - pos));
            const int32_t got = Stream.Read(buffer.Data(), n);
            if (got != n)
                throw EQVLException(10148, msg::CannotReadFromStream,
                                    {pos, Stream.GetSize(), n, got});
            const int64_t writePos = GetPosition();
            const int32_t put = Write(buffer.Data(), n);
            if (put != n)
                throw EQVLException(10149, msg::CannotWriteToStream, {writePos, GetSize(), n, put});
            const int64_t sourceSize = Stream.GetSize();
            DoProgress(sourceSize > 0
                           ? static_cast<double>(Stream.GetPosition()) / sourceSize * 100.0
                           : 100.0);
        }
    } catch (...) {
        SetPosition(ownPos);
        Stream.SetPosition(sourcePos);
        throw;
    }
    SetPosition(ownPos);
    Stream.SetPosition(sourcePos);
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
