// Fuzzes the store reader and the CBOR decoder with what a damaged or
// planted store file can hold. The first byte picks whether the tag at the
// end is made right for the rest, so that the fuzzer also reaches the header
// behind it; the rest is the file.
#include "passkey/core/cbor.hpp"
#include "passkey/core/store_format.hpp"

#include <cstdlib>
#include <sodium.h>

using namespace tavro::passkey;

namespace {

const SecretBytes& tagKey()
{
    static const SecretBytes key = storeTagKey(SecretBytes(std::string_view("a device secret for the fuzzer, 32")));
    return key;
}

bool bound(const Bytes& file)
{
    auto id = readDeviceSecretId(file);
    auto* found = std::get_if<std::optional<Bytes>>(&id);
    return found && found->has_value();
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        std::abort();
    bool fixTag = data[0] & 1;
    Bytes file(data + 1, data + size);

    cbor::decode(file, maxHeaderItems);
    cbor::decodePrefix(file);

    bool isBound = bound(file);
    const SecretBytes noKey;
    const SecretBytes& key = isBound ? tagKey() : noKey;
    if (fixTag && file.size() >= 32) {
        crypto_generichash(file.data() + file.size() - 32, 32, file.data(), file.size() - 32, key.empty() ? nullptr : key.data(), key.size());
    }
    auto parsed = parseStoreFile(file, key);
    auto* store = std::get_if<StoreFile>(&parsed);
    if (!store)
        return 0;
    // What was read is written again and read back the same.
    StoreFile again = *store;
    again.header = encodeStoreHeader(again);
    auto reread = parseStoreFile(encodeStoreFile(again, key), key);
    auto* second = std::get_if<StoreFile>(&reread);
    if (!second || second->state != store->state || second->kdf != store->kdf || second->credentials != store->credentials
        || second->failedPins != store->failedPins || second->generation != store->generation || second->sealed != store->sealed || second->deviceSecretId != store->deviceSecretId)
        std::abort();
    return 0;
}
