// Memory streams that fall short on purpose: one accepts only so many bytes in all, the other
// hands out only so many bytes per read.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/memory_stream.h"

namespace qvl::testkit {

class TLimitedWriteStream : public TQVLMemoryStream {
public:
    explicit TLimitedWriteStream(int64_t Limit) : FLimit(Limit) {}
    int32_t Write(const void* Buffer, int32_t Count) override {
        const int64_t room = std::max<int64_t>(0, FLimit - GetPosition());
        return TQVLMemoryStream::Write(Buffer,
                                       static_cast<int32_t>(std::min<int64_t>(Count, room)));
    }

private:
    int64_t FLimit;
};

class TShortReadStream : public TQVLMemoryStream {
public:
    explicit TShortReadStream(int32_t MaxRead) : FMaxRead(MaxRead) {}
    int32_t Read(void* Buffer, int32_t Count) override {
        return TQVLMemoryStream::Read(Buffer, std::min(Count, FMaxRead));
    }

private:
    int32_t FMaxRead;
};

} // namespace qvl::testkit
