/*
 * Lists the FIDO devices libfido2 can see and opens one of them, handing it back in an owning
 * pointer that closes and frees it together. Each location that findKeys returns carries a flag
 * saying whether it is a test socket, and openKey chooses the way to open it by that flag. Both
 * set libfido2 up first, so a caller need not do so. When opening fails, the device is null and
 * the libfido2 error code stands beside it.
 */
#include "passkey/fido/key_devices.hpp"

#if TAVRO_TEST_FIDO_DEVICES
#include "passkey/fido/test_socket_io.hpp"
#endif

#include <fido.h>
#include <mutex>
#include <sys/stat.h>

namespace tavro::passkey {

namespace {

constexpr std::size_t maxKeys = 16;

// libfido2 frees the array by the length it was allocated with, so the deleter carries that count:
// 1 for a test key, maxKeys for a scan.
struct InfoListFree {
    std::size_t count;
    void operator()(fido_dev_info_t* list) const { fido_dev_info_free(&list, count); }
};
using InfoList = std::unique_ptr<fido_dev_info_t, InfoListFree>;

#if TAVRO_TEST_FIDO_DEVICES
// A socket that is no longer there is a key pulled out for good.
bool isSocket(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

OpenedKey openTestKey(const std::string& path, int timeoutMs)
{
    InfoList list(fido_dev_info_new(1), InfoListFree { 1 });
    if (!list)
        return { nullptr, FIDO_ERR_INTERNAL };
    int error = fido_dev_info_set(list.get(), 0, path.c_str(), "Tavro", "Test security key", &testSocketIo(), nullptr);
    if (error != FIDO_OK)
        return { nullptr, error };
    FidoDevice device(fido_dev_new_with_info(fido_dev_info_ptr(list.get(), 0)));
    if (!device)
        return { nullptr, FIDO_ERR_INTERNAL };
    // libfido2 1.12 reads nothing (rx_len 0) unless the device has the I/O
    // functions set on it too, beside the ones in its info.
    error = fido_dev_set_io_functions(device.get(), &testSocketIo());
    // Each step runs only while the ones before it succeeded, so error ends up holding the first
    // failure. The time-out has to be in place before the opening, which already talks to the key.
    if (error == FIDO_OK)
        error = fido_dev_set_timeout(device.get(), timeoutMs);
    if (error == FIDO_OK)
        error = fido_dev_open_with_info(device.get());
    if (error != FIDO_OK)
        return { nullptr, error };
    return { std::move(device), FIDO_OK };
}
#endif

}

void FidoDeviceFree::operator()(fido_dev_t* device) const
{
    // Closing a device that is not open only returns an error.
    fido_dev_close(device);
    fido_dev_free(&device);
}

void initialiseFido()
{
    static std::once_flag once;
    std::call_once(once, [] { fido_init(0); });
}

std::vector<KeyLocation> findKeys()
{
    initialiseFido();
    std::vector<KeyLocation> keys;
    InfoList list(fido_dev_info_new(maxKeys), InfoListFree { maxKeys });
    std::size_t found = 0;
    // A listing that fails adds nothing and is not reported: the caller then sees no system keys,
    // just as when none is plugged in.
    if (list && fido_dev_info_manifest(list.get(), maxKeys, &found) == FIDO_OK) {
        for (std::size_t index = 0; index < found; ++index)
            keys.push_back({ fido_dev_info_path(fido_dev_info_ptr(list.get(), index)), false });
    }
#if TAVRO_TEST_FIDO_DEVICES
    for (const auto& path : testSocketPaths()) {
        if (isSocket(path))
            keys.push_back({ path, true });
    }
#endif
    return keys;
}

OpenedKey openKey(const KeyLocation& location, int timeoutMs)
{
    initialiseFido();
#if TAVRO_TEST_FIDO_DEVICES
    if (location.testSocket)
        return openTestKey(location.path, timeoutMs);
#endif
    // Reached with the flag set only in builds without test sockets; the path is then refused
    // instead of being passed to libfido2 as a device.
    if (location.testSocket)
        return { nullptr, FIDO_ERR_INVALID_ARGUMENT };
    FidoDevice device(fido_dev_new());
    if (!device)
        return { nullptr, FIDO_ERR_INTERNAL };
    // Without it libfido2 waits for ever for a device that never answers.
    int error = fido_dev_set_timeout(device.get(), timeoutMs);
    if (error == FIDO_OK)
        error = fido_dev_open(device.get(), location.path.c_str());
    if (error != FIDO_OK)
        return { nullptr, error };
    return { std::move(device), FIDO_OK };
}

}
