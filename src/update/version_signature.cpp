/*
 * Produces and checks the signatures of update versions with OpenSSL's Ed25519. SignedText hashes
 * a version's files in the order of kVersionFiles, and the publisher (SignText) and the client
 * (VerifySigned) must both sign or check that same text, so a change to the table or to the text's
 * form affects both sides together. Public keys are stored as their PEM blocks and parsed again at
 * each check. OpenSSL objects are held by unique_ptr with the deleters below, so every early
 * return frees them.
 */
#include "update/version_signature.h"

#include "update/version_files.h"

#include "store/digest.h"
#include "store/file_io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace qav::update {
namespace {

// Deleters that let unique_ptr release OpenSSL objects on every return path.
struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeBio {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeMd {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Bio = std::unique_ptr<BIO, FreeBio>;

// A memory BIO made this way reads the caller's bytes in place, so `text` must outlive the
// returned BIO.
Bio ReadBio(std::string_view text)
{
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Reports the oldest queued error, then clears the rest of the queue so a later call does not
// report a stale error; with an empty queue it reports "unknown error".
std::string OpenSslError()
{
    const unsigned long e = ERR_get_error();
    char buf[256] = "unknown error";
    if (e)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// An empty string means failure, and GenerateKeyPair checks for it; the bytes are copied out
// before `out` frees the buffer they point into.
std::string Pem(const std::function<int(BIO*)>& write)
{
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || write(out.get()) != 1)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Whitespace is dropped first so line ends around the .sig text pass. For a 64-byte signature the
// text is 88 characters ending in "=="; EVP_DecodeBlock gives 66 bytes and the padding loop below
// takes off 2, which leaves 64.
std::optional<std::string> Base64Decode(std::string_view text)
{
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            clean += c;
    if (clean.empty() || clean.size() % 4 != 0 || clean.size() > 4096)
        return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0)
        return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i)
        --size;
    out.resize(size);
    return out;
}

std::string Base64Encode(std::string_view bytes)
{
    // One extra byte for the terminating NUL that EVP_EncodeBlock writes: 64 bytes need (66/3)*4+1
    // = 89, and n comes back as 88.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

// A file that cannot be read gives nothing rather than partial text, so no hash is ever left out.
// For version 13 without a .qsb the text holds the line "13.qsb -".
std::optional<std::string> SignedText(
    std::uint64_t version, const std::function<std::optional<std::filesystem::path>(const std::string& name)>& fileOf)
{
    std::string text = "quarlin-av signed version 1\nversion " + std::to_string(version) + "\n";
    for (const VersionFileKind& kind : kVersionFiles) {
        const std::string name = VersionFileName(version, kind.ext);
        const auto body = fileOf(name);
        if (!body) {
            text += name + " -\n";
            continue;
        }
        Sha256 hash;
        std::uint64_t size = 0;
        if (ReadInPieces(*body, UINT64_MAX, [&](std::string_view piece) {
                hash.Update(piece);
                size += piece.size();
            }) != ReadStatus::Ok)
            return std::nullopt;
        text += name + " " + std::to_string(size) + " " + hash.Hex() + "\n";
    }
    return text;
}

std::optional<PublicKeys> ParsePublicKeys(std::string_view text, std::string* error)
{
    PublicKeys keys;
    constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
    // A BEGIN with no END after it stops the search, and any text after it is ignored.
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        const std::size_t end = text.find(kEnd, at);
        if (end == std::string_view::npos)
            break;
        const std::string_view block = text.substr(at, end + kEnd.size() - at);
        Bio in = ReadBio(block);
        Key key(in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr);
        // One block that is not an Ed25519 key rejects the whole file; the error names that block
        // by its 1-based position.
        if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
            if (error)
                *error = "key " + std::to_string(keys.pem.size() + 1) + " is not an Ed25519 public key";
            ERR_clear_error();
            return std::nullopt;
        }
        keys.pem.emplace_back(block);
    }
    if (keys.pem.empty()) {
        if (error)
            *error = "no public key (-----BEGIN PUBLIC KEY-----) in it";
        return std::nullopt;
    }
    return keys;
}

std::optional<PublicKeys> ReadPublicKeyFile(const std::filesystem::path& file, std::string* error)
{
    // Files over 1 << 20 bytes (1 MiB) are not read.
    const auto text = ReadWholeFile(file, 1 << 20);
    if (!text) {
        if (error)
            *error = "cannot be read";
        return std::nullopt;
    }
    return ParsePublicKeys(*text, error);
}

bool VerifySigned(std::string_view text, std::string_view signature, const PublicKeys& keys)
{
    const auto sig = Base64Decode(signature);
    // Ed25519 signatures are always 64 bytes, so any other length is refused before a key is
    // tried.
    if (!sig || sig->size() != 64)
        return false;
    for (const std::string& pem : keys.pem) {
        Bio in = ReadBio(pem);
        Key key(in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr);
        std::unique_ptr<EVP_MD_CTX, FreeMd> md(EVP_MD_CTX_new());
        // A key that fails to load is skipped and the remaining keys are still tried; the first
        // key that verifies decides.
        if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
            continue;
        if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1)
            return true;
    }
    ERR_clear_error();
    return false;
}

std::optional<KeyPair> GenerateKeyPair(std::string* error)
{
    // The private key is written below with no cipher, so its PEM holds the key unencrypted.
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        if (error)
            *error = OpenSslError();
        return std::nullopt;
    }
    KeyPair pair;
    pair.privatePem = Pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    pair.publicPem = Pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
    if (pair.privatePem.empty() || pair.publicPem.empty()) {
        if (error)
            *error = OpenSslError();
        return std::nullopt;
    }
    return pair;
}

std::optional<std::string> SignText(std::string_view text, std::string_view privatePem, std::string* error)
{
    Bio in = ReadBio(privatePem);
    // No password is asked for: an encrypted key is refused, never prompted for.
    pem_password_cb* noPassword = [](char*, int, int, void*) { return 0; };
    Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassword, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        if (error)
            *error = "not an Ed25519 private key";
        ERR_clear_error();
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, FreeMd> md(EVP_MD_CTX_new());
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        if (error)
            *error = OpenSslError();
        return std::nullopt;
    }
    // The trailing "\r\n" makes up the .sig file's line end; Base64Decode strips it again when the
    // signature is checked.
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len)) + "\r\n";
}

} // namespace qav::update
