// A disk database is never saved to or loaded from a memory stream: the refusal comes before
// anything is dropped, and the file stays byte for byte as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "engines/disk/disk_table_kit.h"
#include "engines/file/file_test_util.h"
#include "engines/memory_table_kit.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::DiskWorld;
using testkit::NativeCodeOf;
using testkit::ReadFileBytes;

TEST(DiskStreams, RefusedBeforeAnythingChanges) {
    // A memory table stream of a table named T, as a load would be given.
    testkit::MemoryTableWorld memory;
    ASSERT_TRUE(memory.Cursor->Insert(1, 1));
    TQVLMemoryStream tableStream;
    memory.Table->SaveTableToStream(tableStream, acaNone, 0, 0, true);

    DiskWorld w;
    TQVLLocalSession& s = w.NewSession();
    TQVLLocalCursor& t = w.NewCursor(s);
    DiskWorld::Create(t);
    DiskWorld::Open(t);
    DiskWorld::Insert(t, {7, "seven", std::nullopt});
    DiskWorld::Release(t);
    s.SetConnected(false);
    const std::vector<uint8_t> before = ReadFileBytes(w.Name);

    TQVLLocalSession& again = w.NewSession();
    TQVLMemoryStream out;
    EXPECT_EQ(NativeCodeOf([&] { again.SaveDatabaseToStream(out, acaNone, 0, 0); }), 50360);
    EXPECT_EQ(out.GetSize(), 0);
    TQVLMemoryStream in;
    in.WriteBuffer("\1\0\0\0", 4);
    in.SetPosition(0);
    EXPECT_EQ(NativeCodeOf([&] { again.LoadDatabaseFromStream(in); }), 50360);
    tableStream.SetPosition(0);
    EXPECT_EQ(NativeCodeOf([&] { w.NewCursor(again).LoadTableFromStream(tableStream); }), 11668);
    TQVLLocalCursor& check = w.NewCursor(again);
    DiskWorld::Open(check);
    EXPECT_EQ(DiskWorld::Scan(check).size(), 1u);
    DiskWorld::Release(check);
    again.SetConnected(false);
    EXPECT_EQ(ReadFileBytes(w.Name), before);
}

} // namespace
} // namespace qvl
