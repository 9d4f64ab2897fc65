/*
 * Exercises how TQVLServerSettings is loaded from and saved to its ini file, with each test
 * working in a temporary folder. Tests write ini text to the path the settings will look for, load
 * it, then check fields, error codes or the file left on disk. Whole states are compared through
 * the text the writer produces, and single getters are read where one value matters. ProgramFolder
 * has to be set before a load or save, because it decides where the file is found.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"
#include "platform/ini_file.h"
#include "server/config/server_settings.h"
#include "tests/core/catch_native.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using testkit::ReadFileText;

// Settings whose configuration file lives in a folder of the test's own.
class ServerSettings : public ::testing::Test {
protected:
    // Without this the path would not lead into the temporary folder, and WriteFile and the
    // settings would work on different files.
    void SetUp() override { Settings.ProgramFolder = Dir.Path().string(); }

    // The name equals the default ConfigFileName, so this path matches GetConfigFilePath as long
    // as a test leaves that field alone.
    std::string FilePath() const { return Dir.File("QuorvanelDatabaseServer.ini"); }
    // The stream is a temporary that closes at the end of the statement, so the text is fully on
    // disk before a load starts. Opening it also empties a file left by an earlier call.
    void WriteFile(const std::string& Text) const { std::ofstream(FilePath()) << Text; }
    // Loads Text into fresh settings of the same folder.
    void Load(const std::string& Text) {
        // Settings is the fixture's one object and is not recreated here, so references a test
        // took before a second Load still show the current values.
        WriteFile(Text);
        Settings.LoadSettingsFromConfigFile();
    }
    // The writer's text of some settings: equal texts, equal settings.
    static std::string TextOf(const TQVLServerSettings& Of) {
        // The ini object lives in memory only; taking the text never touches the file under test.
        TIniFile ini;
        Of.SaveSettingsToIniFile(ini);
        return ini.GetText();
    }

    // Declared ahead of Settings, so the folder is created first and destroyed last.
    testkit::TempDir Dir;
    TQVLServerSettings Settings;
};

// Checks untouched settings: the path is ProgramFolder joined with the default file name.
TEST_F(ServerSettings, DefaultsAndTheirPath) {
    EXPECT_EQ(Settings.GetConfigFilePath(), FilePath());
    EXPECT_EQ(Settings.NetworkSettings().StartReceiveTimeOut, 1800000);
    // The record is packed: its fields are copied out before they are compared.
    const int32_t retryCount = Settings.LockParams.RetryCount;
    const int32_t delay = Settings.LockParams.Delay;
    EXPECT_EQ(retryCount, 40000);
    EXPECT_EQ(delay, 16);
    EXPECT_EQ(Settings.GetDatabaseCount(), 1);
    Settings.ConfigFileName = "/etc/qvl/server.ini"; // a name with a folder stands as it is
    EXPECT_EQ(Settings.GetConfigFilePath(), "/etc/qvl/server.ini");
    // On Linux /proc/self/exe links to the running binary; canonical resolves the link, so the
    // expected folder is the one holding the test executable, whatever the current folder is.
    EXPECT_EQ(ProgramFolderName(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

TEST_F(ServerSettings, NoFileIsWrittenWithTheDefaultsAndMode0600) {
    // With the mask cleared, the mode seen later is exactly the one the writer asked for. A mask
    // such as 077 would turn even 0666 into 0600 and hide a wrong mode.
    const mode_t oldMask = ::umask(0);
    // Taken before the load, so it can show both that the file holds the defaults and that writing
    // them changed nothing in memory.
    const std::string before = TextOf(Settings);
    Settings.LoadSettings();
    ::umask(oldMask);
    struct stat status {};
    // Stops the test if there is no file, since the mode below would then be just the zeros of the
    // initialiser.
    ASSERT_EQ(::stat(FilePath().c_str(), &status), 0);
    // Masking with 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    TIniFile ini;
    ini.LoadFromFile(FilePath(), MaxConfigFileSize);
    EXPECT_EQ(ini.ReadString("Server Connection Parameters", "Protocol", ""), "TCP and UDP");
    EXPECT_EQ(ini.ReadInteger("Server Connection Parameters", "LocalPortTCP", 0), 12008);
    EXPECT_EQ(ini.ReadInteger("Server Connection Parameters", "LocalPortUDP", 0), 12007);
    EXPECT_EQ(ini.ReadInteger("Server Limits", "MaxBufferSize", 0), 256 * 1024 * 1024);
    EXPECT_EQ(ReadFileText(FilePath()), before);
    EXPECT_EQ(TextOf(Settings), before);

    Settings.UseConfigFile = false; // nothing is written
    // The file from the first half has to go first, or its presence would say nothing about the
    // second LoadSettings.
    std::filesystem::remove(FilePath());
    Settings.LoadSettings();
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
}

// Saves changed settings and loads them into a second object, once with both transports and once
// with TCP alone. Both passes use the same path, so the second save replaces the first file.
TEST_F(ServerSettings, RoundTripKeepsEverySetting) {
    for (const bool tcpOnly : {false, true}) {
        SCOPED_TRACE(tcpOnly ? "TCP only" : "TCP and UDP");
        TQVLServerSettings saved;
        saved.ProgramFolder = Dir.Path().string();
        auto& params = saved.ConnectionParams();
        auto& network = saved.NetworkSettings();
        // Set before the ports and packet sizes, because the protocol decides which transports
        // there are to configure.
        params.SetProtocol(tcpOnly ? qvlsTCP : qvlsTCPandUDP);
        params.LocalHost = "127.0.0.1";
        params.ServerID = 99;
        params.SetLocalPortTCP(23008);
        params.SetLocalPortUDP(23007);
        network.GetNetworkSettingsTCP()->SetPacketSize(4000);
        // The UDP settings may be absent when the protocol is TCP only, hence the null test before
        // they are filled.
        if (auto* udp = network.GetNetworkSettingsUDP()) {
            udp->SetPacketSize(1200);
            udp->ConnectionParamsTunning = true;
            udp->TestPacketCount = 11;
        }
        uint8_t key[20];
        // Key bytes run from 200 to 219, so index 19 must come back as 219. Values above 127 also
        // show that the bytes survive as unsigned numbers.
        for (uint8_t i = 0; i < 20; ++i)
            key[i] = static_cast<uint8_t>(200 + i);
        params.CryptoParams().SetCryptoAlgorithm(craBlowfish);
        params.CryptoParams().SetCryptoMode(acmCBC);
        params.CryptoParams().SetKey(key, 20);
        params.CryptoParams().SetInitVectorAt(31, 7);
        saved.DatabaseNames = {"A", "B", "C"};
        // Matches DatabaseNames index by index. The blank inside the second name and the empty
        // third one must both survive the file.
        saved.DatabaseFileNames = {"/data/a.qvd", "/data/b b.qvd", ""};
        saved.OpenDatabasesInExclusiveMode = false;
        saved.LockParams = {12, 34};
        saved.MaxCommandExecutionTime = 60;
        network.MaxThreadCount = 64;
        // From here to ThreadsTerminateDelay the values run from 3 to 25 without repeats, so a
        // value read back into the wrong field of this group changes the text.
        network.DisconnectRetryCount = 3;
        network.DisconnectDelay = 4;
        network.ServerReceiveTimeOut = 5;
        network.ServerReceiveSleep = 6;
        network.MinServerSendTimeOut = 7;
        network.ServerSendTimeOut = 8;
        network.ServerResendDelay = 9;
        network.ServerRequestDelay = 10;
        network.WaitForMessagesSend = 11;
        network.ServerThreadsTerminateDelay = 12;
        network.ServerSessionTerminatorSleep = 13;
        network.WaitForPingAnswer = 14;
        network.ServerPingSleep = 15;
        network.StartReceiveTimeOut = 16;
        network.ReceiveTimeOut = 17;
        network.ReceiveSleep = 18;
        network.MinSendTimeOut = 19;
        network.SendTimeOut = 20;
        network.WaitForSendSleep = 21;
        network.ResendDelay = 22;
        network.RequestDelay = 23;
        network.WaitForTimeOut = 24;
        network.ThreadsTerminateDelay = 25;
        network.Limits.MaxBufferSize = 1 << 20;
        network.Limits.RefusedConnectBackOff = 250;
        saved.SaveSettingsToConfigFile();
        if (tcpOnly) {
            TIniFile ini;
            ini.LoadFromFile(FilePath(), MaxConfigFileSize);
            // The default of -1 tells a missing key from a written 0. The key is there, and holds
            // 0 although 23007 was passed to the setter above.
            EXPECT_EQ(ini.ReadInteger("Server Connection Parameters", "LocalPortUDP", -1), 0);
            EXPECT_FALSE(ini.SectionExists("UDP Settings"));
            EXPECT_FALSE(ini.ValueExists("Server Network Settings", "TestPacketCount"));
        }

        TQVLServerSettings loaded;
        loaded.ProgramFolder = Dir.Path().string();
        loaded.LoadSettings();
        EXPECT_EQ(TextOf(loaded), TextOf(saved));
        // Equal texts compare only what the writer puts out, so some values are also read straight
        // from the loaded object.
        EXPECT_EQ(loaded.ConnectionParams().GetLocalPortTCP(), 23008u);
        EXPECT_EQ(loaded.NetworkSettings().GetNetworkSettingsTCP()->GetPacketSize(), 4000u);
        EXPECT_EQ(loaded.ConnectionParams().CryptoParams().GetKeySize(), 20);
        EXPECT_EQ(loaded.ConnectionParams().CryptoParams().GetKeyAt(19), 219);
        EXPECT_EQ(loaded.DatabaseFileNames, saved.DatabaseFileNames);
    }
}

// Older key names still fill today's fields, some under another name: ServerReceiveDelay=41 lands
// in ServerRequestDelay and ServerResendRequestDelay=42 in ServerResendDelay.
TEST_F(ServerSettings, FilesWithOnlyTheOlderKeysLoad) {
    Load("[Server Connection Parameters]\nProtocol=TCP and UDP\nLocalPort=23007\n"
         "ServerReceiveDelay=41\nServerResendRequestDelay=42\nServerDisconnectRetryCount=43\n"
         "ServerDisconnectDelay=44\n"
         "[TCP Settings]\nPacketSizeTCP=5000\n"
         "[UDP Settings]\nPacketSizeUDP=1100\nConnectionParamsTunning=1\nTestPacketCount=4\n");
    const auto& network = Settings.NetworkSettings();
    EXPECT_EQ(Settings.ConnectionParams().GetLocalPortUDP(), 23007u);
    // The older LocalPort key sets the UDP port alone; the TCP port keeps its default.
    EXPECT_EQ(Settings.ConnectionParams().GetLocalPortTCP(), 12008u);
    EXPECT_EQ(network.GetNetworkSettingsTCP()->GetPacketSize(), 5000u);
    EXPECT_EQ(network.GetNetworkSettingsUDP()->GetPacketSize(), 1100u);
    EXPECT_TRUE(network.GetNetworkSettingsUDP()->ConnectionParamsTunning);
    EXPECT_EQ(network.GetNetworkSettingsUDP()->TestPacketCount, 4);
    EXPECT_EQ(network.ServerRequestDelay, 41);
    EXPECT_EQ(network.ServerResendDelay, 42);
    EXPECT_EQ(network.DisconnectRetryCount, 43);
    EXPECT_EQ(network.DisconnectDelay, 44);
    EXPECT_TRUE(Settings.DatabaseNames.empty()); // no [Server Databases]

    // The writer's keys win over the older ones.
    Load("[Server Connection Parameters]\nLocalPort=1\nLocalPortUDP=2\nServerResendRequestDelay=3\n"
         "[UDP Settings]\nPacketSizeUDP=1100\nPacketSize=1200\nTestPacketCount=4\n"
         "[Server Network Settings]\nTestPacketCount=5\nServerResendDelay=6\n");
    // Each pair gives the two spellings different values, such as LocalPort=1 against
    // LocalPortUDP=2, so the result shows which key was taken.
    EXPECT_EQ(Settings.ConnectionParams().GetLocalPortUDP(), 2u);
    EXPECT_EQ(network.GetNetworkSettingsUDP()->GetPacketSize(), 1200u);
    EXPECT_EQ(network.GetNetworkSettingsUDP()->TestPacketCount, 5);
    EXPECT_EQ(network.ServerResendDelay, 6);
}

TEST_F(ServerSettings, ProtocolIsAppliedBeforeThePortsAndSizes) {
    struct TCase {
        const char* Protocol; // nullptr: no key
        TQVLServerProtocol Expected;
    };
    // The name must match in case, so "tcp" falls back to both transports, as do an unknown word
    // and a missing key. The blank after "TCP " does not count.
    const TCase cases[] = {
        {nullptr, qvlsTCPandUDP}, {"tcp", qvlsTCPandUDP}, {"TCP ", qvlsTCP},
        {"UDP", qvlsUDP},         {"TCP", qvlsTCP},       {"Both", qvlsTCPandUDP},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Protocol ? c.Protocol : "(none)");
        TQVLServerSettings settings;
        settings.ProgramFolder = Dir.Path().string();
        std::string text = "[Server Connection Parameters]\n";
        if (c.Protocol) text += std::string("Protocol=") + c.Protocol + "\n";
        text += "LocalPortTCP=23008\nLocalPortUDP=23007\n[TCP Settings]\nPacketSize=4000\n"
                "[UDP Settings]\nPacketSize=1200\n";
        WriteFile(text);
        settings.LoadSettingsFromConfigFile();
        const auto& params = settings.ConnectionParams();
        EXPECT_EQ(params.GetProtocol(), c.Expected);
        // A port belongs to its transport: in the "UDP" row the file gives LocalPortTCP=23008, yet
        // the TCP port reads 0.
        EXPECT_EQ(params.GetLocalPortTCP(), params.HasTCP() ? 23008u : 0u);
        EXPECT_EQ(params.GetLocalPortUDP(), params.HasUDP() ? 23007u : 0u);
        if (params.HasTCP()) {
            // The getter's pointer is followed only inside the HasTCP branch, since a protocol
            // without TCP need not have these settings.
            EXPECT_EQ(settings.NetworkSettings().GetNetworkSettingsTCP()->GetPacketSize(), 4000u);
        }
        if (params.HasUDP()) {
            EXPECT_EQ(settings.NetworkSettings().GetNetworkSettingsUDP()->GetPacketSize(), 1200u);
        }
    }
}

// MinSendTimeOut in the server section is a fallback for MinServerSendTimeOut: with both keys the
// result is 9000, with the older one alone it is 4000.
TEST_F(ServerSettings, MinServerSendTimeOutWinsOverMinSendTimeOut) {
    Load("[Server Network Settings]\nMinSendTimeOut=4000\nMinServerSendTimeOut=9000\n");
    EXPECT_EQ(Settings.NetworkSettings().MinServerSendTimeOut, 9000);
    Load("[Server Network Settings]\nMinSendTimeOut=4000\n");
    EXPECT_EQ(Settings.NetworkSettings().MinServerSendTimeOut, 4000);
    // The key in this section does not reach the field of the same name.
    EXPECT_EQ(Settings.NetworkSettings().MinSendTimeOut, 3000); // the clients' own
}

TEST_F(ServerSettings, KeysAreReadAndWrittenUpToKeySize) {
    std::string keys;
    for (int i = 0; i < 16; ++i)
        keys += "Key" + std::to_string(i) + "=" + std::to_string(i + 1) + "\n";
    // The file holds Key0 to Key15, but KeySize=12 limits reading to Key0 to Key11. KeyN has the
    // value N+1, so index 11 reads 12.
    Load("[Server Crypto Parameters]\nCryptoAlgorithm=3\nPassword=\nKeySize=12\n" + keys);
    const auto& crypto = Settings.ConnectionParams().CryptoParams();
    EXPECT_EQ(crypto.GetKeySize(), 12);
    EXPECT_EQ(crypto.GetKeyAt(11), 12);
    // Replaces the hand-written file, so the keys found next are the writer's own and end at
    // Key11.
    Settings.SaveSettingsToConfigFile();
    TIniFile ini;
    ini.LoadFromFile(FilePath(), MaxConfigFileSize);
    EXPECT_TRUE(ini.ValueExists("Server Crypto Parameters", "Key11"));
    EXPECT_FALSE(ini.ValueExists("Server Crypto Parameters", "Key12"));

    // 57 keys stop at Key56; what came before the crypto section stays applied.
    for (int i = 16; i < 60; ++i)
        keys += "Key" + std::to_string(i) + "=1\n";
    // Key0 to Key59 are all present, so the error comes from the size asked for and not from a
    // missing key.
    WriteFile("[Server Connection Parameters]\nServerID=77\n"
              "[Server Crypto Parameters]\nCryptoAlgorithm=3\nPassword=\nKeySize=57\n" +
              keys);
    EXPECT_THROW(Settings.LoadSettingsFromConfigFile(), ERangeError);
    // Sections are applied as they are read and are not rolled back: ServerID from the failed file
    // stays, while the key keeps the 12 bytes of the earlier load.
    EXPECT_EQ(Settings.ConnectionParams().ServerID, 77);
    EXPECT_EQ(crypto.GetKeySize(), 12);
    // 65536 would become 0 if it were cut to 16 bits; it has to be refused instead.
    WriteFile("[Server Crypto Parameters]\nCryptoAlgorithm=3\nPassword=\nKeySize=65536\n");
    EXPECT_THROW(Settings.LoadSettingsFromConfigFile(), ERangeError);
}

// Separates values that stop the load with ERangeError from those it tolerates. Text that is no
// number leaves the setting alone, and a negative DatabaseCount gives no databases.
TEST_F(ServerSettings, ValuesOutsideTheirRange) {
    // Each row: file text, and whether it is a range error.
    const std::pair<const char*, bool> cases[] = {
        {"[Server Crypto Parameters]\nCryptoAlgorithm=256\n", true},
        {"[Server Crypto Parameters]\nCryptoMode=-1\n", true},
        {"[Server Crypto Parameters]\nUseInitVector=1\nInitVector5=300\n", true},
        {"[Server Connection Parameters]\nLocalPortTCP=-1\n", true},
        {"[Server Connection Parameters]\nPacketSize=-1\n", true},
        {"[UDP Settings]\nPacketSize=-5\n", true},
        {"[Server Databases]\nDatabaseCount=2147483647\n", true},
        {"[Server Databases]\nDatabaseCount=65536\n", true},
        {"[Server Databases]\nDatabaseCount=2\n[Database 1]\nDatabaseName=a\n", true},
        {"[Server Limits]\nMaxBufferSize=0\n", true},
        {"[Server Crypto Parameters]\nCryptoAlgorithm=abc\n", false},
        {"[Server Databases]\nDatabaseCount=-3\n", false},
        {"[UDP Settings]\nPacketSize=70000\n", false},
    };
    for (const auto& [text, rangeError] : cases) {
        SCOPED_TRACE(text);
        // Each row gets its own object, so what a failed load has already applied cannot reach the
        // next row.
        TQVLServerSettings settings;
        settings.ProgramFolder = Dir.Path().string();
        // Set before loading, so the check below shows that neither "abc" nor a file without a
        // crypto section changes the algorithm.
        settings.ConnectionParams().CryptoParams().SetCryptoAlgorithm(craBlowfish);
        WriteFile(text);
        if (rangeError) {
            EXPECT_THROW(settings.LoadSettingsFromConfigFile(), ERangeError);
        } else {
            settings.LoadSettingsFromConfigFile();
            EXPECT_EQ(settings.ConnectionParams().CryptoParams().GetCryptoAlgorithm(), craBlowfish);
            // Holds for the 70000 row too: that size raises no error, and the packet size read
            // here is still 1464.
            EXPECT_EQ(settings.NetworkSettings().GetPacketSize(), 1464u);
            EXPECT_TRUE(settings.DatabaseNames.empty());
        }
    }
    // The databases read before a missing section stay.
    WriteFile("[Server Databases]\nDatabaseCount=3\n[Database 1]\nDatabaseName=a\n"
              "[Database 2]\nDatabaseName=b\nDatabaseFileName=/b\n");
    EXPECT_THROW(Settings.LoadSettingsFromConfigFile(), ERangeError);
    EXPECT_EQ(Settings.DatabaseNames, (std::vector<std::string>{"a", "b"}));
    // Database 1 has no DatabaseFileName, so an empty string takes its place and "/b" stays at the
    // same index as "b".
    EXPECT_EQ(Settings.DatabaseFileNames, (std::vector<std::string>{"", "/b"}));
}

// Key names match whatever their case, as "maxsessions" shows, and a limit the file leaves out
// keeps its default.
TEST_F(ServerSettings, LimitsAreReadUnderTheirSection) {
    Load("[Server Limits]\nMaxBufferSize=1024\nmaxsessions=5\n");
    EXPECT_EQ(Settings.NetworkSettings().Limits.MaxBufferSize, 1024);
    EXPECT_EQ(Settings.NetworkSettings().Limits.MaxSessions, 5);
    EXPECT_EQ(Settings.NetworkSettings().Limits.MaxCursorsPerSession, 1024);
}

// The file is found through ProgramFolder and not through the current folder, and loading an
// existing file does not rewrite it.
TEST_F(ServerSettings, AStartFromAnotherFolderReadsTheFileAndLeavesIt) {
    WriteFile("[Server Connection Parameters]\nServerID=5\n");
    const std::string before = ReadFileText(FilePath());
    const std::filesystem::path other = Dir.Path() / "elsewhere";
    std::filesystem::create_directories(other);
    const std::filesystem::path current = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it is put back straight after the load
    // and before any check.
    std::filesystem::current_path(other);
    Settings.LoadSettings();
    std::filesystem::current_path(current);
    EXPECT_EQ(Settings.ConnectionParams().ServerID, 5);
    EXPECT_EQ(ReadFileText(FilePath()), before);
    // A relative path would have left a newly written file here.
    EXPECT_TRUE(std::filesystem::is_empty(other));
}

TEST_F(ServerSettings, AFailedSaveKeepsTheOldFile) {
    // Puts a good file in place first, so there is something for the failed save to preserve.
    Settings.SaveSettingsToConfigFile();
    const std::string before = ReadFileText(FilePath());
    Settings.ConnectionParams().ServerID = 1234;
    // Makes the write fail as on a full disk. The hook is not tied to the Settings object, so it
    // is cleared right after the call, before later saves.
    SetWriteFileFault([](const std::string&) { throw EWriteError("No space left on device"); });
    const auto error = testkit::CatchNative([&] { Settings.SaveSettingsToConfigFile(); });
    SetWriteFileFault(nullptr);
    ASSERT_TRUE(error);
    // The save reports its own code, 50446, and keeps the text of the underlying write error in
    // its message.
    EXPECT_EQ(error->NativeError(), 50446);
    EXPECT_NE(error->Message().find("No space left on device"), std::string::npos);
    EXPECT_EQ(ReadFileText(FilePath()), before);
    // Counts the folder's entries: only the settings file may remain, with no partly written file
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path()), {}), 1);

    // A password with a line break would make lines of its own: refused, the file kept.
    Settings.ConnectionParams().CryptoParams().SetPassword("a\n[Server Databases]");
    // The write fault is cleared by now, so this refusal comes from the save itself, under the
    // same code as a failed write.
    EXPECT_EQ(testkit::NativeCodeOf([&] { Settings.SaveSettingsToConfigFile(); }), 50446);
    EXPECT_EQ(ReadFileText(FilePath()), before);
}

// Two kinds of failure have separate codes: 50445 when the path cannot be read as a file, 50447
// when the file is over the size limit.
TEST_F(ServerSettings, UnreadableAndOversizedFiles) {
    std::filesystem::create_directories(FilePath()); // a folder by that name
    EXPECT_EQ(testkit::NativeCodeOf([&] { Settings.LoadSettingsFromConfigFile(); }), 50445);
    std::filesystem::remove(FilePath());
    WriteFile("");
    // Extends the empty file to one byte past the limit without the test having to build that much
    // text; the added bytes read as zeros.
    std::filesystem::resize_file(FilePath(), MaxConfigFileSize + 1);
    EXPECT_EQ(testkit::NativeCodeOf([&] { Settings.LoadSettingsFromConfigFile(); }), 50447);
    EXPECT_EQ(Settings.GetDatabaseCount(), 1); // nothing was read
}

} // namespace
} // namespace qvl
