/*
 * Converts a passkey store between its in-memory form and the bytes of its file. Writing takes two
 * steps: encodeStoreHeader lays out the public part, the caller puts it in StoreFile::header, and
 * encodeStoreFile adds the counters, sealed keys and tag. For reading, readDeviceSecretId tells
 * which secret is needed, storeTagKey turns it into the tag key, and parseStoreFile checks the tag
 * before decoding the CBOR header. The version byte decides which fields exist, so writer and
 * parser must change together. The sealed keys pass through as opaque bytes.
 */
#include "store_format.hpp"

#include "cbor.hpp"

#include <algorithm>
#include <cassert>
#include <sodium.h>

namespace tavro::passkey {

namespace {

// Format 1 had no device secret and an unkeyed checksum; it is still read,
// and a store in it is rewritten as format 2 at its next change.
constexpr std::uint8_t magicPrefix[7] = { 'T', 'A', 'V', 'R', 'O', 'P', 'K' };
constexpr std::uint8_t firstFormat = 1;
// Tests of the form "version >= sealedFormat" decide whether the binding byte and the generation
// are present, so a format with a higher number inherits both.
constexpr std::uint8_t sealedFormat = 2;
// Keys in the security chip; older shells refuse it as newer rather than
// misread it.
constexpr std::uint8_t chipFormat = 3;
// From format 2 on, one of these two values follows the version byte; only the bound one is
// followed by the 16-byte id of the device secret.
constexpr std::uint8_t unbound = 0;
constexpr std::uint8_t boundToDeviceSecret = 1;
constexpr std::size_t tagSize = 32;

// A BLAKE2b digest, keyed when a key is given. An empty key becomes a null pointer with length 0,
// which libsodium takes as a plain, unkeyed hash.
Bytes tag(const std::uint8_t* data, std::size_t size, const SecretBytes& key)
{
    Bytes digest(tagSize);
    crypto_generichash(digest.data(), digest.size(), data, size, key.empty() ? nullptr : key.data(), key.size());
    return digest;
}

// The keys and value types here must match what readCredential asks for; a field it cannot find or
// that has another type makes the whole store unreadable.
cbor::Value credentialValue(const CredentialRecord& record)
{
    return cbor::Map {
        { "id", record.id },
        { "rp", record.rpId },
        { "user", record.userHandle },
        { "name", record.userName },
        { "display", record.userDisplayName },
        { "count", std::int64_t { record.signCount } },
        { "created", record.createdUnix },
    };
}

// Adds the two blobs to a copy of the common map. That makes nine pairs, which with the map itself
// are the 19 items maxHeaderItems allows for each passkey; another field here needs that bound
// raised.
cbor::Value chipCredentialValue(const CredentialRecord& record)
{
    cbor::Value value = credentialValue(record);
    auto map = value.asMap();
    map.emplace_back("tpub", record.chipPublic);
    map.emplace_back("tpriv", record.chipPrivate);
    return map;
}

// The format version, or why the bytes are no store this shell can read.
std::variant<std::uint8_t, std::string> formatOf(const Bytes& bytes)
{
    // Size comes first, so an oversized file is turned away before it is hashed or decoded.
    if (bytes.size() > maxStoreFileSize)
        return std::string("the file is larger than any store");
    // At least 8 bytes are needed, seven of magic and the version; the test also keeps std::equal
    // and the version read below within the buffer.
    if (bytes.size() < sizeof magicPrefix + 1 || !std::equal(std::begin(magicPrefix), std::end(magicPrefix), bytes.begin()))
        return std::string("the file is not a passkey store");
    std::uint8_t version = bytes[sizeof magicPrefix];
    if (version > chipFormat)
        return std::string("the file was written by a newer version");
    if (version < firstFormat)
        return std::string("the file is not a passkey store");
    return version;
}

// Walks forward through the file's bytes. The read methods do not check bounds themselves, so
// has() must have covered the bytes first. It refers to the caller's buffer, which must outlive
// it.
struct Reader {
    const Bytes& bytes;
    std::size_t position = 0;

