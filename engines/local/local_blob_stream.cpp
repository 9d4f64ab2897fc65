/*
 * Passes reads, writes, seeks and sizing to the temporary stream, refusing changes in bomRead
 * mode. Successful writes and resizes set FModified on this wrapper. When the cursor releases a
 * field opened for writing, it calls GetFieldStream, which carries the mark to the inner stream
 * before the value goes into the record buffer.
 */
#include "engines/local/local_blob_stream.h"

#include <utility>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "storage/table/blob_field_stream.h"

namespace qvl {

TQVLLocalBLOBStream::TQVLLocalBLOBStream(std::unique_ptr<TQVLStream> TemporaryStream,
                                         TQVLCursor* Cursor, TQVLBLOBOpenMode OpenMode,
                                         int32_t FieldNo)
    : FOpenMode(OpenMode), FTemporaryStream(std::move(TemporaryStream)), FFieldNo(FieldNo),
      FCursor(Cursor) {
    // The parameter was moved from above and is null by now, so the member is tested.
    if (FTemporaryStream == nullptr) throw EQVLException(20133, msg::NilPointerOccured);
}

// The temporary stream owns what lies under it; the user stream is not touched.
TQVLLocalBLOBStream::~TQVLLocalBLOBStream() = default;

int64_t TQVLLocalBLOBStream::GetSize() {
    return FTemporaryStream->GetSize();
}

void TQVLLocalBLOBStream::SetSize(int64_t NewSize) {
    if (FOpenMode == bomRead) throw EQVLException(10116, msg::LocalReadOnlyStream);
    FTemporaryStream->SetSize(NewSize);
    FModified = true;
}

int32_t TQVLLocalBLOBStream::Read(void* Buffer, int32_t Count) {
    return FTemporaryStream->Read(Buffer, Count);
}

int32_t TQVLLocalBLOBStream::Write(const void* Buffer, int32_t Count) {
    if (FOpenMode == bomRead) throw EQVLException(10115, msg::LocalReadOnlyStream);
    const int32_t written = FTemporaryStream->Write(Buffer, Count);
    // A result of 0 or less leaves the mark as it was.
    if (written > 0) FModified = true;
    return written;
}

int64_t TQVLLocalBLOBStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    return FTemporaryStream->Seek(Offset, Origin);
}

TQVLBLOBFieldStream* TQVLLocalBLOBStream::GetFieldStream() noexcept {
    // On null, the cursor's ReleaseBLOBStream passes this wrapper itself as the value.
    if (FDoNotFreeCompressedStream) return nullptr;
    auto* field = dynamic_cast<TQVLBLOBFieldStream*>(FTemporaryStream.get());
    // Only ever sets the mark; one already on the inner stream stays.
    if (field != nullptr && FModified) field->FModified = true;
    return field;
}

} // namespace qvl
