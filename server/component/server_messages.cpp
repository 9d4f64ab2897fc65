// Messages between the server and its clients: building the payloads the server sends and
// decoding those its clients send (the kind byte, the length, the data).
#include <algorithm>
#include <cstring>
#include <limits>

#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "platform/exception.h"
#include "server/component/server.h"
#include "server/session/server_session.h"

namespace qvl {

namespace {

// Native codes of one kind's steps.
struct TMessageCodes {
    // SendMessage uses NotConnected and the Build functions pass the other three down, so an error
    // code tells which step of which kind failed.
    int32_t NotConnected, Kind, Length, Data;
};
constexpr TMessageCodes TextCodes{11250, 11253, 11254, 11255};
constexpr TMessageCodes UnicodeCodes{11715, 11716, 11717, 11718};
constexpr TMessageCodes BinaryCodes{11251, 11256, 11257, 11258};
// Data is 0 because BuildStreamMessage copies the body with calls that take no code.
constexpr TMessageCodes StreamCodes{11252, 11259, 11260, 0};

// Bounds the temporary buffer of BuildStreamMessage: a stream of 2500000 bytes goes over in blocks
// of 1048576, 1048576 and 402848.
constexpr int32_t StreamCopyBlock = 1048576;

// A read-only stream over bytes it does not own.
class TByteViewStream : public TStream {
public:
    // Null data or a size of zero or less gives an empty stream, so Read then returns before it
    // touches the pointer. The bytes must outlive this object.
    TByteViewStream(const uint8_t* Data, int32_t Size)
        : FData(Data), FSize(Data != nullptr && Size > 0 ? Size : 0) {}
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t) override { throw EStreamError(); }
    int32_t Read(void* Buffer, int32_t Count) override {
        // Seek can leave the position past the end, hence >= here. With 10 bytes and the position
        // at 8, a Count of 5 copies 2 bytes and returns 2.
        if (Count <= 0 || FPosition >= FSize) return 0;
        const int64_t n = std::min<int64_t>(Count, FSize - FPosition);
        std::memcpy(Buffer, FData + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return static_cast<int32_t>(n);
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    // The position is held at 0 from below but not at the end: with 10 bytes, Seek(-20, soEnd)
    // gives 0 and Seek(5, soEnd) gives 15, from where Read returns 0.
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        const int64_t base = Origin == soCurrent ? FPosition : Origin == soEnd ? FSize : 0;
        FPosition = std::max<int64_t>(0, base + Offset);
        return FPosition;
    }

private:
    const uint8_t* FData;
    int64_t FSize;
    int64_t FPosition = 0;
};

// Copies the stream's memory into the payload. The limit covers header and data together, because
// Send passes the payload's size on as an int32_t; a text just under the limit can pass its
// builder's own test and still be refused here.
std::vector<uint8_t> Finish(TQVLMemoryStream& Stream) {
    const int64_t size = Stream.GetSize();
    if (size > std::numeric_limits<int32_t>::max()) throw ERangeError();
    const uint8_t* data = Stream.GetMemory();
    return data != nullptr ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

} // namespace

std::vector<uint8_t> BuildTextMessage(const AnsiString& Text) {
    if (Text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw ERangeError();
    const int32_t length = static_cast<int32_t>(Text.size());
    TQVLMemoryStream stream;
    SaveValueToStream<uint8_t>(qvmkText, stream, TextCodes.Kind);
    SaveValueToStream<int32_t>(length, stream, TextCodes.Length);
    if (length > 0) SaveDataToStream(Text.data(), length, stream, TextCodes.Data);
    return Finish(stream);
}

std::vector<uint8_t> BuildUnicodeTextMessage(const WideString& Text) {
    // Half the limit, so that count * 2 bytes below still fits an int32_t.
    if (Text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2))
        throw ERangeError();
    const int32_t count = static_cast<int32_t>(Text.size());
    TQVLMemoryStream stream;
    SaveValueToStream<uint8_t>(qvmkUnicodeText, stream, UnicodeCodes.Kind);
    // The length counts 16-bit units, not bytes: a text of 3 units stores 3 and is followed by 6
    // bytes.
    SaveValueToStream<int32_t>(count, stream, UnicodeCodes.Length);
    if (count > 0) {
        std::vector<uint8_t> units(static_cast<size_t>(count) * 2);
        // Units are stored low byte first whatever the machine's own order; ReceiveMessage reads
        // them back with LoadLE.
        for (int32_t i = 0; i < count; ++i) StoreLE<uint16_t>(&units[2 * i], Text[i]);
        SaveDataToStream(units.data(), count * 2, stream, UnicodeCodes.Data);
    }
    return Finish(stream);
}

// A Size of zero or less is written as it stands with no data after it, and Buffer is then not
// used.
std::vector<uint8_t> BuildBinaryMessage(const void* Buffer, int32_t Size) {
    TQVLMemoryStream stream;
    SaveValueToStream<uint8_t>(qvmkBinary, stream, BinaryCodes.Kind);
    SaveValueToStream<int32_t>(Size, stream, BinaryCodes.Length);
    if (Size > 0) SaveDataToStream(Buffer, Size, stream, BinaryCodes.Data);
    return Finish(stream);
}

std::vector<uint8_t> BuildStreamMessage(TStream& Stream) {
    const int64_t size = Stream.GetSize();
    TQVLMemoryStream stream;
    SaveValueToStream<uint8_t>(qvmkStream, stream, StreamCodes.Kind);
    // The length of this kind is an int64_t, unlike the int32_t of the other three, and
    // ReceiveMessage reads it at that width.
    SaveValueToStream<int64_t>(size, stream, StreamCodes.Length);
    if (size > std::numeric_limits<int32_t>::max()) throw ERangeError();
    if (size > 0) {
        if (auto* own = dynamic_cast<TQVLStream*>(&Stream)) {
            own->SaveToStream(stream);
        } else {
            std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(size, StreamCopyBlock)));
            for (int64_t left = size; left > 0;) {
                const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, StreamCopyBlock));
                Stream.ReadBuffer(block.data(), n);
                stream.WriteBuffer(block.data(), n);
                left -= n;
            }
        }
    }
    return Finish(stream);
}