    // Subtracting avoids the overflow that position + count could have with a huge count; it
    // relies on position never passing the end.
    bool has(std::size_t count) const { return bytes.size() - position >= count; }
    std::uint64_t u64()
    {
        // The high half is stored first. Reading it in a statement of its own fixes the order,
        // since C++ does not say which operand of | is evaluated first.
        std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::uint32_t u32()
    {
        std::uint32_t value = readU32(&bytes[position]);
        position += 4;
        return value;
    }
    Bytes take(std::size_t count)
    {
        Bytes out(bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.begin() + static_cast<std::ptrdiff_t>(position + count));
        position += count;
        return out;
    }
};

const cbor::Value* member(const cbor::Value& map, const char* key)
{
    return map.find(cbor::Value(key));
}

// Gives nothing when the key is absent, the value is no text, or it is longer than maxSize,
// counted in bytes rather than characters. Callers need not tell these cases apart.
std::optional<std::string> text(const cbor::Value& map, const char* key, std::size_t maxSize)
{
    const auto* value = member(map, key);
    if (!value || !value->isText() || value->asText().size() > maxSize)
        return std::nullopt;
    return value->asText();
}

// Both bounds are inclusive, so passing the same number twice demands an exact size, as for the
// 32-byte id or the 16-byte salt.
std::optional<Bytes> bytesMember(const cbor::Value& map, const char* key, std::size_t minSize, std::size_t maxSize)
{
    const auto* value = member(map, key);
    if (!value || !value->isBytes() || value->asBytes().size() < minSize || value->asBytes().size() > maxSize)
        return std::nullopt;
    return value->asBytes();
}

std::optional<std::int64_t> integer(const cbor::Value& map, const char* key, std::int64_t low, std::int64_t high)
{
    const auto* value = member(map, key);
    if (!value || !value->isInt() || value->asInt() < low || value->asInt() > high)
        return std::nullopt;
    return value->asInt();
}

// Accepts an entry only if every field is present, of the right type and within bounds; one bad
// field rejects the entry, and parseStoreFile then rejects the store.
std::optional<CredentialRecord> readCredential(const cbor::Value& value, bool inChip)
{
    if (!value.isMap())
        return std::nullopt;
    CredentialRecord record;
    auto id = bytesMember(value, "id", storedIdSize, storedIdSize);
    auto rp = text(value, "rp", maxRpIdBytes);
    auto user = bytesMember(value, "user", 1, maxUserHandleBytes);
    auto name = text(value, "name", maxStoredNameBytes);
    auto display = text(value, "display", maxStoredNameBytes);
    // The upper bound is the largest 32-bit value, so the cast to signCount below loses nothing.
    auto count = integer(value, "count", 0, 0xffffffffLL);
    auto created = integer(value, "created", 0, std::int64_t { 1 } << 40);
    if (!id || !rp || rp->empty() || !user || !name || !display || !count || !created)
        return std::nullopt;
    record.id = std::move(*id);
    record.rpId = std::move(*rp);
    record.userHandle = std::move(*user);
    record.userName = std::move(*name);
    record.userDisplayName = std::move(*display);
    record.signCount = static_cast<std::uint32_t>(*count);
    record.createdUnix = *created;
    // The blobs are demanded only in a chip store. In other formats they stay empty, and entries
    // that carry them are not refused for it.
    if (inChip) {
        auto chipPublic = bytesMember(value, "tpub", 1, maxChipBlobBytes);
        auto chipPrivate = bytesMember(value, "tpriv", 1, maxChipBlobBytes);
        if (!chipPublic || !chipPrivate)
            return std::nullopt;
        record.chipPublic = std::move(*chipPublic);
        record.chipPrivate = std::move(*chipPrivate);
    }
    return record;
}

}

SecretBytes storeTagKey(const SecretBytes& deviceSecret)
{
    // The label separates this key from anything else derived from the same device secret.
    // Changing a character of it changes the key, and bound stores already written would then fail
    // their tag check. The hashed length leaves out the terminating zero.
    static constexpr char label[] = "tavro passkey store tag";
    SecretBytes key(crypto_generichash_KEYBYTES);
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(label), sizeof label - 1, deviceSecret.data(),
        deviceSecret.size());
    return key;
}

// Never writes format 1: a store with a chip storage key becomes format 3 and any other format 2.
// The caller must run it again after changing the state, kdf, chip key, credentials or device
// secret id, because encodeStoreFile copies StoreFile::header as it stands.
Bytes encodeStoreHeader(const StoreFile& file)
{
    cbor::Map body {
        { "state", file.state == StoreState::Ready ? "ready" : "erased" },
    };
    const bool inChip = file.chipStorageKey.has_value();
    // An erased store must come here without kdf settings, since parseStoreFile refuses an erased
    // store that has them.
    if (file.kdf) {
        cbor::Map kdf {
            { "alg", "argon2id13" },
            { "ops", static_cast<std::int64_t>(file.kdf->opsLimit) },
            { "mem", static_cast<std::int64_t>(file.kdf->memLimit) },
            { "salt", file.kdf->salt },
        };
        // The parser refuses a chip store that has this entry, so it has to be left out and not
        // written empty.
        if (!inChip)
            kdf.emplace_back("check", file.kdf->pinCheck);
        body.emplace_back("kdf", std::move(kdf));
    }
    if (inChip)
        body.emplace_back("chip", cbor::Map { { "srk", *file.chipStorageKey } });
    cbor::Array list;
    for (const auto& record : file.credentials)
        list.push_back(inChip ? chipCredentialValue(record) : credentialValue(record));
    body.emplace_back("creds", std::move(list));
    Bytes encoded = cbor::encode(body);
    Bytes out(std::begin(magicPrefix), std::end(magicPrefix));
    out.push_back(inChip ? chipFormat : sealedFormat);
    if (file.deviceSecretId) {
        assert(file.deviceSecretId->size() == deviceSecretIdSize);
        out.push_back(boundToDeviceSecret);
        append(out, *file.deviceSecretId);
    } else {
        out.push_back(unbound);
    }
    // The length word lets the parser find the end of the CBOR body without decoding it. It is
    // part of the returned header, and so of what the sealing binds to.
    appendU32(out, static_cast<std::uint32_t>(encoded.size()));
    append(out, encoded);
    return out;
}

Bytes encodeStoreFile(const StoreFile& file, const SecretBytes& tagKey)
{
    assert(!file.header.empty());
    // A bound store needs a tag key and an unbound one must have none; otherwise the parser would
    // compute a different tag.
    assert(file.deviceSecretId.has_value() == !tagKey.empty());
    Bytes out = file.header;
    // The counters lie outside the header, so a wrong PIN can be counted without touching the
    // bytes the sealed keys are bound to.
    appendU32(out, file.failedPins);
    // The version is taken from the header bytes, not from the other fields, so a header read from
    // a format 1 file is written back without a generation.
    if (out.at(sizeof magicPrefix) >= sealedFormat) {
        appendU32(out, static_cast<std::uint32_t>(file.generation >> 32));
        appendU32(out, static_cast<std::uint32_t>(file.generation));
    }
    appendU32(out, static_cast<std::uint32_t>(file.sealed.size()));
    append(out, file.sealed);
    // The tag must come last: it covers everything in out up to here, including both length words.
    append(out, tag(out.data(), out.size(), tagKey));
    return out;
}

// An empty optional means the store is bound to no secret; a string means the bytes cannot be
// read. The id is not yet authenticated at this point: parseStoreFile covers it with the tag.
std::variant<std::optional<Bytes>, std::string> readDeviceSecretId(const Bytes& bytes)
{
    auto format = formatOf(bytes);
    if (auto* error = std::get_if<std::string>(&format))
        return *error;
    // Offset 8, just after the version, holds the binding byte; the id of a bound store takes
    // offsets 9 to 24.
    std::size_t at = sizeof magicPrefix + 1;
    if (std::get<std::uint8_t>(format) == firstFormat)
        return std::optional<Bytes> {};
    if (bytes.size() < at + 1)
        return std::string("the file is cut short");
    if (bytes[at] == unbound)
        return std::optional<Bytes> {};
    if (bytes[at] != boundToDeviceSecret)
        return std::string("it names an unknown kind of device secret");
    if (bytes.size() < at + 1 + deviceSecretIdSize)
        return std::string("the file is cut short");
    return std::optional<Bytes>(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 1),
        bytes.begin() + static_cast<std::ptrdiff_t>(at + 1 + deviceSecretIdSize)));
}

