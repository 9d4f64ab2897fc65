/*
 * Moves the server's settings between memory and an INI file, and works out the file and folder
 * paths they depend on. LoadSettings decides at start whether the file is read or first written.
 * Reading checks the size, parses, then overwrites the settings one by one, with the current value
 * as the default for a missing key; the database lists are rebuilt instead. Saving fills an empty
 * INI object, turns it into text and replaces the file. The reader and the writer must agree on
 * sections and keys, and several keys are read in a fixed order because a later one overrides an
 * earlier one.
 */
#include "server/config/server_settings.h"

#include <cstring>
#include <filesystem>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "platform/file.h"
#include "platform/ini_file.h"

namespace qvl {

namespace {

// The reader and the writer share these names. Changing one makes existing files lose that
// section: its values are no longer found and the current ones stay.
constexpr std::string_view ConnectionSection = "Server Connection Parameters";
constexpr std::string_view CryptoSection = "Server Crypto Parameters";
constexpr std::string_view DatabasesSection = "Server Databases";
constexpr std::string_view AccessSection = "Server Database Access Parameters";
constexpr std::string_view UDPSection = "UDP Settings";
constexpr std::string_view TCPSection = "TCP Settings";
constexpr std::string_view ServerNetworkSection = "Server Network Settings";
constexpr std::string_view ClientNetworkSection = "Client Network Settings";
constexpr std::string_view ConfigurationSection = "Server Configuration";
constexpr std::string_view LimitsSection = "Server Limits";
constexpr std::string_view SecuritySection = "Server Security";

// Indexed by the protocol's numeric value, so the order must follow TQVLServerProtocol. The reader
// compares exactly: "tcp" matches nothing.
constexpr std::string_view ProtocolNames[] = {"TCP", "UDP", "TCP and UDP"};

// The password-failure settings of [Server Security], each a positive number.
struct TPasswordField {
    const char* Name;
    int32_t TQVLServerSettings::*Member;
};
// Both the reader and the writer loop over this table, so a new row is loaded, checked and saved
// without further code.
constexpr TPasswordField PasswordFields[] = {
    {"PasswordFailureLimit", &TQVLServerSettings::PasswordFailureLimit},
    {"PasswordFailureWindow", &TQVLServerSettings::PasswordFailureWindow},
    {"PasswordBackOff", &TQVLServerSettings::PasswordBackOff},
    {"MaxPasswordBackOff", &TQVLServerSettings::MaxPasswordBackOff},
};

// Numbers start at 1: the database at index 0 is kept in section "Database 1".
std::string DatabaseSection(int32_t Number) {
    return "Database " + std::to_string(Number);
}

// A value read into a setting of the range Low..High: ERangeError outside it.
int32_t InRange(int32_t Value, int32_t Low, int32_t High) {
    if (Value < Low || Value > High) throw ERangeError();
    return Value;
}

// A Cardinal setting read as an integer: negative values are out of range.
uint32_t Cardinal(int32_t Value) {
    return static_cast<uint32_t>(InRange(Value, 0, 2147483647));
}

// A Cardinal setting as the integer default of a read (ports and sizes stay far below 2^31).
int32_t AsInteger(uint32_t Value) {
    return Value > 2147483647u ? 2147483647 : static_cast<int32_t>(Value);
}

// The copy of the crypto parameters that the reader fills: wiped however the reading ends.
struct TWipedCryptoInfo {
    TQVLCryptoInfo Info;
    ~TWipedCryptoInfo() {
        // Overwritten before clear(), which sets the size to 0 and would leave nothing to
        // overwrite.
        std::memset(Info.Password.data(), 0xFF, Info.Password.size());
        Info.Password.clear();
        Info.Password.shrink_to_fit();
        std::memset(&Info.KeyInfo, 0, sizeof Info.KeyInfo);
        std::memset(Info.InitVector, 0, sizeof Info.InitVector);
        Info.InitVectorSize = 0;
        Info.CryptoAlgorithm = 0;
        Info.CryptoMode = 0;
        Info.UseInitVector = false;
    }
};

// Reads a key whose value is kept in an Int32 field, with the field's value as the default.
void ReadInto(const TIniFile& Ini, std::string_view Section, std::string_view Key, int32_t& Field) {
    Field = Ini.ReadInteger(Section, Key, Field);
}

} // namespace

std::string ProgramFolderName() {
    char path[4096];
    // readlink adds no terminating zero, so the text is built from the returned length. That
    // length is -1 on failure, which the next test turns into ".".
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string name(path, static_cast<size_t>(length));
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    // A program directly in the root, such as "/server", has the folder "/"; cutting at the slash
    // would give an empty name.
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

TQVLServerSettings::TQVLServerSettings() : ProgramFolder(ProgramFolderName()) {
    // Seconds to milliseconds: 1800 becomes 1800000. This is computed once, here; a later change
    // of MaxCommandExecutionTime does not carry over to StartReceiveTimeOut.
    NetworkSettings().StartReceiveTimeOut = MaxCommandExecutionTime * 1000;
}

// Any slash makes the name stand as it is, so "conf/a.ini" is relative to the working directory. A
// plain "a.ini" with the program folder "/opt/qvl" gives "/opt/qvl/a.ini".
std::string TQVLServerSettings::GetConfigFilePath() const {
    if (ConfigFileName.find('/') != std::string::npos) return ConfigFileName;
    if (ProgramFolder.empty() || ProgramFolder.back() == '/') return ProgramFolder + ConfigFileName;
    return ProgramFolder + "/" + ConfigFileName;
}

// "/etc/qvl/a.ini" gives "/etc/qvl", "/a.ini" gives "/", and a name without a slash gives ".".
std::string TQVLServerSettings::GetConfigFolder() const {
    const std::string path = GetConfigFilePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// An empty DataFolder means the configuration file's own folder. With the file in "/opt/qvl",
// "data" gives "/opt/qvl/data" and "../db" gives "/opt/db".
std::string TQVLServerSettings::GetDataFolderPath() const {
    std::filesystem::path folder(DataFolder.empty() ? std::string(".") : DataFolder);
    if (folder.is_relative()) folder = std::filesystem::path(GetConfigFolder()) / folder;
    // absolute() uses the working directory, which matters when the configuration file's path is
    // itself relative.
    folder = std::filesystem::absolute(folder).lexically_normal();
    // Normalizing can leave a slash at the end, as "/opt/qvl/." becomes "/opt/qvl/". It is removed
    // so that the same folder has one spelling; a lone "/" is kept.
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Works on the text of the name without touching the disk. With the data folder "/opt/qvl/data",
// "a/../b.qvd" gives "/opt/qvl/data/b.qvd" and "../b.qvd" gives "/opt/qvl/b.qvd";
// AllowPathsOutsideDataFolder is not consulted here.
std::string TQVLServerSettings::ResolveDatabaseFileName(const std::string& FileName) const {
    std::filesystem::path file(FileName);
    if (file.is_relative()) file = std::filesystem::path(GetDataFolderPath()) / file;
    return file.lexically_normal().string();
}

// With UseConfigFile off, neither branch reads or writes anything and the settings stay as they
// are.
void TQVLServerSettings::LoadSettings() {
    if (!FileExists(GetConfigFilePath()))
        LoadDefaultSettings();
    else if (UseConfigFile)
        LoadSettingsFromConfigFile();
}

void TQVLServerSettings::LoadDefaultSettings() {
    // Tests the conditions itself because it can also be called directly; an existing file is not
    // overwritten.
    if (UseConfigFile && !FileExists(GetConfigFilePath())) SaveSettingsToConfigFile();
}

void TQVLServerSettings::LoadSettingsFromConfigFile() {
    const std::string path = GetConfigFilePath();
    TIniFile ini;
    struct stat status {};
    // Looks at the size first so that an oversized file gets its own code with both sizes in the
    // message. If stat fails, the load below goes on and reports the problem; it is given the same
    // limit.
    if (::stat(path.c_str(), &status) == 0 && status.st_size > MaxConfigFileSize) {
        // The message takes the size as an int32_t, so a file of 5 GB is reported as 2147483647.
        const int32_t size =
            status.st_size > 2147483647 ? 2147483647 : static_cast<int32_t>(status.st_size);
        throw EQVLException(50447, msg::ConfigFileTooLarge,
                            {path, size, static_cast<int32_t>(MaxConfigFileSize)});
    }
    try {
        // Just the loading is inside the try: an EQVLException keeps its own code, other errors
        // become 50445 with the path, and an ERangeError from applying the values below reaches
        // the caller unchanged.
        ini.LoadFromFile(path, MaxConfigFileSize);
    } catch (const EQVLException&) {
        throw;
    } catch (const Exception& error) {
        throw EQVLException(50445, msg::ConfigFileCannotRead, {path, error.Message()});
    }
    LoadSettingsFromIniFile(ini);
}

// Applies each value as soon as it is read, with no rollback, so the order of the statements
// decides both which key wins and what stays applied after an error.
void TQVLServerSettings::LoadSettingsFromIniFile(const TIniFile& Ini) {
    TQVLServerConnectParamsEditor& params = FConnectionParams;
    TQVLServerNetworkSettingsEditor& network = params.NetworkSettings();
    // Emptied first so that a second load does not append to the first. A file without a
    // DatabaseCount therefore leaves no databases, not even the built-in one.
    DatabaseNames.clear();
    DatabaseFileNames.clear();

    // The protocol comes first, since a change makes new parts with their defaults; a missing
    // or unknown value keeps the current one.
    const std::string protocol =
        Ini.ReadString(ConnectionSection, "Protocol", ProtocolNames[params.GetProtocol()]);
    for (uint8_t i = 0; i < std::size(ProtocolNames); ++i)
        if (protocol == ProtocolNames[i]) params.SetProtocol(static_cast<TQVLServerProtocol>(i));

    params.LocalHost = Ini.ReadString(ConnectionSection, "LocalHost", params.LocalHost);
    // Must come before the two port reads below, whose defaults are taken from the parts after
    // this call.
    params.SetLocalPort(Cardinal(
        Ini.ReadInteger(ConnectionSection, "LocalPort", AsInteger(params.GetLocalPort()))));
    // The writer's port keys win over LocalPort; a port of a part the protocol lacks is 0.
    params.SetLocalPortTCP(Cardinal(
        Ini.ReadInteger(ConnectionSection, "LocalPortTCP", AsInteger(params.GetLocalPortTCP()))));
    params.SetLocalPortUDP(Cardinal(
        Ini.ReadInteger(ConnectionSection, "LocalPortUDP", AsInteger(params.GetLocalPortUDP()))));
    ReadInto(Ini, ConnectionSection, "ServerID", params.ServerID);
    network.SetPacketSize(
        Ini.ReadInteger(ConnectionSection, "PacketSize", AsInteger(network.GetPacketSize())));
    // These four keys fill fields that the Server Network Settings section fills again further
    // down, where its keys win. With ServerResendRequestDelay=50 here and ServerResendDelay=80
    // there, the result is 80. The writer uses the later names.
    ReadInto(Ini, ConnectionSection, "ServerReceiveDelay", network.ServerRequestDelay);
    ReadInto(Ini, ConnectionSection, "ServerResendRequestDelay", network.ServerResendDelay);
    ReadInto(Ini, ConnectionSection, "ServerDisconnectRetryCount", network.DisconnectRetryCount);
    ReadInto(Ini, ConnectionSection, "ServerDisconnectDelay", network.DisconnectDelay);

    {
        // The inner scope ends right after the parameters are handed over, so the copy with the
        // password and key is not kept for the rest of the load.
        TWipedCryptoInfo crypto;
        TQVLCryptoInfo& info = crypto.Info;
        // Starts from the current parameters, which serve as the defaults for missing keys.
        params.CryptoParams().GetCryptoParams(info);
        // Checked as an integer before narrowing: 300 raises an error, where the cast alone would
        // turn it into 44.
        info.CryptoAlgorithm = static_cast<uint8_t>(InRange(
            Ini.ReadInteger(CryptoSection, "CryptoAlgorithm", info.CryptoAlgorithm), 0, 255));
        info.CryptoMode = static_cast<uint8_t>(
            InRange(Ini.ReadInteger(CryptoSection, "CryptoMode", info.CryptoMode), 0, 255));
        info.Password = Ini.ReadString(CryptoSection, "Password", info.Password);
        info.UseInitVector = Ini.ReadBool(CryptoSection, "UseInitVector", info.UseInitVector);
        if (info.UseInitVector) {
            for (int32_t i = 0; i < MaxCryptoInitVectorSize; ++i) {
                info.InitVector[i] = static_cast<uint8_t>(
                    InRange(Ini.ReadInteger(CryptoSection, "InitVector" + std::to_string(i),
                                            info.InitVector[i]),
                            0, 255));
            }
        }
        // A password takes precedence: key bytes are read just when there is no password and an
        // algorithm is chosen. The writer uses the same condition.
        if (info.Password.empty() && info.CryptoAlgorithm != 0) {
            const int32_t keySize =
                InRange(Ini.ReadInteger(CryptoSection, "KeySize", info.KeyInfo.KeySize), 0, 65535);
            // The key holds 56 bytes: a larger size stops at the 57th key.
            for (int32_t i = 0; i < keySize; ++i) {
                // Tested before the byte is stored, so the array is not overrun. A KeySize of 64
                // fills indexes 0 to 55 and raises at 56; a KeySize of 56 passes.
                if (i >= MaxCryptoKeySize) throw ERangeError();
                info.KeyInfo.Key[i] = static_cast<uint8_t>(InRange(
                    Ini.ReadInteger(CryptoSection, "Key" + std::to_string(i), info.KeyInfo.Key[i]),
                    0, 255));
            }
            info.KeyInfo.KeySize = static_cast<uint16_t>(keySize);
        }
        // The parameters are handed over as a whole after the checks. An error above leaves the
        // server's crypto parameters unchanged, although the connection settings read earlier stay
        // applied.
        params.CryptoParams().SetCryptoParams(info);
    }

    // The count is checked against the sections present, so no count in the file makes the
    // reader loop or append beyond what the file holds.
    const int32_t databaseCount = Ini.ReadInteger(DatabasesSection, "DatabaseCount", 0);
    // Just the upper bound is tested; zero or a negative count skips the loop and gives an empty
    // list.
    if (databaseCount > MaxConfigDatabaseCount) throw ERangeError();
    for (int32_t i = 1; i <= databaseCount; ++i) {
        const std::string section = DatabaseSection(i);
        // Section numbers must run without a gap: DatabaseCount=3 with sections 1 and 2 alone
        // raises at the third, after two entries were appended.
        if (!Ini.SectionExists(section)) throw ERangeError();
        // Both lists grow together, so one index means the same database in each. A missing key
        // adds an empty string to keep them in step.
        DatabaseNames.push_back(Ini.ReadString(section, "DatabaseName", ""));
        DatabaseFileNames.push_back(Ini.ReadString(section, "DatabaseFileName", ""));
    }

    OpenDatabasesInExclusiveMode =
        Ini.ReadBool(AccessSection, "OpenDatabasesInExclusiveMode", OpenDatabasesInExclusiveMode);
    // The lock parameters record is packed: its fields are assigned, never bound to references.
    LockParams.RetryCount =
        Ini.ReadInteger(AccessSection, "LockParamsRetryCount", LockParams.RetryCount);
    LockParams.Delay = Ini.ReadInteger(AccessSection, "LockParamsDelay", LockParams.Delay);

    // Packet sizes: the writer's PacketSize keys win over the older PacketSizeTCP and
    // PacketSizeUDP. Out-of-range sizes are ignored by the parts; negative ones are errors.
    if (auto* tcp = network.GetNetworkSettingsTCP(); tcp != nullptr && params.HasTCP()) {
        tcp->SetPacketSize(Cardinal(
            Ini.ReadInteger(TCPSection, "PacketSizeTCP", AsInteger(tcp->GetPacketSize()))));
        // Its default is the size in force after the read above, so PacketSizeTCP still counts
        // when PacketSize is absent.
        tcp->SetPacketSize(
            Cardinal(Ini.ReadInteger(TCPSection, "PacketSize", AsInteger(tcp->GetPacketSize()))));
    }
    auto* udp = network.GetNetworkSettingsUDP();
    // Clearing the pointer also switches off the second UDP block below when the protocol has no
    // UDP.
    if (!params.HasUDP()) udp = nullptr;
    if (udp != nullptr) {
        udp->SetPacketSize(Cardinal(
            Ini.ReadInteger(UDPSection, "PacketSizeUDP", AsInteger(udp->GetPacketSize()))));
        udp->SetPacketSize(
            Cardinal(Ini.ReadInteger(UDPSection, "PacketSize", AsInteger(udp->GetPacketSize()))));
        udp->ConnectionParamsTunning =
            Ini.ReadBool(UDPSection, "ConnectionParamsTunning", udp->ConnectionParamsTunning);
        ReadInto(Ini, UDPSection, "TestPacketCount", udp->TestPacketCount);
    }

    ReadInto(Ini, ServerNetworkSection, "MaxThreadCount", network.MaxThreadCount);
    if (udp != nullptr) {
        // These two settings may stand in both sections. This read comes second and wins, with the
        // value from UDP Settings as its default.
        udp->ConnectionParamsTunning = Ini.ReadBool(ServerNetworkSection, "ConnectionParamsTunning",
                                                    udp->ConnectionParamsTunning);
        ReadInto(Ini, ServerNetworkSection, "TestPacketCount", udp->TestPacketCount);
    }
    // Fills the same field as MinServerSendTimeOut below, which wins when both are present. The
    // key MinSendTimeOut in the client section goes to a different field.
    ReadInto(Ini, ServerNetworkSection, "MinSendTimeOut", network.MinServerSendTimeOut);
    ReadInto(Ini, ServerNetworkSection, "DisconnectRetryCount", network.DisconnectRetryCount);
    ReadInto(Ini, ServerNetworkSection, "DisconnectDelay", network.DisconnectDelay);
    ReadInto(Ini, ServerNetworkSection, "ServerReceiveTimeOut", network.ServerReceiveTimeOut);
    ReadInto(Ini, ServerNetworkSection, "ServerReceiveSleep", network.ServerReceiveSleep);
    ReadInto(Ini, ServerNetworkSection, "MinServerSendTimeOut", network.MinServerSendTimeOut);
    ReadInto(Ini, ServerNetworkSection, "ServerSendTimeOut", network.ServerSendTimeOut);
    ReadInto(Ini, ServerNetworkSection, "ServerResendDelay", network.ServerResendDelay);
    ReadInto(Ini, ServerNetworkSection, "ServerRequestDelay", network.ServerRequestDelay);
    ReadInto(Ini, ServerNetworkSection, "WaitForMessagesSend", network.WaitForMessagesSend);
    ReadInto(Ini, ServerNetworkSection, "ServerThreadsTerminateDelay",
             network.ServerThreadsTerminateDelay);
    ReadInto(Ini, ServerNetworkSection, "ServerSessionTerminatorSleep",
             network.ServerSessionTerminatorSleep);
    ReadInto(Ini, ServerNetworkSection, "WaitForPingAnswer", network.WaitForPingAnswer);
    ReadInto(Ini, ServerNetworkSection, "ServerPingSleep", network.ServerPingSleep);

    // Read independently of MaxCommandExecutionTime below: a file that changes just the execution
    // time keeps the receive timeout it had.
    ReadInto(Ini, ClientNetworkSection, "StartReceiveTimeOut", network.StartReceiveTimeOut);
    ReadInto(Ini, ClientNetworkSection, "ReceiveTimeOut", network.ReceiveTimeOut);
    ReadInto(Ini, ClientNetworkSection, "ReceiveSleep", network.ReceiveSleep);
    ReadInto(Ini, ClientNetworkSection, "MinSendTimeOut", network.MinSendTimeOut);
    ReadInto(Ini, ClientNetworkSection, "SendTimeOut", network.SendTimeOut);
    ReadInto(Ini, ClientNetworkSection, "WaitForSendSleep", network.WaitForSendSleep);
    ReadInto(Ini, ClientNetworkSection, "ResendDelay", network.ResendDelay);
    ReadInto(Ini, ClientNetworkSection, "RequestDelay", network.RequestDelay);
    ReadInto(Ini, ClientNetworkSection, "WaitForTimeOut", network.WaitForTimeOut);
    ReadInto(Ini, ClientNetworkSection, "ThreadsTerminateDelay", network.ThreadsTerminateDelay);

    ReadInto(Ini, ConfigurationSection, "MaxCommandExecutionTime", MaxCommandExecutionTime);

    // Every limit is a positive count, size or time.
    for (const TQVLServerLimitField& field : ServerLimitFields) {
        int32_t& value = network.Limits.*field.Member;
        // Assigned after the check, so a refused value such as 0 leaves the old limit in place.
        value = InRange(Ini.ReadInteger(LimitsSection, field.Name, value), 1, 2147483647);
    }

    DataFolder = Ini.ReadString(SecuritySection, "DataFolder", DataFolder);
    AllowPathsOutsideDataFolder =
        Ini.ReadBool(SecuritySection, "AllowPathsOutsideDataFolder", AllowPathsOutsideDataFolder);
    for (const auto& field : PasswordFields) {
        int32_t& value = this->*field.Member;
        value = InRange(Ini.ReadInteger(SecuritySection, field.Name, value), 1, 2147483647);
    }
}

// Writes the current key names, not the older ones the reader still accepts, such as LocalPort or
// PacketSizeTCP. A file in the old form is thus converted when it is saved.
void TQVLServerSettings::SaveSettingsToIniFile(TIniFile& Ini) const {
    const TQVLServerConnectParamsEditor& params = FConnectionParams;
    const TQVLServerNetworkSettingsEditor& network = params.NetworkSettings();
    // Removes what the object held before, so keys not written below, such as sections of
    // databases since removed, do not survive.
    Ini.Clear();

    Ini.WriteString(ConnectionSection, "Protocol", ProtocolNames[params.GetProtocol()]);
    Ini.WriteString(ConnectionSection, "LocalHost", params.LocalHost);
    Ini.WriteInteger(ConnectionSection, "LocalPortTCP", AsInteger(params.GetLocalPortTCP()));
    Ini.WriteInteger(ConnectionSection, "LocalPortUDP", AsInteger(params.GetLocalPortUDP()));
    Ini.WriteInteger(ConnectionSection, "ServerID", params.ServerID);

    // This copy lives until the method returns, also when a write below throws, and is then wiped.
    TWipedCryptoInfo crypto;
    TQVLCryptoInfo& info = crypto.Info;
    params.CryptoParams().GetCryptoParams(info);
    Ini.WriteInteger(CryptoSection, "CryptoAlgorithm", info.CryptoAlgorithm);
    Ini.WriteInteger(CryptoSection, "CryptoMode", info.CryptoMode);
    Ini.WriteString(CryptoSection, "Password", info.Password);
    Ini.WriteBool(CryptoSection, "UseInitVector", info.UseInitVector);
    // Written under the same condition as it is read: without UseInitVector no vector bytes go
    // into the file.
    if (info.UseInitVector)
        for (int32_t i = 0; i < MaxCryptoInitVectorSize; ++i)
            Ini.WriteInteger(CryptoSection, "InitVector" + std::to_string(i), info.InitVector[i]);
    // With a password set, no key is stored. The loop has both limits so that it stays within the
    // key array even if KeySize is larger.
    if (info.Password.empty() && info.CryptoAlgorithm != 0) {
        Ini.WriteInteger(CryptoSection, "KeySize", info.KeyInfo.KeySize);
        for (int32_t i = 0; i < info.KeyInfo.KeySize && i < MaxCryptoKeySize; ++i)
            Ini.WriteInteger(CryptoSection, "Key" + std::to_string(i), info.KeyInfo.Key[i]);
    }

    Ini.WriteInteger(DatabasesSection, "DatabaseCount", GetDatabaseCount());
    // DatabaseNames sets the count. With three names and two file names, "Database 3" gets an
    // empty DatabaseFileName, which keeps the file readable since its section exists.
    for (size_t i = 0; i < DatabaseNames.size(); ++i) {
        const std::string section = DatabaseSection(static_cast<int32_t>(i + 1));
        Ini.WriteString(section, "DatabaseName", DatabaseNames[i]);
        Ini.WriteString(section, "DatabaseFileName",
                        i < DatabaseFileNames.size() ? DatabaseFileNames[i] : std::string());
    }

    Ini.WriteBool(AccessSection, "OpenDatabasesInExclusiveMode", OpenDatabasesInExclusiveMode);
    Ini.WriteInteger(AccessSection, "LockParamsRetryCount", LockParams.RetryCount);
    Ini.WriteInteger(AccessSection, "LockParamsDelay", LockParams.Delay);

    // The packet size and test settings go into UDP Settings just when the protocol includes UDP,
    // as in the reader.
    const auto* udp = params.HasUDP() ? network.GetNetworkSettingsUDP() : nullptr;
    if (udp != nullptr) {
        Ini.WriteInteger(UDPSection, "PacketSize", AsInteger(udp->GetPacketSize()));
        Ini.WriteBool(UDPSection, "ConnectionParamsTunning", udp->ConnectionParamsTunning);
        Ini.WriteInteger(UDPSection, "TestPacketCount", udp->TestPacketCount);
    }
    if (const auto* tcp = network.GetNetworkSettingsTCP(); tcp != nullptr && params.HasTCP())
        Ini.WriteInteger(TCPSection, "PacketSize", AsInteger(tcp->GetPacketSize()));

    Ini.WriteInteger(ServerNetworkSection, "MaxThreadCount", network.MaxThreadCount);
    // Here the existence of the part decides, not the protocol. The reader skips these two keys
    // when the protocol has no UDP.
    if (const auto* part = network.GetNetworkSettingsUDP()) {
        Ini.WriteBool(ServerNetworkSection, "ConnectionParamsTunning",
                      part->ConnectionParamsTunning);
        Ini.WriteInteger(ServerNetworkSection, "TestPacketCount", part->TestPacketCount);
    }
    // Saves the field under both of its keys with one value, so it does not matter which of them
    // the reader applies last.
    Ini.WriteInteger(ServerNetworkSection, "MinSendTimeOut", network.MinServerSendTimeOut);
    Ini.WriteInteger(ServerNetworkSection, "DisconnectRetryCount", network.DisconnectRetryCount);
    Ini.WriteInteger(ServerNetworkSection, "DisconnectDelay", network.DisconnectDelay);
    Ini.WriteInteger(ServerNetworkSection, "ServerReceiveTimeOut", network.ServerReceiveTimeOut);
    Ini.WriteInteger(ServerNetworkSection, "ServerReceiveSleep", network.ServerReceiveSleep);
    Ini.WriteInteger(ServerNetworkSection, "MinServerSendTimeOut", network.MinServerSendTimeOut);
    Ini.WriteInteger(ServerNetworkSection, "ServerSendTimeOut", network.ServerSendTimeOut);
    Ini.WriteInteger(ServerNetworkSection, "ServerResendDelay", network.ServerResendDelay);
    Ini.WriteInteger(ServerNetworkSection, "ServerRequestDelay", network.ServerRequestDelay);
    Ini.WriteInteger(ServerNetworkSection, "WaitForMessagesSend", network.WaitForMessagesSend);
    Ini.WriteInteger(ServerNetworkSection, "ServerThreadsTerminateDelay",
                     network.ServerThreadsTerminateDelay);
    Ini.WriteInteger(ServerNetworkSection, "ServerSessionTerminatorSleep",
                     network.ServerSessionTerminatorSleep);
    Ini.WriteInteger(ServerNetworkSection, "WaitForPingAnswer", network.WaitForPingAnswer);
    Ini.WriteInteger(ServerNetworkSection, "ServerPingSleep", network.ServerPingSleep);

    Ini.WriteInteger(ClientNetworkSection, "StartReceiveTimeOut", network.StartReceiveTimeOut);
    Ini.WriteInteger(ClientNetworkSection, "ReceiveTimeOut", network.ReceiveTimeOut);
    Ini.WriteInteger(ClientNetworkSection, "ReceiveSleep", network.ReceiveSleep);
    Ini.WriteInteger(ClientNetworkSection, "MinSendTimeOut", network.MinSendTimeOut);
    Ini.WriteInteger(ClientNetworkSection, "SendTimeOut", network.SendTimeOut);
    Ini.WriteInteger(ClientNetworkSection, "WaitForSendSleep", network.WaitForSendSleep);
    Ini.WriteInteger(ClientNetworkSection, "ResendDelay", network.ResendDelay);
    Ini.WriteInteger(ClientNetworkSection, "RequestDelay", network.RequestDelay);
    Ini.WriteInteger(ClientNetworkSection, "WaitForTimeOut", network.WaitForTimeOut);
    Ini.WriteInteger(ClientNetworkSection, "ThreadsTerminateDelay", network.ThreadsTerminateDelay);

    Ini.WriteInteger(ConfigurationSection, "MaxCommandExecutionTime", MaxCommandExecutionTime);

    // Uses the same table as the reader, so a limit added to ServerLimitFields is saved and loaded
    // without a change here.
    for (const TQVLServerLimitField& field : ServerLimitFields)
        Ini.WriteInteger(LimitsSection, field.Name, network.Limits.*field.Member);

    Ini.WriteString(SecuritySection, "DataFolder", DataFolder);
    Ini.WriteBool(SecuritySection, "AllowPathsOutsideDataFolder", AllowPathsOutsideDataFolder);
    for (const auto& field : PasswordFields)
        Ini.WriteInteger(SecuritySection, field.Name, this->*field.Member);
}

void TQVLServerSettings::SaveSettingsToConfigFile() {
    if (UseConfigFile) WriteConfigFile();
}

void TQVLServerSettings::WriteConfigFile() {
    const std::string path = GetConfigFilePath();
    // Declared outside the try so that the error path and the normal end can both overwrite it.
    std::string text;
    try {
        TIniFile ini;
        SaveSettingsToIniFile(ini);
        text = ini.GetText();
        // Readable and writable by the owner alone.
        WriteFileReplacing(path, text, S_IRUSR | S_IWUSR);
    } catch (const Exception& error) {
        // Wiped before the new exception leaves. If the failure came before the text was made, the
        // size is 0 and nothing is written. Errors from building the text are reported as 50446
        // too, not just those from the disk.
        std::memset(text.data(), 0, text.size());
        throw EQVLException(50446, msg::ConfigFileCannotWrite, {path, error.Message()});
    }
    // The text holds the password and the key.
    std::memset(text.data(), 0, text.size());
}

} // namespace qvl
