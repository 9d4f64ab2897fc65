/*
 * Covers what sessions inherit from their base: default state, named sequence values, filling in
 * database parameters, detaching on destruction and wiping secrets. TestSession replaces the
 * connection with a flag and a counter, so a test can see how often the state was changed and can
 * make a detach fail. The wiping tests look at raw memory, since an empty string alone does not
 * prove that its old characters are gone.
 */
#include "storage/session/base_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/catch_native.h"
#include "core/wide_string_list.h"
#include "storage/engine_test_stubs.h"
#include "storage/session/cursor.h"

namespace qvl {
namespace {

using testkit::CatchNative;

// A session that only records whether it is attached; every other operation is inert.
class TestSession : public testkit::StubSession {
public:
    TestSession() : StubSession(-1) {}
    // The call belongs in this destructor because by the time a base destructor runs, virtual
    // calls no longer reach the SetConnected override below.
    ~TestSession() override { DetachOnDestroy(); }

    bool GetConnected() override { return FConnected; }
    void SetConnected(bool Value) override {
        // Setting the current state again is not counted, so the counter shows real attempts to
        // change it.
        if (Value == FConnected) return;
        ++SetConnectedCalls;
        // The attempt has already been counted, and FConnected stays true because the throw comes
        // before the assignment.
        if (!Value && FailDetach) throw std::runtime_error("detach failed");
        FConnected = Value;
    }

