#include "key_store.hpp"

#include "cbor.hpp"
#include "display_path.hpp"
#include "reset_command.hpp"
#include "timing/marks.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <set>
#include <sodium.h>

namespace tavro::passkey {

// The page stays on its lock screen until its stored data is gone, so both
// point to the command that clears it.
std::string erasedNowMessage()
{
    // The 8 is written out here and in erasedMessage(), while update() counts against
    // maxWrongPins, so they have to change together.
    return "Wrong PIN 8 times in a row: the passkeys on this device have been erased. "
           "To enrol this device again, close Tavro Finance, run \xe2\x80\x9c"
        + resetCommand() + "\xe2\x80\x9d and start it again.";
}

std::string erasedMessage()
{
    return "The passkeys on this device were erased after 8 wrong PINs. "
           "To enrol this device again, close Tavro Finance, run \xe2\x80\x9c"
        + resetCommand() + "\xe2\x80\x9d and start it again.";
}

std::string chipLockoutMessage(std::uint32_t retrySeconds)
{
    std::uint32_t minutes = (retrySeconds + 59) / 60;
    std::string wait = retrySeconds < 60 ? std::to_string(retrySeconds) + (retrySeconds == 1 ? " second" : " seconds")
                                         : std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    return "This computer's security chip is refusing PINs for a while after too many wrong ones. "
           "Try again in "
        + wait + ". This was not counted as a wrong PIN.";
}

std::string chipMismatchMessage()
{
    return "This computer's security chip no longer accepts the passkeys on this device (was the chip cleared, or the store "
           "moved from another computer?). Nothing was changed. Run \xe2\x80\x9c"
        + resetCommand() + "\xe2\x80\x9d to remove them, then enrol this device again with a new pairing code.";
}

namespace {

std::string resetAdvice()
{
    return "Run \xe2\x80\x9c" + resetCommand() + "\xe2\x80\x9d to remove it, then enrol this device again with a new pairing code.";
}
// Starts in lower case because it is put after a colon.
const char* const unlockAdvice = "unlock the keyring and try again.";

constexpr std::size_t keySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// The nonce is stored in front of the cipher text, so the sealed bytes are nonce, cipher text and
// tag in that order.
constexpr std::size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

// The sealed plain text is a CBOR array of [credential id, PKCS#8 key]
// pairs, laid out straight into wiped memory so no key copy is left behind.
SecretBytes encodeKeyList(const std::vector<Credential>& credentials)
{
    // The exact size is summed up first, so the buffer is allocated once and does not have to grow
    // while it holds keys.
    std::size_t total = cbor::encodeHead(cbor::majorArray, credentials.size()).size();
    for (const auto& credential : credentials) {
        // The 1 is the head of the inner array of two. An id of 16 bytes and a key of 138 add 1 +
        // 1 + 16 and 2 + 138, 158 bytes in all, as a length of 24 or more needs a longer head.
        total += 1 + cbor::encodeHead(cbor::majorByteString, credential.record.id.size()).size() + credential.record.id.size();
        total += cbor::encodeHead(cbor::majorByteString, credential.privateKey.size()).size() + credential.privateKey.size();
    }
    SecretBytes out(total);
    std::size_t position = 0;
    // Copies without a bounds check, so the sum above must count just what is written below.
    auto put = [&](const std::uint8_t* data, std::size_t size) {
        std::copy(data, data + size, out.data() + position);
        position += size;
    };
    // The head passes through ordinary memory, which is acceptable because it holds a type and a
    // length but no key bytes.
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

// Reads a byte string at position and moves position behind it. It returns the start and length
// instead of a copy, so the key stays in the wiped buffer until the caller takes it.
std::optional<std::pair<std::size_t, std::size_t>> byteString(const SecretBytes& plain, std::size_t& position)
{
    auto head = cbor::readHead(plain.data(), plain.size(), position);
    // Compared with what is left, not by adding to position, since a huge argument could overflow
    // the sum.
    if (!head || head->majorType != cbor::majorByteString || head->argument > plain.size() - position)
        return std::nullopt;
    std::size_t begin = position;
    position += static_cast<std::size_t>(head->argument);
    return std::pair { begin, static_cast<std::size_t>(head->argument) };
}

// Encrypts the key list with the header as associated data: the header stays readable, but opening
// fails if a single byte of it differs.
Bytes sealKeys(const std::vector<Credential>& credentials, const SecretBytes& key, const Bytes& header)
{
    SecretBytes plain = encodeKeyList(credentials);
    Bytes sealed(nonceSize + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    // A fresh nonce for each sealing, because the same key seals again at later updates and a
    // nonce must not repeat under one key.
    randombytes_buf(sealed.data(), nonceSize);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + nonceSize, &length, plain.data(), plain.size(),
        header.data(), header.size(), nullptr, sealed.data(), key.data());
    // The length returned includes the 16-byte tag, so 159 bytes of plain text give 24 + 175 =
    // 199.
    sealed.resize(nonceSize + length);
    return sealed;
}

// openKeys() returns the others but not WrongKey; update() supplies that one when the PIN check
// fails, so that one switch handles all the cases.
enum class OpenOutcome {
    Opened,
    WrongKey,
    Tampered,
    Malformed,
};

// Decrypts the keys and pairs them with the header's records. When it returns Malformed, out may
// already hold some credentials, so the caller must drop them.
OpenOutcome openKeys(const StoreFile& file, const SecretBytes& key, std::vector<Credential>& out)
{
    // Needs a sealed part of at least 40 bytes, 24 of nonce and 16 of tag, or the unsigned
    // subtraction would wrap.
    SecretBytes plain(file.sealed.size() - nonceSize - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, file.sealed.data() + nonceSize,
            file.sealed.size() - nonceSize, file.header.data(), file.header.size(), file.sealed.data(), key.data())
        != 0)
        // The PIN check already passed, so the key is right and the data is not.
        return OpenOutcome::Tampered;
    std::size_t position = 0;
    auto list = cbor::readHead(plain.data(), plain.size(), position);
    // The sealed list must have as many entries as the header and, by the id check below, the same
    // order.
    if (!list || list->majorType != cbor::majorArray || list->argument != file.credentials.size())
        return OpenOutcome::Malformed;
    for (const auto& record : file.credentials) {
        auto pair = cbor::readHead(plain.data(), plain.size(), position);
        if (!pair || pair->majorType != cbor::majorArray || pair->argument != 2)
            return OpenOutcome::Malformed;
        auto id = byteString(plain, position);
        // With both ends given, std::equal also compares the lengths, so an id that merely begins
        // like the record's does not match.
        if (!id || !std::equal(record.id.begin(), record.id.end(), plain.data() + id->first, plain.data() + id->first + id->second))
            return OpenOutcome::Malformed;
        auto secret = byteString(plain, position);
        if (!secret)
            return OpenOutcome::Malformed;
        out.push_back(Credential { record, SecretBytes(plain.data() + secret->first, secret->second) });
    }
    // Bytes left over after the last pair mean that the list was not written by encodeKeyList().
    if (position != plain.size())
        return OpenOutcome::Malformed;
    return OpenOutcome::Opened;
}

// Holds no passkeys and no PIN data, but keeps the secret's id, so the file stays bound and its
// generation can still be compared with the vault's.
StoreFile erasedStore(const std::optional<Bytes>& deviceSecretId)
{
    StoreFile file;
    file.state = StoreState::Erased;
    file.deviceSecretId = deviceSecretId;
    file.header = encodeStoreHeader(file);
    return file;
}

// One lower limit is enough, even when the other is higher than today's.
bool cheaperThan(const KdfParams& params, const KdfCost& cost)
{
    return params.opsLimit < cost.opsLimit || params.memLimit < cost.memLimit;
}

}

// A device secret and its id in the vault; both empty for a store that is
// bound to nothing but the PIN.
struct KeyStore::Binding {
    // Stored in the file to name the secret; the secret itself goes to the vault.
    std::optional<Bytes> id;
    SecretBytes secret;
};

KdfCost KdfCost::standard()
{
    // Raising these makes update() reseal older stores at the new cost the next time their PIN is
    // entered.
    return { crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE };
}

std::optional<DerivedKey> deriveStoreKey(const SecretBytes& pin, const KdfParams& params, const SecretBytes& deviceSecret)
{
    // One Argon2id output split in two: the sealing key and a check key.
    SecretBytes derived(keySize * 2);
    timingMark("kdf-start");
    int derivation = crypto_pwhash(derived.data(), derived.size(), reinterpret_cast<const char*>(pin.data()), pin.size(), params.salt.data(),
            params.opsLimit, static_cast<std::size_t>(params.memLimit), crypto_pwhash_ALG_ARGON2ID13);
    timingMark("kdf-done");
    if (derivation != 0)
        return std::nullopt;
    if (!deviceSecret.empty()) {
        // Keyed with the device secret, so a PIN can only be tried by whoever holds it.
        SecretBytes bound(derived.size());
        crypto_generichash(bound.data(), bound.size(), derived.data(), derived.size(), deviceSecret.data(), deviceSecret.size());
        derived = std::move(bound);
    }
    static constexpr char label[] = "tavro passkey store pin check";
    DerivedKey out { SecretBytes(derived.data(), keySize), Bytes(pinCheckSize) };
    crypto_generichash(out.pinCheck.data(), out.pinCheck.size(), reinterpret_cast<const unsigned char*>(label), sizeof label - 1,
        derived.data() + keySize, keySize);
    return out;
}

// Expects at least 1; when none are left, update() reports the erasure instead.
std::string wrongPinMessage(std::uint32_t attemptsLeft)
{
    if (attemptsLeft == 1)
        return "Wrong PIN. One more wrong PIN erases the passkeys on this device.";
    return "Wrong PIN. " + std::to_string(attemptsLeft) + " more wrong PINs erase the passkeys on this device.";
}

KeyStore::KeyStore(std::filesystem::path file, KdfCost cost, WriteObserver observer, std::shared_ptr<DeviceSecretVault> vault,
    std::shared_ptr<SecurityChip> chip)
    : m_path(std::move(file))
    , m_cost(cost)
    , m_observer(std::move(observer))
    , m_vault(std::move(vault))
    , m_chip(std::move(chip))
{
    // A store written at a cost beyond the bounds could never be read again.
    assert(m_cost.opsLimit >= minOpsLimit && m_cost.opsLimit <= maxOpsLimit);
    assert(m_cost.memLimit >= minMemLimit && m_cost.memLimit <= maxMemLimit);
    if (sodium_init() < 0)
        std::abort();
}

// A file of its own, because each write renames a new file over the store: a lock on the store
// itself would stay with the replaced file and not stop the next process. The suffix is added to
// the whole name, so "store" gives "store.lock".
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

StoreFailure KeyStore::chipFailure(const ChipFailure& failure) const
{
    switch (failure.kind) {
    case ChipRefusal::Lockout:
        return { StoreFailureKind::ChipLockout, chipLockoutMessage(failure.retrySeconds) };
    case ChipRefusal::StorageKeyChanged:
    case ChipRefusal::BlobRejected:
        return { StoreFailureKind::ChipMismatch, chipMismatchMessage() };
    case ChipRefusal::WrongAuth:
    case ChipRefusal::Unavailable:
        break;
    }
    return { StoreFailureKind::ChipUnavailable,
        "The passkeys on this device are kept in this computer's security chip, which cannot be used now (" + failure.detail
            + "). Nothing was changed." };
}

std::optional<Bytes> KeyStore::usableChip() const
{
    if (!m_chip)
        return std::nullopt;
    auto storageKey = m_chip->storageKey();
    if (auto* key = std::get_if<Bytes>(&storageKey))
        return *key;
    return std::nullopt;
}

std::variant<std::monostate, StoreFailure> KeyStore::countWrongPin(const Loaded& existing, std::uint64_t generation) const
{
    // The header stays as it is, so the sealed keys still belong to it.
    StoreFile counted = existing.file;
    counted.failedPins += 1;
    if (counted.failedPins >= maxWrongPins) {
        auto written = write(erasedStore(counted.deviceSecretId), existing.deviceSecret, generation);
        if (auto* failure = std::get_if<StoreFailure>(&written))
            return *failure;
        return StoreFailure { StoreFailureKind::ErasedNow, erasedNowMessage() };
    }
    auto written = write(counted, existing.deviceSecret, generation);
    if (auto* failure = std::get_if<StoreFailure>(&written))
        return *failure;
    std::uint32_t left = maxWrongPins - counted.failedPins;
    return StoreFailure { StoreFailureKind::WrongPin, wrongPinMessage(left), left };
}

// Gives the checked store, nothing when there is no file, or a failure. It changes neither the
// file nor the vault, so inspect() can use it without the lock.
std::variant<KeyStore::Loaded, std::monostate, StoreFailure> KeyStore::load() const
{
    auto read = readWholeFile(m_path, maxStoreFileSize);
    if (auto* error = std::get_if<std::string>(&read))
        return StoreFailure { StoreFailureKind::Io, "The passkey store cannot be read: " + *error };
    auto& content = std::get<FileRead>(read);
    if (content.outcome == ReadOutcome::Missing)
        return std::monostate {};
    // The id is read ahead of the full parse because it names the secret from which the key for
    // the file's tag is made.
    auto secretId = readDeviceSecretId(content.bytes);
    if (auto* error = std::get_if<std::string>(&secretId))
        return damaged(*error);
    Loaded loaded;
    SecretBytes tagKey;
    if (const auto& id = std::get<std::optional<Bytes>>(secretId)) {
        // Having no vault is treated like one that cannot be reached: a bound store then fails
        // without being touched.
        auto found = m_vault ? m_vault->find(*id) : VaultUnavailable { "this program keeps no secrets" };
        // The vault answered and does not have the secret. This is kept apart from a vault out of
        // reach, where unlocking may help, while here the advice is to reset.
        if (std::holds_alternative<SecretMissing>(found)) {
            return StoreFailure { StoreFailureKind::DeviceSecretMissing,
                "The passkey store " + displayPath(m_path)
                    + " belongs to a secret in the keyring of your login, and that secret is gone (a new keyring?). "
                      "The store was not used or changed. "
                    + resetAdvice() };
        }
        if (auto* unavailable = std::get_if<VaultUnavailable>(&found)) {
            if (unavailable->locked)
                return StoreFailure { StoreFailureKind::DeviceSecretUnavailable,
                    std::string("The keyring of your login is locked, and the passkeys on this device need the secret it keeps. "
                                "Nothing was changed: ")
                        + unlockAdvice };
            return StoreFailure { StoreFailureKind::DeviceSecretUnavailable,
                "The passkey store " + displayPath(m_path) + " belongs to a secret in the keyring of your login, which cannot be reached ("
                    + unavailable->reason + "). Unlock the keyring and try again." };
        }
        auto& kept = std::get<KeptSecret>(found);
        loaded.deviceSecret = std::move(kept.secret);
        loaded.keyringGeneration = kept.generation;
        // For an unbound store the tag key stays empty.
        tagKey = storeTagKey(loaded.deviceSecret);
    } else if (m_vault) {
        // This device binds every store it writes once the keyring keeps a
        // secret of ours; an unbound file beside such a secret was put back
        // from before the binding or a reset. A keyring out of reach cannot
        // tell, and the store stays usable as before.
        auto held = m_vault->holdsAnySecret();
        if (auto* holds = std::get_if<bool>(&held); holds && *holds) {
            return StoreFailure { StoreFailureKind::Outdated,
                "The passkey store " + displayPath(m_path)
                    + " is not bound to the keyring of your login, which keeps a passkey secret of this device "
                      "(was a copy put back?). It was not used or changed. "
                    + resetAdvice() };
        }
    }
    auto parsed = parseStoreFile(content.bytes, tagKey);
    if (auto* error = std::get_if<std::string>(&parsed))
        return damaged(*error);
    loaded.file = std::move(std::get<StoreFile>(parsed));
    // A file ahead of the keyring is one whose write the keyring missed; one
    // behind it is an older copy put back, which would bring back wrong PINs
    // already counted or passkeys already erased.
    if (loaded.file.deviceSecretId && loaded.file.generation < loaded.keyringGeneration) {
        // With 7 in the keyring, a file at 6 is refused, while 7 and 8 pass.
        return StoreFailure { StoreFailureKind::Outdated,
            "The passkey store " + displayPath(m_path)
                + " is older than the one this device last wrote (was a copy put back?). It was not used or changed. "
                + resetAdvice() };
    }
    std::set<Bytes> ids;
    for (const auto& record : loaded.file.credentials) {
        if (!ids.insert(record.id).second)
            return damaged("a passkey is listed twice");
    }
    return loaded;
}

// Gives an id with its secret, an empty binding when there is no vault to use, or a failure when a
// vault is there but locked or did not keep the secret.
std::variant<KeyStore::Binding, StoreFailure> KeyStore::newBinding() const
{
    if (!m_vault)
        return Binding {};
    Binding binding { Bytes(deviceSecretIdSize), SecretBytes(deviceSecretSize) };
    randombytes_buf(binding.id->data(), binding.id->size());
    randombytes_buf(binding.secret.data(), binding.secret.size());
    // The secret is kept before any store is sealed with it; the other way round, a failure in
    // between would leave a store that nothing could open. Generation 0 lies below those update()
    // writes, which start at 1.
    auto kept = m_vault->keep(*binding.id, KeptSecret { binding.secret, 0 });
    // Without a vault the store is bound to the PIN alone, as it always was;
    // a locked one is there and must not be left out.
    if (auto* unavailable = std::get_if<VaultUnavailable>(&kept)) {
        if (unavailable->locked)
            return StoreFailure { StoreFailureKind::DeviceSecretUnavailable,
                std::string("The keyring of your login is locked, so the passkey secret cannot be kept: ") + unlockAdvice };
        return Binding {};
    }
    if (auto* error = std::get_if<std::string>(&kept))
        return StoreFailure { StoreFailureKind::DeviceSecretUnavailable, "The keyring of your login did not keep the passkey secret: " + *error };
    return binding;
}

std::variant<std::monostate, StoreFailure> KeyStore::write(StoreFile file, const SecretBytes& deviceSecret, std::uint64_t generation) const
{
    // Set after the header was encoded, so the header bytes to which the sealed keys are tied stay
    // the same.
    file.generation = generation;
    SecretBytes tagKey;
    if (file.deviceSecretId)
        tagKey = storeTagKey(deviceSecret);
    // The file goes first and the vault second. In the opposite order a crash between the two
    // would leave the file behind the vault, and load() would refuse it as outdated.
    if (auto error = replaceFileAtomically(m_path, encodeStoreFile(file, tagKey), m_observer))
        return StoreFailure { StoreFailureKind::Io, "The passkey store cannot be written: " + *error };
    // The change is made; a keyring that misses the new generation only
    // leaves the file ahead of it, which is accepted.
    if (file.deviceSecretId && m_vault)
        m_vault->keep(*file.deviceSecretId, KeptSecret { deviceSecret, generation });
    return std::monostate {};
}

std::variant<StoreView, StoreFailure> KeyStore::inspect() const
{
    auto loaded = load();
    if (auto* failure = std::get_if<StoreFailure>(&loaded))
        return *failure;
    StoreView view;
    if (auto* store = std::get_if<Loaded>(&loaded)) {
        const StoreFile& file = store->file;
        view.erased = file.state == StoreState::Erased;
        view.pin = file.state == StoreState::Ready ? PinState::Set : PinState::NotSet;
        view.failedPins = file.failedPins;
        view.credentials = file.credentials;
        if (file.state == StoreState::Ready)
            view.home = file.chipStorageKey ? KeyHome::SecurityChip : KeyHome::PasskeyStore;
    }
    if (view.pin == PinState::NotSet && usableChip())
        view.home = KeyHome::SecurityChip;
    return view;
}

std::variant<std::monostate, StoreFailure> KeyStore::update(const SecretBytes& pin, PinUse use, const Change& change, const CommitGate& mayCommit)
{
    return update(pin, use, KeyChange([&](std::vector<Credential>& credentials, DeviceKeys&) { change(credentials); }), mayCommit);
}

std::variant<std::monostate, StoreFailure> KeyStore::update(const SecretBytes& pin, PinUse use, const KeyChange& change, const CommitGate& mayCommit)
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
    auto* existing = std::get_if<Loaded>(&loaded);
    bool pinSet = existing && existing->file.state == StoreState::Ready;
    const std::uint64_t generation = existing ? std::max(existing->file.generation, existing->keyringGeneration) + 1 : 1;
    const StoreFailure noMemory { StoreFailureKind::Io, "The PIN cannot be checked: there is not enough memory for its key derivation." };

