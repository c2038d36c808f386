/*
 * Computes SHA-256 through OpenSSL's EVP interface. A Sha256 object owns one digest context, takes
 * bytes through Update and is finalized once by Hex, which renders the digest in lowercase hex.
 * The file and descriptor helpers stream every piece into one object and give nothing when any
 * read fails.
 */
#include "store/digest.h"

#include "store/file_io.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qav {

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256()
    : ctx_(std::make_unique<Ctx>())
{
    ctx_->md = EVP_MD_CTX_new();
    // Throwing here means no object exists whose Update or Hex would use a missing context.
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(ctx_->md);
}

void Sha256::Update(const void* data, std::size_t len)
{
    if (len)
        EVP_DigestUpdate(ctx_->md, data, len);
}

std::string Sha256::Hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &len);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high nibble first, so 0xA7 becomes "a7".
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string Sha256Hex(std::string_view bytes)
{
    Sha256 h;
    h.Update(bytes);
    return h.Hex();
}

std::optional<std::string> Sha256OfFile(const std::filesystem::path& file)
{
    Sha256 h;
    // UINT64_MAX lifts the size limit, so only an unreadable file fails here.
    if (ReadInPieces(file, UINT64_MAX, [&](std::string_view piece) { h.Update(piece); }) != ReadStatus::Ok)
        return std::nullopt;
    return h.Hex();
}

std::optional<std::string> Sha256OfDescriptor(int fd, std::vector<char>& buffer)
{
    Sha256 h;
    if (!ReadDescriptor(fd, buffer, [&](std::string_view piece) { h.Update(piece); }))
        return std::nullopt;
    return h.Hex();
}

bool IsHashText(std::string_view text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string LowerHex(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace qav
