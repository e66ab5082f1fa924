#include "passkey/keyring/secret_service_vault.hpp"

#include "glib/gobject_ptr.hpp"

#include <cstring>
#include <libsecret/secret.h>
#include <sodium.h>

namespace tavro::passkey {

namespace {

const SecretSchema* deviceSecretSchema()
{
    static const SecretSchema schema = {
        "finance.tavro.PasskeyDeviceSecret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "store", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
    };
    return &schema;
}

std::string hexOf(const std::uint8_t* data, std::size_t size)
{
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), data, size);
    text.pop_back();
    return text;
}

// The attributes that name one store's secret.
struct Attributes {
    explicit Attributes(const Bytes& id)
        : table(g_hash_table_new(g_str_hash, g_str_equal))
        , idText(hexOf(id.data(), id.size()))
    {
        g_hash_table_insert(table, const_cast<char*>("store"), idText.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    GHashTable* table;
    std::string idText;
};

// No bus, no service on it, or no way to start one: the desktop offers no
// Secret Service. A service that answered and refused is something else.
bool meansNoService(const GError* error)
{
    if (error->domain == G_DBUS_ERROR)
        return error->code != G_DBUS_ERROR_ACCESS_DENIED && error->code != G_DBUS_ERROR_AUTH_FAILED;
    if (error->domain == G_IO_ERROR)
        return error->code != G_IO_ERROR_CANCELLED;
    return error->domain == G_SPAWN_ERROR;
}

// Frees a password from libsecret with its wiping free.
struct PasswordDeleter {
    void operator()(gchar* password) const { secret_password_free(password); }
};

}

std::variant<SecretBytes, SecretMissing, VaultUnavailable> SecretServiceVault::find(const Bytes& id)
{
    Attributes attributes(id);
    GErrorPtr error;
    std::unique_ptr<gchar, PasswordDeleter> password(
        secret_password_lookupv_sync(deviceSecretSchema(), attributes.table, nullptr, GErrorOut(error)));
    if (error)
        return VaultUnavailable { error->message };
    if (!password)
        return SecretMissing {};
    SecretBytes secret(deviceSecretSize);
    std::size_t length = 0;
    if (sodium_hex2bin(secret.data(), secret.size(), password.get(), std::strlen(password.get()), nullptr, &length, nullptr) != 0
        || length != deviceSecretSize)
        return VaultUnavailable { "the keyring holds a malformed passkey secret" };
    return secret;
}

std::variant<std::monostate, VaultUnavailable, std::string> SecretServiceVault::keep(const Bytes& id, const SecretBytes& secret)
{
    Attributes attributes(id);
    std::string text = hexOf(secret.data(), secret.size());
    GErrorPtr error;
    gboolean kept = secret_password_storev_sync(deviceSecretSchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
        "Tavro Finance passkeys on this device", text.c_str(), nullptr, GErrorOut(error));
    sodium_memzero(text.data(), text.size());
    if (error && meansNoService(error.get()))
        return VaultUnavailable { error->message };
    if (error)
        return std::string(error->message);
    if (!kept)
        return std::string("the keyring refused it");
    return std::monostate {};
}

bool SecretServiceVault::forget(const Bytes& id)
{
    Attributes attributes(id);
    GErrorPtr error;
    return secret_password_clearv_sync(deviceSecretSchema(), attributes.table, nullptr, GErrorOut(error));
}

}
