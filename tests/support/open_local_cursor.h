// A local cursor of a session on one table, open, with its record and key buffers; closed and
// freed with it. Test code reads and changes rows through it without a dataset.
#pragma once

#include <memory>
#include <stdexcept>

#include "engines/local/local_cursor.h"
#include "platform/text.h"
#include "storage/session/base_session.h"

namespace qvl::test {

struct TOpenLocalCursor {
    std::unique_ptr<TQVLCursor> Made;
    TQVLLocalCursor* C;
    TOpenLocalCursor(TQVLBaseSession& Session, const WideString& Table)
        : Made(Session.CreateCursor(Table, false)), C(dynamic_cast<TQVLLocalCursor*>(Made.get())) {
        if (C == nullptr) throw std::runtime_error("not a local cursor");
        C->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        C->FCurrentRecordBuffer = C->AllocateRecordBuffer();
        C->FEditRecordBuffer = C->AllocateRecordBuffer();
        C->FKeyBuffer = C->AllocateKeyRecordBuffer();
    }
    ~TOpenLocalCursor() {
        try {
            C->CloseTable();
            C->FreeRecordBuffer(C->FCurrentRecordBuffer);
            C->FreeRecordBuffer(C->FEditRecordBuffer);
            C->FreeRecordBuffer(C->FKeyBuffer);
        } catch (...) {
        }
    }
    TOpenLocalCursor(const TOpenLocalCursor&) = delete;
    TOpenLocalCursor& operator=(const TOpenLocalCursor&) = delete;
};

} // namespace qvl::test
