/*
 * Tests how sessions and the database components under them are registered, named, made current,
 * reference counted and locked. The state lives outside the tests: StartDatasets puts the built-in
 * databases and a default session into process-wide lists, and StopDatasets takes them down, so
 * each test runs between the two. Sessions enter the session list when constructed and leave it
 * when destroyed, and that is why many tests steer lifetimes with inner blocks and owner
 * components. The session lock is shared by threads and nests, so error paths are also checked for
 * leaving it free.
 */
#include "dataset/components/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/datasets.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "storage/table/database_data.h"

namespace qvl {
namespace {

// Tests that have to stop the datasets midway or drive threads themselves use plain TEST and make
// both calls on their own.
class Datasets : public ::testing::Test {
protected:
    void SetUp() override { StartDatasets(); }
    void TearDown() override { StopDatasets(); }
};

// Counts the entries that match the name and both flags, so a double registration shows as 2 and a
// missing one as 0. The lock object lives until the return, which keeps the list locked for the
// whole walk.
int32_t ListedCount(bool InMemory, bool Temporary, const AnsiString& Name) {
    TQVLDatabaseDataListLock lock;
    int32_t count = 0;
    for (int32_t i = 0; i < lock.List().GetCount(); ++i) {
        auto* d = static_cast<TQVLDatabaseData*>(lock.List().GetItem(i));
        if (d->FDatabaseName == Name && d->FInMemory == InMemory && d->FTemporary == Temporary)
            ++count;
    }
    return count;
}

TEST_F(Datasets, StartingTwiceListsEachBuiltInDatabaseOnceAndRegistersTheDefaultFirst) {
    // The fixture has already started the datasets, so this is the second start. The counts of 1
    // below show that it added neither databases nor a session.
    StartDatasets();
    EXPECT_EQ(ListedCount(true, false, "MEMORY"), 1);
    EXPECT_EQ(ListedCount(false, true, "TEMP"), 1);
    ASSERT_NE(SessionList(), nullptr);
    EXPECT_EQ(SessionList()->Count(), 1);
    TQVLSession* def = GetDefaultSession();
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(def->IsDefault());
    EXPECT_EQ(def->GetSessionName(), "Default");
    EXPECT_FALSE(def->GetActive()); // inactive until first used
    EXPECT_EQ(SessionList()->GetSession(0), def);
}

TEST_F(Datasets, FindsSessionsByNameIgnoringCaseAndReportsUnknownNames) {
    TQVLSession* def = GetDefaultSession();
    EXPECT_EQ(SessionList()->FindSession(""), def);
    EXPECT_EQ(SessionList()->GetSessionByName(""), def);
    EXPECT_EQ(SessionList()->FindSession("dEFAULT"), def);
    EXPECT_EQ(SessionList()->FindSession("nosuch"), nullptr);
    // A try block instead of EXPECT_THROW, because both the native error number and the full text
    // are checked.
    try {
        SessionList()->GetSessionByName("nosuch");
        FAIL() << "no error";
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 20002);
        EXPECT_STREQ(e.what(), "Invalid session name 'nosuch' - Native error: 20002");
    }
    TQVLSession* opened = SessionList()->OpenSession("Second");
    EXPECT_TRUE(opened->GetActive());
    EXPECT_TRUE(def->GetActive()); // activating another session activates the default first
    EXPECT_EQ(SessionList()->OpenSession("SECOND"), opened);
    TStringList names;
    SessionList()->GetSessionNames(names);
    ASSERT_EQ(names.Count(), 2);
    EXPECT_EQ(names.Get(0), u"Default");
    EXPECT_EQ(names.Get(1), u"Second");
}

// A name found once is found again without a walk: a session that takes another name, joins
// or leaves changes what the name finds at once, on the thread that found it before as on any
// other.
TEST_F(Datasets, AFoundNameFollowsRenamesJoinsAndLeaves) {
    auto first = std::make_unique<TQVLSession>(nullptr);
    first->SetSessionName("Alpha");
    EXPECT_EQ(SessionList()->FindSession("alpha"), first.get());
    EXPECT_EQ(SessionList()->FindSession("alpha"), first.get());
    // The two lookups before this have already found the session as "alpha" on this thread. A
    // remembered result must not survive the rename, or the old name would still lead here.
    first->SetSessionName("Beta");
    EXPECT_EQ(SessionList()->FindSession("alpha"), nullptr);
    EXPECT_EQ(SessionList()->FindSession("BETA"), first.get());
    {
        auto second = std::make_unique<TQVLSession>(nullptr);
        second->SetSessionName("Alpha");
        EXPECT_EQ(SessionList()->FindSession("alpha"), second.get());
        TQVLSession* seenElsewhere = nullptr;
        // A new thread has no earlier lookup of its own to rely on. The join comes before the
        // pointer is read, so a plain variable is enough.
        std::thread other([&] { seenElsewhere = SessionList()->FindSession("ALPHA"); });
        other.join();
        EXPECT_EQ(seenElsewhere, second.get());
    }
    // The second session died with the block above although its name had just been found. The
    // lookup must give null here and not the pointer to the destroyed object.
    EXPECT_EQ(SessionList()->FindSession("alpha"), nullptr);
    first.reset();
    EXPECT_EQ(SessionList()->FindSession("beta"), nullptr);
}

TEST_F(Datasets, MarkersFollowTheCurrentSessionAndTheDefaultOneIsRestored) {
    // Before any session has become current there is no handle to return. The inner catch checks
    // the number and rethrows, since EXPECT_THROW would fail if the exception ended there.
    EXPECT_THROW(
        {
            try {
                GetCurrentSessionHandle();
            } catch (const EQVLException& e) {
                EXPECT_EQ(e.NativeError(), 20007);
                throw;
            }
        },
        EQVLException);
    TQVLSession* def = GetDefaultSession();
    TQVLSessionComponentManager* defMarker = def->GetHandle();
    EXPECT_EQ(GetCurrentSessionHandle(), defMarker);
    TQVLSession* other = SessionList()->OpenSession("Other");
    EXPECT_NE(other->GetHandle(), defMarker);
    EXPECT_EQ(SessionList()->GetCurrentSession(), other);
    // Closing the current session must hand the role back to the default one, with the same handle
    // as before, so that nothing is left pointing at a closed session.
    other->Close();
    EXPECT_EQ(SessionList()->GetCurrentSession(), def);
    EXPECT_EQ(GetCurrentSessionHandle(), defMarker);
}

TEST_F(Datasets, AutomaticSessionNamesReuseFreedNumbers) {
    // One owner per session, because automatic naming is refused when an owner holds more than one
    // session.
    TComponent owner1(nullptr), owner2(nullptr), owner3(nullptr);
    auto* s1 = TComponent::Create<TQVLSession>(&owner1);
    s1->SetName(u"S");
    s1->SetAutoSessionName(true);
    auto* s2 = TComponent::Create<TQVLSession>(&owner2);
    s2->SetName(u"S");
    s2->SetAutoSessionName(true);
    EXPECT_EQ(s1->GetSessionName(), "S_1");
    EXPECT_EQ(s2->GetSessionName(), "S_2");
    // Switching the automatic name off gives up number 1. The third session then gets 1 although 2
    // is still in use, and the second keeps its 2 through the later rename.
    s1->SetAutoSessionName(false);
    auto* s3 = TComponent::Create<TQVLSession>(&owner3);
    s3->SetName(u"T");
    s3->SetAutoSessionName(true);
    EXPECT_EQ(s3->GetSessionName(), "T_1");
    // A renamed auto-named session takes its new component name.
    s2->SetName(u"R");
    EXPECT_EQ(s2->GetSessionName(), "R_2");
}

TEST_F(Datasets, SessionNameErrors) {
    struct Case {
        const char* Name;
        // Sessions are created under the owner passed in, so they are destroyed with it even when
        // the action throws halfway.
        std::function<void(TComponent& Owner)> Act;
        std::string Expected;
    };
    const Case cases[] = {
        {"manual name while automatic",
         [](TComponent& o) {
             auto* s = TComponent::Create<TQVLSession>(&o);
             s->SetName(u"A");
             s->SetAutoSessionName(true);
             s->SetSessionName("X");
         },
         "A: Cannot modify SessionName while AutoSessionName is enabled"},
        {"rename while active",
         [](TComponent& o) {
             auto* s = TComponent::Create<TQVLSession>(&o);
             s->SetName(u"A");
             s->SetSessionName("X");
             s->Open();
             s->SetSessionName("Y");
         },
         "A: Cannot perform this operation on an active session"},
        {"duplicate name",
         [](TComponent& o) {
             auto* s = TComponent::Create<TQVLSession>(&o);
             s->SetName(u"A");
             // Differs from the default session's name only in case, which still counts as a
             // duplicate.
             s->SetSessionName("default");
         },
         "A: Duplicate session name 'default'"},
        {"activation without a name",
         [](TComponent& o) {
             auto* s = TComponent::Create<TQVLSession>(&o);
             s->SetName(u"A");
             s->Open();
         },
         "A: Session name missing"},
        {"automatic with two sessions on an owner",
         [](TComponent& o) {
             auto* s = TComponent::Create<TQVLSession>(&o);
             s->SetName(u"A");
             // The second session exists before automatic naming is switched on, so the setter is
             // what fails. In the next case the order is reversed and creating the second session
             // fails.
             TComponent::Create<TQVLSession>(&o)->SetName(u"B");
             s->SetAutoSessionName(true);
         },
         "A: Cannot enable AutoSessionName property with more than one session on a form or "
         "data-module"},
        {"second session beside an automatic one",
         [](TComponent& o) {
             auto* s = TComponent::Create<TQVLSession>(&o);
             s->SetName(u"A");
             s->SetAutoSessionName(true);
             TComponent::Create<TQVLSession>(&o);
         },
         "Cannot add a session to the form or data-module while session 'A' has "
         "AutoSessionName enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh owner for each case, destroyed at the end of the pass, so the name "A" and the
        // sessions of one case cannot disturb the next.
        TComponent owner(nullptr);
        try {
            c.Act(owner);
            ADD_FAILURE() << "no error";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), c.Expected);
        }
        // An error thrown out of a session call must not leave the global lock held, or other
        // threads would wait on it for good.
        EXPECT_FALSE(SessionCriticalSection().IsHeld());
    }
    EXPECT_EQ(SessionList()->Count(), 1); // every session left with its owner
}