    std::vector<Credential> credentials;
    Binding binding;
    KdfParams params;
    SecretBytes key;
    // The chip's storage key for a store whose keys the chip keeps.
    std::optional<Bytes> chipStorageKey;
    if (use == PinUse::VerifyExisting) {
        if (existing && existing->file.state == StoreState::Erased)
            return StoreFailure { StoreFailureKind::Erased, erasedMessage() };
        if (!pinSet)
            return StoreFailure { StoreFailureKind::PinNotSet, "No PIN has been chosen on this device yet." };
        const StoreFile& file = existing->file;
        auto derived = deriveStoreKey(pin, *file.kdf, existing->deviceSecret);
        if (!derived)
            return noMemory;
        if (file.chipStorageKey) {
            // Only the chip can tell whether this is the PIN: it checks the
            // authValue when a key is used.
            chipStorageKey = file.chipStorageKey;
            for (const auto& record : file.credentials)
                credentials.push_back(Credential { record, {} });
        } else {
            bool pinMatches = sodium_memcmp(derived->pinCheck.data(), file.kdf->pinCheck.data(), pinCheckSize) == 0;
            switch (pinMatches ? openKeys(file, derived->key, credentials) : OpenOutcome::WrongKey) {
            case OpenOutcome::Opened:
                break;
            case OpenOutcome::Malformed:
                return damaged("its sealed keys do not match its list of passkeys");
            case OpenOutcome::Tampered:
                return damaged("its sealed keys do not belong to its header");
            case OpenOutcome::WrongKey:
                return countWrongPin(*existing, generation);
            }
        }
        binding = Binding { file.deviceSecretId, existing->deviceSecret };
        params = *file.kdf;
        key = std::move(derived->key);
    } else if (pinSet) {
        return StoreFailure { StoreFailureKind::PinAlreadySet, "A PIN is already set for the passkeys on this device." };
    } else {
        if (existing && existing->file.deviceSecretId) {
            // An erased store keeps the secret it was bound to for the next PIN.
            binding = Binding { existing->file.deviceSecretId, existing->deviceSecret };
        }
        // A new PIN's keys go into the chip wherever it answers; otherwise
        // the file keeps them, as on a computer without one.
        chipStorageKey = usableChip();
    }

