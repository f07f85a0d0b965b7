#pragma once
// Loopback ports for servers that a test starts itself.

namespace test_support {

// A port on 127.0.0.1 that nothing is bound to at the moment of the call, below the kernel's
// ephemeral range.
int free_port();

// True when something accepts connections on 127.0.0.1:port.
bool port_open(int port);

}  // namespace test_support