TEST_F(Datasets, FailingSelectAsCurrentLeavesTheSessionLockFree) {
    TComponent owner(nullptr);
    auto* s = TComponent::Create<TQVLSession>(&owner);
    // The argument asks for the session to become current as well as locked, and that needs
    // activation. When activation fails the lock already taken has to be undone, so the count is
    // back at 0.
    EXPECT_THROW(s->LockSession(true), EDatabaseError); // no session name: cannot activate
    EXPECT_EQ(s->LockCount(), 0);
    EXPECT_FALSE(SessionCriticalSection().IsHeld());
}

TEST_F(Datasets, AcquireDatabaseOpensMemoryDatabasesAndLeavesNothingForMissingOnes) {
    TQVLSession* def = GetDefaultSession();
    // Each acquire adds one reference and each CloseDatabase removes one: 1, then 2 for the same
    // component found under another case, then 1 while still connected, then 0 and disconnected.
    TQVLDatabase* memory = def->AcquireDatabase("MEMORY", false, nullptr, false);
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(memory->GetInMemory());
    EXPECT_TRUE(memory->GetConnected());
    EXPECT_EQ(memory->GetRefCount(), 1);
    EXPECT_EQ(def->AcquireDatabase("memory", true, nullptr, false), memory); // found again
    EXPECT_EQ(memory->GetRefCount(), 2);
    def->CloseDatabase(memory);
    EXPECT_TRUE(memory->GetConnected());
    def->CloseDatabase(memory);
    EXPECT_EQ(memory->GetRefCount(), 0);
    EXPECT_FALSE(memory->GetConnected()); // KeepConnection is off for acquired components
    memory->Open();
    memory->Close();
    def->CloseDatabase(memory); // at 0: stays 0, stays closed
    EXPECT_EQ(memory->GetRefCount(), 0);
    EXPECT_FALSE(memory->GetConnected());

    // The count is taken before the failed acquire, so a component created for the missing file
    // and left behind would show as one more.
    const int32_t before = def->DatabaseCount();
    EXPECT_EQ(def->AcquireDatabase("/nonexistent/dir/none.qvl", false, nullptr, false), nullptr);
    EXPECT_EQ(def->DatabaseCount(), before);

    TStringList names;
    def->GetDatabaseNames(names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names.Get(0), u"MEMORY");
    TQVLWideStringList wide;
    // An entry put in beforehand shows that GetTableNames leaves existing content alone: a cleared
    // list would count 0. The memory database has no tables to add.
    wide.Add(u"kept");
    def->GetTableNames("MEMORY", true, false, wide);
    EXPECT_EQ(wide.Count(), 1);
}

