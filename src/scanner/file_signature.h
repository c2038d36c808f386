#pragma once
// Reading files for their signature. Only regular files are read; anything
// else (a folder, a FIFO, a device) or a file that cannot be read has the
// signature "0", as an empty file does.

#include "store/database.h"

#include <cstdint>
#include <stop_token>
#include <string>

namespace qav::QScan_Module {

struct FileCrc {
    bool ok = false;        // the whole file was read
    std::uint64_t size = 0; // bytes read
    std::uint32_t crc = 0;
    int error = 0; // the system's error number when a file could not be opened or read
};

// Reads the file in chunks (memory does not grow with the file); a large file
// is read by two threads, each over its half. A stop request ends the read
// between two chunks (the result is then not ok, with ECANCELED).
FileCrc ReadFileCrc(const std::string& path, std::stop_token stop = {});

std::string FileSignature(const std::string& path, int* error = nullptr, std::stop_token stop = {});
// The scan commands' verdict of the file.
std::string ClassifyFile(const std::string& path, const SignatureDatabase& db);
// The suspicious-program dialog's verdict of the file.
std::string LookupVirusName(const std::string& path, const SignatureDatabase& db);

} // namespace qav::QScan_Module
