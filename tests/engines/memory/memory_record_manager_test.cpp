#include "engines/memory/memory_record_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::NativeCodeOf;

std::vector<uint8_t> Image(int32_t Size, int32_t Value) {
    std::vector<uint8_t> image(static_cast<size_t>(Size), 0);
    std::memcpy(image.data(), &Value, 4);
    return image;
}

int32_t ValueAt(const TQVLMemoryRecordManager& M, int32_t Slot) {
    int32_t v;
    std::memcpy(&v, M.GetSlot(Slot), 4);
    return v;
}

int32_t Add(TQVLMemoryRecordManager& M, int32_t Value) {
    TQVLRecordID id{-1, 7};
    EXPECT_TRUE(M.AddRecord(Image(M.FRecordBufferSize, Value).data(), id, 1));
    return id.PageNo;
}

bool Delete(TQVLMemoryRecordManager& M, int32_t Slot) {
    TQVLRecordID id{Slot, 3};
    return M.DeleteRecord(id, 1);
}

TEST(MemoryRecordManager, SlotGrowthAndIds) {
    TQVLMemoryRecordManager m(nullptr, 100, 1000);
    EXPECT_EQ(Add(m, 1), 0);
    EXPECT_EQ(m.GetAllocatedRecordCount(), 1000);
    EXPECT_EQ(Add(m, 2), 1);
    for (int32_t i = 2; i < 1000; ++i)
        Add(m, i + 1);
    EXPECT_EQ(m.GetAllocatedRecordCount(), 1000);
    // 1001 x 100 bytes: the step of 10240 bytes gives 102 more slots.
    EXPECT_EQ(Add(m, 1001), 1000);
    EXPECT_EQ(m.GetAllocatedRecordCount(), 1102);
    // The last slot freed is handed out again; the record id follows it back.
    TQVLRecordID last{1000, 0};
    ASSERT_TRUE(m.DeleteRecord(last, 1));
    EXPECT_EQ(int32_t{last.PageNo}, 999);
    EXPECT_EQ(Add(m, 5000), 1000);
    EXPECT_EQ(ValueAt(m, 1000), 5000);
    EXPECT_EQ(m.FRecordCount, 1001);

    // Without a first allocation size the slots grow exactly.
    TQVLMemoryRecordManager exact(nullptr, 16, 0);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Add(exact, i), i);
        EXPECT_EQ(exact.GetAllocatedRecordCount(), i + 1);
    }
    // Deleting the only record frees the buffers; the next insert starts at slot 0.
    TQVLMemoryRecordManager one(nullptr, 16, 10);
    EXPECT_EQ(Add(one, 7), 0);
    EXPECT_EQ(Add(one, 8), 1);
    ASSERT_TRUE(Delete(one, 0));
    ASSERT_TRUE(Delete(one, 1));
    EXPECT_EQ(one.GetAllocatedRecordCount(), 0);
    EXPECT_EQ(one.GetChunkCount(), 0u);
    EXPECT_EQ(Add(one, 9), 0);
    EXPECT_EQ(one.GetAllocatedRecordCount(), 10);
    EXPECT_EQ(NativeCodeOf([] { TQVLMemoryRecordManager bad(nullptr, 0, 1); }), 10011);
}

