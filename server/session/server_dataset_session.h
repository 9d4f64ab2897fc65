// The dataset session of one server session: its database component, its queries and the
// tables of their results join it, so that server sessions on other threads never share a
// component registry or a temporary database. Kept apart from the session's own file, whose
// transport headers name another thread list.
#pragma once

#include <memory>

#include "platform/text.h"

namespace qvl {

class TQVLSession;

class TQVLServerDatasetSession {
public:
    // A dataset session of a name of its own.
    TQVLServerDatasetSession();
    // Frees the session and the temporary database components it made.
    ~TQVLServerDatasetSession();
    TQVLServerDatasetSession(const TQVLServerDatasetSession&) = delete;
    TQVLServerDatasetSession& operator=(const TQVLServerDatasetSession&) = delete;

    const AnsiString& Name() const;

private:
    std::unique_ptr<TQVLSession> FSession;
};

} // namespace qvl
