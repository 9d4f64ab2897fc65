// The stored-function catalogue: its stream byte for byte against a Python model, the changes
// and their codes, listings and export, reloads that keep parsed routines, and hostile streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/sql_params.h"
#include "sqlexpr/sql_lexer.h"
#include "core/wide_string_list.h"
#include "engines/local/local_session.h"
#include "platform/endian.h"
#include "storage/table/database_data.h"
#include "tests/sql/routines/routine_kit.h"
#include "tests/support/code_of.h"

namespace qvl {
namespace {

using testkit::CodeOf;
using testkit::ErrorOf;
using testkit::FixedRoutineTime;

const WideString AlphaText = u"CREATE FUNCTION Alpha: INTEGER;\nBEGIN\nEND;";
const WideString SumName = u"\u0421\u0443\u043c\u043c\u0430";
const WideString SumText = u"CREATE PROCEDURE \u0421\u0443\u043c\u043c\u0430(A: INTEGER);\nBEGIN\nEND;";

std::string FromHex(const std::string& Hex) {
    std::string out;
    for (size_t i = 0; i + 1 < Hex.size(); i += 2)
        out += static_cast<char>(std::stoi(Hex.substr(i, 2), nullptr, 16));
    return out;
}

// The model's three streams: with head, without head, after the first routine's drop.
std::vector<std::string> ModelStreams() {
    std::vector<std::string> lines;
    FILE* p = ::popen("python3 " QVL_TEST_DATA_DIR "/stored_function_stream.py", "r");
    if (p == nullptr) return lines;
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
        if (c == '\n') {
            lines.push_back(FromHex(line));
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    ::pclose(p);
    return lines;
}

class StoredFunctionCatalogue : public testkit::RoutineTest {
protected:
    void CreateTwo() {
        M->FHeader.State = 39;
        M->CreateStoredFunction(testkit::NoSession, AlphaText);
        M->CreateStoredFunction(testkit::NoSession, SumText);
    }
    std::vector<WideString> Names() {
        std::vector<WideString> names, texts;
        M->GetStoredFunctions(names, texts, false);
        return names;
    }
};

TEST_F(StoredFunctionCatalogue, StreamMatchesTheModel) {
    const std::vector<std::string> model = ModelStreams();
    ASSERT_EQ(model.size(), 3u);
    CreateTwo();
    EXPECT_EQ(M->FHeader.State, 41u);
    EXPECT_EQ(Bytes(true), model[0]);
    EXPECT_EQ(Bytes(false), model[1]);
    // The stream form at the stream's position gives the same bytes.
    TQVLMemoryStream at;
    M->Save(static_cast<TQVLStream&>(at));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(at.GetMemory()), at.GetSize()), model[0]);

    // The model's bytes load into the same catalogue.
    TQVLSQLStoredFunctionManager other(nullptr);
    auto s = StreamOf(model[0]);
    other.Load(*s, false);
    ASSERT_EQ(other.FunctionCount(), 2);
    EXPECT_EQ(other.FHeader.State, 41u);
    EXPECT_EQ(other.FunctionName(1), SumName);
    EXPECT_EQ(other.FunctionSQL(1), SumText);
    EXPECT_EQ(other.FunctionHeader(0).CreationDate, FixedRoutineTime);
    EXPECT_EQ(other.FunctionHeader(1).NameCRC, GetWideStringCRC(SumName, true));
    // Without the head, the caller's head gives the count.
    TQVLSQLStoredFunctionManager headless(nullptr);
    headless.FHeader = {2, 41};
    auto h = StreamOf(model[1]);
    headless.Load(*h, true);
    EXPECT_EQ(headless.FunctionSQL(0), AlphaText);