// Past one chunk the store grows by whole chunks: a record never moves once written (a growth
// that moved them copied the store each time, or remapped it, after which every page of a
// large table faulted again on its next read), whatever the record size or growth step, and
// an emptying undone, a save and a load keep every record.
TEST(MemoryRecordManager, GrowthNeverMovesARecord) {
    struct Case {
        int32_t Size, AllocBy, Records;
    };
    for (const Case c : {Case{8, 0, 70000}, Case{240, 1000, 5000}, Case{240, 1, 3000},
                         Case{300000, 1, 5}}) {
        SCOPED_TRACE(testing::Message() << c.Size << " " << c.AllocBy);
        TQVLMemoryRecordManager m(nullptr, c.Size, c.AllocBy);
        std::vector<const uint8_t*> at;
        for (int32_t i = 0; i < c.Records; ++i) {
            ASSERT_EQ(Add(m, i), i);
            at.push_back(m.GetSlot(i));
        }
        ASSERT_GT(m.GetChunkCount(), 2u);
        // The first chunk moved while it grew alone; from the second chunk on nothing moves.
        for (int32_t i = m.GetChunkSlots(); i < c.Records; ++i) {
            ASSERT_EQ(m.GetSlot(i), at[static_cast<size_t>(i)]) << i;
            ASSERT_EQ(ValueAt(m, i), i);
        }
        for (int32_t i = 0; i < m.GetChunkSlots() && i < c.Records; ++i)
            ASSERT_EQ(ValueAt(m, i), i);

        m.PublishChanges(1);
        m.EmptyUndoable(1);
        EXPECT_EQ(m.GetChunkCount(), 0u);
        EXPECT_EQ(Add(m, -5), 0);
        m.CancelChanges(1, true);
        ASSERT_EQ(m.FRecordCount, c.Records);
        for (int32_t i = 0; i < c.Records; i += 1 + c.Records / 50)
            ASSERT_EQ(ValueAt(m, i), i);

        for (int32_t i = 1; i < c.Records; i += 3)
            ASSERT_TRUE(Delete(m, i));
        TQVLMemoryStream stream;
        m.SaveToStream(stream);
        stream.SetPosition(0);
        TQVLMemoryRecordManager loaded(nullptr, c.Size, c.AllocBy);
        loaded.LoadFromStream(stream);
        int32_t pos = -1;
        for (int32_t i = 0; i <= m.GetLastRecordID(); ++i)
            if (!m.IsSlotDeleted(i)) loaded.AddLoadedRecord(m.GetSlot(i), pos);
        ASSERT_EQ(loaded.FRecordCount, m.FRecordCount);
        for (int32_t i = 0; i < c.Records; ++i) {
            TQVLRecordID id{i, 0};
            ASSERT_EQ(loaded.IsRecordExists(id, 1), i % 3 != 1) << i;
            if (i % 3 != 1) {
                ASSERT_EQ(ValueAt(loaded, i), i);
            }
        }
    }
}

// Slots beyond what one block of the memory manager may hold are refused before any chunk is
// taken, as the single block was: no unbounded run of chunk allocations.
TEST(MemoryRecordManager, StoreBeyondOneBlockIsRefused) {
    TQVLMemoryRecordManager huge(nullptr, 240, 2000000000);
    TQVLRecordID id{};
    EXPECT_FALSE(huge.AddRecord(Image(240, 1).data(), id, 1));
    EXPECT_EQ(huge.GetChunkCount(), 0u);
    EXPECT_EQ(huge.FRecordCount, 0);
}

TEST(MemoryRecordManager, UpdateDeleteAndNavigation) {
    TQVLMemoryRecordManager m(nullptr, 8, 4);
    std::vector<uint8_t> buffer(8);
    TQVLNavigationInfo info;
    info.RecordBuffer = buffer.data();
    for (TQVLGetRecordMode mode : {grmCurrent, grmNext, grmPrior}) {
        info.GetRecordMode = mode;
        m.GetRecordBuffer(info);
        EXPECT_EQ(info.GetRecordResult, grrEOF);
    }
    for (int32_t v = 10; v < 15; ++v)
        Add(m, v);
    ASSERT_TRUE(Delete(m, 2));
    EXPECT_FALSE(Delete(m, 2));
    // A deleted slot inside the bounds is not written.
    EXPECT_FALSE(m.UpdateRecord(Image(8, 99).data(), {2, 0}, 1));
    EXPECT_FALSE(m.UpdateRecord(Image(8, 99).data(), {5, 0}, 1));
    EXPECT_TRUE(m.UpdateRecord(Image(8, 31).data(), {3, 0}, 1));

    std::vector<int32_t> forward;
    info.FirstPosition = true;
    info.GetRecordMode = grmNext;
    for (m.GetRecordBuffer(info); info.GetRecordResult == grrOK; m.GetRecordBuffer(info)) {
        int32_t v;
        std::memcpy(&v, buffer.data(), 4);
        forward.push_back(v);
    }
    EXPECT_EQ(forward, (std::vector<int32_t>{10, 11, 31, 14}));
    info.FirstPosition = false;
    info.RecordID = {0, 0};
    info.GetRecordMode = grmPrior;
    m.GetRecordBuffer(info);
    EXPECT_EQ(info.GetRecordResult, grrBOF);
    // A wild position reads nothing outside the slots.
    info.RecordID = {-100, 0};
    info.GetRecordMode = grmNext;
    m.GetRecordBuffer(info);
    EXPECT_EQ(info.GetRecordResult, grrOK);
    EXPECT_EQ(int32_t{info.RecordID.PageNo}, 0);
    info.RecordID = {1 << 30, 0};
    info.GetRecordMode = grmPrior;
    m.GetRecordBuffer(info);
    EXPECT_EQ(info.GetRecordResult, grrOK);
    EXPECT_EQ(int32_t{info.RecordID.PageNo}, 4);
    info.RecordID = {1 << 20, 0};
    info.GetRecordMode = grmCurrent;
    m.GetRecordBuffer(info);
    EXPECT_EQ(info.GetRecordResult, grrError);
    TQVLRecordID far{1 << 20, 0};
    EXPECT_FALSE(m.IsRecordExists(far, 1));
}