TEST_F(Datasets, TemporaryComponentsAreDroppedWhenUnused) {
    TQVLSession* def = GetDefaultSession();
    TQVLDatabase* memory = def->AcquireDatabase("MEMORY", true, nullptr, false);
    ASSERT_NE(memory, nullptr);
    memory->SetTemporary(true); // as a dataset's own component
    // With the connection kept, the last CloseDatabase leaves the component in the session.
    // DropConnections is then what removes it.
    memory->SetKeepConnection(true);
    def->CloseDatabase(memory);
    EXPECT_EQ(def->DatabaseCount(), 1);
    def->DropConnections();
    EXPECT_EQ(def->DatabaseCount(), 0);
}

TEST_F(Datasets, DatabaseEventsReachTheSession) {
    TQVLSession* def = GetDefaultSession();
    std::string events;
    // The event's numeric value picks the letter, so values 0 to 3 give O, C, A and R. The
    // expected "AOCR" is therefore the sequence 2, 0, 1, 3.
    def->FOnDBNotify = [&](TQVLDatabaseEvent e, void*) { events += "OCAR"[e]; };
    {
        // The inner block makes the destructor run while the handler is still set, so the
        // component's leaving is recorded too.
        TQVLDatabase database(nullptr);
        database.SetDatabaseName("MEMORY");
        database.SetInMemory(true);
        database.Open();
        database.Close();
    }
    // The handler refers to the local string, which is gone by the time TearDown stops the
    // session, so it is removed first.
    def->FOnDBNotify = nullptr;
    EXPECT_EQ(events, "AOCR");
}

