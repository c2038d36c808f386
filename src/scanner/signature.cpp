/*
 * Computes file signatures from CRC-32 values and turns a signature into a verdict. Crc32 wraps
 * libdeflate, and Crc32Combine joins two pieces' CRCs with GF(2) matrix arithmetic. LookupVerdict
 * walks the system list, then the virus list, then the user's own viruses through DatabaseView,
 * fetching hash lines, names and the content's SHA-256 only when needed. LoadedDatabase holds its
 * SignatureDatabase by reference, so that database must outlive it.
 */
#include "scanner/signature.h"

#include "store/digest.h"

#include <libdeflate.h>
#include <algorithm>
#include <optional>

namespace qav::QScan_Module {
namespace {

// Multiplies a 32×32 matrix over GF(2) by a vector: the XOR of the rows picked by vec's set bits,
// with bit 0 picking mat[0].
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
    // odd starts as the operator that advances a CRC by one zero bit. Squaring twice gives two and
    // then four bits, and each loop round squares again, so the operators step through 1, 2, 4…
    // bytes and are applied for lenB's set bits. For lenB = 5 (binary 101), the 1-byte and 4-byte
    // operators are applied.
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
    // Read as signed: 4294967295 gives "-1", and 5 gives "5".
    return std::to_string(static_cast<std::int32_t>(value));
}

std::string SignatureOfBytes(std::string_view bytes)
{
    return SignatureText(SignatureValue(Crc32(0, bytes.data(), bytes.size()), bytes.size()));
}

void LoadedDatabase::ForEachEntry(List list, std::string_view signature,
                                  const std::function<bool(std::size_t)>& fn) const
{
    (list == List::Virus ? db_.VS : db_.QSignature).ForEachIndexOf(signature, fn);
}

std::optional<std::string> LoadedDatabase::HashLine(List list, std::size_t line) const
{
    // Any line past the end of the hash list gives nothing, including every line of an empty list,
    // and LookupVerdict treats that entry as having no hash.
    const TextList& hashes = list == List::Virus ? db_.VH : db_.QH;
    if (line >= hashes.Count())
        return std::nullopt;
    return hashes.Item(line);
}

std::string LoadedDatabase::VirusName(std::size_t line) const
{
    return line < db_.VN.Count() ? db_.VN.Item(line) : std::string();
}

bool NeedsContentHash(std::string_view signature, const SignatureDatabase& db)
{
    if (signature.empty() || (db.VH.Empty() && db.QH.Empty()))
        return false;
    // Exactly when the lookup would ask.
    bool asked = false;
    // The stub's empty answer cannot change whether it is asked, because no step before the first
    // request depends on the content.
    LookupVerdict(signature, db, [&] {
        asked = true;
        return std::string();
    });
    return asked;
}

Verdict LookupVerdict(std::string_view signature, const DatabaseView& db, const ContentHash& contentHash,
                      std::span<const OwnVirus> own)
{
    using List = DatabaseView::List;
    if (signature.empty())
        return {SignatureKind::Error, {}, {}, false};
    std::optional<std::string> content; // asked for once, when first needed
    auto contentIs = [&](std::string_view hash) {
        // Fetched on the first hash comparison and cached, even when empty. A missing contentHash
        // counts as empty, and empty never equals a hash.
        if (!content)
            content = contentHash ? contentHash() : std::string();
        return !content->empty() && *content == LowerHex(hash);
    };
    // How an entry's hash line speaks of this content.
    enum class Match { Differs, Confirmed, Alone, Unreadable };
    auto match = [&](std::string_view hash) {
        if (hash.empty())
            return Match::Alone;
        if (!IsHashText(hash))
            return Match::Unreadable; // no hash to tell this content from another
        return contentIs(hash) ? Match::Confirmed : Match::Differs;
    };
    auto entry = [&](List list, std::size_t line) {
        const auto hash = db.HashLine(list, line);
        return hash ? match(*hash) : Match::Alone;
    };
    Verdict v{SignatureKind::Unknown, {}, {}, false};
    bool system = false, systemUnread = false;
    // A Confirmed or Alone system entry stops the walk and wins. Unreadable ones are only noted,
    // and the first Differs records "System Signature".
    db.ForEachEntry(List::System, signature, [&](std::size_t i) {
        switch (entry(List::System, i)) {
        case Match::Confirmed:
        case Match::Alone: system = true; break;
        case Match::Unreadable: systemUnread = true; break;
        case Match::Differs:
            if (v.contentDiffers.empty())
                v.contentDiffers = "System Signature";
            break;
        }
        return !system;
    });
    if (system)
        return {SignatureKind::System, {}, {}, false};
    // Past a system entry matched by its signature alone, only a virus the
    // content's SHA-256 confirms counts.
    auto counts = [&](Match m) { return m == Match::Confirmed || (!systemUnread && m != Match::Differs); };
    const auto parsed = own.empty() ? std::nullopt : ParseSignature(signature);
    bool virus = false;
    // Stops at the first entry that counts. Example: after an Unreadable system entry, a virus
    // entry with an empty hash line does not count, but one whose SHA-256 matches the content
    // does.
    db.ForEachEntry(List::Virus, signature, [&](std::size_t i) {
        const Match m = entry(List::Virus, i);
        if (counts(m)) {
            virus = true;
            v.kind = SignatureKind::Virus;
            v.virusName = db.VirusName(i);
        } else if (m == Match::Differs && v.contentDiffers.empty()) {
            const std::string name = db.VirusName(i);
            v.contentDiffers = name.empty() ? "a virus" : name;
        }
        return !virus;
    });
    if (!virus && parsed) {
        const auto [from, to] = std::equal_range(own.begin(), own.end(), OwnVirus{*parsed, {}, {}},
                                                 [](const OwnVirus& a, const OwnVirus& b) { return a.signature < b.signature; });
        for (auto it = from; it != to; ++it) {
            const Match m = match(it->sha256);
            if (counts(m)) {
                v.kind = SignatureKind::Virus;
                v.virusName = it->name;
                v.usersOwn = true;
                return v;
            }
            if (m == Match::Differs && v.contentDiffers.empty())
                v.contentDiffers = it->name.empty() ? "a virus" : it->name;
        }
    }
    // An Unreadable system entry that no confirmed virus outweighed still makes the file System,
    // dropping contentDiffers.
    if (!virus && systemUnread)
        return {SignatureKind::System, {}, {}, false};
    return v;
}

std::string ScanText(const Verdict& v)
{
    // A kind outside the four named values falls through, like Unknown, to the final text.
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
