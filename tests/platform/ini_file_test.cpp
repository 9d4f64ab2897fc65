/*
 * Exercises an INI store held in memory, together with a helper that replaces files on disk. Text
 * enters by parsing or by single writes, lookups ignore case, and GetText returns a tidied form
 * that the tests compare whole. A saved file is also read by Python's configparser, as a check
 * that does not depend on the parser here. The last test injects a fault to show what a failed
 * replacement leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/exception.h"
#include "platform/ini_file.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using testkit::ReadFileText;

TEST(IniFile, NamesIgnoreCaseAndKeepTheirOrder) {
    TIniFile ini;
    // One text packs the parsing edge cases. The key before any section and the line without an
    // equals sign are dropped, the later [SECOND] continues [Second], and the unclosed header
    // opens nothing, so y lands in the section that is still current.
    ini.SetText("; comment\r\n"
                "orphan=before any section\n"
                "[Second]\n"
                "  Beta = two words  \r\n"
                "alpha=1\n"
                "beta=ignored, the first value counts\n"
                "no equals sign\n"
                "[first]\n"
                "x=\n"
                "[SECOND]\n"
                "gamma=3\n"
                "[unclosed\n"
                "y=stays in [SECOND]\n");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Second", "first"}));
    EXPECT_EQ(ini.ReadSection("second"), (std::vector<std::string>{"Beta", "alpha", "gamma", "y"}));
    EXPECT_EQ(ini.ReadString("SECOND", "BETA", "-"), "two words");
    // A key that is present but empty gives its empty text; the default is for missing keys.
    EXPECT_EQ(ini.ReadString("First", "X", "-"), "");
    EXPECT_EQ(ini.ReadString("second", "y", "-"), "stays in [SECOND]");
    EXPECT_EQ(ini.ReadString("first", "orphan", "-"), "-");
    EXPECT_EQ(ini.ReadString("missing", "x", "default"), "default");
    EXPECT_TRUE(ini.ValueExists("second", "GAMMA"));
    EXPECT_FALSE(ini.SectionExists("unclosed"));

    ini.WriteString("SECOND", "ALPHA", "9"); // replaces, keeping the first spelling and place
    ini.WriteString("Third", "k", "v");
    // The comment and the dropped lines are gone, the spaces around the equals sign are trimmed,
    // and a blank line closes each section.
    EXPECT_EQ(ini.GetText(), "[Second]\nBeta=two words\nalpha=9\ngamma=3\ny=stays in [SECOND]\n\n"
                             "[first]\nx=\n\n[Third]\nk=v\n\n");
    ini.DeleteKey("second", "alpha");
    ini.EraseSection("FIRST");
    EXPECT_EQ(ini.GetText(), "[Second]\nBeta=two words\ngamma=3\ny=stays in [SECOND]\n\n"
                             "[Third]\nk=v\n\n");
    EXPECT_EQ(ini.ReadString("third", "k", "-"), "v");
}

TEST(IniFile, IntegersAndBooleans) {
    TIniFile ini;
    ini.SetText("[s]\nzero=0\nneg=-2147483648\nbig=2147483648\nword=ten\nhex=$10\nspace=  12 \n"
                "empty=\nfrac=1.5\n");
    // Each row: key and what ReadInteger gives with the default 7.
    const std::pair<const char*, int32_t> cases[] = {
        {"zero", 0},   {"neg", -2147483648}, {"big", 7},  {"word", 7}, {"hex", 16},
        {"space", 12}, {"empty", 7},         {"frac", 7}, {"none", 7},
    };
    // The range ends exactly at int32_t: neg is INT32_MIN and is taken, big is one above INT32_MAX
    // and gives the default. A dollar sign marks hexadecimal, so $10 is 16.
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(ini.ReadInteger("s", key, 7), expected) << key;
    EXPECT_FALSE(ini.ReadBool("s", "zero", true));
    EXPECT_TRUE(ini.ReadBool("s", "neg", false));
    // A text that is not a number yields the default, so both defaults are tried to show that the
    // result follows it.
    EXPECT_TRUE(ini.ReadBool("s", "word", true));
    EXPECT_FALSE(ini.ReadBool("s", "word", false));

    ini.WriteBool("b", "yes", true);
    ini.WriteBool("b", "no", false);
    ini.WriteInteger("b", "n", -5);
    // Cutting at [b] leaves out the section s that was parsed above.
    EXPECT_EQ(ini.GetText().substr(ini.GetText().find("[b]")), "[b]\nyes=1\nno=0\nn=-5\n\n");
}

TEST(IniFile, LineBreaksCannotBeWritten) {
    TIniFile ini;
    // Written as it stands, this value would read back as a new section header after the line
    // break.
    EXPECT_THROW(ini.WriteString("s", "Password", "a\n[Server Databases]"), EConvertError);
    EXPECT_THROW(ini.WriteString("s\r", "k", "v"), EConvertError);
    EXPECT_THROW(ini.WriteString("s", "k\n", "v"), EConvertError);
    // The refused writes leave nothing behind, not even an empty section s.
    EXPECT_TRUE(ini.GetText().empty());
}

TEST(IniFile, AgreesWithPythonConfigparser) {
    testkit::TempDir dir;
    TIniFile ini;
    ini.WriteString("Server Connection Parameters", "Protocol", "TCP and UDP");
    ini.WriteInteger("Server Connection Parameters", "LocalPortTCP", 12008);
    ini.WriteString("Database 1", "DatabaseFileName", "/data/a b.qvd");
    ini.WriteBool("Database 1", "Flag", true);
    const std::string fileName = dir.File("oracle.ini");
    ini.SaveToFile(fileName, 0600);
    // The script switches off interpolation, so a percent sign has no special meaning, and sets
    // optionxform, because configparser lower-cases keys by default.
    const std::string script = "import configparser,sys\n"
                               "c=configparser.ConfigParser(interpolation=None)\n"
                               "c.optionxform=str\n"
                               "c.read(sys.argv[1])\n"
                               "for s in c.sections():\n"
                               "  for k,v in c.items(s): print(s+'|'+k+'|'+v)\n";
    const std::string scriptName = dir.File("oracle.py");
    std::ofstream(scriptName) << script;
    FILE* pipe = ::popen(("python3 " + scriptName + " " + fileName).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    // popen starts a shell, so a missing python3 does not make it return null; it shows up as a
    // nonzero exit status once the pipe is closed.
    if (::pclose(pipe) != 0) GTEST_SKIP() << "python3 is not available";
    EXPECT_EQ(output, "Server Connection Parameters|Protocol|TCP and UDP\n"
                      "Server Connection Parameters|LocalPortTCP|12008\n"
                      "Database 1|DatabaseFileName|/data/a b.qvd\n"
                      "Database 1|Flag|1\n");
    TIniFile back;
    back.SetText(ReadFileText(fileName));
    EXPECT_EQ(back.GetText(), ini.GetText());
}

TEST(IniFile, FilesAreReadWithinTheirBound) {
    testkit::TempDir dir;
    EXPECT_THROW(TIniFile().LoadFromFile(dir.File("missing.ini"), 100), EFOpenError);
    // The temporary stream closes at the end of the statement, so the data is on file before the
    // load. The file holds 4 + 4 + 200 + 1 = 209 bytes, over the bound of 100 and under 300.
    std::ofstream(dir.File("big.ini")) << "[s]\nkey=" << std::string(200, 'x') << "\n";
    TIniFile ini;
    EXPECT_THROW(ini.LoadFromFile(dir.File("big.ini"), 100), EReadError);
    ini.LoadFromFile(dir.File("big.ini"), 300);
    EXPECT_EQ(ini.ReadString("s", "key", "").size(), 200u);
}

TEST(WriteFileReplacing, NewFileIsPrivateAndAFailedWriteKeepsTheOld) {
    testkit::TempDir dir;
    const std::string fileName = dir.File("settings.ini");
    std::ofstream(fileName) << "old";
    ::chmod(fileName.c_str(), 0644);
    // With an empty mask the file's mode depends only on the call under test. The mask belongs to
    // the whole process, so it is put back at once.
    const mode_t oldMask = ::umask(0);
    WriteFileReplacing(fileName, "new", 0600);
    ::umask(oldMask);
    EXPECT_EQ(ReadFileText(fileName), "new");
    struct stat status {};
    ASSERT_EQ(::stat(fileName.c_str(), &status), 0);
    // The old file had mode 0644, so 0600 shows that the mode comes from the argument and is not
    // inherited.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    std::string seen;
    // The hook gets the name of the new file once its text can be read there but before it takes
    // the old one's place. Throwing at this point imitates a write that fails late.
    SetWriteFileFault([&](const std::string& NewFileName) {
        seen = ReadFileText(NewFileName);
        throw EWriteError("injected");
    });
    EXPECT_THROW(WriteFileReplacing(fileName, "newer", 0600), EWriteError);
    // The hook outlives the call that used it, so it must be cleared or later writes would throw
    // too.
    SetWriteFileFault(nullptr);
    EXPECT_EQ(seen, "newer");
    EXPECT_EQ(ReadFileText(fileName), "new");
    // A single directory entry means that the half-finished file was removed as well.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

    // A folder that does not exist: nothing is made.
    EXPECT_THROW(WriteFileReplacing(dir.File("none/x.ini"), "x", 0600), EFCreateError);
}

} // namespace
} // namespace qvl