    // A new PIN, a store made before the desktop kept its secret, or one
    // sealed at a lower cost than today's is sealed afresh: new salt, today's
    // cost, and the device secret wherever the desktop keeps one. Keys in the
    // chip keep the authValue they were made with, so their store stays as
    // it was made.
    const bool keptInChip = use == PinUse::VerifyExisting && chipStorageKey;
    bool reseal = use == PinUse::ChooseNew || (!keptInChip && cheaperThan(params, m_cost));
    if (!binding.id && !keptInChip) {
        auto made = newBinding();
        if (auto* failure = std::get_if<StoreFailure>(&made)) {
            // A store that opened is not held back by a keyring that failed
            // once; it is bound at a later change.
            if (use == PinUse::ChooseNew)
                return *failure;
        } else if (std::get<Binding>(made).id) {
            binding = std::move(std::get<Binding>(made));
            reseal = true;
        }
    }
    if (reseal) {
        params = KdfParams { m_cost.opsLimit, m_cost.memLimit, Bytes(saltSize), {} };
        randombytes_buf(params.salt.data(), params.salt.size());
        auto derived = deriveStoreKey(pin, params, binding.secret);
        if (!derived)
            return noMemory;
        key = std::move(derived->key);
        params.pinCheck = std::move(derived->pinCheck);
    }

