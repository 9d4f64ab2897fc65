// The client cursor's BLOB values over a scripted server that answers qvncqReadBLOBValue with
// the server's body functions: what is fetched and when, the writers of one field, the values
// that wait for the post and the post body they make (read back with the server's readers).
#include <gtest/gtest.h>

#include <map>

#include "net/remote/client_blob_transfer.h"
#include "storage/engine_test_stubs.h"
#include "storage/schema/field_def.h"
#include "tests/net/remote/scripted_session.h"

namespace qvl {
namespace {

using test::Answer;
using test::Bytes;
using test::TCommand;
using test::TScriptedSession;

int32_t CodeOf(const std::function<void()>& Step) {
    try {
        Step();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

// An open cursor with the fields ID and DATA; its visible fields are DATA (0) and ID (1).
struct TBLOBFixture {
    TBLOBFixture() {
        for (const char16_t* name : {u"ID", u"DATA"}) {
            auto def = std::make_unique<TQVLFieldDef>();
            def->SetName(name);
            Cursor.FFieldDefs.Add(std::move(def));
        }
        for (int32_t ref : {1, 0}) {
            auto def = std::make_unique<TQVLFieldDef>();
            def->SetName(ref == 1 ? u"DATA" : u"ID");
            def->FFieldNoReference = ref;
            Cursor.FVisibleFieldDefs.Add(std::move(def));
        }
        Cursor.FIsOpen = true;
        Cursor.CurrentRecordID = {7, 3};
        Session.ConnectOK();
        Session.Serve = [this](const TCommand& c) -> std::optional<Bytes> {
            TQVLMemoryStream in;
            in.Write(c.Body.data(), static_cast<int32_t>(c.Body.size()));
            in.SetPosition(0);
            EXPECT_EQ(ReadCursorID(in, qvncqReadBLOBValue), 55);
            const TQVLReadBLOBRequest r = ReadReadBLOBRequest(in);
            Fetched.push_back(r.FieldNo);
            EXPECT_EQ(r.RecordID.PageNo, 7);
            if (Refuse) return test::Failure(c.Request, 11632, "record gone");
            if (Lose) return std::nullopt;
            const Bytes& v = Stored[r.FieldNo];
            return Answer(c.Request, qvncplOperationSucceed, [&](TQVLMemoryStream& s) {
                WriteBLOBSize(s, static_cast<int64_t>(v.size()), 11219);
                if (!v.empty()) s.Write(v.data(), static_cast<int32_t>(v.size()));
            });
        };
    }
    ~TBLOBFixture() {
        Transfer.ClearBLOBStreams(false);
        Cursor.FIsOpen = false;
    }
    TQVLStream* Open(int32_t FieldNo, TQVLBLOBOpenMode Mode) {
        return Transfer.InternalCreateBlobStream(Session, 55, false, FieldNo, Mode);
    }
    static Bytes Read(TQVLStream& S) {
        Bytes b(static_cast<size_t>(S.GetSize()));
        S.SetPosition(0);
        if (!b.empty()) S.ReadBuffer(b.data(), static_cast<int32_t>(b.size()));
        return b;
    }
    static void Write(TQVLStream& S, const Bytes& B) {
        S.SetSize(0);
        if (!B.empty()) S.WriteBuffer(B.data(), static_cast<int32_t>(B.size()));
    }
    // The values a post body carries, read as the server reads them.
    std::map<int32_t, Bytes> Posted() {
        TQVLMemoryStream body;
        Transfer.SendModifiedBLOBValues(body);
        body.SetPosition(0);
        std::map<int32_t, Bytes> out;
        const int32_t n = ReadPostedBLOBCount(body);
        for (int32_t i = 0; i < n; ++i) {
            const TQVLPostedBLOBHeader h = ReadPostedBLOBHeader(body);
            Bytes b(static_cast<size_t>(h.Size));
            if (h.Size > 0) body.ReadBuffer(b.data(), static_cast<int32_t>(h.Size));
            out[h.FieldNo] = b;
        }
        EXPECT_EQ(body.GetPosition(), body.GetSize());
        return out;
    }

    testkit::StubCursor Cursor;
    TScriptedSession Session;
    TQVLClientBLOBTransfer Transfer{Cursor};
    std::map<int32_t, Bytes> Stored{{1, Bytes{1, 2, 3}}};
    std::vector<int32_t> Fetched;
    bool Refuse = false, Lose = false;
};

TEST(ClientBLOBTransfer, OnlyReadingFetchesTheValue) {
    struct TCase {
        TQVLBLOBOpenMode Mode;
        size_t Fetches;
        Bytes Content;
    };
    const TCase cases[] = {
        {bomWrite, 0, {}},
        {bomRead, 1, {1, 2, 3}},
        {bomReadWrite, 1, {1, 2, 3}},
    };
    for (const TCase& c : cases) {
        TBLOBFixture f;
        TQVLStream* s = f.Open(0, c.Mode);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(f.Fetched.size(), c.Fetches);
        if (c.Fetches > 0) {
            EXPECT_EQ(f.Fetched[0], 1); // the table's field number
        }
        EXPECT_EQ(TBLOBFixture::Read(*s), c.Content);
        EXPECT_EQ(f.Cursor.FBLOBStreams.size(), 1u);
    }
}

TEST(ClientBLOBTransfer, LargeAndEmptyValuesAreFetchedWhole) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{1} << 20}) {
        TBLOBFixture f;
        Bytes v(size);
        for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
        f.Stored[1] = v;
        EXPECT_EQ(TBLOBFixture::Read(*f.Open(0, bomRead)), v);
    }
}

TEST(ClientBLOBTransfer, WritersOfOneFieldAndIndependentReaders) {
    TBLOBFixture f;
    f.Open(0, bomWrite);
    EXPECT_EQ(CodeOf([&] { f.Open(0, bomWrite); }), 11211);
    EXPECT_EQ(CodeOf([&] { f.Open(0, bomReadWrite); }), 11211);
    f.Open(1, bomWrite); // another field
    TQVLStream* a = f.Open(0, bomRead);
    TQVLStream* b = f.Open(0, bomRead);
    EXPECT_NE(a, b);
    a->SetPosition(2);
    EXPECT_EQ(b->GetPosition(), 0);
    EXPECT_EQ(CodeOf([&] { f.Open(2, bomRead); }), 11208);
    EXPECT_EQ(CodeOf([&] { f.Transfer.InternalCloseBLOB(-1); }), 11220);
    f.Cursor.FIsOpen = false;
    EXPECT_EQ(CodeOf([&] { f.Open(0, bomRead); }), 11209);
    f.Cursor.FIsOpen = true;
}

TEST(ClientBLOBTransfer, ChangedValuesWaitForThePostAndTravelWithIt) {
    TBLOBFixture f;
    // Nothing waiting: a count of 0.
    EXPECT_TRUE(f.Posted().empty());

    TBLOBFixture::Write(*f.Open(0, bomWrite), {9, 9});
    f.Transfer.InternalCloseBLOB(0);
    EXPECT_TRUE(f.Cursor.FBLOBStreams.empty());
    ASSERT_EQ(f.Transfer.FBLOBCache.size(), 1u);
    // Reopened for reading and writing: the written value, not the server's.
    TQVLStream* again = f.Open(0, bomReadWrite);
    EXPECT_EQ(TBLOBFixture::Read(*again), (Bytes{9, 9}));
    EXPECT_TRUE(f.Fetched.empty());
    f.Transfer.InternalCloseBLOB(0);
    // Reopened for writing: it starts empty.
    EXPECT_EQ(f.Open(0, bomWrite)->GetSize(), 0);
    f.Transfer.InternalCloseBLOB(0);
    // An unchanged value read for writing is freed on close, not sent.
    f.Open(1, bomReadWrite);
    f.Transfer.InternalCloseBLOB(1);
    EXPECT_EQ(f.Posted(), (std::map<int32_t, Bytes>{{1, Bytes{}}}));
    EXPECT_TRUE(f.Transfer.FBLOBCache.empty());

    // A value still open at the post is dropped by ClearBLOBStreams(True), readers stay.
    TBLOBFixture::Write(*f.Open(0, bomWrite), {5});
    f.Open(0, bomRead);
    f.Transfer.ClearBLOBStreams(true);
    ASSERT_EQ(f.Cursor.FBLOBStreams.size(), 1u);
    EXPECT_EQ(f.Cursor.FBLOBStreams[0].OpenMode, bomRead);
    EXPECT_TRUE(f.Posted().empty());
    // ClearBLOBStreams(False) drops the readers and the waiting values.
    TBLOBFixture::Write(*f.Open(0, bomWrite), {5});
    f.Transfer.InternalCloseBLOB(0);
    f.Transfer.ClearBLOBStreams(false);
    EXPECT_TRUE(f.Cursor.FBLOBStreams.empty());
    EXPECT_TRUE(f.Transfer.FBLOBCache.empty());
}

TEST(ClientBLOBTransfer, AFetchWithoutAValueRaisesAndLeavesNoStream) {
    {
        TBLOBFixture f;
        f.Refuse = true;
        EXPECT_EQ(CodeOf([&] { f.Open(0, bomRead); }), 11632);
        EXPECT_TRUE(f.Cursor.FBLOBStreams.empty());
    }
    {
        // No answer: the value is unknown; an empty one posted back would wipe it.
        TBLOBFixture f;
        f.Session.FConnectParams.CommandRetryCount = 2;
        f.Lose = true;
        EXPECT_EQ(CodeOf([&] { f.Open(0, bomReadWrite); }), ClientConnectionLostCode);
        EXPECT_TRUE(f.Cursor.FBLOBStreams.empty());
    }
    {
        // A size beyond the answer's bytes is refused.
        TBLOBFixture f;
        f.Session.Serve = [](const TCommand& c) -> std::optional<Bytes> {
            return Answer(c.Request, qvncplOperationSucceed,
                          [](TQVLMemoryStream& s) { WriteBLOBSize(s, 1000, 11219); });
        };
        EXPECT_EQ(CodeOf([&] { f.Open(0, bomRead); }), 11219);
        EXPECT_TRUE(f.Cursor.FBLOBStreams.empty());
    }
}

} // namespace
} // namespace qvl
