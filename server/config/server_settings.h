// The server's settings: connection parameters and network settings, published databases,
// database access parameters, and the configuration file that holds them.
//
// The configuration file is one resolved path for the existence test, the reader and the
// writer: ConfigFileName as it stands when it names a folder, else that name in the program's
// folder. Saving writes a new file (mode 0600: it holds the password and the key), syncs it
// and renames it over the old one, so a failed save leaves the old file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_types.h"
#include "net/packet/server_connect_params_editor.h"

namespace qvl {

class TIniFile;

// The largest configuration file read, and the most databases it may publish.
inline constexpr int64_t MaxConfigFileSize = 16 * 1024 * 1024;
inline constexpr int32_t MaxConfigDatabaseCount = 65535;

class TQVLServerSettings {
public:
    // TCP and UDP on 12008 and 12007, one database "DBDemos", lock retries 40000 every 16 ms,
    // exclusive databases, MaxCommandExecutionTime 1800 s (and StartReceiveTimeOut 1800000).
    TQVLServerSettings();

    TQVLServerConnectParamsEditor& ConnectionParams() noexcept { return FConnectionParams; }
    const TQVLServerConnectParamsEditor& ConnectionParams() const noexcept {
        return FConnectionParams;
    }
    TQVLServerNetworkSettingsEditor& NetworkSettings() noexcept {
        return FConnectionParams.NetworkSettings();
    }
    int32_t GetDatabaseCount() const noexcept { return static_cast<int32_t>(DatabaseNames.size()); }

    // The configuration file's path (see above).
    std::string GetConfigFilePath() const;

    // At start: a missing file is written from the current settings (when UseConfigFile); an
    // existing one is read (when UseConfigFile).
    void LoadSettings();
    // Keeps the settings; writes them when UseConfigFile and the file is missing.
    void LoadDefaultSettings();
    // Reads the file whatever UseConfigFile says. A value outside its setting's range raises
    // ERangeError; what was read before it stays applied. A file that cannot be read raises
    // EQVLException 50445, one larger than MaxConfigFileSize 50447.
    void LoadSettingsFromConfigFile();
    // The reading itself, from a parsed file.
    void LoadSettingsFromIniFile(const TIniFile& Ini);
    // Nothing when UseConfigFile is False. A failed write raises EQVLException 50446 and leaves
    // the old file.
    void SaveSettingsToConfigFile();
    // Writes the file whatever UseConfigFile says (the shell's save command); 50446 as above.
    void WriteConfigFile();
    // The file text the writer makes.
    void SaveSettingsToIniFile(TIniFile& Ini) const;

    bool UseConfigFile = true;
    std::string ConfigFileName = "QuorvanelDatabaseServer.ini";
    // Where a ConfigFileName without a folder is looked for: the program's folder, taken from
    // /proc/self/exe at construction.
    std::string ProgramFolder;
    std::vector<std::string> DatabaseNames{"DBDemos"};
    std::vector<std::string> DatabaseFileNames{"../../Demos/Data/DBDemos.qvd"};
    bool OpenDatabasesInExclusiveMode = true;
    TQVLLockParams LockParams{40000, 16};
    int32_t MaxCommandExecutionTime = 1800;

    // [Server Security]. The folder of the database files: published files and the files that
    // clients name resolve in it when their names are relative; a relative folder resolves in
    // the configuration file's folder.
    std::string DataFolder = "data";
    // Off: a published file outside the data folder fails the start, and the server refuses
    // every database file outside it (absolute paths, "..", symbolic links leaving it).
    bool AllowPathsOutsideDataFolder = false;
    // Failed password attempts of one client address: more than PasswordFailureLimit within
    // PasswordFailureWindow ms refuse that address for PasswordBackOff ms, doubling with each
    // further failure up to MaxPasswordBackOff ms. All positive.
    int32_t PasswordFailureLimit = 5;
    int32_t PasswordFailureWindow = 60000;
    int32_t PasswordBackOff = 1000;
    int32_t MaxPasswordBackOff = 300000;

    // The folder of the configuration file (absolute when the file's path is).
    std::string GetConfigFolder() const;
    // The data folder as an absolute, lexically normal path (symbolic links not followed).
    std::string GetDataFolderPath() const;
    // A database file name as the server opens it: a relative name in the data folder, an
    // absolute one as it stands; lexically normal.
    std::string ResolveDatabaseFileName(const std::string& FileName) const;

private:
    TQVLServerConnectParamsEditor FConnectionParams;
};

// The folder of the running program, without a trailing slash; "." when it cannot be found.
std::string ProgramFolderName();

} // namespace qvl
