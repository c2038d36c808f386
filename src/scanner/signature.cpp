#include "scanner/signature.h"

#include "store/digest.h"

#include <libdeflate.h>
#include <optional>

namespace qav::QScan_Module {
namespace {

std::uint32_t Gf2Times(const std::uint32_t* mat, std::uint32_t vec)
{
    std::uint32_t sum = 0;
    for (; vec; vec >>= 1, ++mat)
        if (vec & 1)
            sum ^= *mat;
    return sum;
}

void Gf2Square(std::uint32_t* square, const std::uint32_t* mat)
{
    for (int n = 0; n < 32; ++n)
        square[n] = Gf2Times(mat, mat[n]);
}

} // namespace

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t len)
{
    return libdeflate_crc32(crc, data, len);
}

std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lenB)
{
    if (lenB == 0)
        return crcA;
    std::uint32_t even[32], odd[32];
    odd[0] = 0xEDB88320u;
    std::uint32_t row = 1;
    for (int n = 1; n < 32; ++n, row <<= 1)
        odd[n] = row;
    Gf2Square(even, odd);
    Gf2Square(odd, even);
    do {
        Gf2Square(even, odd);
        if (lenB & 1)
            crcA = Gf2Times(even, crcA);
        lenB >>= 1;
        if (!lenB)
            break;
        Gf2Square(odd, even);
        if (lenB & 1)
            crcA = Gf2Times(odd, crcA);
        lenB >>= 1;
    } while (lenB);
    return crcA ^ crcB;
}

std::string SignatureText(std::uint32_t value)
{
    return std::to_string(static_cast<std::int32_t>(value));
}

std::string SignatureOfBytes(std::string_view bytes)
{
    return SignatureText(SignatureValue(Crc32(0, bytes.data(), bytes.size()), bytes.size()));
}

namespace {

// The hash line of entry `i`, when it holds one: a short list, an empty
// line or one that is no hash leave the entry unconfirmed by content.
const std::string* HashOf(const TextList& hashes, std::size_t i)
{
    if (i >= hashes.Count() || !IsHashText(hashes.Item(i)))
        return nullptr;
    return &hashes.Item(i);
}

} // namespace

bool NeedsContentHash(std::string_view signature, const SignatureDatabase& db)
{
    if (signature.empty() || (db.VH.Empty() && db.QH.Empty()))
        return false;
    // Exactly when the lookup would ask.
    bool asked = false;
    LookupVerdict(signature, db, [&] {
        asked = true;
        return std::string();
    });
    return asked;
}

Verdict LookupVerdict(std::string_view signature, const SignatureDatabase& db, const ContentHash& contentHash)
{
    if (signature.empty())
        return {SignatureKind::Error, {}, {}};
    std::optional<std::string> content; // asked for once, when first needed
    auto confirmed = [&](const TextList& hashes, std::size_t i) {
        const std::string* hash = HashOf(hashes, i);
        if (!hash)
            return true;
        if (!content)
            content = contentHash ? contentHash() : std::string();
        return !content->empty() && *content == LowerHex(*hash);
    };
    Verdict v{SignatureKind::Unknown, {}, {}};
    bool system = false;
    db.QSignature.ForEachIndexOf(signature, [&](std::size_t i) {
        system = confirmed(db.QH, i);
        if (!system && v.contentDiffers.empty())
            v.contentDiffers = "System Signature";
        return !system;
    });
    if (system)
        return {SignatureKind::System, {}, {}};
    bool virus = false;
    db.VS.ForEachIndexOf(signature, [&](std::size_t i) {
        // Lists out of step give the empty name rather than a wrong one.
        std::string name = i < db.VN.Count() ? db.VN.Item(i) : std::string();
        virus = confirmed(db.VH, i);
        if (virus) {
            v.kind = SignatureKind::Virus;
            v.virusName = std::move(name);
        } else if (v.contentDiffers.empty())
            v.contentDiffers = name.empty() ? "a virus" : name;
        return !virus;
    });
    return v;
}

std::string ScanText(const Verdict& v)
{
    switch (v.kind) {
    case SignatureKind::Error: return "Error";
    case SignatureKind::System: return "System Signature";
    case SignatureKind::Virus: return v.virusName;
    case SignatureKind::Unknown: break;
    }
    return "Unknown";
}

std::string DialogText(const Verdict& v)
{
    switch (v.kind) {
    case SignatureKind::Error: return "Error On Scaning";
    case SignatureKind::System: return "System Signature";
    case SignatureKind::Virus: return v.virusName;
    case SignatureKind::Unknown: break;
    }
    return "Unknown Signature";
}

} // namespace qav::QScan_Module
