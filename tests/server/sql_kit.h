// ExecSQL through a server session for the tests: the request written with the body functions,
// the reply's head read back, a static result loaded into a temporary table of the test's own
// and its visible columns read as text (NULL as nullopt).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/sql_params.h"
#include "core/variant.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/constraint_defs.h"
#include "tests/server/session_kit.h"

namespace qvl::testkit {

using TValue = std::optional<std::string>;
using TRow = std::vector<TValue>;

struct TExecResult {
    TReply Reply;
    TQVLExecSQLReply Head;
    std::vector<TRow> Rows;     // a static result's rows
    bool Projection = false;
    int32_t CursorID = 0;       // a live result's new server cursor
    bool Tail = false;          // bytes followed the head
};

// The rows of a static result (the temporary table stream and the projection) from Stream.
inline std::vector<TRow> ReadStaticRows(TQVLStream& Stream, bool& Projection) {
    std::vector<TRow> rows;
    TQVLLocalSession temp;
    temp.FTemporary = true;
    temp.SetConnected(true);
    {
        std::unique_ptr<TQVLCursor> made = temp.CreateCursor(u"", false);
        auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
        c->LoadTableFromStream(Stream);
        TQVLFieldDefs visible;
        std::vector<int32_t> refs;
        Projection = ReadStaticResultProjection(Stream, visible, refs);
        c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        // As the client does: the first index (an ORDER BY's) gives the order.
        if (c->FIndexDefs.Count() > 0) c->SetIndexName(c->FIndexDefs.GetDef(0)->GetName());
        if (!Projection)
            for (int32_t i = 0; i < c->FFieldDefs.Count(); ++i) refs.push_back(i);
        uint8_t* buffer = c->AllocateRecordBuffer();
        c->FCurrentRecordBuffer = buffer;
        c->FirstPosition = true;
        c->LastPosition = false;
        while (c->GetRecordBuffer(grmNext) == grrOK) {
            TRow row;
            for (int32_t f : refs) {
                TQVLVariant v;
                c->GetFieldValue(v, f, true, true);
                row.push_back(v.GetIsNull() ? TValue() : TValue(WideToUtf8(v.GetAsWideString())));
            }
            rows.push_back(row);
        }
        c->FCurrentRecordBuffer = nullptr;
        c->FreeRecordBuffer(buffer);
        c->CloseTable();
    }
    temp.SetConnected(false);
    return rows;
}

// One ExecSQL; Params nil sends none.
inline TExecResult ExecSQL(TCapturingSession& Session, const std::u16string& SQL,
                           bool Live = false, TQVLSQLParams* Params = nullptr,
                           int32_t Handle = 0) {
    TExecResult r;
    r.Reply = Session.One(qvncqExecSQL, [&](TQVLMemoryStream& S) {
        WriteExecSQLRequest(S, {Handle, SQL, Live, false, false}, Params);
    });
    if (r.Reply.Reply != qvncplOperationSucceed) return r;
    auto in = r.Reply.Stream();
    r.Head = ReadExecSQLReplyHead(*in, Handle == 0);
    r.Tail = in->GetPosition() < in->GetSize();
    if (r.Head.HasCursor && !r.Head.Live) {
        r.Rows = ReadStaticRows(*in, r.Projection);
    } else if (r.Head.HasCursor && Handle == 0) {
        TQVLFieldDefs f, v;
        TQVLIndexDefs i;
        TQVLConstraintDefs c;
        r.CursorID = ReadCursorDescription(*in, f, v, i, c).CursorID;
    }
    EXPECT_EQ(in->GetPosition(), in->GetSize()) << "bytes left in the reply";
    return r;
}

// Parameters of the given names and integer values.
inline void SetIntParams(TQVLSQLParams& Params,
                         const std::vector<std::pair<std::u16string, int32_t>>& Values) {
    Params.Clear();
    for (const auto& [name, value] : Values) {
        TQVLSQLParam* p = Params.AddCreated();
        p->SetName(name);
        p->SetAsInteger(value);
    }
}

} // namespace qvl::testkit
