// Fuzzes the reading of a security key's answers, which come from a USB
// device and are not trusted: the wrapped authenticator data of an
// assertion, a new credential's authenticator data and its COSE key. The
// first byte picks what the rest is read as, and whether its first 32 bytes
// are made the right relying party hash, so that the fuzzer also reaches
// what lies behind that check.
#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_reply.hpp"

#include <algorithm>
#include <cstdlib>

using namespace tavro::passkey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const Bytes rpIdHash = sha256(bytesOf("localhost"));
    auto aimed = [&](Bytes bytes) {
        if ((data[0] & 4) && bytes.size() >= rpIdHash.size())
            std::copy(rpIdHash.begin(), rpIdHash.end(), bytes.begin());
        return bytes;
    };
    Bytes reply(data + 1, data + size);
    if ((data[0] & 3) != 0)
        reply = aimed(std::move(reply));
    switch (data[0] & 3) {
    case 0: {
        auto unwrapped = unwrapAuthenticatorData(reply);
        if (auto* inner = std::get_if<Bytes>(&unwrapped))
            readKeyAssertion(aimed(*inner), "localhost");
        break;
    }
    case 1: {
        auto read = readKeyRegistration(reply, "localhost");
        // What is accepted holds together: a P-256 point and a credential id.
        if (auto* registration = std::get_if<KeyRegistration>(&read)) {
            if (registration->publicKeySpki.size() != 91 || registration->credentialId.empty())
                std::abort();
        }
        break;
    }
    case 2:
        readKeyAssertion(reply, "localhost");
        break;
    default:
        es256KeyInfo(reply);
        break;
    }
    return 0;
}
