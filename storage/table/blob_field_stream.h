// The stream a cursor reads and writes a BLOB field through: the value's compressed form lives
// in a temporary stream that this object owns, and the compressed BLOB stream over it gives the
// uncompressed bytes. The local engine's BLOB stream derives from it; the table data stores the
// compressed form back into the record buffer when the stream is closed modified.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/compressed_blob_stream.h"
#include "codec/temporary_stream.h"
#include "core/shared_types.h"

namespace qvl {

class TQVLCursor;

class TQVLBLOBFieldStream : public TQVLStream {
public:
    // Data holds the compressed blocks the descriptor describes (ToCreate: a new, empty value).
    TQVLBLOBFieldStream(TQVLCursor* Cursor, int32_t FieldNo, TQVLBLOBOpenMode OpenMode,
                        std::unique_ptr<TQVLTemporaryStream> Data, bool ToCreate,
                        const TQVLBLOBDescriptor& Descriptor);
    ~TQVLBLOBFieldStream() override = default;

    // The uncompressed value; writes and size changes set FModified.
    int64_t GetSize() override { return FBLOB->GetSize(); }
    void SetSize(int64_t NewSize) override;
    int32_t Read(void* Buffer, int32_t Count) override { return FBLOB->Read(Buffer, Count); }
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        return FBLOB->Seek(Offset, Origin);
    }

    TQVLCompressedBLOBStream& GetBLOBStream() noexcept { return *FBLOB; }
    // The compressed form: the stream under the compressed BLOB stream.
    TQVLTemporaryStream& GetDataStream() noexcept { return *FData; }
    TQVLCursor* GetCursor() const noexcept { return FCursor; }
    int32_t GetFieldNo() const noexcept { return FFieldNo; }
    TQVLBLOBOpenMode GetOpenMode() const noexcept { return FOpenMode; }

private:
    TQVLCursor* FCursor; // not owned
    int32_t FFieldNo;
    TQVLBLOBOpenMode FOpenMode;
    std::unique_ptr<TQVLTemporaryStream> FData;
    std::unique_ptr<TQVLCompressedBLOBStream> FBLOB;
};

} // namespace qvl
