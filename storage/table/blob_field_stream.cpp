/*
 * Passes size changes and writes on to the compressed BLOB stream and notes in FModified that the
 * value changed.
 */
#include "storage/table/blob_field_stream.h"

namespace qvl {

// FData must stay declared before FBLOB, which is built over *FData and destroyed first.
TQVLBLOBFieldStream::TQVLBLOBFieldStream(TQVLCursor* Cursor, int32_t FieldNo,
                                         TQVLBLOBOpenMode OpenMode,
                                         std::unique_ptr<TQVLTemporaryStream> Data, bool ToCreate,
                                         const TQVLBLOBDescriptor& Descriptor)
    : FCursor(Cursor), FFieldNo(FieldNo), FOpenMode(OpenMode), FData(std::move(Data)),
      FBLOB(std::make_unique<TQVLCompressedBLOBStream>(*FData, false, ToCreate, Descriptor)) {}

void TQVLBLOBFieldStream::SetSize(int64_t NewSize) {
    FBLOB->SetSize(NewSize);
    // Set even when NewSize equals the current size, but not if the resize throws.
    FModified = true;
}

int32_t TQVLBLOBFieldStream::Write(const void* Buffer, int32_t Count) {
    const int32_t written = FBLOB->Write(Buffer, Count);
    // A result of zero or less leaves an earlier mark as it was.
    if (written > 0) FModified = true;
    return written;
}

} // namespace qvl
