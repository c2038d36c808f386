#pragma once

#include "store/text_list.h"

#include <string>

namespace qav {

// Virus signatures with their names (parallel), the system signatures of known
// good files, and the version shown on the update panel.
struct SignatureDatabase {
    TextList VS;
    TextList VN;
    TextList QSignature;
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

// A version text as shown: a number in plain decimal form (a whole number, or
// one with a fraction: "4.7"), or empty text.
std::string VersionText(std::string_view firstItem);

// Whether version text `a` (as VersionText gives it) is a newer database than
// `b`; an empty `b` is older than any version.
bool IsNewerVersion(std::string_view a, std::string_view b);

} // namespace qav