    M->DropStoredFunction(nullptr, u"ALPHA");
    EXPECT_EQ(Bytes(true), model[2]);
}

TEST_F(StoredFunctionCatalogue, EmptyCatalogueAndStateWrap) {
    M->FHeader.State = 3;
    EXPECT_EQ(Bytes(true), FromHex("000000000300000008000000000000000800000000000000"));
    auto s = StreamOf(Bytes(true));
    M->Load(*s, false);
    EXPECT_EQ(M->FunctionCount(), 0);

    // Create and drop advance State, wrapping; dropping the only routine empties everything.
    M->FHeader.State = 4294967295u;
    M->CreateStoredFunction(testkit::NoSession, AlphaText);
    EXPECT_EQ(M->FHeader.State, 0u);
    M->FHeader.State = 4294967295u;
    M->DropStoredFunction(nullptr, u"alpha");
    EXPECT_EQ(M->FHeader.State, 0u);
    EXPECT_EQ(M->FunctionCount(), 0);
    EXPECT_TRUE(Names().empty());
}

TEST_F(StoredFunctionCatalogue, ChangesAndTheirCodes) {
    CreateTwo();
    const std::string before = Bytes();
    // A name differing only in case exists already: nothing changes, State included.
    EXPECT_EQ(CodeOf([&] { M->CreateStoredFunction(testkit::NoSession, u"CREATE FUNCTION ALPHA: DATE; BEGIN END;"); }),
              12175);
    EXPECT_EQ(Bytes(), before);
    // Unknown names.
    EXPECT_EQ(CodeOf([&] { M->DropStoredFunction(nullptr, u"Beta"); }), 12085);
    EXPECT_EQ(CodeOf([&] { M->AlterStoredFunction(nullptr, u"Beta", AlphaText); }), 12206);
    EXPECT_EQ(CodeOf([&] { M->AlterStoredFunctionRename(nullptr, u"Beta", u"Gamma"); }), 12222);
    // A text that does not parse: 12012 (create) and 12207 (alter), the inner code in the text.
    const std::string error = ErrorOf([&] { M->CreateStoredFunction(testkit::NoSession, u"CREATE TABLE X (A INTEGER)"); });
    EXPECT_NE(error.find("Native error: 12025"), std::string::npos) << error;
    EXPECT_EQ(CodeOf([&] { M->CreateStoredFunction(testkit::NoSession, u"CREATE TABLE X (A INTEGER)"); }), 12012);
    EXPECT_EQ(CodeOf([&] { M->AlterStoredFunction(nullptr, u"Alpha", u"CREATE FUNCTION"); }), 12207);
    // Renaming onto another routine's name is refused.
    EXPECT_EQ(CodeOf([&] { M->AlterStoredFunctionRename(nullptr, u"Alpha", SumName); }), 50844);
    EXPECT_EQ(Bytes(), before);

    // Alter keeps CreationDate, the name hash and State; it sets the date and the text hash
    // (case-insensitive).
    SetStoredFunctionClock([] { return FixedRoutineTime + 1; });
    const WideString altered = u"CREATE FUNCTION Alpha: DATE; BEGIN END;";
    M->AlterStoredFunction(nullptr, u"alpha", altered);
    const TQVLStoredFunctionHeader& h = M->FunctionHeader(0);
    EXPECT_EQ(h.CreationDate, FixedRoutineTime);
    EXPECT_EQ(h.LastModificationDate, FixedRoutineTime + 1);
    EXPECT_EQ(h.SQLCRC, GetWideStringCRC(altered, true));
    EXPECT_EQ(M->FHeader.State, 41u);
    EXPECT_EQ(M->ParsedFunction(0)->FResultType, bftDate);

    // Rename changes the name and its hash only; the export still holds the old name's text.
    M->AlterStoredFunctionRename(nullptr, u"Alpha", u"Beta");
    EXPECT_EQ(M->FindStoredFunction(u"BETA"), altered);
    EXPECT_EQ(M->FindStoredFunction(u"Alpha"), u"");
    WideString script = u"-- head";
    M->ExportStoredFunctionsToSQL(script);
    EXPECT_EQ(script, u"-- head\r\n" + altered + u"\r\n" + SumText);
}

TEST_F(StoredFunctionCatalogue, SortedListingKeepsTextsBesideNames) {
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE Zed; BEGIN END;");
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE Mid; BEGIN END;");
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE Abe; BEGIN END;");
    std::vector<WideString> names, texts;
    M->GetStoredFunctions(names, texts, true);
    ASSERT_EQ(names, (std::vector<WideString>{u"Abe", u"Mid", u"Zed"}));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(texts[i], u"CREATE PROCEDURE " + names[i] + u"; BEGIN END;");
    M->GetStoredFunctions(names, texts, false);
    EXPECT_EQ(names.front(), u"Zed");
}

TEST_F(StoredFunctionCatalogue, NamesWithOneHashAreTwoRoutines) {
    // A header whose hash matches but whose name differs is no match: the stream below holds
    // the name "B0" under the hash of "A0".
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE A0; BEGIN END;");
    TQVLMemoryStream s;
    M->Save(s, false);
    std::string bytes(reinterpret_cast<const char*>(s.GetMemory()), s.GetSize());
    const size_t at = bytes.find(std::string("A\0" "0\0", 4));
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'B';
    auto in = StreamOf(bytes);
    M->Load(*in, false);
    EXPECT_EQ(M->IndexOfFunction(u"A0"), -1);
    EXPECT_EQ(M->IndexOfFunction(u"b0"), -1); // its hash differs from the stored one
}

TEST_F(StoredFunctionCatalogue, ReloadKeepsUnchangedRoutines) {
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE Keep; BEGIN END;");
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE Change; BEGIN END;");
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE Gone; BEGIN END;");
    TQVLStoredFunction* keep = M->GetStoredFunctionByName(u"Keep", nullptr);
    ASSERT_NE(M->GetStoredFunctionByName(u"Change", nullptr), nullptr);
    TQVLStoredFunction* gone = M->GetStoredFunctionByName(u"Gone", nullptr);
    gone->IncUseCount(); // a run in progress

    // Another catalogue state: Change altered, Gone dropped.
    TQVLSQLStoredFunctionManager other(nullptr);
    {
        auto s = StreamOf(Bytes());
        other.Load(*s, false);
    }
    other.AlterStoredFunction(nullptr, u"Change", u"CREATE PROCEDURE Change(X: INTEGER); BEGIN END;");
    other.DropStoredFunction(nullptr, u"Gone");
    TQVLMemoryStream changed;
    other.Save(changed, false);
    changed.SetPosition(0);

    const int64_t parses = M->ParseCount();
    M->Load(changed, false);
    EXPECT_EQ(M->ParsedFunction(0), keep);
    EXPECT_EQ(M->ParsedFunction(1), nullptr);
    EXPECT_EQ(M->GetStoredFunctionByName(u"Keep", nullptr), keep);
    EXPECT_EQ(M->ParseCount(), parses);
    TQVLStoredFunction* again = M->GetStoredFunctionByName(u"Change", nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->FParamCount, 1);
    M->GetStoredFunctionByName(u"Change", nullptr);
    EXPECT_EQ(M->ParseCount(), parses + 1);
    // The dropped routine was in use: its last user frees it (the sanitizer build sees a leak
    // or a double free otherwise).
    EXPECT_EQ(gone->GetUseCount(), 1);
    TQVLStoredFunction::ReleaseUse(gone);
    EXPECT_EQ(gone, nullptr);
}

TEST_F(StoredFunctionCatalogue, HeaderSkippedWithTooFewBytes) {
    M->CreateStoredFunction(testkit::NoSession, AlphaText);
    M->FHeader = {2, 7};
    auto s = StreamOf(std::string(47, '\0'));
    const std::string error = ErrorOf([&] { M->Load(*s, true); });
    EXPECT_NE(error.find("headerSize = 48"), std::string::npos) << error;
    EXPECT_EQ(M->FunctionCount(), 0);
    EXPECT_TRUE(Names().empty());
    // Usable afterwards.
    M->CreateStoredFunction(testkit::NoSession, AlphaText);
    EXPECT_EQ(Names(), std::vector<WideString>{u"Alpha"});
}

// Every hostile stream gives a clean code, an empty catalogue and a usable manager.
TEST_F(StoredFunctionCatalogue, HostileStreams) {
    CreateTwo();
    const std::string good = Bytes();
    auto withInt = [&](size_t Offset, int32_t Value) {
        std::string b = good;
        uint8_t v[4];
        StoreLE<int32_t>(v, Value);
        std::memcpy(&b[Offset], v, 4);
        return b;
    };
    const size_t names = 8 + 48;
    const int32_t namesSize = LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(good.data()) + names);
    const size_t texts = names + static_cast<size_t>(namesSize);
    struct Case {
        const char* What;
        std::string Bytes;
        int32_t Code;
    };
    std::vector<Case> cases = {
        {"negative count", withInt(0, -1), 50842},
        {"count beyond the bytes", withInt(0, 0x7FFFFFFF), 12471},
        {"name count differs", withInt(names + 4, 1), 12015},
        {"text count differs", withInt(texts + 4, 3), 12016},
        {"name array TotalSize 0", withInt(names, 0), 12015},
        {"odd byte length", withInt(names + 8, 9), 12015},
        {"count larger than the arrays", withInt(0, 1), 12015},
    };
    for (size_t cut = 0; cut < good.size(); ++cut)
        cases.push_back({"cut", good.substr(0, cut), -1});
    for (const Case& c : cases) {
        TQVLSQLStoredFunctionManager m(nullptr);
        m.CreateStoredFunction(testkit::NoSession, AlphaText);
        auto s = StreamOf(c.Bytes);
        const int32_t code = CodeOf([&] { m.Load(*s, false); });
        if (c.Code >= 0)
            EXPECT_EQ(code, c.Code) << c.What;
        else
            EXPECT_NE(code, 0) << c.What << " at " << c.Bytes.size();
        EXPECT_EQ(m.FunctionCount(), 0) << c.What;
        m.CreateStoredFunction(testkit::NoSession, SumText);
        EXPECT_EQ(m.FunctionCount(), 1) << c.What;
    }
}

