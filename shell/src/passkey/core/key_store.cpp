#include "key_store.hpp"

#include "cbor.hpp"
#include "display_path.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sodium.h>

namespace tavro::passkey {

// The page stays on its lock screen until its stored data is gone, so both
// point to the command that clears it.
const char* const erasedNowMessage = "Wrong PIN 8 times in a row: the passkeys on this device have been erased. "
                                     "To enrol this device again, close Tavro Finance, run "
                                     "\xe2\x80\x9ctavro-finance --reset-device\xe2\x80\x9d and start it again.";
const char* const erasedMessage = "The passkeys on this device were erased after 8 wrong PINs. "
                                  "To enrol this device again, close Tavro Finance, run "
                                  "\xe2\x80\x9ctavro-finance --reset-device\xe2\x80\x9d and start it again.";

namespace {

constexpr std::size_t keySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

// The sealed plain text is a CBOR array of [credential id, PKCS#8 key]
// pairs, laid out straight into wiped memory so no key copy is left behind.
SecretBytes encodeKeyList(const std::vector<Credential>& credentials)
{
    std::size_t total = cbor::encodeHead(cbor::majorArray, credentials.size()).size();
    for (const auto& credential : credentials) {
        total += 1 + cbor::encodeHead(cbor::majorByteString, credential.record.id.size()).size() + credential.record.id.size();
        total += cbor::encodeHead(cbor::majorByteString, credential.privateKey.size()).size() + credential.privateKey.size();
    }
    SecretBytes out(total);
    std::size_t position = 0;
    auto put = [&](const std::uint8_t* data, std::size_t size) {
        std::copy(data, data + size, out.data() + position);
        position += size;
    };
    auto putHead = [&](std::uint8_t major, std::uint64_t argument) {
        Bytes head = cbor::encodeHead(major, argument);
        put(head.data(), head.size());
    };
    putHead(cbor::majorArray, credentials.size());
    for (const auto& credential : credentials) {
        putHead(cbor::majorArray, 2);
        putHead(cbor::majorByteString, credential.record.id.size());
        put(credential.record.id.data(), credential.record.id.size());
        putHead(cbor::majorByteString, credential.privateKey.size());
        put(credential.privateKey.data(), credential.privateKey.size());
    }
    return out;
}

std::optional<std::pair<std::size_t, std::size_t>> byteString(const SecretBytes& plain, std::size_t& position)
{
    auto head = cbor::readHead(plain.data(), plain.size(), position);
    if (!head || head->majorType != cbor::majorByteString || head->argument > plain.size() - position)
        return std::nullopt;
    std::size_t begin = position;
    position += static_cast<std::size_t>(head->argument);
    return std::pair { begin, static_cast<std::size_t>(head->argument) };
}

Bytes sealKeys(const std::vector<Credential>& credentials, const SecretBytes& key, const Bytes& header)
{
    SecretBytes plain = encodeKeyList(credentials);
    Bytes sealed(nonceSize + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    randombytes_buf(sealed.data(), nonceSize);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + nonceSize, &length, plain.data(), plain.size(),
        header.data(), header.size(), nullptr, sealed.data(), key.data());
    sealed.resize(nonceSize + length);
    return sealed;
}

enum class OpenOutcome {
    Opened,
    WrongKey,
    Tampered,
    Malformed,
};

OpenOutcome openKeys(const StoreFile& file, const SecretBytes& key, std::vector<Credential>& out)
{
    SecretBytes plain(file.sealed.size() - nonceSize - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, file.sealed.data() + nonceSize,
            file.sealed.size() - nonceSize, file.header.data(), file.header.size(), file.sealed.data(), key.data())
        != 0)
        // The PIN check already passed, so the key is right and the data is not.
        return OpenOutcome::Tampered;
    std::size_t position = 0;
    auto list = cbor::readHead(plain.data(), plain.size(), position);
    if (!list || list->majorType != cbor::majorArray || list->argument != file.credentials.size())
        return OpenOutcome::Malformed;
    for (const auto& record : file.credentials) {
        auto pair = cbor::readHead(plain.data(), plain.size(), position);
        if (!pair || pair->majorType != cbor::majorArray || pair->argument != 2)
            return OpenOutcome::Malformed;
        auto id = byteString(plain, position);
        if (!id || !std::equal(record.id.begin(), record.id.end(), plain.data() + id->first, plain.data() + id->first + id->second))
            return OpenOutcome::Malformed;
        auto secret = byteString(plain, position);
        if (!secret)
            return OpenOutcome::Malformed;
        out.push_back(Credential { record, SecretBytes(plain.data() + secret->first, secret->second) });
    }
    if (position != plain.size())
        return OpenOutcome::Malformed;
    return OpenOutcome::Opened;
}

StoreFile erasedStore()
{
    StoreFile file;
    file.state = StoreState::Erased;
    file.header = encodeStoreHeader(StoreState::Erased, std::nullopt, {});
    return file;
}

}

