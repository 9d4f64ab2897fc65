/*
 * Drives a crypto-parameter editor through its setters and reads the state back through its
 * getters and through GetCryptoParams, which copies it into a TQVLCryptoInfo record. The tests fix
 * how the pieces of state affect one another: a raw key empties the password, while vector writes
 * adjust the vector size and switch its use on. Refused calls must throw EQVLException with an
 * exact code and text and leave the checked state as it was. The raw-key test also passes the
 * exported record to EncryptBuffer to show that the edited key reaches the cipher.
 */
#include "codec/crypto_params_editor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/qvl_exception.h"

namespace qvl {
namespace {

TEST(CryptoParamsEditor, Defaults) {
    TQVLCryptoParamsEditor editor;
    TQVLCryptoInfo info;
    info.CryptoAlgorithm = craBlowfish;
    info.CryptoMode = acmECB;
    // The record starts with values that differ from the defaults, so the checks below pass only
    // if GetCryptoParams really overwrites the algorithm, the mode and the key bytes.
    std::memset(info.KeyInfo.Key, 0x77, sizeof(info.KeyInfo.Key));
    editor.GetCryptoParams(info);
    EXPECT_EQ(info.CryptoAlgorithm, craNone);
    EXPECT_EQ(info.CryptoMode, acmCTS);
    EXPECT_EQ(info.Password, "KTVlanterns");
    EXPECT_EQ(info.KeyInfo.KeySize, 56);
    for (uint8_t b : info.KeyInfo.Key)
        EXPECT_EQ(b, 0);
    for (uint8_t b : info.InitVector)
        EXPECT_EQ(b, 0);
    EXPECT_FALSE(info.UseInitVector);
    // The vector size is read from the editor and not from the record, because GetCryptoParams
    // leaves the record's InitVectorSize alone.
    EXPECT_EQ(editor.GetInitVectorSize(), 0);
    EXPECT_EQ(editor.MaxKeySize(), 56);
    EXPECT_EQ(editor.MaxInitVectorSize(), 32);
}

// One row of the refusal table: Call runs against a new editor and must throw with exactly this
// Code and Message. Name appears in the trace of a failing row.
struct Refusal {
    const char* Name;
    std::function<void(TQVLCryptoParamsEditor&)> Call;
    int32_t Code;
    std::string Message;
};

TEST(CryptoParamsEditor, CheckedAccessorsRefuseAndChangeNothing) {
    // 57 bytes, one more than the largest key, so the lambdas can pass sizes 57 and 33 along with
    // an array that really has that many bytes.
    const uint8_t key[57] = {};
    // The rejected value follows the prefix, as in "KeySize = 57". A key size of 56 is accepted,
    // so 57 is the first one refused, whereas an index of 56 is already out of range.
    const std::string keyMsg = "Error setting Key, invalid KeySize = ";
    const std::string ivMsg = "Error setting InitVector, invalid index = ";
    const std::vector<Refusal> cases = {
        {"read InitVector[32]", [](auto& e) { e.GetInitVectorAt(32); }, 10717,
         ivMsg + "32. Index should be >= 0 and < 32 - Native error: 10717"},
        {"read InitVector[-1]", [](auto& e) { e.GetInitVectorAt(-1); }, 10717,
         ivMsg + "-1. Index should be >= 0 and < 32 - Native error: 10717"},
        {"write InitVector[32]", [](auto& e) { e.SetInitVectorAt(32, 1); }, 10718,
         ivMsg + "32. Index should be >= 0 and < 32 - Native error: 10718"},
        {"SetKey 57", [&](auto& e) { e.SetKey(key, 57); }, 10719,
         keyMsg + "57. KeySize should be >= 0 and < 56 - Native error: 10719"},
        {"SetKey -1", [&](auto& e) { e.SetKey(key, -1); }, 10719,
         keyMsg + "-1. KeySize should be >= 0 and < 56 - Native error: 10719"},
        {"KeySize 57", [](auto& e) { e.SetKeySize(57); }, 10720,
         keyMsg + "57. KeySize should be >= 0 and < 56 - Native error: 10720"},
        {"KeySize -1", [](auto& e) { e.SetKeySize(-1); }, 10720,
         keyMsg + "-1. KeySize should be >= 0 and < 56 - Native error: 10720"},
        {"read Key[KeySize]", [](auto& e) { e.GetKeyAt(56); }, 10721,
         "Error setting Key, invalid index = 56. Index should be >= 0 and < 56 - Native error: "
         "10721"},
        {"write Key[-1]", [](auto& e) { e.SetKeyAt(-1, 1); }, 10722,
         "Error setting Key, invalid index = -1. Index should be >= 0 and < 56 - Native error: "
         "10722"},
        {"MakeRandomKey 57", [](auto& e) { e.MakeRandomKey(57); }, 10723,
         keyMsg + "57. KeySize should be >= 0 and < 56 - Native error: 10723"},
        {"MakeRandomInitVector 33", [](auto& e) { e.MakeRandomInitVector(33); }, 11984,
         ivMsg + "33. Index should be >= 0 and < 32 - Native error: 11984"},
        {"SetInitVector 33", [&](auto& e) { e.SetInitVector(key, 33); }, 11985,
         ivMsg + "33. Index should be >= 0 and < 32 - Native error: 11985"},
        {"InitVectorSize 33", [](auto& e) { e.SetInitVectorSize(33); }, 10727,
         ivMsg + "33. Index should be >= 0 and < 32 - Native error: 10727"},
        {"SetCryptoParams key size 57",
         [](auto& e) {
             TQVLCryptoInfo info;
             // Only the key size is wrong here; the password and algorithm would be acceptable.
             // The size therefore has to be checked before any field is taken over, or "other" and
             // craSquare would show up in the checks after the call.
             info.KeyInfo.KeySize = 57;
             info.Password = "other";
             info.CryptoAlgorithm = craSquare;
             e.SetCryptoParams(info);
         },
         10726, keyMsg + "57. KeySize should be >= 0 and < 56 - Native error: 10726"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TQVLCryptoParamsEditor editor;
        // craBlowfish is not the default, so an editor that fell back to its defaults on an error
        // could be told from one left unchanged.
        editor.SetCryptoAlgorithm(craBlowfish);
        try {
            c.Call(editor);
            // This failure does not end the test, so the state checks below still run when a call
            // is wrongly accepted.
            ADD_FAILURE() << "no error";
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), c.Code);
            EXPECT_EQ(e.Message(), c.Message);
        }
        // A raw key call that succeeds empties the password, so the default text still being here
        // shows that the refusal came before that step.
        EXPECT_EQ(editor.GetPassword(), "KTVlanterns");
        EXPECT_EQ(editor.GetKeySize(), 56);
        EXPECT_EQ(editor.GetInitVectorSize(), 0);
        EXPECT_FALSE(editor.GetUseInitVector());
        EXPECT_EQ(editor.GetCryptoAlgorithm(), craBlowfish);
    }
}

// Each of these calls puts raw key material in place of a password, so the password must be
// emptied even when the key size stays at 56 or becomes 0. Otherwise the record would carry a
// password that no longer belongs to the key.
TEST(CryptoParamsEditor, RawKeyClearsPassword) {
    const uint8_t key[3] = {9, 8, 7};
    const std::vector<std::pair<const char*, std::function<void(TQVLCryptoParamsEditor&)>>> cases =
        {
            {"Key[0]", [](auto& e) { e.SetKeyAt(0, 0x42); }},
            {"KeySize 56", [](auto& e) { e.SetKeySize(56); }},
            {"KeySize 0", [](auto& e) { e.SetKeySize(0); }},
            {"SetKey", [&](auto& e) { e.SetKey(key, 3); }},
            {"MakeRandomKey", [](auto& e) { e.MakeRandomKey(16); }},
        };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        TQVLCryptoParamsEditor editor;
        editor.SetPassword("secret");
        call(editor);
        EXPECT_EQ(editor.GetPassword(), "");
        TQVLCryptoInfo info;
        // The record holds an old password beforehand, which shows that an empty password is
        // written out too and not skipped as nothing to copy.
        info.Password = "stale";
        editor.GetCryptoParams(info);
        EXPECT_EQ(info.Password, "");
    }
    TQVLCryptoParamsEditor editor;
    editor.SetKey(key, 3);
    EXPECT_EQ(editor.GetKeySize(), 3);
    EXPECT_EQ(editor.GetKeyAt(2), 7);
    // Reading a key byte is bounded by the current KeySize and not by the maximum: with size 3,
    // index 2 gives 7 and index 3 throws.
    EXPECT_THROW(editor.GetKeyAt(3), EQVLException);
    editor.SetKeyAt(1, 0x11);
    EXPECT_EQ(editor.GetKey().Key[1], 0x11);

