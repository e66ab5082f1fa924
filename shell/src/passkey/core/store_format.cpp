#include "store_format.hpp"

#include "cbor.hpp"

#include <cassert>
#include <sodium.h>

namespace tavro::passkey {

namespace {

constexpr std::uint8_t magic[8] = { 'T', 'A', 'V', 'R', 'O', 'P', 'K', 0x01 };
constexpr std::size_t checksumSize = 32;

Bytes checksum(const std::uint8_t* data, std::size_t size)
{
    Bytes digest(checksumSize);
    crypto_generichash(digest.data(), digest.size(), data, size, nullptr, 0);
    return digest;
}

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

struct Reader {
    const Bytes& bytes;
    std::size_t position = 0;

    bool has(std::size_t count) const { return bytes.size() - position >= count; }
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

std::optional<std::string> text(const cbor::Value& map, const char* key, std::size_t maxSize)
{
    const auto* value = member(map, key);
    if (!value || !value->isText() || value->asText().size() > maxSize)
        return std::nullopt;
    return value->asText();
}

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

std::optional<CredentialRecord> readCredential(const cbor::Value& value)
{
    if (!value.isMap())
        return std::nullopt;
    CredentialRecord record;
    auto id = bytesMember(value, "id", 16, 1023);
    auto rp = text(value, "rp", 253);
    auto user = bytesMember(value, "user", 1, 64);
    auto name = text(value, "name", 4096);
    auto display = text(value, "display", 4096);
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
    return record;
}

}

Bytes encodeStoreHeader(StoreState state, const std::optional<KdfParams>& kdf, const std::vector<CredentialRecord>& credentials)
{
    cbor::Map body {
        { "state", state == StoreState::Ready ? "ready" : "erased" },
    };
    if (kdf) {
        body.emplace_back("kdf", cbor::Map {
                                     { "alg", "argon2id13" },
                                     { "ops", static_cast<std::int64_t>(kdf->opsLimit) },
                                     { "mem", static_cast<std::int64_t>(kdf->memLimit) },
                                     { "salt", kdf->salt },
                                     { "check", kdf->pinCheck },
                                 });
    }
    cbor::Array list;
    for (const auto& record : credentials)
        list.push_back(credentialValue(record));
    body.emplace_back("creds", std::move(list));
    Bytes encoded = cbor::encode(body);
    Bytes out(std::begin(magic), std::end(magic));
    appendU32(out, static_cast<std::uint32_t>(encoded.size()));
    append(out, encoded);
    return out;
}

Bytes encodeStoreFile(const StoreFile& file)
{
    assert(!file.header.empty());
    Bytes out = file.header;
    appendU32(out, file.failedPins);
    appendU32(out, static_cast<std::uint32_t>(file.sealed.size()));
    append(out, file.sealed);
    append(out, checksum(out.data(), out.size()));
    return out;
}

std::variant<StoreFile, std::string> parseStoreFile(const Bytes& bytes)
{
    if (bytes.size() > maxStoreFileSize)
        return std::string("the file is larger than any store");
    if (bytes.size() < sizeof magic || !std::equal(std::begin(magic), std::end(magic), bytes.begin())) {
        if (bytes.size() >= 7 && std::equal(std::begin(magic), std::end(magic) - 1, bytes.begin()))
            return std::string("the file was written by a newer version");
        return std::string("the file is not a passkey store");
    }
    if (bytes.size() < sizeof magic + 4 + 4 + 4 + checksumSize)
        return std::string("the file is cut short");
    std::size_t bodySize = bytes.size() - checksumSize;
    Bytes expected = checksum(bytes.data(), bodySize);
    if (sodium_memcmp(expected.data(), bytes.data() + bodySize, checksumSize) != 0)
        return std::string("its checksum does not match");

    Reader reader { bytes, sizeof magic };
    std::uint32_t headerSize = reader.u32();
    if (!reader.has(std::size_t { headerSize } + 8 + checksumSize))
        return std::string("the header runs past the end");
    Bytes headerBody = reader.take(headerSize);
    StoreFile file;
    file.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(reader.position));
    file.failedPins = reader.u32();
    std::uint32_t sealedSize = reader.u32();
    if (bodySize - reader.position != sealedSize)
        return std::string("the sealed keys have the wrong length");
    file.sealed = reader.take(sealedSize);

    auto decoded = cbor::decode(headerBody);
    if (auto* error = std::get_if<cbor::DecodeError>(&decoded))
        return "its header is unreadable (" + error->message + ")";
    const auto& header = std::get<cbor::Value>(decoded);
    auto state = text(header, "state", 16);
    if (state == "ready")
        file.state = StoreState::Ready;
    else if (state == "erased")
        file.state = StoreState::Erased;
    else
        return std::string("its header names no known state");

    if (const auto* kdf = member(header, "kdf")) {
        auto algorithm = text(*kdf, "alg", 32);
        auto ops = integer(*kdf, "ops", 1, static_cast<std::int64_t>(maxOpsLimit));
        auto mem = integer(*kdf, "mem", static_cast<std::int64_t>(crypto_pwhash_MEMLIMIT_MIN), static_cast<std::int64_t>(maxMemLimit));
        auto salt = bytesMember(*kdf, "salt", saltSize, saltSize);
        auto check = bytesMember(*kdf, "check", pinCheckSize, pinCheckSize);
        if (algorithm != "argon2id13" || !ops || !mem || !salt || !check)
            return std::string("its key derivation settings are invalid");
        file.kdf = KdfParams { static_cast<std::uint64_t>(*ops), static_cast<std::uint64_t>(*mem), std::move(*salt), std::move(*check) };
    }
    const auto* list = member(header, "creds");
    if (!list || !list->isArray())
        return std::string("its list of passkeys is missing");
    for (const auto& item : list->asArray()) {
        auto record = readCredential(item);
        if (!record)
            return std::string("a passkey entry is malformed");
        file.credentials.push_back(std::move(*record));
    }

    if (file.state == StoreState::Erased) {
        if (file.kdf || !file.credentials.empty() || !file.sealed.empty() || file.failedPins != 0)
            return std::string("an erased store still holds keys");
    } else {
        if (!file.kdf || file.sealed.size() < crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES)
            return std::string("the sealed keys are missing");
        if (file.failedPins >= maxWrongPins)
            return std::string("its wrong-PIN count is out of range");
    }
    return file;
}

}
