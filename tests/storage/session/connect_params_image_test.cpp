/*
 * Writes connection parameters to their byte image, reads them back and compares the results.
 * NonDefaultParams builds a record through the client editor and then sets further fields by hand,
 * and ImageOf turns it into bytes. The tests either read that image whole or damage one place in
 * it and expect a particular native error code. Hosts and crypto settings do not cross over, and a
 * refused image must leave the target record as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/endian.h"
#include "storage/session/connect_params.h"
#include "storage/session/network_settings_editors.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

// A client editor's record with every numeric field changed from its default, and hosts and
// crypto set.
TQVLConnectParams NonDefaultParams() {
    TQVLClientConnectParamsEditor editor;
    editor.LocalHost = "192.168.1.2";
    editor.RemoteHost = "server.example";
    editor.ServerID = 17;
    editor.SetLocalPort(4001);
    editor.CryptoParams().SetPassword("password");
    editor.CryptoParams().SetCryptoAlgorithm(craBlowfish);
    auto& settings = editor.NetworkSettings();
    settings.SetPacketSize(1300);
    settings.MaxThreadCount = 50;
    settings.DisconnectRetryCount = 13;
    settings.CommandRetryCount = 6;
    settings.ConnectRetryCount = 31;
    settings.UseServerSettings = true;
    TQVLConnectParams params;
    // The direct assignments follow this call so that the editor's values cannot overwrite them.
    editor.GetConnectParams(params);
    params.ConnectionParamsTunning = true;
    params.KeepConnection = true;
    params.TestPacketCount = 12;
    params.ServerReceiveTimeOut = 600001;
    params.PingCount = 9;
    params.CompressionAlgorithm = caPPM;
    params.CompressionMode = 9;
    return params;
}

std::vector<uint8_t> ImageOf(const TQVLConnectParams& Params) {
    std::vector<uint8_t> image(ConnectParamsImageSize);
    WriteConnectParamsImage(Params, image.data());
    return image;
}

TEST(ConnectParamsImage, RoundTripKeepsEveryNumericFieldAndNoHostOrCrypto) {
    const TQVLConnectParams params = NonDefaultParams();
    std::vector<uint8_t> image = ImageOf(params);
    for (int32_t i = ConnectParamsCryptoOffset;
         i < ConnectParamsCryptoOffset + ConnectParamsCryptoSize; ++i)
        ASSERT_EQ(image[i], 0) << i;
    // Zeros are expected at these places although the record has both hosts set.
    for (int32_t i : {2, 3, 4, 5, 10, 11, 12, 13})
        ASSERT_EQ(image[i], 0) << i;
    EXPECT_EQ(LoadLE<int32_t>(image.data() + 22), 1300); // PacketSize
    EXPECT_EQ(image[253], qvlUDP);

    // The image grows from 254 to 258 bytes. The reader accepts this size too, and the comparison
    // below shows that the 0xAB tail changes no parameter.
    image.resize(ConnectParamsAnswerSize, 0xAB); // a connect answer: the session id follows
    TQVLConnectParams read;
    // A host already in the target has to be cleared by reading, not just left alone.
    read.RemoteHost = "kept?";
    ReadConnectParamsImage(image.data(), image.size(), read);
    EXPECT_TRUE(read.RemoteHost.empty());
    EXPECT_TRUE(read.LocalHost.empty());
    EXPECT_TRUE(read.CryptoInfo.Password.empty());
    EXPECT_EQ(read.CryptoInfo.CryptoAlgorithm, 0);
    // Every numeric field: the image of what was read equals the image written.
    EXPECT_EQ(ImageOf(read), ImageOf(params));
    EXPECT_EQ(read.ServerID, 17);
    EXPECT_EQ(read.LocalPort, 4001);
    EXPECT_EQ(read.ServerReceiveTimeOut, 600001);
    EXPECT_TRUE(read.KeepConnection);
    EXPECT_TRUE(read.UseServerSettings);
}

TEST(ConnectParamsImage, HostileImagesAreRefusedAndLeaveTheRecord) {
    const std::vector<uint8_t> good = ImageOf(NonDefaultParams());
    struct TCase {
        const char* Name;
        int32_t Offset; // -1: no change of bytes
        int64_t Value;  // stored as Int32, or as a byte at offsets above 250
        size_t Size;
        int32_t Code;
    };
    // A packet size of -1 is also below 128, yet it expects 50442, the code for negative numbers,
    // so the sign has to be tested before the range.
    const TCase cases[] = {
        {"empty", -1, 0, 0, 50440},
        {"one short", -1, 0, 253, 50440},
        {"between", -1, 0, 255, 50440},
        {"one past the answer", -1, 0, 259, 50440},
        {"UDP packet above 65507", 22, 65508, 254, 50441},
        {"packet below 128", 22, 127, 254, 50441},
        {"negative packet", 22, -1, 254, 50442},
        {"negative remote port", 6, -5, 254, 50442},
        {"negative time-out", 46, -1, 254, 50442},
        {"negative count", 146, INT32_MIN, 254, 50442},
        {"unknown protocol", 253, 2, 254, 50443},
        {"unknown compression", 251, 4, 254, 50444},
        {"compression level", 252, 10, 254, 50444},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> image = good;
        // Keeps at least one byte so that data() is a usable pointer in the empty case; the reader
        // is still told c.Size, which is 0 there.
        image.resize(std::max<size_t>(c.Size, 1));
        // Offsets above 250 are single bytes. An Int32 stored at 253 would run past the end of a
        // 254-byte image.
        if (c.Offset > 250)
            image[c.Offset] = static_cast<uint8_t>(c.Value);
        else if (c.Offset >= 0)
            StoreLE<int32_t>(image.data() + c.Offset, static_cast<int32_t>(c.Value));
        TQVLConnectParams read;
        // A marker that must survive the refusal: the packet size may not be stored before the
        // whole image has been accepted.
        read.PacketSize = 77;
        EXPECT_EQ(
            testkit::NativeCodeOf([&] { ReadConnectParamsImage(image.data(), c.Size, read); }),
            c.Code);
        EXPECT_EQ(read.PacketSize, 77);
    }
    // TCP takes packet sizes up to 1000000000; ServerID -1 is a server's own id.
    std::vector<uint8_t> image = good;
    image[253] = qvlTCP;
    StoreLE<int32_t>(image.data() + 22, 1000000000);
    StoreLE<int32_t>(image.data() + 18, -1);
    TQVLConnectParams read;
    ReadConnectParamsImage(image.data(), image.size(), read);
    EXPECT_EQ(read.PacketSize, 1000000000);
    EXPECT_EQ(read.ServerID, -1);
    // One above the TCP limit gives the same code as a UDP packet that is too large.
    StoreLE<int32_t>(image.data() + 22, 1000000001);
    EXPECT_EQ(testkit::NativeCodeOf([&] { ReadConnectParamsImage(image.data(), 254, read); }),
              50441);
}

} // namespace
} // namespace qvl