TEST(MemoryRecordManager, ApproximateRecordNumbers) {
    TQVLMemoryRecordManager m(nullptr, 8, 10);
    EXPECT_EQ(m.GetApproximateRecNo({0, 0}, 1), -1);
    for (int32_t v = 0; v < 5; ++v)
        Add(m, v);
    for (int32_t slot = 0; slot < 5; ++slot)
        EXPECT_EQ(m.GetApproximateRecNo({slot, 0}, 1), slot + 1);
    EXPECT_EQ(m.GetApproximateRecNo({5, 0}, 1), -1);
}

TEST(MemoryRecordManager, RecordNumbersOfTheSlots) {
    TQVLMemoryRecordManager m(nullptr, 8, 10);
    for (int32_t v = 0; v < 5; ++v)
        Add(m, v);
    EXPECT_EQ(m.SlotOfRecordIndex(3), 3); // direct while nothing was deleted
    ASSERT_TRUE(Delete(m, 0));
    ASSERT_TRUE(Delete(m, 1));
    EXPECT_EQ(m.GetFirstRecordID(), 2);
    EXPECT_EQ(m.SlotOfRecordIndex(0), 2);
    EXPECT_EQ(m.RecordNumberOfSlot(4), 3);
    ASSERT_TRUE(Delete(m, 3));
    EXPECT_EQ(m.RecordNumberOfSlot(4), 2);
    EXPECT_EQ(m.RecordNumberOfSlot(3), 1);
    EXPECT_EQ(m.RecordNumberOfSlot(10), -1);
    // Past the last record: the walk stays inside the flags.
    EXPECT_EQ(NativeCodeOf([&] { m.SlotOfRecordIndex(2); }), 10457);
    EXPECT_EQ(NativeCodeOf([&] { m.SlotOfRecordIndex(100); }), 10457);
}