// The memory database stream carries the catalogue after its tables; the catalogue of a memory
// database is made when first needed, after the SQL layer installed its factory.
TEST_F(StoredFunctionCatalogue, MemoryDatabaseStreamCarriesTheCatalogue) {
    static int next = 0;
    auto session = [](const std::string& Name) {
        auto s = std::make_unique<TQVLLocalSession>();
        s->FInMemory = true;
        s->FDatabaseName = s->FDatabaseFileName = Name;
        s->SetConnected(true);
        return s;
    };
    const std::string suffix = std::to_string(++next);
    auto a = session("SFSTREAMA" + suffix);
    a->GetDatabaseData()->CreateStoredFunction(a.get(), AlphaText);
    a->GetDatabaseData()->CreateStoredFunction(a.get(), SumText);
    TQVLMemoryStream s;
    a->SaveDatabaseToStream(s, acaNone, 0, 0);
    auto b = session("SFSTREAMB" + suffix);
    b->GetDatabaseData()->CreateStoredFunction(b.get(), u"CREATE PROCEDURE Old; BEGIN END;");
    s.SetPosition(0);
    b->LoadDatabaseFromStream(s);
    std::vector<WideString> names, texts;
    b->GetDatabaseData()->GetStoredFunctions(names, texts, false);
    EXPECT_EQ(names, (std::vector<WideString>{u"Alpha", SumName}));
    EXPECT_EQ(texts.back(), SumText);
    b->SetConnected(false);
    a->SetConnected(false);
}

