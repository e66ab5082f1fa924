#pragma once

#include "bytes.hpp"
#include "secret.hpp"

#include <string>
#include <variant>

namespace tavro::passkey {

// A random secret kept by the desktop (its Secret Service) rather than in the
// store file, so that a copy of the file alone is worthless: every PIN guess
// needs the secret, and without it no byte of the file can be changed
// unseen. The keyring of the login holds it, locked by the login password.
constexpr std::size_t deviceSecretSize = 32;

struct SecretMissing {
};

// The secret, and the generation of the store that was last written with it.
struct KeptSecret {
    SecretBytes secret;
    std::uint64_t generation = 0;
};

// The desktop offers no place for secrets, it could not be reached, or it
// keeps its secrets locked (its unlock prompt was dismissed). A locked
// keyring still holds its secrets: nothing may treat them as gone.
struct VaultUnavailable {
    std::string reason;
    bool locked = false;
};

class DeviceSecretVault {
public:
    virtual ~DeviceSecretVault() = default;

    // The secret kept under this id.
    virtual std::variant<KeptSecret, SecretMissing, VaultUnavailable> find(const Bytes& id) = 0;

    // Keeps a secret under its id, a new one or with a new generation.
    // VaultUnavailable means there is no vault to bind to; a string is a
    // vault that refused.
    virtual std::variant<std::monostate, VaultUnavailable, std::string> keep(const Bytes& id, const KeptSecret& kept) = 0;

    // Whether it keeps the secret of any store of this program, locked or
    // not. A store bound to nothing that appears beside such a secret is a
    // copy put back from before the device was bound or reset.
    virtual std::variant<bool, VaultUnavailable> holdsAnySecret() = 0;
};

}
