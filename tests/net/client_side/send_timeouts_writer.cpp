// Reads rows of time-out inputs from stdin and prints the client's time-outs, for
// send_timeouts.py to check against an exact computation.
//   scale <encoded size> <packet size> <test packet count> <answer time> <min> <send>
//   tune <answer time> <min>
#include <cstdio>
#include <cstring>

#include "net/client_side/client_connection_manager.h"

int main() {
    char kind[16];
    for (int row = 0; row < 100000 && std::scanf("%15s", kind) == 1; ++row) {
        if (std::strcmp(kind, "scale") == 0) {
            long long size;
            int packet, count, minimum, send;
            unsigned answer;
            if (std::scanf("%lld %d %d %u %d %d", &size, &packet, &count, &answer, &minimum,
                           &send) != 6)
                return 2;
            const auto t = qvl::ScaledSendTimeOuts(size, packet, count, answer, minimum, send);
            std::printf("%d %d\n", t.SendTimeOut, t.ReceiveTimeOut);
        } else {
            unsigned answer;
            int minimum;
            if (std::scanf("%u %d", &answer, &minimum) != 2) return 2;
            std::printf("%d\n", qvl::TunedTimeOut(answer, minimum));
        }
    }
    return 0;
}