// A body that names its own routine finds it under construction: the first-use parse after a
// reload parses the text once and ends.
TEST_F(StoredFunctionCatalogue, BodyNamingItselfOnFirstUse) {
    static int next = 0;
    auto session = std::make_unique<TQVLLocalSession>();
    session->FInMemory = true;
    session->FDatabaseName = session->FDatabaseFileName = "SFSELF" + std::to_string(++next);
    session->SetConnected(true);
    TQVLDatabaseData* db = session->GetDatabaseData();
    auto& m = dynamic_cast<TQVLSQLStoredFunctionManager&>(*db->GetStoredFunctionsManager());
    db->CreateStoredFunction(session.get(),
                             u"CREATE PROCEDURE Self; BEGIN SELECT * FROM T WHERE Self = 1; END;");
    // Reloaded with another text hash, the routine is parsed again on first use.
    TQVLMemoryStream s;
    m.Save(s, false);
    s.GetMemory()[8 + 20] ^= 1;
    s.SetPosition(0);
    m.Load(s, false);
    ASSERT_EQ(m.ParsedFunction(0), nullptr);
    const int64_t before = m.ParseCount();
    EXPECT_NE(db->GetStoredFunctionByName(u"Self", session.get()), nullptr);
    EXPECT_EQ(m.ParseCount(), before + 1);
    EXPECT_NE(m.ParsedFunction(0), nullptr);
    session->SetConnected(false);
}

// The catalogue's own run binds the caller's entries by position: more than the routine
// declares is refused before anything runs, and the pin is gone on every path.
TEST_F(StoredFunctionCatalogue, ExecuteAndCallLookups) {
    M->CreateStoredFunction(testkit::NoSession, u"CREATE PROCEDURE P(A: INTEGER = 3); BEGIN END;");
    TQVLVariant result;
    TQVLSQLParams params;
    params.AddCreated()->SetAsInteger(7);
    EXPECT_FALSE(M->ExecuteStoredFunction(nullptr, u"Q", result, &params));
    EXPECT_TRUE(M->ExecuteStoredFunction(nullptr, u"p", result, &params));
    EXPECT_TRUE(result.GetIsNull());
    params.AddCreated()->SetAsInteger(8);
    EXPECT_EQ(CodeOf([&] { M->ExecuteStoredFunction(nullptr, u"p", result, &params); }), 12119);
    EXPECT_EQ(M->ParsedFunction(0)->GetUseCount(), 0);
    TQVLLexer lexer(u"Q + 1", nullptr);
    ASSERT_TRUE(lexer.GetNextCommand());
    TToken token;
    lexer.GetCurrentToken(token);
    TQVLExpressions* args = nullptr;
    EXPECT_EQ(M->ParseStoredFunctionParams(nullptr, &lexer, nullptr, token, args), nullptr);
    EXPECT_EQ(lexer.GetCurrentTokenNo(), 0);
    EXPECT_EQ(args, nullptr);
}

} // namespace
} // namespace qvl