TEST(DatasetsShutDown, AComponentOutlivingItsSessionForgetsIt) {
    StartDatasets();
    auto database = std::make_unique<TQVLDatabase>(nullptr);
    database->SetDatabaseName("MEMORY");
    database->SetInMemory(true);
    database->Open();
    StopDatasets(); // the default session goes first and closes it
    EXPECT_FALSE(database->GetConnected());
    EXPECT_EQ(database->GetSession(), nullptr);
    database.reset(); // nothing left to detach from
}

// Thread A nests the lock twice; thread B waits for A's last unlock.
TEST(SessionLockConcurrency, AnotherThreadWaitsForTheOutermostUnlock) {
    StartDatasets();
    TQVLSession* def = GetDefaultSession();
    // The first latch holds B back until A has locked twice. The second holds A back until B is
    // about to ask for the lock.
    std::latch aHolds(1), bStarted(1);
    std::atomic<bool> bEntered{false};
    std::atomic<bool> enteredEarly{false};
    std::thread a([&] {
        def->LockSession(true);
        def->LockSession(true);
        aHolds.count_down();
        bStarted.wait();
        def->UnlockSession();
        // A still holds one level here, so a true value can only mean that B got in after the
        // inner unlock.
        if (bEntered.load()) enteredEarly.store(true);
        def->UnlockSession();
    });
    std::thread b([&] {
        aHolds.wait();
        bStarted.count_down();
        def->LockSession(false);
        bEntered.store(true);
        def->UnlockSession();
    });
    a.join();
    b.join();
    EXPECT_FALSE(enteredEarly.load());
    EXPECT_TRUE(bEntered.load());
    EXPECT_FALSE(SessionCriticalSection().IsHeld());
    StopDatasets();
}

} // namespace
} // namespace qvl
