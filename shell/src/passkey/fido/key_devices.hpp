#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct fido_dev fido_dev_t;

namespace tavro::passkey {

// A security key as the system lists it: a hidraw device, or in test builds
// a test socket that stands for one.
struct KeyLocation {
    std::string path;
    bool testSocket = false;
    bool operator==(const KeyLocation&) const = default;
};

struct FidoDeviceFree {
    void operator()(fido_dev_t* device) const;
};
// An open key; closing and freeing it go together.
using FidoDevice = std::unique_ptr<fido_dev_t, FidoDeviceFree>;

// The keys plugged in now: the system's FIDO devices, and in builds with
// the test control channel the sockets named in TAVRO_TEST_FIDO_DEVICES.
std::vector<KeyLocation> findKeys();

// Opens a key, waiting at most timeoutMs for it to answer (opening talks to
// it); the libfido2 error code when it cannot. The device keeps the time-out.
struct OpenedKey {
    FidoDevice device;
    int error = 0;
};
OpenedKey openKey(const KeyLocation& location, int timeoutMs);

// Sets libfido2 up once per process.
void initialiseFido();

}