namespace {

// The returned shared pointer keeps the session alive while the caller builds and sends. The
// callers look it up first, so a missing client is reported before any work on the payload.
std::shared_ptr<TQVLServerSession> SessionOrRaise(TQVLServer& Server, const TQVLClientInfo& Client,
                                                  int32_t Code) {
    std::shared_ptr<TQVLServerSession> session = Server.FindSession(Client);
    if (!session) throw EQVLException(Code, msg::ClientNotConnectedToServer);
    return session;
}

void Send(TQVLServerSession& Session, const std::vector<uint8_t>& Payload) {
    Session.SendMessage(Payload.data(), static_cast<int32_t>(Payload.size()));
}

} // namespace

void TQVLServer::SendMessage(const TQVLClientInfo& Client, const AnsiString& Text) {
    auto session = SessionOrRaise(*this, Client, TextCodes.NotConnected);
    Send(*session, BuildTextMessage(Text));
}

void TQVLServer::SendMessage(const TQVLClientInfo& Client, const WideString& Text) {
    auto session = SessionOrRaise(*this, Client, UnicodeCodes.NotConnected);
    Send(*session, BuildUnicodeTextMessage(Text));
}

void TQVLServer::SendMessage(const TQVLClientInfo& Client, const void* Buffer, int32_t Size) {
    auto session = SessionOrRaise(*this, Client, BinaryCodes.NotConnected);
    Send(*session, BuildBinaryMessage(Buffer, Size));
}

void TQVLServer::SendMessage(const TQVLClientInfo& Client, TStream& Stream) {
    auto session = SessionOrRaise(*this, Client, StreamCodes.NotConnected);
    Send(*session, BuildStreamMessage(Stream));
}

// Decodes one message and calls the handler of its kind on the calling thread. Each case returns
// before reading the length when its handler is unset, so such a message is dropped without its
// contents being checked.
void TQVLServer::ReceiveMessage(TQVLServerSession& Session, const uint8_t* Buffer, int32_t Size) {
    const TQVLClientInfo client = Session.GetClientInfo();
    TByteViewStream stream(Buffer, Size);
    const uint8_t kind = LoadValueFromStream<uint8_t>(stream, 11376);
    switch (kind) {
    case qvmkText: {
        if (!OnReceiveTextMessage) return;
        const int32_t length = LoadValueFromStream<int32_t>(stream, 11377);
        // A negative length, or one past the bytes left, is refused before anything is taken.
        CheckStreamBytesLeft(stream, length, 11378);
        AnsiString text(static_cast<size_t>(length), '\0');
        if (length > 0) LoadDataFromStream(text.data(), length, stream, 11378);
        OnReceiveTextMessage(client, text);
        return;
    }
    case qvmkBinary: {
        if (!OnReceiveBinaryMessage) return;
        const int32_t size = LoadValueFromStream<int32_t>(stream, 11379);
        if (size <= 0) {
            // Matches BuildBinaryMessage: no data follows, and the handler gets null with the size
            // exactly as it was received, which may be negative.
            OnReceiveBinaryMessage(client, nullptr, size);
            return;
        }
        CheckStreamBytesLeft(stream, size, 11380);
        // Allocated after the check above, so a claimed size beyond the bytes received costs no
        // memory. The block is local: a handler that needs the data later must copy it.
        TScopedMemoryBlock block(static_cast<int64_t>(size));
        LoadDataFromStream(block.Data(), size, stream, 11380);
        OnReceiveBinaryMessage(client, block.Data(), size);
        return;
    }
    case qvmkStream: {
        if (!OnReceiveStreamMessage) return;
        const int64_t size = LoadValueFromStream<int64_t>(stream, 11381);
        TQVLMemoryStream data;
        // A size of zero or less gives the handler an empty stream.
        if (size > 0) {
            const int64_t left = StreamBytesLeft(stream);
            if (size > left)
                throw EQVLException(50723, msg::StreamMessageTooShort, {size, left});
            data.LoadFromStreamWithPosition(stream, size, stream.GetPosition());
            // Rewound so that the handler reads from the first byte.
            data.SetPosition(0);
        }
        OnReceiveStreamMessage(client, data);
        return;
    }
    case qvmkUnicodeText: {
        if (!OnReceiveUnicodeTextMessage) return;
        const int32_t count = LoadValueFromStream<int32_t>(stream, 11721);
        // Widened before doubling: a count of 1500000000 would overflow an int32_t at 3000000000.
        // Once the check has passed, count * 2 is within the buffer's size and fits again.
        CheckStreamBytesLeft(stream, static_cast<int64_t>(count) * 2, 11722);
        WideString text(static_cast<size_t>(count), u'\0');
        if (count > 0) {
            std::vector<uint8_t> units(static_cast<size_t>(count) * 2);
            LoadDataFromStream(units.data(), count * 2, stream, 11722);
            for (int32_t i = 0; i < count; ++i) text[i] = static_cast<char16_t>(LoadLE<uint16_t>(&units[2 * i]));
        }
        OnReceiveUnicodeTextMessage(client, text);
        return;
    }
    // An unknown kind is ignored without an error.
    default:
        return;
    }
}

} // namespace qvl