KdfCost KdfCost::standard()
{
    return { crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE };
}

DerivedKey deriveStoreKey(const SecretBytes& pin, std::uint64_t opsLimit, std::uint64_t memLimit, const Bytes& salt)
{
    // One Argon2id output split in two: the sealing key and a check key.
    SecretBytes derived(keySize * 2);
    if (crypto_pwhash(derived.data(), derived.size(), reinterpret_cast<const char*>(pin.data()), pin.size(), salt.data(),
            opsLimit, memLimit, crypto_pwhash_ALG_ARGON2ID13)
        != 0) {
        // The parameters are bounded when read, so only memory can run out here.
        std::abort();
    }
    static constexpr char label[] = "tavro passkey store pin check";
    DerivedKey out { SecretBytes(derived.data(), keySize), Bytes(pinCheckSize) };
    crypto_generichash(out.pinCheck.data(), out.pinCheck.size(), reinterpret_cast<const unsigned char*>(label), sizeof label - 1,
        derived.data() + keySize, keySize);
    return out;
}

std::string wrongPinMessage(std::uint32_t attemptsLeft)
{
    if (attemptsLeft == 1)
        return "Wrong PIN. One more wrong PIN erases the passkeys on this device.";
    return "Wrong PIN. " + std::to_string(attemptsLeft) + " more wrong PINs erase the passkeys on this device.";
}

KeyStore::KeyStore(std::filesystem::path file, KdfCost cost, WriteObserver observer)
    : m_path(std::move(file))
    , m_cost(cost)
    , m_observer(std::move(observer))
{
    if (sodium_init() < 0)
        std::abort();
}

std::filesystem::path KeyStore::lockPath() const
{
    std::filesystem::path lock = m_path;
    lock += ".lock";
    return lock;
}

StoreFailure KeyStore::damaged(const std::string& detail) const
{
    return { StoreFailureKind::Damaged,
        "The passkey store " + displayPath(m_path) + " is damaged (" + detail
            + ") and was not used. Move it away and enrol this device again with a new pairing code." };
}

std::variant<StoreFile, std::monostate, StoreFailure> KeyStore::load() const
{
    auto read = readWholeFile(m_path, maxStoreFileSize);
    if (auto* error = std::get_if<std::string>(&read))
        return StoreFailure { StoreFailureKind::Io, "The passkey store cannot be read: " + *error };
    auto& content = std::get<FileRead>(read);
    if (content.outcome == ReadOutcome::Missing)
        return std::monostate {};
    auto parsed = parseStoreFile(content.bytes);
    if (auto* error = std::get_if<std::string>(&parsed))
        return damaged(*error);
    auto& file = std::get<StoreFile>(parsed);
    std::set<Bytes> ids;
    for (const auto& record : file.credentials) {
        if (!ids.insert(record.id).second)
            return damaged("a passkey is listed twice");
    }
    return std::move(file);
}

std::variant<std::monostate, StoreFailure> KeyStore::write(const StoreFile& file) const
{
    if (auto error = replaceFileAtomically(m_path, encodeStoreFile(file), m_observer))
        return StoreFailure { StoreFailureKind::Io, "The passkey store cannot be written: " + *error };
    return std::monostate {};
}