    // The raw key then drives buffer encryption.
    editor.SetCryptoAlgorithm(craRijndael_256);
    TQVLCryptoInfo info;
    editor.GetCryptoParams(info);
    // Built by hand from the edited bytes 9, 0x11, 7. The fields not set here keep the record's
    // own defaults, so equal ciphertext also needs those to agree with what the editor exported.
    TQVLCryptoInfo expected;
    expected.CryptoAlgorithm = craRijndael_256;
    expected.KeyInfo.Key[0] = 9;
    expected.KeyInfo.Key[1] = 0x11;
    expected.KeyInfo.Key[2] = 7;
    expected.KeyInfo.KeySize = 3;
    // EncryptBuffer works in place, hence two equal copies. Forty bytes are two and a half blocks
    // of 16, so an incomplete last block is covered as well.
    std::string a(40, 'x'), b(40, 'x');
    EncryptBuffer(info, a.data(), 40);
    EncryptBuffer(expected, b.data(), 40);
    EXPECT_EQ(a, b);
}

TEST(CryptoParamsEditor, RandomKeyAndVector) {
    TQVLCryptoParamsEditor a, b;
    a.MakeRandomKey(56);
    b.MakeRandomKey(56);
    EXPECT_NE(std::memcmp(a.GetKey().Key, b.GetKey().Key, 56), 0);
    // Zero is a valid key size and leaves an empty key instead of raising an error.
    a.MakeRandomKey(0);
    EXPECT_EQ(a.GetKeySize(), 0);

    // Without an argument the full 32 bytes are filled; with a size, the vector takes that size.
    // Both forms switch the vector on.
    a.MakeRandomInitVector();
    EXPECT_EQ(a.GetInitVectorSize(), 32);
    EXPECT_TRUE(a.GetUseInitVector());
    b.MakeRandomInitVector(4);
    EXPECT_EQ(b.GetInitVectorSize(), 4);
    EXPECT_TRUE(b.GetUseInitVector());
    // Vector bytes can be read up to index 31 whatever the current size is, and those past the 4
    // random ones are zero.
    for (int i = 4; i < 32; ++i)
        EXPECT_EQ(b.GetInitVectorAt(i), 0);
}