    bool FConnected = false;
    bool FailDetach = false;
    // Shared by all instances so that it can still be read after a session is destroyed; a test
    // that uses it must reset it first.
    static inline int SetConnectedCalls = 0;
};

TEST(BaseSession, StartsDetachedWithNothingOfItsOwn) {
    TestSession s;
    EXPECT_EQ(s.GetSessionID(), -1);
    EXPECT_FALSE(s.FTemporary);
    EXPECT_FALSE(s.FInMemory);
    EXPECT_EQ(s.FSessionVariables, nullptr);
    EXPECT_TRUE(s.GetSessionNamedObjectList().empty());
    EXPECT_EQ(s.GetSessionComponentManager(), nullptr);
}

TEST(BaseSession, BaseSlotsStoreOrDoNothingAndCreateDatabaseIsRefused) {
    TestSession s;
    s.SetCaseInsensitive(true);
    EXPECT_TRUE(s.GetCaseInsensitive());
    EXPECT_TRUE(s.GetTableComment(u"T").empty());
    s.SetTableComment(u"T", u"c");
    s.ReceiveData(nullptr, 0);
    s.OnDisconnect();
    s.RemoveAllLocks();
    s.ClearCache();
    s.DoOnError(1, 2, "x");

    auto e = CatchNative([&] { s.CreateDatabase(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 10888);
    EXPECT_STREQ(e->what(), "Error - operation is not supported - Native error: 10888");
}

TEST(BaseSession, SequenceValuesAreKeptOncePerExactName) {
    TestSession s;
    // The second call replaces 5 with 9 in the same entry, while the spelling in capitals gets its
    // own, which makes two entries. Session names are compared exactly, unlike the case-blind name
    // hashes of schema objects.
    s.SetSequenceValue(u"Seq", 5);
    s.SetSequenceValue(u"Seq", 9);
    s.SetSequenceValue(u"SEQ", 1);
    ASSERT_EQ(s.GetSessionNamedObjectList().size(), 2u);

    // The cast also yields null for an object of another kind, so -1 stands for both a missing and
    // a foreign object.
    auto valueOf = [&](const WideString& name) {
        auto* o = dynamic_cast<TQVLSessionNamedObjectSequenceValue*>(s.GetNamedObject(name));
        return o ? o->GetValue() : -1;
    };
    EXPECT_EQ(valueOf(u"Seq"), 9);
    EXPECT_EQ(valueOf(u"SEQ"), 1);
    EXPECT_EQ(s.GetNamedObject(u"seq"), nullptr);
    EXPECT_EQ(s.GetNamedObject(u""), nullptr);
}

TEST(BaseSession, SequenceValueReplacesAnObjectOfAnotherKindUnderItsName) {
    TestSession s;
    // A plain base object occupies the name. It has to give way to the sequence value, because
    // keeping both would leave two objects under one name.
    s.FSessionNamedObjectList.push_back(std::make_unique<TQVLSessionNamedObject>(u"S"));
    s.SetSequenceValue(u"S", 7);
    ASSERT_EQ(s.GetSessionNamedObjectList().size(), 1u);
    auto* o = dynamic_cast<TQVLSessionNamedObjectSequenceValue*>(s.GetNamedObject(u"S"));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->GetValue(), 7);
}

TEST(BaseSession, DatabaseParamsComeFromTheSession) {
    TestSession s;
    s.FDatabaseName = "DB";
    s.FSessionName = "Sess";
    s.FInMemory = true;
    s.SetCaseInsensitive(true);
    TQVLSQLDatabaseParams p;
    // Any non-null pointer will do, as it is only compared. It proves that SetDatabaseParams
    // clears the member and does not merely leave it null.
    p.Params = reinterpret_cast<TParams*>(&p);
    s.SetDatabaseParams(p);
    EXPECT_EQ(p.Session, &s);
    EXPECT_TRUE(p.ParamsSet);
    EXPECT_EQ(p.DatabaseName, "DB");
    EXPECT_EQ(p.SessionName, "Sess");
    EXPECT_TRUE(p.InMemory);
    EXPECT_TRUE(p.RequestLive);
    EXPECT_EQ(p.Params, nullptr);
    EXPECT_TRUE(p.CaseInsensitive);
}

TEST(BaseSession, DestructionDetachesAndSwallowsAFailedDetach) {
    TestSession::SetConnectedCalls = 0;
    {
        TestSession s;
        s.SetConnected(true);
    }
    // One attach and one detach by the destructor.
    EXPECT_EQ(TestSession::SetConnectedCalls, 2);
    {
        TestSession s;
        s.SetConnected(true);
        s.FailDetach = true;
    }
    // The count goes from 2 to 3 on attaching and to 4 on the detach that throws. The exception
    // must be caught inside the destructor, since destructors are noexcept by default and letting
    // it out would end the program.
    EXPECT_EQ(TestSession::SetConnectedCalls, 4);
    {
        TestSession s; // never attached: nothing to do
    }
    EXPECT_EQ(TestSession::SetConnectedCalls, 4);
}

bool Contains(const unsigned char* Bytes, std::size_t Size, const void* Pattern,
              std::size_t PatternSize) {
    // Compares raw bytes, so keys containing any value can be searched for as well as text.
    const auto* p = static_cast<const unsigned char*>(Pattern);
    return std::search(Bytes, Bytes + Size, p, p + PatternSize) != Bytes + Size;
}

// The passwords are short enough to live inside the string objects, so the storage that held the
// session shows whether they were overwritten.
TEST(BaseSession, DestructionLeavesNoSecretInTheSessionsMemory) {
    static constexpr char CryptoPassword[] = "Pw#crypt1";
    static constexpr char ConnectPassword[] = "Pw#conn22";
    static constexpr unsigned char Key[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x17, 0x28};
    static constexpr unsigned char IV[8] = {0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F, 0x10};
    // The session is built in a local array so that its bytes can still be examined after the
    // destructor has run. Placement new needs the matching alignment, and the destructor must be
    // called by hand because nothing else will do it.
    alignas(TestSession) unsigned char storage[sizeof(TestSession)];
    auto* s = new (storage) TestSession;
    s->FCryptoParams.Password = CryptoPassword;
    std::memcpy(s->FCryptoParams.KeyInfo.Key, Key, sizeof Key);
    s->FCryptoParams.KeyInfo.KeySize = sizeof Key;
    std::memcpy(s->FConnectParams.CryptoInfo.InitVector, IV, sizeof IV);
    s->FConnectParams.CryptoInfo.Password = ConnectPassword;
    s->FConnectParams.RemoteHost = "host.example";
    // Makes sure the patterns really are in this storage beforehand; otherwise the checks after
    // destruction would pass without proving anything. The length 9 leaves out the terminator.
    ASSERT_TRUE(Contains(storage, sizeof storage, CryptoPassword, 9));
    ASSERT_TRUE(Contains(storage, sizeof storage, Key, sizeof Key));
    s->~TestSession();
    EXPECT_FALSE(Contains(storage, sizeof storage, CryptoPassword, 9));
    EXPECT_FALSE(Contains(storage, sizeof storage, ConnectPassword, 9));
    EXPECT_FALSE(Contains(storage, sizeof storage, Key, sizeof Key));
    EXPECT_FALSE(Contains(storage, sizeof storage, IV, sizeof IV));
    EXPECT_FALSE(Contains(storage, sizeof storage, "host.example", 12));
}

TEST(BaseSession, WipingRecordsZeroesEveryField) {
    TQVLConnectParams p;
    p.RemoteHost = std::string(100, 'h'); // on the heap
    p.CryptoInfo.Password = std::string(100, 'p');
    p.ServerID = 7;
    p.Protocol = 1;
    p.CryptoInfo.KeyInfo.KeySize = 56;
    p.CryptoInfo.InitVectorSize = 32;
    p.CryptoInfo.UseInitVector = true;
    WipeConnectParams(p);
    EXPECT_TRUE(p.RemoteHost.empty());
    EXPECT_TRUE(p.CryptoInfo.Password.empty());
    EXPECT_EQ(p.ServerID, 0);
    EXPECT_EQ(p.Protocol, 0);
    EXPECT_EQ(p.CryptoInfo.KeyInfo.KeySize, 0);
    EXPECT_EQ(p.CryptoInfo.InitVectorSize, 0);
    EXPECT_FALSE(p.CryptoInfo.UseInitVector);
}

// A password shortened in place keeps its old characters past the new end; wiping covers them.
TEST(BaseSession, WipingCoversTheWholeBufferOfAShortenedSecret) {
    std::string secret = "Pw#abcdefghijk"; // fits inside the string object
    // Shrinking only moves the end and writes a terminator at index 3, so the characters from
    // index 4 on stay in the buffer. Wiping just the current 3 characters would leave the 8 that
    // are searched for.
    secret.resize(3);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&secret);
    ASSERT_TRUE(Contains(bytes, sizeof secret, "defghijk", 8));
    WipeSessionSecret(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_FALSE(Contains(bytes, sizeof secret, "defghijk", 8));
}

} // namespace
} // namespace qvl
