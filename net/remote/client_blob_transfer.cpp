/*
 * Gives a client cursor local streams to work on BLOB values with, fetching the stored value when
 * one is read and holding changed ones until they are sent. A stream starts in the cursor's
 * FBLOBStreams; closing it after a change moves it to FBLOBCache, and opening that field for
 * writing again moves it back, so a pending edit is continued. SendModifiedBLOBValues sends what
 * FBLOBCache holds, so a stream has to be closed before the post that should carry it.
 */
#include "net/remote/client_blob_transfer.h"

#include <algorithm>
#include <memory>

#include "codec/temporary_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "engines/local/local_blob_stream.h"
#include "net/command/request_bodies.h"
#include "net/remote/client_session.h"

namespace qvl {

namespace {

bool IsWriteMode(TQVLBLOBOpenMode Mode) { return Mode == bomWrite || Mode == bomReadWrite; }

} // namespace

TQVLClientBLOBTransfer::~TQVLClientBLOBTransfer() = default;

// Turns a visible field number into the index in FFieldDefs that the lists and the requests use.
// The range is tested before the open state: with 3 visible fields, number 3 raises RangeCode
// whether or not the cursor is open.
int32_t TQVLClientBLOBTransfer::FieldOf(int32_t FieldNo, int32_t RangeCode,
                                        int32_t OpenCode) const {
    const int32_t count = FCursor.FVisibleFieldDefs.Count();
    if (FieldNo < 0 || FieldNo >= count)
        throw EQVLException(RangeCode, msg::InvalidFieldNumber, {FieldNo, count});
    if (!FCursor.FIsOpen) throw EQVLException(OpenCode, msg::NilPointerOccured);
    const int32_t field = FCursor.FVisibleFieldDefs.GetDef(FieldNo)->FFieldNoReference;
    // The reference is checked as well, because callers pass it to FFieldDefs.GetDef and send it
    // to the server.
    if (field < 0 || field >= FCursor.FFieldDefs.Count())
        throw EQVLException(RangeCode, msg::InvalidFieldNumber,
                            {field, FCursor.FFieldDefs.Count()});
    return field;
}

TQVLStream* TQVLClientBLOBTransfer::InternalCreateBlobStream(TQVLClientSession& Session,
                                                             int32_t CursorID, bool /*ToInsert*/,
                                                             int32_t FieldNo,
                                                             TQVLBLOBOpenMode OpenMode) {
    const int32_t field = FieldOf(FieldNo, 11208, 11209);
    auto& open = FCursor.FBLOBStreams;
    if (IsWriteMode(OpenMode)) {
        for (const TQVLCursorBLOBStream& entry : open) {
            if (entry.Stream == nullptr) throw EQVLException(11210, msg::NilPointerOccured);
            if (entry.FieldNo == field && IsWriteMode(entry.OpenMode))
                throw EQVLException(11211, msg::LocalBLOBAlreadyOpened,
                                    {field, FCursor.FFieldDefs.GetDef(field)->GetName()});
        }
        // A changed value waiting for the post is reopened instead of fetched.
        for (auto it = FBLOBCache.begin(); it != FBLOBCache.end(); ++it) {
            if (it->Stream == nullptr) throw EQVLException(11213, msg::NilPointerOccured);
            if (it->FieldNo != field) continue;
            // Moved out before the erase destroys the element. FModified stays as it was, so
            // closing the stream again without a further write puts the value back in the waiting
            // list.
            TQVLCursorBLOBStream entry = std::move(*it);
            FBLOBCache.erase(it);
            auto* blob = static_cast<TQVLLocalBLOBStream*>(entry.Stream.get());
            blob->FOpenMode = OpenMode;
            entry.OpenMode = OpenMode;
            // bomWrite replaces the value, so the earlier bytes go; bomReadWrite keeps them and
            // starts at the beginning.
            if (OpenMode == bomWrite) blob->GetTemporaryStream()->SetSize(0);
            blob->SetPosition(0);
            open.push_back(std::move(entry));
            return open.back().Stream.get();
        }
    }

    auto blob = std::make_unique<TQVLLocalBLOBStream>(std::make_unique<TQVLTemporaryStream>(),
                                                      &FCursor, OpenMode, field);
    // A stream opened with bomWrite counts as changed from the start: closed without a write, it
    // posts an empty value. The same flag decides below whether the stored value is fetched.
    blob->FModified = OpenMode == bomWrite;
    TQVLLocalBLOBStream* out = blob.get();
    if (!blob->FModified) {
        // Held until the answer has been copied, since the request and answer streams belong to
        // the session.
        auto lock = Session.LockExchange();
        Session.BeginCommand(qvncqReadBLOBValue);
        TQVLMemoryStream& body = Session.SentCommandDataStream();
        WriteCursorID(body, qvncqReadBLOBValue, CursorID);
        WriteReadBLOBRequest(body, {field, FCursor.CurrentRecordID});
        // No answer raises (the connection is lost): an empty value reopened for writing and
        // posted would wipe the stored one.
        Session.SendCommandWithRetry(true);
        // A failure raises here while blob is still a local, so the stream is freed and
        // FBLOBStreams stays as it was.
        Session.CheckCommandReply(qvncplOperationSucceed);
        TQVLMemoryStream& answer = Session.ReceivedCommandDataStream();
        const int64_t size = ReadBLOBSize(answer);
        if (size > 0) {
            TQVLStream& value = *blob->GetTemporaryStream();
            value.WriteBuffer(answer.GetMemory() + answer.GetPosition(),
                              static_cast<int32_t>(size));
            value.SetPosition(0);
        }
        answer.SetSize(0);
    }
    // The list owns the stream from here on; out was taken before the move and is a borrowed
    // pointer.
    open.push_back({std::move(blob), field, OpenMode});
    return out;
}

void TQVLClientBLOBTransfer::InternalCloseBLOB(int32_t FieldNo) {
    const int32_t field = FieldOf(FieldNo, 11220, 11221);
    auto& open = FCursor.FBLOBStreams;
    // The loop runs to the end of the list because one field can have several entries, such as two
    // readers.
    for (auto it = open.begin(); it != open.end();) {
        if (it->Stream == nullptr) throw EQVLException(11222, msg::NilPointerOccured);
        if (it->FieldNo != field) {
            ++it;
            continue;
        }
        // An entry that is not passed on to FBLOBCache is freed when this iteration ends.
        TQVLCursorBLOBStream entry = std::move(*it);
        it = open.erase(it);
        if (entry.Stream->FModified && IsWriteMode(entry.OpenMode))
            FBLOBCache.push_back(std::move(entry)); // sent with the next post
    }
}

void TQVLClientBLOBTransfer::ClearBLOBStreams(bool WriteOnly) {
    auto& open = FCursor.FBLOBStreams;
    // Checked before anything is removed, so a raise leaves both lists whole.
    for (const TQVLCursorBLOBStream& entry : open)
        if (entry.Stream == nullptr) throw EQVLException(11223, msg::NilPointerOccured);
    open.erase(std::remove_if(open.begin(), open.end(),
                              [&](const TQVLCursorBLOBStream& e) {
                                  return !WriteOnly || IsWriteMode(e.OpenMode);
                              }),
               open.end());
    if (!WriteOnly) FBLOBCache.clear();
}

// Two values of 5 and 0 bytes take 4 + (4 + 8 + 5) + (4 + 8) = 33 bytes.
void TQVLClientBLOBTransfer::SendModifiedBLOBValues(TQVLStream& Body) {
    SaveValueToStream<int32_t>(static_cast<int32_t>(FBLOBCache.size()), Body, 11224);
    for (TQVLCursorBLOBStream& entry : FBLOBCache) {
        if (entry.Stream == nullptr) throw EQVLException(11225, msg::NilPointerOccured);
        SaveValueToStream<int32_t>(entry.FieldNo, Body, 11226);
        TQVLStream& value = *static_cast<TQVLLocalBLOBStream*>(entry.Stream.get())->GetTemporaryStream();
        const int64_t size = value.GetSize();
        SaveValueToStream<int64_t>(size, Body, 11227);
        if (size > 0) {
            // The position is set from the size, so the next value starts right after this one
            // wherever SaveToStream leaves the body.
            const int64_t at = Body.GetPosition();
            value.SaveToStream(Body);
            Body.SetPosition(at + size);
        }
    }
    FBLOBCache.clear();
}

} // namespace qvl
