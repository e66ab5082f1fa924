#pragma once

#include "passkey/core/device_secret.hpp"

namespace tavro::passkey {

// The device secret in the desktop's Secret Service (GNOME Keyring, KWallet
// and the like) through libsecret, in the default collection, which the
// login password unlocks, as the text "<secret in hex>:<generation>". A
// desktop without the service has no vault. Calls
// block on D-Bus, so they run on worker threads only.
class SecretServiceVault final : public DeviceSecretVault {
public:
    std::variant<KeptSecret, SecretMissing, VaultUnavailable> find(const Bytes& id) override;
    std::variant<std::monostate, VaultUnavailable, std::string> keep(const Bytes& id, const KeptSecret& kept) override;
    std::variant<bool, VaultUnavailable> holdsAnySecret() override;
    // Removes the secret kept under this id: true when there was one, false
    // when there was none; unavailable (locked, say) while one is left.
    std::variant<bool, VaultUnavailable> forget(const Bytes& id);
};

}
