/*
 * Checks the editor objects that hold a database's options, its lock parameters and its backup
 * parameters. Values reach the options and lock editors by two paths: a property setter, which
 * corrects or ignores a value out of range, and the record setter or Assign, which stores what it
 * is given. The tests pin down which path does which, and what a fresh editor holds. Default
 * values come from global constants, so the test that changes one of them puts it back.
 */
#include "dataset/components/database_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "core/constants.h"
#include "platform/exception.h"

namespace qvl {
namespace {

// Each clamped option property at its bounds, one past them, and 0.
TEST(DatabaseParams, OptionPropertiesClampToTheirRanges) {
    // One setter call and what the getter must give afterwards. Setter and getter are held as
    // functions over uint32_t, so that one loop can drive properties of different widths.
    struct Case {
        const char* Name;
        std::function<void(TQVLOptionsEditor&, uint32_t)> Set;
        std::function<uint32_t(const TQVLOptionsEditor&)> Get;
        uint32_t In;
        uint32_t Stored;
    };
    auto sessions = [](TQVLOptionsEditor& e, uint32_t v) { e.SetMaxSessionCount(v); };
    auto sessionsGet = [](const TQVLOptionsEditor& e) { return e.GetMaxSessionCount(); };
    auto page = [](TQVLOptionsEditor& e, uint32_t v) { e.SetPageSize(v); };
    auto pageGet = [](const TQVLOptionsEditor& e) { return e.GetPageSize(); };
    auto extent = [](TQVLOptionsEditor& e, uint32_t v) {
        // This property takes 16 bits. The largest input in the table is 300, so the cast loses
        // nothing and the clamping seen is the editor's own.
        e.SetExtentPageCount(static_cast<uint16_t>(v));
    };
    auto extentGet = [](const TQVLOptionsEditor& e) -> uint32_t { return e.GetExtentPageCount(); };
    auto retry = [](TQVLOptionsEditor& e, uint32_t v) { e.SetRandomSearchRetryCount(v); };
    auto retryGet = [](const TQVLOptionsEditor& e) { return e.GetRandomSearchRetryCount(); };
    // The ranges shown are 1 to 1000000 sessions, 128 to 65535 bytes a page, 4 to 256 pages an
    // extent and 1 to 100 retries. A value outside moves to the nearer bound: 127 becomes 128, 257
    // becomes 256.
    const Case cases[] = {
        {"MaxSessionCount 0", sessions, sessionsGet, 0, 1},
        {"MaxSessionCount 1", sessions, sessionsGet, 1, 1},
        {"MaxSessionCount 1000000", sessions, sessionsGet, 1000000, 1000000},
        {"MaxSessionCount 1000001", sessions, sessionsGet, 1000001, 1000000},
        {"MaxSessionCount 2000000", sessions, sessionsGet, 2000000, 1000000},
        {"PageSize 0", page, pageGet, 0, 128},
        {"PageSize 100", page, pageGet, 100, 128},
        {"PageSize 127", page, pageGet, 127, 128},
        {"PageSize 128", page, pageGet, 128, 128},
        {"PageSize 65535", page, pageGet, 65535, 65535},
        {"PageSize 65536", page, pageGet, 65536, 65535},
        {"PageSize 70000", page, pageGet, 70000, 65535},
        {"ExtentPageCount 0", extent, extentGet, 0, 4},
        {"ExtentPageCount 1", extent, extentGet, 1, 4},
        {"ExtentPageCount 3", extent, extentGet, 3, 4},
        {"ExtentPageCount 4", extent, extentGet, 4, 4},
        {"ExtentPageCount 256", extent, extentGet, 256, 256},
        {"ExtentPageCount 257", extent, extentGet, 257, 256},
        {"ExtentPageCount 300", extent, extentGet, 300, 256},
        {"RandomSearchRetryCount 0", retry, retryGet, 0, 1},
        {"RandomSearchRetryCount 1", retry, retryGet, 1, 1},
        {"RandomSearchRetryCount 100", retry, retryGet, 100, 100},
        {"RandomSearchRetryCount 101", retry, retryGet, 101, 100},
        {"RandomSearchRetryCount 500", retry, retryGet, 500, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new editor for each case, so that a value stored by the case before cannot pass for
        // this one's result.
        TQVLOptionsEditor editor;
        c.Set(editor, c.In);
        EXPECT_EQ(c.Get(editor), c.Stored);
    }
}

TEST(DatabaseParams, RecordPathAndAssignStoreOptionsUnclamped) {
    TQVLOptionsEditor editor;
    // Each of the four lies outside its setter's range; through the setters they would become 1,
    // 128, 4 and 100.
    editor.SetOptions({0, 100, 1, 500});
    TQVLOptions got = editor.GetOptions();
    EXPECT_EQ(static_cast<uint32_t>(got.MaxSessionCount), 0u);
    EXPECT_EQ(static_cast<uint32_t>(got.PageSize), 100u);
    EXPECT_EQ(static_cast<uint32_t>(got.ExtentPageCount), 1u);
    EXPECT_EQ(static_cast<uint32_t>(got.RandomSearchRetryCount), 500u);
    TQVLOptionsEditor copy;
    copy.Assign(&editor);
    EXPECT_EQ(copy.GetPageSize(), 100u);
    EXPECT_EQ(copy.GetExtentPageCount(), 1u);
    TQVLLockParamsEditor other;
    // Assign accepts an editor of its own kind; one of another kind is a conversion error, not a
    // silent no-op.
    EXPECT_THROW(copy.Assign(&other), EConvertError);
}

TEST(DatabaseParams, LockParametersIgnoreInvalidValues) {
    TQVLLockParamsEditor editor;
    EXPECT_EQ(editor.GetRetryCount(), 1000);
    EXPECT_EQ(editor.GetDelay(), 1);
    // Unlike the options, a bad lock value is dropped and the former one stays: 0 and -5 leave
    // 1000, not the lowest valid value 1.
    editor.SetRetryCount(0);
    editor.SetRetryCount(-5);
    EXPECT_EQ(editor.GetRetryCount(), 1000);
    editor.SetRetryCount(1);
    EXPECT_EQ(editor.GetRetryCount(), 1);
    editor.SetDelay(-1);
    EXPECT_EQ(editor.GetDelay(), 1);
    // Zero is valid for the delay, while the retry count has to be at least 1.
    editor.SetDelay(0);
    EXPECT_EQ(editor.GetDelay(), 0);
    editor.SetLockParams({-3, -4}); // the record path takes anything
    EXPECT_EQ(editor.GetLockParams().RetryCount, -3);
    EXPECT_EQ(editor.GetLockParams().Delay, -4);
    TQVLLockParamsEditor copy;
    copy.Assign(&editor);
    EXPECT_EQ(copy.GetRetryCount(), -3);
    EXPECT_EQ(copy.GetDelay(), -4);
}

TEST(DatabaseParams, Defaults) {
    // Editors take their defaults from the constants when they are constructed, so the constants
    // are set up first.
    InitConstants();
    TQVLOptionsEditor options;
    EXPECT_EQ(options.GetMaxSessionCount(), 405u);
    EXPECT_EQ(options.GetPageSize(), 4096u);
    EXPECT_EQ(options.GetExtentPageCount(), 8u);
    EXPECT_EQ(options.GetRandomSearchRetryCount(), 10u);
    const int32_t saved = DefaultMaxSessionCount;
    DefaultMaxSessionCount = 5000000;
    // A default above the range is cut to the upper bound during construction; the lower bound is
    // not applied there.
    EXPECT_EQ(TQVLOptionsEditor().GetMaxSessionCount(), 1000000u);
    DefaultMaxSessionCount = 0;
    EXPECT_EQ(TQVLOptionsEditor().GetMaxSessionCount(), 0u); // not raised to 1
    // The constant is global to the process, so later tests would see the changed default.
    DefaultMaxSessionCount = saved;

    TQVLBackupParamsEditor backup;
    EXPECT_EQ(backup.FCompressionAlgorithm, caNone);
    EXPECT_EQ(backup.FCompressionMode, 1);
    EXPECT_EQ(backup.FBlockSize, 102400);
    EXPECT_TRUE(backup.FDescription.empty());
}

TEST(DatabaseParams, BackupParametersAssignTheirCryptoEditor) {
    TQVLBackupParamsEditor source;
    source.FCompressionAlgorithm = caBZIP;
    source.FCompressionMode = 9;
    source.FBlockSize = -7; // plain fields: no clamping
    source.FDescription = u"nightly";
    source.GetCryptoParams().SetPassword("secret");
    TQVLBackupParamsEditor copy;
    copy.Assign(&source);
    EXPECT_EQ(copy.FCompressionAlgorithm, caBZIP);
    EXPECT_EQ(copy.FCompressionMode, 9);
    EXPECT_EQ(copy.FBlockSize, -7);
    EXPECT_EQ(copy.FDescription, u"nightly");
    // The nested crypto editor is copied by content: the copy answers with the password through
    // its own object.
    EXPECT_EQ(copy.GetCryptoParams().GetPassword(), "secret");
}

} // namespace
} // namespace qvl
