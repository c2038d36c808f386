#pragma once

#include "store/text_list.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qav {

// Virus signatures with their names (parallel), the system signatures of known
// good files, and the version shown on the update panel. The optional hash
// lists run parallel to the signatures: line i the SHA-256 of the file whose
// signature is line i, or empty where it is not known.
struct SignatureDatabase {
    TextList VS;
    TextList VN;
    TextList QSignature;
    TextList VH; // Data/VHash.qsm
    TextList QH; // Data/QHash.qsm
    std::string version; // empty when the version file is missing or holds no number

    // Indexes the two lists the scanner searches (worth it once loaded).
    void BuildIndexes()
    {
        VS.BuildIndex();
        QSignature.BuildIndex();
    }
    void Clear()
    {
        VS.Clear();
        VN.Clear();
        QSignature.Clear();
        VH.Clear();
        QH.Clear();
        version.clear();
    }
};

// The user's program list (names and "True"/"False" actions, parallel) and
// the system-process list.
struct ProgramLists {
    TextList SPList;
    TextList XList;
    TextList AList;
};

// Whether `item` is a signature as the database keeps it: a signed 32-bit
// number in plain decimal ("0", "-5", "1750191932").
bool IsSignatureText(std::string_view item);
// The value of a signature as the database keeps it, or nothing for any
// other text: the one reading of a signature line.
std::optional<std::int32_t> ParseSignature(std::string_view item);

// What is wrong with a database that the program would load, in a sentence,
// or nothing when it is sound: virus names, and any hash lists, in step with
// their signatures; every signature a signature text or empty (a list file
// ending in a line end adds an empty line, which matches nothing); every
// hash empty or 64 hex digits.
std::optional<std::string> DatabaseFault(const SignatureDatabase& db);

// A version text as shown: a number in plain decimal form (a whole number, or
// one with a fraction: "4.7"), or empty text.
std::string VersionText(std::string_view firstItem);

// Whether version text `a` (as VersionText gives it) is a newer database than
// `b`; an empty `b` is older than any version.
bool IsNewerVersion(std::string_view a, std::string_view b);

} // namespace qav
