// ipmi-request: sends one request through the IPMI library over the real kernel
// device interface (whatever serves /dev/ipmi0) and prints the outcome:
//   ipmi-request NETFN CMD [DATA...]      (hex bytes)
//   -> "result=N response=NN NN NN ..."
// The device tests use it to drive the product's own path against ipmi-sim.
#include <cstdio>
#include <cstdlib>

#include "platform/ZRMIPMIInterfaceImpl.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 2 + 253) {
        std::fprintf(stderr, "usage: ipmi-request NETFN CMD [DATA...]\n");
        return 2;
    }
    IPMICommandBuffer buffer{};
    buffer.requestLength = static_cast<std::uint32_t>(argc - 1);
    buffer.responseLength = 32;
    for (int i = 1; i < argc; ++i) {
        buffer.request[i - 1] = static_cast<std::uint8_t>(std::strtoul(argv[i], nullptr, 16));
    }
    std::uint32_t result = 0;
    {
        ZRMIPMIInterfaceImpl ipmi;
        result = ipmi.Initialize();
        if (result == 0) result = ipmi.IPMIRequest(&buffer);
        ipmi.Release();
    }
    // On a failed exchange the first three bytes still tell what came back.
    const std::uint32_t shown = result == 0 ? buffer.responseLength : 3;
    std::printf("result=%u response=", result);
    for (std::uint32_t i = 0; i < shown && i < sizeof buffer.response; ++i) {
        std::printf(i == 0 ? "%02x" : " %02x", buffer.response[i]);
    }
    std::printf("\n");
    return 0;
}
