/*
 * Checks the text an EQVLException builds: the message, then the native error padded with zeros to
 * at least five digits. Placeholders are filled only when arguments are given and they fit.
 */
#include "core/qvl_exception.h"

#include <gtest/gtest.h>

#include "core/messages.h"

namespace qvl {
namespace {

TEST(EQVLExceptionTest, TextJoinsMessageAndFiveDigitCode) {
    // The minus sign is not counted as a digit, so -1 gives -00001, and a code of six digits is
    // kept whole.
    struct Case {
        int32_t code;
        const char* expected;
    } cases[] = {
        {30286, "Cannot alocate 0 bytes - Native error: 30286"},
        {2011, "Cannot alocate 0 bytes - Native error: 02011"},
        {-1, "Cannot alocate 0 bytes - Native error: -00001"},
        {123456, "Cannot alocate 0 bytes - Native error: 123456"},
    };
    for (const auto& c : cases) {
        EQVLException e(c.code, msg::CannotAllocateBytes);
        EXPECT_EQ(e.Message(), c.expected);
        EXPECT_EQ(e.NativeError(), c.code);
    }
}

TEST(EQVLExceptionTest, PlaceholdersStayWithoutArguments) {
    EQVLException e(10, "Value %d");
    EXPECT_EQ(e.Message(), "Value %d - Native error: 00010");
}

TEST(EQVLExceptionTest, FormatsArgumentsOrReportsInvalidArguments) {
    EQVLException ok(30002, msg::InvalidIndexCount, {5, 3});
    EXPECT_EQ(ok.Message(), "Invalid index 5, count = 3 - Native error: 30002");
    // One argument for two placeholders: the raw format is kept with a note after it, not a
    // half-filled text.
    EQVLException bad(30002, msg::InvalidIndexCount, {5});
    EXPECT_EQ(bad.Message(),
              "Invalid index %d, count = %d Arguments are invalid! - Native error: 30002");
    EQVLException wrongKind(7, "%d", {"text"});
    EXPECT_EQ(wrongKind.Message(), "%d Arguments are invalid! - Native error: 00007");
}

} // namespace
} // namespace qvl
