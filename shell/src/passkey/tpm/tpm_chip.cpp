#include "passkey/tpm/tpm_chip.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <vector>

namespace tavro::passkey {

namespace {

constexpr const char* deviceTcti = "device:/dev/tpmrm0";

std::string describe(TSS2_RC rc)
{
    return Tss2_RC_Decode(rc);
}

ChipFailure unavailable(const std::string& what, TSS2_RC rc)
{
    return { ChipRefusal::Unavailable, what + ": " + describe(rc) };
}

// TPM response codes, without the parameter, handle or session number.
bool isFormatOne(TSS2_RC rc, TSS2_RC code)
{
    return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) && (rc & (TPM2_RC_FMT1 | 0x3f)) == code;
}

bool isWrongAuth(TSS2_RC rc)
{
    return isFormatOne(rc, TPM2_RC_AUTH_FAIL) || isFormatOne(rc, TPM2_RC_BAD_AUTH);
}

bool isBlobRejected(TSS2_RC rc)
{
    for (TSS2_RC code : { TPM2_RC_INTEGRITY, TPM2_RC_BINDING, TPM2_RC_SIZE, TPM2_RC_KEY, TPM2_RC_VALUE, TPM2_RC_TYPE, TPM2_RC_ASYMMETRIC,
             TPM2_RC_HASH, TPM2_RC_SCHEME, TPM2_RC_ATTRIBUTES }) {
        if (isFormatOne(rc, code))
            return true;
    }
    return false;
}

template<typename T>
struct EsysFree {
    void operator()(T* value) const { Esys_Free(value); }
};
template<typename T>
using Owned = std::unique_ptr<T, EsysFree<T>>;

// The storage key: the TCG's ECC P-256 template for a storage root key,
// made again from the owner hierarchy's seed at every use, so the same chip
// always gives the same key and a cleared or other chip a different one.
TPM2B_PUBLIC storageKeyTemplate()
{
    TPM2B_PUBLIC in {};
    TPMT_PUBLIC& area = in.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH
        | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
    area.parameters.eccDetail.symmetric.keyBits.aes = 128;
    area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    area.unique.ecc.x.size = 32;
    area.unique.ecc.y.size = 32;
    return in;
}

// A passkey's key: P-256 ECDSA with SHA-256, usable only by its authValue,
// counted by the chip's dictionary-attack lockout (no noDA).
TPM2B_PUBLIC signingKeyTemplate()
{
    TPM2B_PUBLIC in {};
    TPMT_PUBLIC& area = in.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH
        | TPMA_OBJECT_SIGN_ENCRYPT;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
    area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    return in;
}

template<typename T, typename Marshal>
Bytes marshal(const T& value, Marshal function)
{
    Bytes out(sizeof(T));
    std::size_t offset = 0;
    if (function(&value, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS)
        return {};
    out.resize(offset);
    return out;
}

template<typename T, typename Unmarshal>
std::optional<T> unmarshal(const Bytes& bytes, Unmarshal function)
{
    T value {};
    std::size_t offset = 0;
    if (function(bytes.data(), bytes.size(), &offset, &value) != TSS2_RC_SUCCESS || offset != bytes.size())
        return std::nullopt;
    return value;
}

Bytes padded(const TPM2B_ECC_PARAMETER& coordinate)
{
    Bytes out(32, 0);
    std::size_t size = std::min<std::size_t>(coordinate.size, 32);
    std::memcpy(out.data() + (32 - size), coordinate.buffer + (coordinate.size - size), size);
    return out;
}

// One conversation with the chip: its TCTI and ESAPI contexts, and every
// handle made in it, flushed when it ends on whatever path.
class Connection {
public:
    explicit Connection(const std::string& tcti)
        : m_config(tcti)
    {
    }
    ~Connection()
    {
        for (auto handle = m_handles.rbegin(); handle != m_handles.rend(); ++handle)
            Esys_FlushContext(m_esys, *handle);
        if (m_esys)
            Esys_Finalize(&m_esys);
        if (m_tcti)
            Tss2_TctiLdr_Finalize(&m_tcti);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::optional<ChipFailure> open()
    {
        // The configuration is always named: a null or empty one would let
        // the loader search, down to a simulator on a localhost port.
        if (m_config.empty())
            return ChipFailure { ChipRefusal::Unavailable, "no TPM interface is configured" };
        TSS2_RC rc = Tss2_TctiLdr_Initialize(m_config.c_str(), &m_tcti);
        if (rc != TSS2_RC_SUCCESS)
            return unavailable("the TPM cannot be opened (" + m_config + ")", rc);
        rc = Esys_Initialize(&m_esys, m_tcti, nullptr);
        if (rc != TSS2_RC_SUCCESS)
            return unavailable("the TPM does not answer", rc);
        return std::nullopt;
    }

    // Makes the storage key and checks it against the pinned one (when
    // given), before anything else is sent; its public part otherwise.
    std::variant<Bytes, ChipFailure> storageKey(const Bytes& pinned)
    {
        TPM2B_PUBLIC in = storageKeyTemplate();
        TPM2B_SENSITIVE_CREATE sensitive {};
        TPM2B_DATA outside {};
        TPML_PCR_SELECTION pcrs {};
        TPM2B_PUBLIC* outPublic = nullptr;
        TPM2B_CREATION_DATA* creationData = nullptr;
        TPM2B_DIGEST* creationHash = nullptr;
        TPMT_TK_CREATION* ticket = nullptr;
        // The owner hierarchy's authorization is empty on a chip nobody took
        // ownership of; its password session carries no secret.
        TSS2_RC rc = Esys_CreatePrimary(m_esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in, &outside,
            &pcrs, &m_storage, &outPublic, &creationData, &creationHash, &ticket);
        Owned<TPM2B_PUBLIC> ownedPublic(outPublic);
        Owned<TPM2B_CREATION_DATA> ownedData(creationData);
        Owned<TPM2B_DIGEST> ownedHash(creationHash);
        Owned<TPMT_TK_CREATION> ownedTicket(ticket);
        if (rc != TSS2_RC_SUCCESS)
            return unavailable("the TPM made no storage key", rc);
        m_handles.push_back(m_storage);
        Bytes key = marshal(outPublic->publicArea, Tss2_MU_TPMT_PUBLIC_Marshal);
        if (key.empty())
            return ChipFailure { ChipRefusal::Unavailable, "the storage key's public part cannot be read" };
        if (!pinned.empty() && key != pinned)
            return ChipFailure { ChipRefusal::StorageKeyChanged, "the TPM's storage key is not the one the passkeys were made under" };
        return key;
    }

    // An HMAC session whose salt is encrypted to the (checked) storage key,
    // so its session key, the HMACs with the authValue and the parameters
    // it encrypts are worthless to anyone on the bus or posing as the chip.
    std::optional<ChipFailure> startSaltedSession()
    {
        TPMT_SYM_DEF symmetric {};
        symmetric.algorithm = TPM2_ALG_AES;
        symmetric.keyBits.aes = 128;
        symmetric.mode.aes = TPM2_ALG_CFB;
        TSS2_RC rc = Esys_StartAuthSession(m_esys, m_storage, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_HMAC,
            &symmetric, TPM2_ALG_SHA256, &m_session);
        if (rc != TSS2_RC_SUCCESS)
            return unavailable("the TPM started no session", rc);
        m_handles.push_back(m_session);
        return std::nullopt;
    }

    // Which parameters the next command encrypts: the first of the command
    // (decrypt), of the response (encrypt).
    void encrypt(TPMA_SESSION attributes)
    {
        Esys_TRSess_SetAttributes(m_esys, m_session, attributes | TPMA_SESSION_CONTINUESESSION, 0xff);
    }

    std::variant<ChipKey, ChipFailure> create(const SecretBytes& authValue)
    {
        TPM2B_SENSITIVE_CREATE sensitive {};
        if (authValue.size() > sizeof sensitive.sensitive.userAuth.buffer)
            return ChipFailure { ChipRefusal::Unavailable, "the authValue is too long" };
        sensitive.sensitive.userAuth.size = static_cast<UINT16>(authValue.size());
        std::memcpy(sensitive.sensitive.userAuth.buffer, authValue.data(), authValue.size());
        TPM2B_PUBLIC in = signingKeyTemplate();
        TPM2B_DATA outside {};
        TPML_PCR_SELECTION pcrs {};
        TPM2B_PRIVATE* outPrivate = nullptr;
        TPM2B_PUBLIC* outPublic = nullptr;
        TPM2B_CREATION_DATA* creationData = nullptr;
        TPM2B_DIGEST* creationHash = nullptr;
        TPMT_TK_CREATION* ticket = nullptr;
        // The sensitive part, with the authValue, is the first parameter: encrypted.
        encrypt(TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT);
        TSS2_RC rc = Esys_Create(m_esys, m_storage, m_session, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in, &outside, &pcrs, &outPrivate,
            &outPublic, &creationData, &creationHash, &ticket);
        wipe(sensitive);
        Owned<TPM2B_PRIVATE> ownedPrivate(outPrivate);
        Owned<TPM2B_PUBLIC> ownedPublic(outPublic);
        Owned<TPM2B_CREATION_DATA> ownedData(creationData);
        Owned<TPM2B_DIGEST> ownedHash(creationHash);
        Owned<TPMT_TK_CREATION> ownedTicket(ticket);
        if (rc != TSS2_RC_SUCCESS)
            return unavailable("the TPM made no key", rc);
        const auto& ecc = outPublic->publicArea.unique.ecc;
        Bytes point { 0x04 };
        append(point, padded(ecc.x));
        append(point, padded(ecc.y));
        ChipKey key { marshal(*outPublic, Tss2_MU_TPM2B_PUBLIC_Marshal), marshal(*outPrivate, Tss2_MU_TPM2B_PRIVATE_Marshal), std::move(point) };
        if (key.publicBlob.empty() || key.privateBlob.empty())
            return ChipFailure { ChipRefusal::Unavailable, "the new key's blobs cannot be written" };
        return key;
    }

    std::variant<ESYS_TR, ChipFailure> load(const ChipKey& key)
    {
        auto inPublic = unmarshal<TPM2B_PUBLIC>(key.publicBlob, Tss2_MU_TPM2B_PUBLIC_Unmarshal);
        auto inPrivate = unmarshal<TPM2B_PRIVATE>(key.privateBlob, Tss2_MU_TPM2B_PRIVATE_Unmarshal);
        if (!inPublic || !inPrivate)
            return ChipFailure { ChipRefusal::BlobRejected, "a key's blobs are unreadable" };
        ESYS_TR handle = ESYS_TR_NONE;
        encrypt(TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT);
        TSS2_RC rc = Esys_Load(m_esys, m_storage, m_session, ESYS_TR_NONE, ESYS_TR_NONE, &*inPrivate, &*inPublic, &handle);
        if (rc != TSS2_RC_SUCCESS) {
            if (isBlobRejected(rc))
                return ChipFailure { ChipRefusal::BlobRejected, "the TPM refused a key: " + describe(rc) };
            return unavailable("the TPM loaded no key", rc);
        }
        m_handles.push_back(handle);
        return handle;
    }

    std::variant<SecurityChip::Signature, ChipFailure> sign(ESYS_TR key, const SecretBytes& authValue, const Bytes& digest)
    {
        TPM2B_AUTH auth {};
        if (authValue.size() > sizeof auth.buffer || digest.size() != 32)
            return ChipFailure { ChipRefusal::Unavailable, "the authValue or digest has the wrong size" };
        auth.size = static_cast<UINT16>(authValue.size());
        std::memcpy(auth.buffer, authValue.data(), authValue.size());
        // Kept by the ESAPI for the session's HMAC; never sent.
        Esys_TR_SetAuth(m_esys, key, &auth);
        wipe(auth);
        TPM2B_DIGEST in {};
        in.size = 32;
        std::memcpy(in.buffer, digest.data(), 32);
        TPMT_SIG_SCHEME scheme {};
        scheme.scheme = TPM2_ALG_NULL;
        TPMT_TK_HASHCHECK validation {};
        validation.tag = TPM2_ST_HASHCHECK;
        validation.hierarchy = TPM2_RH_NULL;
        TPMT_SIGNATURE* signature = nullptr;
        // The signature is no TPM2B, so only the digest is encrypted.
        encrypt(TPMA_SESSION_DECRYPT);
        TSS2_RC rc = Esys_Sign(m_esys, key, m_session, ESYS_TR_NONE, ESYS_TR_NONE, &in, &scheme, &validation, &signature);
        Owned<TPMT_SIGNATURE> owned(signature);
        TPM2B_AUTH empty {};
        Esys_TR_SetAuth(m_esys, key, &empty);
        if (rc == TPM2_RC_LOCKOUT)
            return ChipFailure { ChipRefusal::Lockout, "the TPM is in lockout", recoverySeconds() };
        if (isWrongAuth(rc))
            return ChipFailure { ChipRefusal::WrongAuth, "the TPM refused the authorization" };
        if (rc != TSS2_RC_SUCCESS)
            return unavailable("the TPM did not sign", rc);
        if (signature->sigAlg != TPM2_ALG_ECDSA)
            return ChipFailure { ChipRefusal::Unavailable, "the TPM signed with another scheme" };
        const auto& ecdsa = signature->signature.ecdsa;
        return SecurityChip::Signature { Bytes(ecdsa.signatureR.buffer, ecdsa.signatureR.buffer + ecdsa.signatureR.size),
            Bytes(ecdsa.signatureS.buffer, ecdsa.signatureS.buffer + ecdsa.signatureS.size) };
    }

private:
    template<typename T>
    static void wipe(T& value)
    {
        volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(&value);
        for (std::size_t index = 0; index < sizeof value; ++index)
            bytes[index] = 0;
    }

    // The chip's own recovery time: after it, one more try is allowed.
    std::uint32_t recoverySeconds()
    {
        TPMS_CAPABILITY_DATA* data = nullptr;
        TPMI_YES_NO more = TPM2_NO;
        TSS2_RC rc = Esys_GetCapability(m_esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES, TPM2_PT_LOCKOUT_INTERVAL, 1,
            &more, &data);
        Owned<TPMS_CAPABILITY_DATA> owned(data);
        if (rc != TSS2_RC_SUCCESS)
            return 0;
        const auto& properties = data->data.tpmProperties;
        for (UINT32 index = 0; index < properties.count; ++index) {
            if (properties.tpmProperty[index].property == TPM2_PT_LOCKOUT_INTERVAL)
                return properties.tpmProperty[index].value;
        }
        return 0;
    }

    std::string m_config;
    TSS2_TCTI_CONTEXT* m_tcti = nullptr;
    ESYS_CONTEXT* m_esys = nullptr;
    ESYS_TR m_storage = ESYS_TR_NONE;
    ESYS_TR m_session = ESYS_TR_NONE;
    std::vector<ESYS_TR> m_handles;
};

class TpmChip : public SecurityChip {
public:
    explicit TpmChip(std::string tcti)
        : m_tcti(std::move(tcti))
    {
    }

    std::variant<Bytes, ChipFailure> storageKey() override
    {
        Connection connection(m_tcti);
        if (auto failure = connection.open())
            return noted(*failure);
        auto key = connection.storageKey({});
        if (auto* failure = std::get_if<ChipFailure>(&key))
            return noted(*failure);
        return key;
    }

    std::variant<ChipKey, ChipFailure> createKey(const Bytes& pinnedStorageKey, const SecretBytes& authValue) override
    {
        Connection connection(m_tcti);
        if (auto failure = prepare(connection, pinnedStorageKey))
            return noted(*failure);
        auto made = connection.create(authValue);
        if (auto* failure = std::get_if<ChipFailure>(&made))
            return noted(*failure);
        return made;
    }

    std::variant<Signature, ChipFailure> sign(const Bytes& pinnedStorageKey, const ChipKey& key, const SecretBytes& authValue,
        const Bytes& digest) override
    {
        Connection connection(m_tcti);
        if (auto failure = prepare(connection, pinnedStorageKey))
            return *failure;
        auto loaded = connection.load(key);
        if (auto* failure = std::get_if<ChipFailure>(&loaded))
            return *failure;
        return connection.sign(std::get<ESYS_TR>(loaded), authValue, digest);
    }

private:
    // Nothing that carries the authValue is sent before the storage key is
    // the pinned one and the session is salted to it.
    std::optional<ChipFailure> prepare(Connection& connection, const Bytes& pinned)
    {
        if (auto failure = connection.open())
            return failure;
        auto key = connection.storageKey(pinned);
        if (auto* failure = std::get_if<ChipFailure>(&key))
            return *failure;
        return connection.startSaltedSession();
    }

    // A computer without a usable chip keeps its passkeys in the file, as
    // it always did; test builds say why, once per look.
    ChipFailure noted(ChipFailure failure)
    {
#if TAVRO_TEST_TPM
        std::cerr << "tavro-finance: passkeys stay in the file store: " << failure.detail << '\n';
#endif
        return failure;
    }

    std::string m_tcti;
};

}

std::string tpmTctiConfig()
{
#if TAVRO_TEST_TPM
    if (const char* test = std::getenv("TAVRO_TEST_TPM_TCTI"); test && *test)
        return test;
#endif
    return deviceTcti;
}

std::shared_ptr<SecurityChip> tpmChip(std::string tctiConfig)
{
    // The TSS writes its own errors to stderr (a missing device included);
    // the store says what matters. TSS2_LOG set by an operator still wins.
    setenv("TSS2_LOG", "all+NONE", 0);
    return std::make_shared<TpmChip>(std::move(tctiConfig));
}

}
