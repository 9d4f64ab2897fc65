// The record block a client receives, read into a client record cache and used.
#include <cstring>
#include <stdexcept>

#include "core/memory_stream.h"
#include "core/shared_routines.h"
#include "engines/local/local_cursor.h"
#include "fuzz/readers.h"
#include "net/record_cache/record_caches.h"

namespace qvl::fuzz {

namespace {

// A cursor that only carries the record layout and the position the cache works on.
struct TBlockCursor : TQVLLocalCursor {
    std::vector<uint8_t> Buffer;
    explicit TBlockCursor(int32_t RecordSize) {
        FRecordSize = RecordSize;
        FRecordBufferSize = RecordSize + 8;
        Buffer.assign(static_cast<size_t>(FRecordBufferSize), 0);
        FCurrentRecordBuffer = Buffer.data();
    }
    ~TBlockCursor() override { FCurrentRecordBuffer = nullptr; }
};

} // namespace

// Input: byte 0 is the record size (0 to 255), the rest the block. A block that reads through
// must write back to the bytes read (a negative count as 0); then it is navigated from its start to its end, each of its
// record numbers is made current, and a post and a delete are merged into it.
bool RunRecordBlock(const uint8_t* Data, size_t Size) {
    if (Size == 0) return false;
    TBlockCursor cursor(Data[0]);
    TQVLClientRecordCache cache(1, 16, &cursor);
    TQVLMemoryStream in;
    if (Size > 1) in.WriteBuffer(Data + 1, static_cast<int32_t>(Size - 1));
    in.SetPosition(0);
    if (!Guarded([&] { cache.LoadFromStream(in); })) {
        if (cache.GetLoaded()) throw std::logic_error("a failed load left the cache loaded");
        return false;
    }
    const int64_t used = in.GetPosition();
    // A negative record count reads, and so writes back, as 0.
    Bytes expected(Data + 1, Data + 1 + used);
    int32_t stated;
    std::memcpy(&stated, expected.data() + 20, 4);
    if (stated < 0) std::memset(expected.data() + 20, 0, 4);
    TQVLMemoryStream out;
    cache.SaveToStream(out);
    if (out.GetSize() != used || std::memcmp(out.GetMemory(), expected.data(), size_t(used)) != 0)
        throw std::logic_error("a block does not write back to the bytes read");

    const int32_t n = cache.GetNumRecords();
    cursor.FirstPosition = true;
    cursor.LastPosition = false;
    for (int32_t i = 0; i <= n + 1; ++i)
        if (cache.GetRecordBuffer(grmNext) != grrOK) break;
    for (int32_t i = 0; i <= n + 1; ++i)
        if (cache.GetRecordBuffer(grmPrior) != grrOK) break;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t number = cache.RecordNumbers()[i];
        if (cache.SetRecNo(number) && number <= cache.GetRecordCount() &&
            !IsRecordIDEqual(cursor.CurrentRecordID, cache.Records()[i]))
            throw std::logic_error("SetRecNo lands on another record");
        cache.GetRecNo();
    }
    if (n > 0) {
        const int64_t first = cache.RecordNumbers()[0];
        const TQVLTableState state = cache.GetState();
        cursor.CurrentRecordID = TQVLRecordID{0x7FFF0000, 1};
        cache.InternalPost(true, false, first + n / 2, cache.GetRecordCount() + 1, state);
        cache.InternalPost(false, false, first, cache.GetRecordCount(), state);
        cache.InternalDelete(cache.Records()[0], false, first, cache.GetRecordCount() - 1,
                             state);
        if (cache.GetLoaded()) {
            TQVLMemoryStream again;
            cache.SaveToStream(again);
        }
    }
    return true;
}

std::vector<Bytes> SeedRecordBlock() {
    std::vector<Bytes> seeds;
    const int32_t sizes[] = {20, 0, 7};
    for (int32_t r : sizes) {
        // Records 1 to 3 of 5, with the first id and without the last; loaded and written by
        // the cache.
        Bytes block;
        auto put = [&block](const void* P, size_t N) {
            const auto* p = static_cast<const uint8_t*>(P);
            block.insert(block.end(), p, p + N);
        };
        const int64_t count = 5;
        const int32_t n = 3;
        const TQVLRecordID ids[3] = {{11, 1}, {12, 2}, {13, 3}};
        put(&count, 8);
        put(&ids[0], 6);
        put(&EmptyRecordID, 6);
        put(&n, 4);
        put(ids, sizeof(ids));
        for (int64_t k = 1; k <= n; ++k) put(&k, 8);
        for (int32_t k = 1; k <= n; ++k) block.insert(block.end(), size_t(r), uint8_t(0x40 + k));
        TQVLTableState state{};
        state.TableState = 3;
        put(&state, 16);

        TBlockCursor cursor(r);
        TQVLClientRecordCache cache(1, 16, &cursor);
        TQVLMemoryStream in;
        in.WriteBuffer(block.data(), static_cast<int32_t>(block.size()));
        in.SetPosition(0);
        cache.LoadFromStream(in);
        TQVLMemoryStream out;
        cache.SaveToStream(out);
        Bytes seed{static_cast<uint8_t>(r)};
        seed.insert(seed.end(), out.GetMemory(), out.GetMemory() + out.GetSize());
        seeds.push_back(std::move(seed));
    }
    return seeds;
}

} // namespace qvl::fuzz
