#pragma once
// File signatures (CRC-32 of the whole content as signed decimal text) and
// the verdicts looked up from them.

#include "store/database.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
    bool usersOwn = false; // a virus of the user's own list only (OwnVirus)
};

// The file's SHA-256 in lowercase hex, asked for only when a matching
// signature has a hash to confirm; empty text when the content cannot be read.
using ContentHash = std::function<std::string()>;

// A database as the verdict reads it: the entries of a signature in each
// list, and each entry's hash line and virus name, asked for only once the
// signature matched. The scans view a database loaded whole; the exec guard
// an index of the signatures, reading the rest from the files.
class DatabaseView {
public:
    enum class List { Virus, System };
    virtual ~DatabaseView() = default;
    // Calls `fn` with the line of every entry of the signature in the list,
    // in list order, until it returns false.
    virtual void ForEachEntry(List list, std::string_view signature,
                              const std::function<bool(std::size_t)>& fn) const = 0;
    // The line of the list's hash file for an entry: nothing where there is
    // no such line (no hash file, or a shorter one).
    virtual std::optional<std::string> HashLine(List list, std::size_t line) const = 0;
    // The virus entry's name; empty where the names are out of step.
    virtual std::string VirusName(std::size_t line) const = 0;
};

// The view of a database loaded whole.
class LoadedDatabase final : public DatabaseView {
public:
    explicit LoadedDatabase(const SignatureDatabase& db)
        : db_(db)
    {
    }
    void ForEachEntry(List list, std::string_view signature, const std::function<bool(std::size_t)>& fn) const override;
    std::optional<std::string> HashLine(List list, std::size_t line) const override;
    std::string VirusName(std::size_t line) const override;

private:
    const SignatureDatabase& db_;
};

// A virus of the user's own database that the database viewed lacks (the
// exec guard judges by the machine's, and hears of these from the user's
// program). `sha256`: lowercase hex, or empty where it has none.
struct OwnVirus {
    std::int32_t signature = 0;
    std::string sha256;
    std::string name;
};

// The rule, for the scans and the exec guard alike. An entry matches its
// signature when its hash line is a SHA-256 equal to the content's, or when
// the entry has none: no hash file, a shorter one, an empty line, or a line
// that is no SHA-256 (64 hex digits), which cannot tell this content from
// another and so leaves the signature alone to decide. A system signature
// wins over a virus signature, except that one matched only because its
// hash line is no SHA-256 does not outweigh a virus whose SHA-256 the
// content confirms. The user's own viruses (sorted by signature) count
// after the database's. Without `contentHash`, entries with a hash never
// match; it is asked for at most once, only when such an entry decides.
Verdict LookupVerdict(std::string_view signature, const DatabaseView& db, const ContentHash& contentHash = {},
                      std::span<const OwnVirus> own = {});
// The same rule for a database loaded whole.
inline Verdict LookupVerdict(std::string_view signature, const SignatureDatabase& db,
                             const ContentHash& contentHash = {})
{
    return LookupVerdict(signature, LoadedDatabase(db), contentHash);
}
// Whether the verdict would ask for the content's hash.
bool NeedsContentHash(std::string_view signature, const SignatureDatabase& db);

// The verdict as the scan commands log it: "Error", "System Signature", the
// virus name or "Unknown".
std::string ScanText(const Verdict& v);
// The verdict as the suspicious-program dialog shows it: "Error On Scaning",
// "System Signature", the virus name or "Unknown Signature".
std::string DialogText(const Verdict& v);

} // namespace qav::QScan_Module
