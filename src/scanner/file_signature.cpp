#include "scanner/file_signature.h"

#include "scanner/signature.h"

namespace qav::QScan_Module {

std::string FileSignature(const std::string& path, int* error, std::stop_token stop)
{
    const FileCrc r = ReadFileCrc(ScanTarget(path), std::move(stop));
    if (error)
        *error = r.error;
    return SignatureText(r.ok ? SignatureValue(r.crc, r.size) : 0);
}

std::string ClassifyFile(const std::string& path, const SignatureDatabase& db)
{
    return ClassifySignature(FileSignature(path), db);
}

std::string LookupVirusName(const std::string& path, const SignatureDatabase& db)
{
    return LookupSignature(FileSignature(path), db);
}

} // namespace qav::QScan_Module
