#include "passkey/keyring/secret_service_vault.hpp"

#include "glib/gobject_ptr.hpp"

#include <charconv>
#include <cstring>
// The search by object paths is in the part of libsecret's interface that
// it marks as open to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sodium.h>

namespace tavro::passkey {

namespace {

// The schema of the device secret; matched by its name, it finds every
// secret of this program, whatever store it belongs to, and nothing of
// other programs.
template <SecretSchemaFlags flags>
const SecretSchema* schemaWith()
{
    static const SecretSchema schema = {
        "finance.tavro.PasskeyDeviceSecret",
        flags,
        {
            { "store", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
    };
    return &schema;
}

const SecretSchema* deviceSecretSchema()
{
    return schemaWith<SECRET_SCHEMA_DONT_MATCH_NAME>();
}

const SecretSchema* anyDeviceSecretSchema()
{
    return schemaWith<SECRET_SCHEMA_NONE>();
}

const char* const lockedReason = "the keyring is locked";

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

// What the keyring holds under some attributes, seen without unlocking
// anything, so that it never prompts: a dismissed unlock prompt makes a
// look-up answer nothing, which only this tells apart from nothing kept.
struct Presence {
    std::size_t items = 0;
    bool locked = false;
};

std::variant<Presence, VaultUnavailable> presence(const SecretSchema* schema, GHashTable* attributes)
{
    // Object paths only: the search that builds item objects leaks memory
    // inside libsecret for every item it finds.
    GErrorPtr error;
    auto service = GRef<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, GErrorOut(error)));
    if (!service)
        return VaultUnavailable { error ? error->message : "no Secret Service" };
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service.get(), schema, attributes, nullptr, &unlocked, &locked, GErrorOut(error)))
        return VaultUnavailable { error ? error->message : "the keyring could not be searched" };
    Presence found;
    found.items = (unlocked ? g_strv_length(unlocked) : 0) + (locked ? g_strv_length(locked) : 0);
    found.locked = locked && locked[0];
    g_strfreev(unlocked);
    g_strfreev(locked);
    return found;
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
    if (!password) {
        auto seen = presence(deviceSecretSchema(), attributes.table);
        if (auto* found = std::get_if<Presence>(&seen); found && found->locked)
            return VaultUnavailable { lockedReason, true };
        if (error)
            return VaultUnavailable { error->message };
        if (auto* unreachable = std::get_if<VaultUnavailable>(&seen))
            return *unreachable;
        // Not locked, yet not answered: the keyring does not give it out.
        if (std::get<Presence>(seen).items > 0)
            return VaultUnavailable { "the keyring did not give the passkey secret out" };
        return SecretMissing {};
    }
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
    // A dismissed unlock prompt stores nothing and says nothing.
    if ((error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) || (!error && !stored))
        return VaultUnavailable { lockedReason, true };
    if (error)
        return std::string(error->message);
    return std::monostate {};
}

std::variant<bool, VaultUnavailable> SecretServiceVault::forget(const Bytes& id)
{
    Attributes attributes(id);
    GErrorPtr error;
    gboolean removed = secret_password_clearv_sync(deviceSecretSchema(), attributes.table, nullptr, GErrorOut(error));
    // Whatever the answer, the secret is gone only when no item is left.
    auto left = presence(deviceSecretSchema(), attributes.table);
    if (auto* unreachable = std::get_if<VaultUnavailable>(&left))
        return *unreachable;
    const Presence& found = std::get<Presence>(left);
    if (found.locked)
        return VaultUnavailable { lockedReason, true };
    if (found.items > 0)
        return VaultUnavailable { error ? error->message : "the keyring did not remove the passkey secret" };
    return removed != FALSE;
}

std::variant<bool, VaultUnavailable> SecretServiceVault::holdsAnySecret()
{
    GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
    auto seen = presence(anyDeviceSecretSchema(), none);
    g_hash_table_unref(none);
    if (auto* unreachable = std::get_if<VaultUnavailable>(&seen))
        return *unreachable;
    return std::get<Presence>(seen).items > 0;
}

}