std::variant<StoreFile, std::string> parseStoreFile(const Bytes& bytes, const SecretBytes& tagKey)
{
    auto secretId = readDeviceSecretId(bytes);
    if (auto* error = std::get_if<std::string>(&secretId))
        return *error;
    StoreFile file;
    file.deviceSecretId = std::move(std::get<std::optional<Bytes>>(secretId));
    // Nothing after the magic is read before the tag is checked, and the tag
    // of a bound store only with the key of its device secret.
    if (file.deviceSecretId && tagKey.empty())
        return std::string("its device secret was not found");
    const SecretBytes noKey;
    const SecretBytes& key = file.deviceSecretId ? tagKey : noKey;
    std::size_t prefixSize = sizeof magicPrefix + 1;
    const std::uint8_t version = bytes[sizeof magicPrefix];
    const bool inChip = version == chipFormat;
    // The prefix is 8 bytes in format 1, 9 in an unbound later format and 25 in a bound one.
    if (version >= sealedFormat)
        prefixSize += 1 + (file.deviceSecretId ? deviceSecretIdSize : 0);
    // Room for the header length, the wrong-PIN count, the sealed length and the tag. For a bound
    // store that is 25 + 12 + 32 = 69 bytes. The generation is left to the has() check below.
    if (bytes.size() < prefixSize + 4 + 4 + 4 + tagSize)
        return std::string("the file is cut short");
    std::size_t bodySize = bytes.size() - tagSize;
    Bytes expected = tag(bytes.data(), bodySize, key);
    // sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a tag was right.
    if (sodium_memcmp(expected.data(), bytes.data() + bodySize, tagSize) != 0) {
        if (file.deviceSecretId)
            return std::string("it was changed by someone without this device's secret");
        return std::string("its checksum does not match");
    }

    Reader reader { bytes, prefixSize };
    std::uint32_t headerSize = reader.u32();
    bool hasGeneration = version >= sealedFormat;
    // Covers all the fixed fields after the header at once: 8 bytes for the count and the sealed
    // length, 8 for a generation, and the tag. The u32 and u64 reads below depend on it, and so
    // does the subtraction from bodySize, which could otherwise wrap.
    if (!reader.has(std::size_t { headerSize } + 8 + (hasGeneration ? 8 : 0) + tagSize))
        return std::string("the header runs past the end");
    Bytes headerBody = reader.take(headerSize);
    // Kept from the magic to the end of the CBOR body, byte for byte. Encoding it afresh could
    // give other bytes, and the sealed keys would no longer open.
    file.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(reader.position));
    file.failedPins = reader.u32();
    if (hasGeneration)
        file.generation = reader.u64();
    std::uint32_t sealedSize = reader.u32();
    // The sealed keys must fill exactly what is left before the tag, so no stray bytes can sit
    // between them.
    if (bodySize - reader.position != sealedSize)
        return std::string("the sealed keys have the wrong length");
    file.sealed = reader.take(sealedSize);

    auto decoded = cbor::decode(headerBody, maxHeaderItems);
    if (auto* error = std::get_if<cbor::DecodeError>(&decoded))
        return "its header is unreadable (" + error->message + ")";
    const auto& header = std::get<cbor::Value>(decoded);
    auto state = text(header, "state", 16);
    // An absent or overlong state is an empty optional, which equals neither word and ends in the
    // error below.
    if (state == "ready")
        file.state = StoreState::Ready;
    else if (state == "erased")
        file.state = StoreState::Erased;
    else
        return std::string("its header names no known state");

    if (const auto* kdf = member(header, "kdf")) {
        auto algorithm = text(*kdf, "alg", 32);
        auto ops = integer(*kdf, "ops", static_cast<std::int64_t>(minOpsLimit), static_cast<std::int64_t>(maxOpsLimit));
        auto mem = integer(*kdf, "mem", static_cast<std::int64_t>(minMemLimit), static_cast<std::int64_t>(maxMemLimit));
        auto salt = bytesMember(*kdf, "salt", saltSize, saltSize);
        // A store in the chip keeps nothing that checks a PIN without the chip.
        auto check = inChip ? std::optional<Bytes>(Bytes {}) : bytesMember(*kdf, "check", pinCheckSize, pinCheckSize);
        // An absent algorithm also compares unequal here. For a chip store the check was set to an
        // empty value above to pass the test, and an actual check entry is refused.
        if (algorithm != "argon2id13" || !ops || !mem || !salt || !check || (inChip && member(*kdf, "check")))
            return std::string("its key derivation settings are invalid");
        file.kdf = KdfParams { static_cast<std::uint64_t>(*ops), static_cast<std::uint64_t>(*mem), std::move(*salt), std::move(*check) };
    }
    if (inChip) {
        const auto* chip = member(header, "chip");
        auto storageKey = chip ? bytesMember(*chip, "srk", 1, maxStorageKeyBytes) : std::nullopt;
        if (!storageKey)
            return std::string("its security chip's storage key is missing");
        file.chipStorageKey = std::move(*storageKey);
    } else if (member(header, "chip")) {
        // The chip entry and format 3 must come together.
        return std::string("it names a security chip in a format that has none");
    }
    const auto* list = member(header, "creds");
    if (!list || !list->isArray())
        return std::string("its list of passkeys is missing");
    if (list->asArray().size() > maxStoredPasskeys)
        return std::string("it lists more passkeys than a store holds");
    for (const auto& item : list->asArray()) {
        auto record = readCredential(item, inChip);
        if (!record)
            return std::string("a passkey entry is malformed");
        file.credentials.push_back(std::move(*record));
    }

    // The nonce takes 24 bytes and the AEAD tag 16, so one passkey allows 24 + 16 + 16 + 304 = 360
    // bytes and 256 passkeys allow 77,880.
    std::size_t sealedLimit = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES + 16
        + file.credentials.size() * (16 + storedIdSize + maxPrivateKeyBytes);
    if (file.sealed.size() > sealedLimit)
        return std::string("the sealed keys are longer than its passkeys need");
    if (file.state == StoreState::Erased) {
        // An erased store still needs its creds list, but an empty one; anything left that belongs
        // to a key makes it invalid.
        if (file.kdf || !file.credentials.empty() || !file.sealed.empty() || file.failedPins != 0)
            return std::string("an erased store still holds keys");
    } else if (inChip) {
        // A chip store has at least one passkey and no sealed part, as its private keys are in the
        // entries' wrapped blobs.
        if (!file.kdf || !file.sealed.empty() || file.credentials.empty())
            return std::string("its keys in the security chip are missing");
        // Counts from 0 to 7 are accepted. A ready store written with 8 could not be read back, so
        // the limit has to be acted on before the file is written.
        if (file.failedPins >= maxWrongPins)
            return std::string("its wrong-PIN count is out of range");
    } else {
        // Only the nonce and AEAD tag, 40 bytes, are required, so a sealed store with an empty
        // list of passkeys can still be read.
        if (!file.kdf || file.sealed.size() < crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES)
            return std::string("the sealed keys are missing");
        if (file.failedPins >= maxWrongPins)
            return std::string("its wrong-PIN count is out of range");
    }
    return file;
}

}