std::variant<StoreView, StoreFailure> KeyStore::inspect() const
{
    auto loaded = load();
    if (auto* failure = std::get_if<StoreFailure>(&loaded))
        return *failure;
    StoreView view;
    if (auto* file = std::get_if<StoreFile>(&loaded)) {
        view.erased = file->state == StoreState::Erased;
        view.pin = file->state == StoreState::Ready ? PinState::Set : PinState::NotSet;
        view.failedPins = file->failedPins;
        view.credentials = file->credentials;
    }
    return view;
}

std::variant<std::monostate, StoreFailure> KeyStore::update(const SecretBytes& pin, PinUse use, const Change& change, const CommitGate& mayCommit)
{
    if (auto error = ensurePrivateDirectory(m_path.parent_path()))
        return StoreFailure { StoreFailureKind::Io, "The passkey store cannot be written: " + *error };
    auto lock = FileLock::acquire(lockPath());
    if (auto* error = std::get_if<std::string>(&lock))
        return StoreFailure { StoreFailureKind::Io, "The passkey store cannot be locked: " + *error };
    // Only a writer holding the lock makes temporaries, so any left now are stale.
    removeStaleTemporaries(m_path);

    auto loaded = load();
    if (auto* failure = std::get_if<StoreFailure>(&loaded))
        return *failure;
    auto* existing = std::get_if<StoreFile>(&loaded);
    bool pinSet = existing && existing->state == StoreState::Ready;

    std::vector<Credential> credentials;
    KdfParams params;
    SecretBytes key;
    if (use == PinUse::ChooseNew) {
        if (pinSet)
            return StoreFailure { StoreFailureKind::PinAlreadySet, "A PIN is already set for the passkeys on this device." };
        params = KdfParams { m_cost.opsLimit, m_cost.memLimit, Bytes(saltSize), {} };
        randombytes_buf(params.salt.data(), params.salt.size());
        auto derived = deriveStoreKey(pin, params.opsLimit, params.memLimit, params.salt);
        key = std::move(derived.key);
        params.pinCheck = std::move(derived.pinCheck);
    } else {
        if (existing && existing->state == StoreState::Erased)
            return StoreFailure { StoreFailureKind::Erased, erasedMessage };
        if (!pinSet)
            return StoreFailure { StoreFailureKind::PinNotSet, "No PIN has been chosen on this device yet." };
        params = *existing->kdf;
        auto derived = deriveStoreKey(pin, params.opsLimit, params.memLimit, params.salt);
        key = std::move(derived.key);
        bool pinMatches = sodium_memcmp(derived.pinCheck.data(), params.pinCheck.data(), pinCheckSize) == 0;
        switch (pinMatches ? openKeys(*existing, key, credentials) : OpenOutcome::WrongKey) {
        case OpenOutcome::Opened:
            break;
        case OpenOutcome::Malformed:
            return damaged("its sealed keys do not match its list of passkeys");
        case OpenOutcome::Tampered:
            return damaged("its sealed keys do not belong to its header");
        case OpenOutcome::WrongKey: {
            StoreFile counted = *existing;
            counted.failedPins += 1;
            if (counted.failedPins >= maxWrongPins) {
                auto written = write(erasedStore());
                if (auto* failure = std::get_if<StoreFailure>(&written))
                    return *failure;
                return StoreFailure { StoreFailureKind::ErasedNow, erasedNowMessage };
            }
            auto written = write(counted);
            if (auto* failure = std::get_if<StoreFailure>(&written))
                return *failure;
            std::uint32_t left = maxWrongPins - counted.failedPins;
            return StoreFailure { StoreFailureKind::WrongPin, wrongPinMessage(left), left };
        }
        }
    }

    change(credentials);
    if (mayCommit && !mayCommit())
        return StoreFailure { StoreFailureKind::Abandoned, "The passkey request ended before its change was saved." };

    std::vector<CredentialRecord> records;
    for (const auto& credential : credentials)
        records.push_back(credential.record);
    StoreFile next;
    next.state = StoreState::Ready;
    next.kdf = params;
    next.credentials = records;
    next.failedPins = 0;
    next.header = encodeStoreHeader(StoreState::Ready, next.kdf, next.credentials);
    next.sealed = sealKeys(credentials, key, next.header);
    return write(next);
}

}