    std::unique_ptr<DeviceKeys> keys;
    ChipKeys* chipKeys = nullptr;
    if (chipStorageKey) {
        std::optional<ChipKey> proof;
        if (keptInChip)
            proof = ChipKey { credentials.front().record.chipPublic, credentials.front().record.chipPrivate, {} };
        auto made = std::make_unique<ChipKeys>(m_chip, *chipStorageKey, key, std::move(proof));
        chipKeys = made.get();
        keys = std::move(made);
    } else {
        keys = sealedKeys();
    }
    const std::vector<Credential> before = credentials;
    change(credentials, *keys);
    // Nothing is written before the chip has accepted the PIN.
    if (chipKeys && !keys->refusal())
        chipKeys->verify();
    if (keys->refusal() && !keptInChip) {
        // A chip that answered and then failed while a new PIN's first key
        // was made: the file keeps the keys, as on a computer without one.
        chipStorageKey.reset();
        chipKeys = nullptr;
        keys = sealedKeys();
        credentials = before;
        change(credentials, *keys);
    }
    if (const auto& refusal = keys->refusal()) {
        if (refusal->kind == ChipRefusal::WrongAuth)
            return countWrongPin(*existing, generation);
        return chipFailure(*refusal);
    }
    if (credentials.size() > maxStoredPasskeys) {
        return StoreFailure { StoreFailureKind::Full,
            "This device already holds " + std::to_string(maxStoredPasskeys) + " passkeys, the most it can keep." };
    }
    if (chipStorageKey) {
        for (const auto& credential : credentials) {
            if (credential.record.chipPublic.empty() || credential.record.chipPrivate.empty())
                return StoreFailure { StoreFailureKind::Io, "A passkey's key is not in this computer's security chip." };
        }
    }
    if (mayCommit && !mayCommit())
        return StoreFailure { StoreFailureKind::Abandoned, "The passkey request ended before its change was saved." };

    StoreFile next;
    next.state = StoreState::Ready;
    next.deviceSecretId = binding.id;
    next.kdf = params;
    next.chipStorageKey = chipStorageKey;
    if (chipStorageKey)
        next.kdf->pinCheck.clear();
    for (const auto& credential : credentials)
        next.credentials.push_back(credential.record);
    next.failedPins = 0;
    next.header = encodeStoreHeader(next);
    if (!chipStorageKey)
        next.sealed = sealKeys(credentials, key, next.header);
    return write(std::move(next), binding.secret, generation);
}

}
