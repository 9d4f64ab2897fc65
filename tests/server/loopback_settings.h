// Settings the tests give remote database components that reach a server on the loopback.
#pragma once

namespace qvl::testkit {

// The network settings of a remote database component the tests point at a server process on
// the loopback: short connects and waits, so a failure shows within seconds.
template <typename TSettings> void UseLoopbackTestSettings(TSettings& Settings) {
    Settings.ConnectRetryCount = 3;
    Settings.ConnectDelay = 300;
    Settings.StartReceiveTimeOut = 5000;
    Settings.ReceiveTimeOut = 10000;
    Settings.DisconnectRetryCount = 1;
    Settings.DisconnectDelay = 100;
    Settings.WaitForTimeOut = 2000;
}

} // namespace qvl::testkit
