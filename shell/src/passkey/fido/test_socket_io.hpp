#pragma once

#include <string>
#include <vector>

typedef struct fido_dev_io fido_dev_io_t;

namespace tavro::passkey {

// Test builds only: a test security key is a UNIX stream socket that carries
// each 64-byte CTAPHID report as exactly 64 bytes in each direction; the
// socket closing is the key being pulled out. libfido2 reaches it through
// its own seam for custom transports, so everything above runs unchanged.

// The sockets named in TAVRO_TEST_FIDO_DEVICES, separated by ':'.
std::vector<std::string> testSocketPaths();

// libfido2's I/O functions over such a socket.
const fido_dev_io_t& testSocketIo();

}