TEST(CryptoParamsEditor, InitVectorBytes) {
    TQVLCryptoParamsEditor editor;
    // Writing byte 5 to an empty vector grows its size to index + 1 = 6 and switches its use on.
    editor.SetInitVectorAt(5, 0x55);
    EXPECT_EQ(editor.GetInitVectorSize(), 6);
    EXPECT_TRUE(editor.GetUseInitVector());
    // A write below the current size changes the byte only: index 2 would need size 3, but the
    // size stays at 6.
    editor.SetInitVectorAt(2, 0x22);
    EXPECT_EQ(editor.GetInitVectorSize(), 6);
    EXPECT_EQ(editor.GetInitVectorAt(5), 0x55);
    EXPECT_EQ(editor.GetInitVector()[2], 0x22);
    EXPECT_EQ(editor.GetPassword(), "KTVlanterns"); // vector bytes keep the password

    const uint8_t vector[32] = {1, 2, 3};
    // Switched off first, so that the check below shows SetInitVector turning it on again. Unlike
    // a single byte write, SetInitVector replaces the size, here shrinking it from 6 to 3.
    editor.SetUseInitVector(false);
    editor.SetInitVector(vector, 3);
    EXPECT_EQ(editor.GetInitVectorSize(), 3);
    EXPECT_TRUE(editor.GetUseInitVector());
    editor.SetInitVector(vector, 32);
    EXPECT_EQ(editor.GetInitVectorSize(), 32);
}

