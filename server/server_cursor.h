// A server cursor as the session keeps it: the id its client uses and the forced-destroy flag
// the session sets when it closes (its locks are already removed, so the cursor does not
// unlock its table when it is freed). The cursor requests build on it.
#pragma once

#include <cstdint>

namespace qvl {

class TQVLServerCursor {
public:
    explicit TQVLServerCursor(int32_t CursorID) : FCursorID(CursorID) {}
    virtual ~TQVLServerCursor() = default;
    TQVLServerCursor(const TQVLServerCursor&) = delete;
    TQVLServerCursor& operator=(const TQVLServerCursor&) = delete;

    int32_t FCursorID;
    bool FForcedDestroy = false;
};

} // namespace qvl
