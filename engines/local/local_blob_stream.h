// The stream through which a local cursor reads or writes the value of one BLOB field of its
// current record. It holds the temporary stream with the value (normally the storage core's
// BLOB field stream, a compressed BLOB stream together with the stored bytes under it), enforces
// its open mode and forwards reading, writing, seeking and sizing to it. The cursor keeps it in
// its list of open BLOB streams until the field is closed.
//
// Ownership: the temporary stream is owned and freed with this one, together with the stored
// bytes it holds, unless FDoNotFreeCompressedStream says it is a plain stream of stored bytes
// (then only it is freed). A user stream (the dataset's stream over this one) is never owned:
// it sets and clears itself.
#pragma once

#include <cstdint>
#include <memory>

#include "core/qvl_stream.h"
#include "core/shared_types.h"

namespace qvl {

class TQVLBLOBFieldStream;
class TQVLCursor;

class TQVLLocalBLOBStream : public TQVLStream {
public:
    // Takes ownership of TemporaryStream (never nil: 20133). FieldNo is the table field number.
    TQVLLocalBLOBStream(std::unique_ptr<TQVLStream> TemporaryStream, TQVLCursor* Cursor,
                        TQVLBLOBOpenMode OpenMode, int32_t FieldNo);
    ~TQVLLocalBLOBStream() override;
    TQVLLocalBLOBStream(const TQVLLocalBLOBStream&) = delete;
    TQVLLocalBLOBStream& operator=(const TQVLLocalBLOBStream&) = delete;

    int64_t GetSize() override;
    // bomRead: 10116 "Cannot write to read only stream"; else the temporary stream's size.
    void SetSize(int64_t NewSize) override;
    int32_t Read(void* Buffer, int32_t Count) override;
    // bomRead: 10115 "Cannot write to read only stream"; else the temporary stream's write.
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    // The temporary stream as the storage core's BLOB field stream (what the table data writes
    // into a record buffer), carrying this stream's modified mark; nil for a plain temporary
    // stream.
    TQVLBLOBFieldStream* GetFieldStream() noexcept;
    TQVLStream* GetTemporaryStream() const noexcept { return FTemporaryStream.get(); }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLBLOBOpenMode FOpenMode;
    std::unique_ptr<TQVLStream> FTemporaryStream;
    TQVLStream* FUserBLOBStream = nullptr; // not owned
    int32_t FFieldNo;
    TQVLCursor* FCursor; // not owned
    int64_t FPosition = 0;
    bool FDoNotFreeCompressedStream = false;
};

} // namespace qvl
