// Helpers of the array and string-list tests: memory streams made from bytes and back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/memory_stream.h"

namespace qvl::testkit {

using Bytes = std::vector<uint8_t>;

// A memory stream holding Data, positioned at its start.
inline std::unique_ptr<TQVLMemoryStream> StreamOf(const Bytes& Data) {
    auto stream = std::make_unique<TQVLMemoryStream>();
    if (!Data.empty()) stream->WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
    stream->SetPosition(0);
    return stream;
}

// Everything the stream holds.
inline Bytes BytesOf(TQVLStream& Stream) {
    Bytes data(static_cast<size_t>(Stream.GetSize()));
    const int64_t position = Stream.GetPosition();
    Stream.SetPosition(0);
    if (!data.empty()) Stream.ReadBuffer(data.data(), static_cast<int32_t>(data.size()));
    Stream.SetPosition(position);
    return data;
}

// Little-endian int32 bytes appended to Data.
inline void PutInt32(Bytes& Data, int32_t Value) {
    for (int k = 0; k < 4; ++k)
        Data.push_back(static_cast<uint8_t>(uint32_t(Value) >> (8 * k)));
}

inline Bytes Concat(std::initializer_list<Bytes> Parts) {
    Bytes all;
    for (const Bytes& p : Parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline Bytes Int32Bytes(int32_t Value) {
    Bytes b;
    PutInt32(b, Value);
    return b;
}

} // namespace qvl::testkit
