// A table's whole state as text, read through a local cursor of an engine session: every row with
// every field (texts and BLOBs as hex bytes, NULL as "null"), sorted so that the order in which
// the engine keeps them does not count; then, for an index named by the caller, whether it finds
// each row's first field (an integer) (FindKey) and how many entries it has; then the integrity check of every
// B-tree index of the table. Two audits are equal exactly when the rows, the BLOB values and the
// index entries are. The atomicity and crash tests compare audits taken before and after, in this
// process and in a second one.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/variant.h"
#include "engines/local/local_cursor.h"
#include "platform/text.h"
#include "storage/schema/field_defs.h"
#include "storage/session/base_session.h"
#include "storage/table/btree_index.h"
#include "storage/table/index_manager.h"
#include "storage/table/table_data.h"
#include "support/open_local_cursor.h"

namespace qvl::sqltest {

inline std::string AuditHex(const std::string& Bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out = "x";
    for (const unsigned char c : Bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// An open local cursor on one table of a session, with its buffers.
struct TAuditCursor : test::TOpenLocalCursor {
    using TOpenLocalCursor::TOpenLocalCursor;

    std::string Field(int32_t FieldNo) {
        TQVLVariant v;
        C->GetFieldValue(v, FieldNo, true, true);
        if (v.GetIsNull()) return "null";
        const TQVLBaseFieldType type = C->FFieldDefs.GetDef(FieldNo)->FBaseFieldType;
        if (IsBLOBBaseType(type)) {
            TQVLStream* s = C->InternalCreateBlobStream(false, FieldNo, bomRead);
            std::string bytes(static_cast<size_t>(s->GetSize()), '\0');
            if (!bytes.empty()) s->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
            C->InternalCloseBLOB(FieldNo);
            return AuditHex(bytes);
        }
        return IsIntegerBaseType(type) ? v.GetAsString() : AuditHex(v.GetAsString());
    }
};

// The audit of Table; KeyIndex (may be empty) is an index whose first field is the table's first
// field. Lines are separated by '|'.
inline std::string AuditTable(TQVLBaseSession& Session, const WideString& Table,
                              const WideString& KeyIndex) {
    TAuditCursor open(Session, Table);
    TQVLLocalCursor& c = *open.C;
    std::vector<std::string> rows;
    std::vector<int32_t> keys; // the integer first fields that are not NULL
    c.InternalFirst();
    while (c.GetRecordBuffer(grmNext) == grrOK) {
        std::string row;
        for (int32_t f = 0; f < c.FFieldDefs.Count(); ++f)
            row += (f > 0 ? " " : "") + open.Field(f);
        rows.push_back(row);
        TQVLVariant k;
        c.GetFieldValue(k, 0, true, true);
        if (!k.GetIsNull()) keys.push_back(k.GetAsInteger());
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const std::string& r : rows) out += r + "|";
    if (!KeyIndex.empty()) {
        c.SetIndexName(KeyIndex);
        int64_t entries = 0;
        c.InternalFirst();
        while (c.GetRecordBuffer(grmNext) == grrOK) ++entries;
        out += "entries " + std::to_string(entries) + "|";
        int64_t found = 0;
        for (const int32_t key : keys) {
            c.InternalInitKeyBuffer(c.FKeyBuffer);
            TQVLVariant v;
            v.SetAsInteger(key);
            c.SetFieldValue(v, 0, true, c.FKeyBuffer);
            c.FKeyFieldCount = 1;
            if (c.FindKey(scEqual) && c.GetRecordBuffer(grmCurrent) == grrOK)
                ++found;
            else
                out += "FindKey misses " + std::to_string(key) + "|";
        }
        out += "found " + std::to_string(found) + "|";
    }
    TQVLTableData* table = c.GetTableData();
    const TQVLIndexDefs& defs = table->GetIndexManager()->GetIndexDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        auto* index = dynamic_cast<TQVLBTreeIndex*>(
            table->GetIndexManager()->OpenIndex(defs.GetIndexDef(i)->FObjectID));
        if (index == nullptr) continue;
        try {
            index->CheckIntegrity(Session.GetSessionID());
            out += "index " + WideToUtf8(defs.GetIndexDef(i)->GetName()) + " sound|";
        } catch (const std::exception& e) {
            out += "index " + WideToUtf8(defs.GetIndexDef(i)->GetName()) + " bad: " + e.what() + "|";
        }
    }
    return out;
}

// What is wrong in an audit of a table whose rows all have a key in the audited index: "" when
// the index has one entry per row, finds each row's key, and every B-tree passes its check.
inline std::string AuditFault(const std::string& Audit) {
    int64_t rows = 0, entries = -1, found = -1;
    std::string problem;
    size_t from = 0;
    while (from < Audit.size()) {
        const size_t to = Audit.find('|', from);
        const std::string line = Audit.substr(from, to - from);
        from = to == std::string::npos ? Audit.size() : to + 1;
        if (line.rfind("entries ", 0) == 0)
            entries = std::stoll(line.substr(8));
        else if (line.rfind("found ", 0) == 0)
            found = std::stoll(line.substr(6));
        else if (line.rfind("FindKey", 0) == 0 || line.find(" bad: ") != std::string::npos)
            problem += line + "; ";
        else if (line.rfind("index ", 0) != 0 && entries < 0)
            ++rows;
    }
    if (entries != rows || found != rows)
        problem += std::to_string(rows) + " rows, " + std::to_string(entries) + " entries, " +
                   std::to_string(found) + " found; ";
    return problem;
}

} // namespace qvl::sqltest
