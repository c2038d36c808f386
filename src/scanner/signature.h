#pragma once
// File signatures (CRC-32 of the whole content as signed decimal text) and
// the verdicts looked up from them.

#include "store/database.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qav::QScan_Module {

// The standard CRC-32 (IEEE 802.3, as zlib computes it) continued over `len`
// bytes; start with 0.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t len);
// The CRC of A followed by B, from the CRCs of A and B and the length of B.
std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lenB);

// The signature value of content of `len` bytes whose CRC-32 is `crc`: a
// content of 0 or 1 byte has the value 0.
inline std::uint32_t SignatureValue(std::uint32_t crc, std::uint64_t len)
{
    return len <= 1 ? 0 : crc;
}
// The CRC read as a signed 32-bit number, in decimal.
std::string SignatureText(std::uint32_t value);
// The signature text of bytes in memory.
std::string SignatureOfBytes(std::string_view bytes);

// What a file's signature is in the database.
enum class SignatureKind {
    Error,   // no signature (the file could not be read)
    System,  // a known good file; wins over a virus signature
    Virus,   // a virus signature, with its name
    Unknown, // in neither list
};

struct Verdict {
    SignatureKind kind = SignatureKind::Error;
    std::string virusName; // for a virus; empty when the names are out of step with the signatures
    // A signature matched but the content's hash was another: what it would
    // have been ("System Signature" or the virus name); empty otherwise.
    std::string contentDiffers;
};

// The file's SHA-256 in lowercase hex, asked for only when a matching
// signature has a hash to confirm; empty text when the content cannot be read.
using ContentHash = std::function<std::string()>;

// Whether the signature matches an entry that has a hash: then the verdict
// needs the content's hash.
bool NeedsContentHash(std::string_view signature, const SignatureDatabase& db);
// A match counts only when its entry has no hash or the content's is equal;
// a system signature wins over a virus signature. Without `contentHash`,
// entries with a hash never match.
Verdict LookupVerdict(std::string_view signature, const SignatureDatabase& db, const ContentHash& contentHash = {});

// The verdict as the scan commands log it: "Error", "System Signature", the
// virus name or "Unknown".
std::string ScanText(const Verdict& v);
// The verdict as the suspicious-program dialog shows it: "Error On Scaning",
// "System Signature", the virus name or "Unknown Signature".
std::string DialogText(const Verdict& v);

} // namespace qav::QScan_Module
