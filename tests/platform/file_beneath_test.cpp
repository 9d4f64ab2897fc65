// Opens beneath a folder: no symbolic link followed and no step out of the folder, by openat2
// and by the walk that stands in for it; the confined folder as FileOpenShared and FileUnlink
// use it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/file.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

TEST(FileBeneath, LinksAndStepsOutOfTheFolderAreRefusedByBothWays) {
    testkit::TempDir dir;
    const fs::path root = dir.Path() / "root";
    const fs::path outside = dir.Path() / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    fs::create_symlink(outside / "evil.qvd", root / "dangling.qvd");
    fs::create_symlink(outside, root / "away");
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    for (const bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2 ? "openat2" : "walk");
        const int flags = O_RDWR | O_CREAT;
        for (const char* refused : {"dangling.qvd", "away/x.qvd", "../outside/x.qvd",
                                    "sub/../../outside/x.qvd", "/tmp/x.qvd"}) {
            SCOPED_TRACE(refused);
            errno = 0;
            EXPECT_EQ(OpenBeneath(rootFd, refused, flags, 0644, openat2), -1);
            EXPECT_NE(errno, 0);
        }
        EXPECT_TRUE(fs::is_empty(outside));
        const std::string name = std::string("sub/made-") + (openat2 ? "2" : "w") + ".qvd";
        const int fd = OpenBeneath(rootFd, name, flags, 0644, openat2);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        EXPECT_TRUE(fs::exists(root / name));
    }
    ::close(rootFd);

    // Confined: FileOpenShared refuses the dangling link, FileUnlink removes the link itself.
    const std::string previous = SetConfinedFolder(fs::canonical(root).string());
    EXPECT_LT(FileOpenShared((root / "dangling.qvd").string(), fmCreate), 0);
    EXPECT_LT(FileOpenShared((root / "away" / "x.qvd").string(), fmCreate), 0);
    EXPECT_TRUE(fs::is_empty(outside));
    const int made = FileOpenShared((root / "new.qvd").string(), fmCreate);
    EXPECT_GE(made, 0);
    FileClose(made);
    EXPECT_NE(FileUnlink((root / "away" / "x.qvd").string()), 0);
    EXPECT_EQ(FileUnlink((root / "dangling.qvd").string()), 0);
    EXPECT_FALSE(fs::is_symlink(root / "dangling.qvd"));
    EXPECT_EQ(FileUnlink((root / "new.qvd").string()), 0);
    EXPECT_FALSE(fs::exists(root / "new.qvd"));
    SetConfinedFolder(previous);
    // Outside the confined folder names open as given.
    const int plain = FileOpenShared((outside / "plain.bin").string(), fmCreate);
    EXPECT_GE(plain, 0);
    FileClose(plain);
}

} // namespace
} // namespace qvl
