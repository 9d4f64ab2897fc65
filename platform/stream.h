// The abstract byte stream of the host class library, which every engine stream extends.
#pragma once

#include <cstdint>

namespace qvl {

// Origin of a 64-bit seek. Any other value may reach a stream; each stream says what it does.
enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };
// Origins of the 32-bit seek.
inline constexpr uint16_t soFromBeginning = 0;
inline constexpr uint16_t soFromCurrent = 1;
inline constexpr uint16_t soFromEnd = 2;

class TStream {
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    // Size by seeking to the end and back.
    virtual int64_t GetSize();
    virtual void SetSize32(int32_t NewSize) { SetSize(static_cast<int64_t>(NewSize)); }
    virtual void SetSize(int64_t NewSize) = 0;
    // Reads or writes at most Count bytes at the position and returns the count moved.
    virtual int32_t Read(void* Buffer, int32_t Count) = 0;
    virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
    // The 32-bit seek: by default the 64-bit one, raising ERangeError when the result does not
    // fit 32 bits.
    virtual int32_t Seek32(int32_t Offset, uint16_t Origin);
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

    int64_t GetPosition() { return Seek(0, soCurrent); }
    void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

    // Exact transfers: EReadError / EWriteError when fewer bytes move.
    void ReadBuffer(void* Buffer, int32_t Count);
    void WriteBuffer(const void* Buffer, int32_t Count);
};

} // namespace qvl
