// Start-up of the remote client: a database component whose LocalDatabase is False gets a
// client session (TQVLClientSession) through the dataset layer's remote session hook. A program
// that opens remote databases calls StartRemoteClient once after the dataset layer's start-up.
#pragma once

#include "dataset/components/remote_session_factory.h"

namespace qvl {

// The session the hook makes for one request: its database name, session name, connection
// parameters, cache sizes and call-backs from the request; nothing is sent before it connects.
TQVLRemoteSession MakeClientSession(const TQVLRemoteSessionRequest& Request);

// Installs the hook, the client session's cursor factory and the remote branch of the statement
// factory (after the SQL layer's start-up, whose local branch it keeps). Calling it again is
// harmless.
void StartRemoteClient();
// Removes the hook and frees the process's client transport (after every remote database is
// closed).
void StopRemoteClient() noexcept;

} // namespace qvl
