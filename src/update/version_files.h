#pragma once
// The files of one version of the database on an update server ("13.vsx"),
// in the order they are downloaded and signed: what each holds, which
// database file it adds to, whether a version may lack it, and which list
// its entries pair with one for one. The update, the version signature and
// the publisher all read this one table.

#include <cstdint>
#include <string>
#include <string_view>

namespace qav::update {

struct VersionFileKind {
    const char* ext;      // the name's ending: "13.vsx" is version 13's ".vsx"
    const char* dataFile; // the database file its entries are appended to
    const char* what;     // its entries, as messages name them
    bool required;        // a version without it is incomplete
    bool system;          // part of the system signatures: published only with them
    bool hashes;          // its entries are SHA-256 texts confirming the list of `pairsWith`
    const char* pairsWith; // the kind whose entries it matches one for one, or nothing
};

inline constexpr VersionFileKind kVersionFiles[] = {
    {".vsx", "VBase.qsm", "virus signatures", true, false, false, nullptr},
    {".vnx", "VNames.qsm", "virus names", true, false, false, ".vsx"},
    {".qsb", "QSignature.qsm", "system signatures", false, true, false, nullptr},
    {".vhx", "VHash.qsm", "virus hashes", false, false, true, ".vsx"},
    {".qhx", "QHash.qsm", "system hashes", false, true, true, ".qsb"},
};
// The signature of a version's files, where the server signs them.
inline constexpr const char* kVersionSignatureExt = ".sig";
// The database file that holds the version number.
inline constexpr const char* kVersionDataFile = "Version.qsm";

// The kind of a version file by its ending, or nothing.
inline const VersionFileKind* VersionFileOf(std::string_view ext)
{
    for (const VersionFileKind& k : kVersionFiles)
        if (ext == k.ext)
            return &k;
    return nullptr;
}

// Whether `name` is a version's signature ("13.sig").
inline bool IsVersionSignature(std::string_view name)
{
    const std::string_view ext = kVersionSignatureExt;
    return name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext;
}

inline std::string VersionFileName(std::uint64_t version, const char* ext)
{
    return std::to_string(version) + ext;
}

// Whether `name` is a file of the database folder that the update writes.
inline bool IsDatabaseFile(std::string_view name)
{
    if (name == kVersionDataFile)
        return true;
    for (const VersionFileKind& k : kVersionFiles)
        if (name == k.dataFile)
            return true;
    return false;
}

} // namespace qav::update
