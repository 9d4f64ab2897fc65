// A second process that keeps a file open, for tests of what a file held elsewhere refuses.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file.h"

namespace qvl::testkit {

// Start forks a child that opens the file for reading and writing, sharing everything, and
// holds it until Release (or the end of the scope). Every step of the start is asserted: call it
// under ASSERT_NO_FATAL_FAILURE.
class OtherProcessHold {
public:
    OtherProcessHold() = default;
    OtherProcessHold(const OtherProcessHold&) = delete;
    OtherProcessHold& operator=(const OtherProcessHold&) = delete;
    ~OtherProcessHold() { Release(); }

    void Start(const std::string& FileName) {
        ASSERT_EQ(::pipe(FReady), 0);
        ASSERT_EQ(::pipe(FDone), 0);
        FChild = ::fork();
        ASSERT_GE(FChild, 0);
        if (FChild == 0) {
            const int h = FileOpenShared(FileName, fmOpenReadWrite | fmShareDenyNone);
            char c = h >= 0 ? 'y' : 'n';
            (void)!::write(FReady[1], &c, 1);
            (void)!::read(FDone[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        ASSERT_EQ(::read(FReady[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');
    }

    // Lets the child go and waits for it.
    void Release() {
        if (FChild > 0) {
            const char c = 'x';
            (void)!::write(FDone[1], &c, 1);
            int status = 0;
            ::waitpid(FChild, &status, 0);
            FChild = -1;
        }
        for (int* fd : {&FReady[0], &FReady[1], &FDone[0], &FDone[1]})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

private:
    int FReady[2] = {-1, -1};
    int FDone[2] = {-1, -1};
    pid_t FChild = -1;
};

} // namespace qvl::testkit
