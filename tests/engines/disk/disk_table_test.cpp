#include "engines/disk/disk_table_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/file/disk_record_manager.h"
#include "tests/core/catch_native.h"
#include "tests/engines/disk/disk_table_kit.h"

namespace qvl {
namespace {

using testkit::DiskRow;
using testkit::DiskWorld;
using testkit::NativeCodeOf;

TEST(DiskTable, RowsSurviveClosingTheDatabase) {
    DiskWorld w;
    const std::vector<DiskRow> rows = {
        {1, "one", std::string("blob-one")}, {2, "", std::nullopt}, {3, "three", std::string()}};
    {
        TQVLLocalSession& s = w.NewSession();
        TQVLLocalCursor& c = w.NewCursor(s);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        for (const DiskRow& r : rows)
            ASSERT_EQ(DiskWorld::Insert(c, r), 0) << WideToUtf8(c.FErrorMessage);
        DiskWorld::Release(c);
        s.SetConnected(false);
    }
    TQVLLocalSession& s = w.NewSession();
    TQVLLocalCursor& c = w.NewCursor(s);
    DiskWorld::Open(c);
    const std::vector<DiskRow> expected = {
        {1, "one", std::string("blob-one")}, {2, "", std::nullopt}, {3, "three", std::nullopt}};
    EXPECT_EQ(DiskWorld::Scan(c), expected);
}

} // namespace
} // namespace qvl