// A seeded run of inserts and deletes, checked against the list of live slots.
TEST(MemoryRecordManager, RandomRunMatchesLiveSlots) {
    for (int32_t allocBy : {1, 1000}) {
        SCOPED_TRACE(allocBy);
        TQVLMemoryRecordManager m(nullptr, 12, allocBy);
        std::vector<int32_t> live; // slots in ascending order
        std::mt19937 random(20261212);
        for (int32_t step = 0; step < 5000; ++step) {
            if (live.empty() || random() % 3 != 0) {
                const int32_t slot = Add(m, step);
                ASSERT_TRUE(live.empty() || slot == live.back() + 1);
                live.push_back(slot);
            } else {
                const size_t at = random() % live.size();
                ASSERT_TRUE(Delete(m, live[at]));
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (step % 97 != 0 || live.empty()) continue;
            ASSERT_EQ(m.FRecordCount, static_cast<int64_t>(live.size()));
            for (size_t i = 0; i < live.size(); i += 1 + live.size() / 40) {
                ASSERT_EQ(m.SlotOfRecordIndex(static_cast<int64_t>(i)), live[i]);
                ASSERT_EQ(m.RecordNumberOfSlot(live[i]), static_cast<int64_t>(i) + 1);
            }
        }
    }
}

TEST(MemoryRecordManager, BlockRoundTripKeepsEveryId) {
    TQVLMemoryRecordManager m(nullptr, 8, 20);
    for (int32_t v = 0; v < 12; ++v)
        Add(m, v * 10);
    for (int32_t slot : {0, 3, 4, 9})
        ASSERT_TRUE(Delete(m, slot));
    TQVLMemoryStream stream;
    m.SaveToStream(stream);
    std::vector<int32_t> slots;
    std::vector<std::vector<uint8_t>> images;
    for (int32_t p = 0; p <= m.GetLastRecordID(); ++p)
        if (!m.IsSlotDeleted(p)) {
            slots.push_back(p);
            images.emplace_back(m.GetSlot(p), m.GetSlot(p) + 8);
        }

    stream.SetPosition(0);
    TQVLMemoryRecordManager loaded(nullptr, 8, 20);
    loaded.LoadFromStream(stream);
    int32_t pos = -1;
    for (const auto& image : images)
        loaded.AddLoadedRecord(image.data(), pos);
    EXPECT_EQ(loaded.FRecordCount, m.FRecordCount);
    EXPECT_EQ(loaded.GetFirstRecordID(), 1);
    EXPECT_EQ(loaded.GetLastRecordID(), 11);
    for (int32_t slot : slots) {
        TQVLRecordID id{slot, 0};
        EXPECT_TRUE(loaded.IsRecordExists(id, 1));
        EXPECT_EQ(ValueAt(loaded, slot), slot * 10);
    }
    // One record more than saved has no slot to go to.
    EXPECT_EQ(NativeCodeOf([&] { loaded.AddLoadedRecord(images[0].data(), pos); }), 10847);
    // The next insert follows the last record, as before saving.
    EXPECT_EQ(Add(loaded, 1), 12);
}

TEST(MemoryRecordManager, BadBlocksFailBeforeAllocating) {
    auto block = [](int32_t Count, uint8_t NoDeleted, int32_t First, int32_t Last,
                    int32_t FlagBytes) {
        std::vector<uint8_t> bytes;
        auto put = [&](const void* P, size_t N) {
            const auto* b = static_cast<const uint8_t*>(P);
            bytes.insert(bytes.end(), b, b + N);
        };
        put(&Count, 4);
        put(&NoDeleted, 1);
        put(&First, 4);
        put(&Last, 4);
        bytes.resize(bytes.size() + static_cast<size_t>(FlagBytes), 0);
        return bytes;
    };
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        int32_t Code;
    };
    std::vector<uint8_t> truncated = block(16, 0, 0, 15, 2);
    truncated.resize(truncated.size() - 1);
    const Case cases[] = {
        {"truncated flags", truncated, 10453},
        {"negative count", block(-1, 0, 0, 0, 0), 10449},
        {"count too large", block(1 << 30, 0, 0, 0, 0), 10449},
        {"flags missing", block(1 << 20, 0, 0, 5, 0), 10453},
        {"first after last", block(16, 0, 5, 3, 2), 10452},
        {"last past count", block(16, 0, 0, 16, 2), 10452},
        {"negative first", block(16, 0, -1, 3, 2), 10451},
        {"empty with ids", block(0, 0, 1, 1, 0), 10451},
        {"head cut", std::vector<uint8_t>{1, 0}, 10449},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TQVLMemoryStream s;
        s.WriteBuffer(c.Bytes.data(), static_cast<int32_t>(c.Bytes.size()));
        s.SetPosition(0);
        TQVLMemoryRecordManager m(nullptr, 8, 1);
        EXPECT_EQ(NativeCodeOf([&] { m.LoadFromStream(s); }), c.Code);
        EXPECT_EQ(m.GetAllocatedRecordCount(), 0);
    }
    // An empty saved table loads, and a record then has no slot.
    TQVLMemoryStream s;
    std::vector<uint8_t> empty = block(0, 0xFF, 0, 0, 0);
    s.WriteBuffer(empty.data(), static_cast<int32_t>(empty.size()));
    s.SetPosition(0);
    TQVLMemoryRecordManager m(nullptr, 8, 1);
    m.LoadFromStream(s);
    int32_t pos = -1;
    std::vector<uint8_t> image(8);
    EXPECT_EQ(NativeCodeOf([&] { m.AddLoadedRecord(image.data(), pos); }), 10847);
}

} // namespace
} // namespace qvl
