// The base of every engine stream: a block size for block-wise copies, a progress event with an
// abort flag, a lock for owners that share a stream between threads, and copying to and from
// other streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/read_write_thread_sync.h"
#include "platform/stream.h"

namespace qvl {

class TQVLStream;

// Progress of a long copy; setting Abort stops it after the current block.
using TQVLProgressEvent = std::function<void(TQVLStream* Sender, double PercentDone, bool& Abort)>;

inline constexpr int32_t DefaultStreamBlockSize = 102400;

class TQVLStream : public TStream {
public:
    TQVLStream() = default;
    ~TQVLStream() override = default;

    // Takes / releases the stream's lock (re-entrant for its owning thread; an Unlock by a
    // thread that does not hold it changes nothing).
    virtual void Lock();
    virtual void Unlock();

    // Copies this whole stream into Stream at Stream's position; both positions are put back.
    void SaveToStream(TStream& Stream);
    void LoadFromStream(TStream& Stream);
    // Replaces the contents with StreamSize bytes of Stream from FromPosition; both positions are
    // put back.
    void LoadFromStreamWithPosition(TStream& Stream, int64_t StreamSize, int64_t FromPosition);
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);
    void Reset();

    int32_t GetBlockSize() const noexcept { return FBlockSize; }
    void SetBlockSize(int32_t Value) noexcept { FBlockSize = Value; }

    TQVLProgressEvent OnProgress;
    // Set and read by owners to tell that the contents changed.
    bool FModified = false;

protected:
    void DoProgress(double PercentDone);

    int32_t FBlockSize = DefaultStreamBlockSize;
    bool FAbort = false;

private:
    TQVLReadWriteThreadSyncBySingleCriticalSection FThreadSync{this};
};

} // namespace qvl
