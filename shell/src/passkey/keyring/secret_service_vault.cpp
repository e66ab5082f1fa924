#include "passkey/keyring/secret_service_vault.hpp"

#include "glib/gobject_ptr.hpp"

#include <charconv>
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

std::variant<KeptSecret, SecretMissing, VaultUnavailable> SecretServiceVault::find(const Bytes& id)
{
    Attributes attributes(id);
    GErrorPtr error;
    std::unique_ptr<gchar, PasswordDeleter> password(
        secret_password_lookupv_sync(deviceSecretSchema(), attributes.table, nullptr, GErrorOut(error)));
    if (error)
        return VaultUnavailable { error->message };
    if (!password)
        return SecretMissing {};
    KeptSecret kept { SecretBytes(deviceSecretSize), 0 };
    std::size_t length = 0;
    const char* end = nullptr;
    std::size_t textSize = std::strlen(password.get());
    bool readable = sodium_hex2bin(kept.secret.data(), kept.secret.size(), password.get(), textSize, nullptr, &length, &end) == 0
        && length == deviceSecretSize && end && *end == ':';
    if (readable) {
        auto parsed = std::from_chars(end + 1, password.get() + textSize, kept.generation);
        readable = parsed.ec == std::errc() && *parsed.ptr == '\0';
    }
    if (!readable)
        return VaultUnavailable { "the keyring holds a malformed passkey secret" };
    return kept;
}

std::variant<std::monostate, VaultUnavailable, std::string> SecretServiceVault::keep(const Bytes& id, const KeptSecret& kept)
{
    Attributes attributes(id);
    // One buffer large enough for all of it, so no copy of the secret is left unwiped.
    std::string text(kept.secret.size() * 2 + 1 + 24, '\0');
    sodium_bin2hex(text.data(), text.size(), kept.secret.data(), kept.secret.size());
    text.resize(kept.secret.size() * 2);
    text += ':';
    text += std::to_string(kept.generation);
    GErrorPtr error;
    gboolean stored = secret_password_storev_sync(deviceSecretSchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
        "Tavro Finance passkeys on this device", text.c_str(), nullptr, GErrorOut(error));
    sodium_memzero(text.data(), text.size());
    if (error && meansNoService(error.get()))
        return VaultUnavailable { error->message };
    if (error)
        return std::string(error->message);
    if (!stored)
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
