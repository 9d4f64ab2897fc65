// The policy that decides which database files a caller may touch. Before an operation creates,
// deletes, renames, backs up or restores a database file, or the SQL layer or the server acts
// on one, it asks the installed policy with the operation, the file's resolved absolute path and
// the session on whose behalf it acts (nil when none); the policy raises to refuse and returns
// to allow. Without a policy every path is allowed (embedded use); the server installs one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qvl {

class TQVLBaseSession;

enum TQVLDatabasePathOperation : uint8_t {
    dpoCreate,
    dpoDelete,
    dpoRename,
    dpoBackup,
    dpoRestore,
    dpoSQL,
};

using TQVLDatabasePathPolicy =
    std::function<void(TQVLDatabasePathOperation Operation, const std::string& AbsolutePath,
                       TQVLBaseSession* Session)>;

// Installs Policy (an empty one allows everything) and hands back the one it replaces.
TQVLDatabasePathPolicy SetDatabasePathPolicy(TQVLDatabasePathPolicy Policy);

// The folder in which a relative database file name that an SQL statement gives resolves, for
// the session the statement runs in; an empty answer (or no resolver) leaves the name to the
// process's working folder. The server installs one while it runs, so that a file a client
// names without a folder lands in the data folder.
using TQVLDatabaseFolderResolver = std::function<std::string(TQVLBaseSession* Session)>;

// Installs Resolver (an empty one resolves nothing) and hands back the one it replaces.
TQVLDatabaseFolderResolver SetDatabaseFolderResolver(TQVLDatabaseFolderResolver Resolver);

// FileName when it is absolute or no folder applies; else FileName inside the resolver's
// folder for Session.
std::string ResolveDatabaseFilePath(const std::string& FileName, TQVLBaseSession* Session);

// Resolves FileName (as the operating system sees it) to an absolute, lexically normal path,
// symbolic links of its existing part followed, and asks the installed policy about it.
void CheckDatabasePath(TQVLDatabasePathOperation Operation, const std::string& FileName,
                       TQVLBaseSession* Session);

} // namespace qvl
