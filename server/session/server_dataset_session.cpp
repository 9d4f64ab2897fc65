/*
 * Gives a server session a dataset session of its own, whose name starts with a number from a
 * shared atomic counter, so sessions built on different threads at once get different prefixes.
 */
#include "server/session/server_dataset_session.h"

#include <atomic>
#include <string>

#include "core/shared_routines.h"
#include "dataset/components/session.h"

namespace qvl {

TQVLServerDatasetSession::TQVLServerDatasetSession()
    : FSession(std::make_unique<TQVLSession>(nullptr)) {
    static std::atomic<uint64_t> next{0};
    FSession->SetSessionName(
        MakeUniqueName("QVLServerSession_" + std::to_string(next.fetch_add(1) + 1) + "_"));
}

TQVLServerDatasetSession::~TQVLServerDatasetSession() = default;

const AnsiString& TQVLServerDatasetSession::Name() const { return FSession->GetSessionName(); }

} // namespace qvl
