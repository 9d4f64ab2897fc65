// The bytes a new disk table leaves in its database file, read back by a Python script
// (check_disk_table.py) with struct and zlib: the table-list entry, the table state and the
// table's three internal files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engines/disk/disk_table_data.h"
#include "tests/engines/disk/disk_table_kit.h"

namespace qvl {
namespace {

using testkit::DiskWorld;

class DiskTableFormat : public ::testing::TestWithParam<uint32_t> {};

// One session slot, and so many that the lock file takes a second page.
INSTANTIATE_TEST_SUITE_P(Sessions, DiskTableFormat, ::testing::Values(1u, 500u));

TEST_P(DiskTableFormat, NewTableBytes) {
    const uint32_t sessions = GetParam();
    DiskWorld w(sessions);
    TQVLTableListItem item;
    TQVLTableState state{};
    {
        TQVLLocalSession& s = w.NewSession();
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        item = DiskWorld::Table(c).GetTableItem();
        state = c.GetTableState();
        DiskWorld::Release(c);
        s.SetConnected(false);
    }
    // What the script checks against comes from the API; the bytes it reads itself.
    std::string args = " " + w.Name;
    for (int64_t n :
         {int64_t{sessions}, int64_t{item.TableID}, int64_t{item.TableStateAddress.PageNo},
          int64_t{item.TableStateAddress.PageItemNo}, int64_t{item.MetaDataFilePageNo},
          int64_t{item.MostUpdatedDataFilePageNo}, int64_t{item.LockFilePageNo},
          int64_t{state.TableState}, int64_t{state.TableMetaDataState}})
        args += " " + std::to_string(n);
    std::string command = "python3 " QVL_TEST_DATA_DIR "/check_disk_table.py";
    command += args;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace
} // namespace qvl