TEST(CryptoParamsEditor, RecordRoundTrip) {
    TQVLCryptoInfo in;
    in.CryptoAlgorithm = craTwofish_256;
    in.CryptoMode = acmOFB;
    in.Password = "pw";
    in.UseInitVector = true;
    in.InitVectorSize = 12; // never taken
    in.KeyInfo.KeySize = 20;
    // The last byte of the 20-byte key and the last byte of the vector are marked, so a copy that
    // stops early would be noticed.
    in.KeyInfo.Key[19] = 0xEE;
    in.InitVector[31] = 0xDD;
    TQVLCryptoParamsEditor editor;
    editor.SetCryptoParams(in);
    EXPECT_EQ(editor.GetInitVectorSize(), 0);
    EXPECT_EQ(editor.GetPassword(), "pw");

    // Out-of-range algorithm and mode keep the editor's values.
    TQVLCryptoInfo bad = in;
    // Both values lie outside their ranges. They are passed over without an error, while the rest
    // of the record, such as the new password, is still taken. A bad key size, in contrast,
    // refuses the whole record.
    bad.CryptoAlgorithm = 13;
    bad.CryptoMode = 9;
    bad.Password = "new";
    editor.SetCryptoParams(bad);
    EXPECT_EQ(editor.GetCryptoAlgorithm(), craTwofish_256);
    EXPECT_EQ(editor.GetCryptoMode(), acmOFB);
    EXPECT_EQ(editor.GetPassword(), "new");

    TQVLCryptoInfo out;
    // A preset 7 that must survive: the vector size is not exchanged through the record in either
    // direction.
    out.InitVectorSize = 7;
    editor.GetCryptoParams(out);
    EXPECT_EQ(out.InitVectorSize, 7);
    EXPECT_EQ(out.CryptoAlgorithm, craTwofish_256);
    EXPECT_EQ(out.CryptoMode, acmOFB);
    EXPECT_EQ(out.Password, "new");
    EXPECT_TRUE(out.UseInitVector);
    EXPECT_EQ(out.KeyInfo.KeySize, 20);
    EXPECT_EQ(out.KeyInfo.Key[19], 0xEE);
    EXPECT_EQ(out.InitVector[31], 0xDD);
}

TEST(CryptoParamsEditor, Assign) {
    TQVLCryptoParamsEditor source;
    source.SetCryptoAlgorithm(craSquare);
    source.SetCryptoMode(acmCFB8);
    source.SetInitVectorAt(9, 0x99); // InitVectorSize 10, not copied
    source.SetPassword("copied");
    TQVLCryptoParamsEditor target;
    target.Assign(&source);
    EXPECT_EQ(target.GetCryptoAlgorithm(), craSquare);
    EXPECT_EQ(target.GetCryptoMode(), acmCFB8);
    EXPECT_EQ(target.GetInitVectorAt(9), 0x99);
    EXPECT_TRUE(target.GetUseInitVector());
    EXPECT_EQ(target.GetInitVectorSize(), 0);
    EXPECT_EQ(target.GetPassword(), "copied");
    // Nothing to copy from: no change, and the own password survives assigning to itself.
    target.Assign(nullptr);
    target.Assign(&target);
    EXPECT_EQ(target.GetPassword(), "copied");
    // The password passed in comes from the same editor, so the setter must not drop its old text
    // before it has taken over the new one.
    target.SetPassword(target.GetPassword());
    EXPECT_EQ(target.GetPassword(), "copied");
}

} // namespace
} // namespace qvl
