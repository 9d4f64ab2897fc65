// The fuzz target of the messages a server sends to a remote database component: a kind byte and
// its payload. What decodes is encoded again and decoded back: the same message comes out.
#include <memory>
#include <stdexcept>
#include <string>

#include "core/memory_stream.h"
#include "dataset/components/database.h"
#include "fuzz/readers.h"

namespace qvl::fuzz {

namespace {

// A remote component that belongs to no session (the dataset layer need not be started).
std::unique_ptr<TQVLDatabase> MessageReceiver(Bytes& Again) {
    auto d = std::make_unique<TQVLDatabase>(nullptr);
    d->SetLocalDatabase(false);
    d->OnReceiveTextMessage = [&](const AnsiString& T) {
        Again = TQVLDatabase::EncodeTextMessage(T);
    };
    d->OnReceiveUnicodeTextMessage = [&](const WideString& T) {
        Again = TQVLDatabase::EncodeWideTextMessage(T);
    };
    d->OnReceiveBinaryMessage = [&](const uint8_t* B, int32_t S) {
        Again = TQVLDatabase::EncodeBinaryMessage(B, B == nullptr ? 0 : S);
    };
    d->OnReceiveStreamMessage = [&](TStream& S) { Again = TQVLDatabase::EncodeStreamMessage(S); };
    return d;
}

} // namespace

bool RunDatabaseMessage(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        Bytes first, second;
        auto d = MessageReceiver(first);
        d->DoReceiveMessage(Data, static_cast<int64_t>(Size));
        if (first.empty()) return; // an unknown kind is ignored
        auto again = MessageReceiver(second);
        again->DoReceiveMessage(first.data(), static_cast<int64_t>(first.size()));
        if (second != first) throw std::logic_error("database message does not decode back");
    });
}

std::vector<Bytes> SeedDatabaseMessage() {
    TQVLMemoryStream stream;
    stream.WriteBuffer("stream", 6);
    const uint8_t raw[] = {0, 1, 2, 0xFF};
    return {TQVLDatabase::EncodeTextMessage("hello"),
            TQVLDatabase::EncodeWideTextMessage(u"w\u00e9de"),
            TQVLDatabase::EncodeBinaryMessage(raw, 4), TQVLDatabase::EncodeStreamMessage(stream)};
}

} // namespace qvl::fuzz
