#include "platform/format.h"

#include <gtest/gtest.h>

#include "platform/exception.h"

namespace qvl {
namespace {

TEST(FormatTest, HostRules) {
    EXPECT_EQ(Format("%d|%5d|%-5d|%.5d|%.5d", {42, 42, 42, 2011, -1}),
              "42|   42|42   |02011|-00001");
    EXPECT_EQ(Format("%u %x %x %.4x", {int32_t(-1), 255, int32_t(-1), 10}),
              "4294967295 FF FFFFFFFF 000A");
    EXPECT_EQ(Format("%x", {int64_t(-1)}), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(Format("%s-%.2s-%5s", {"abc", "abc", "ab"}), "abc-ab-   ab");
    EXPECT_EQ(Format("%f %.3f %n", {1.5, 2.0, 1234567.891}), "1.50 2.000 1,234,567.89");
    EXPECT_EQ(Format("%e", {1234.5}), "1.23450000000000E+003");
    EXPECT_EQ(Format("%g %g", {0.5, 1e20}), "0.5 1E+20");
    EXPECT_EQ(Format("100%% %1:s %0:s", {"a", "b"}), "100% b a");
    EXPECT_EQ(Format("%*d", {4, 7}), "   7");
    EXPECT_EQ(Format("%s", {std::u16string(u"\u00e9")}), "\xc3\xa9");
}

TEST(FormatTest, MismatchRaisesConvertError) {
    for (auto call : {+[] { return Format("%d", {}); }, +[] { return Format("%d", {1.5}); },
                      +[] { return Format("%s", {1}); }, +[] { return Format("%f", {1}); },
                      +[] { return Format("%q", {1}); }, +[] { return Format("abc%", {}); }}) {
        EXPECT_THROW(call(), EConvertError);
    }
}

} // namespace
} // namespace qvl
