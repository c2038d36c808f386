#pragma once
// SHA-256 of content (OpenSSL's, not our own) and the text form a database
// keeps it in: 64 lowercase hex digits.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, std::size_t len);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // The digest as 64 lowercase hex digits; the object is spent afterwards.
    std::string Hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

std::string Sha256Hex(std::string_view bytes);
// The digest of a whole file, or nothing when it cannot be read.
std::optional<std::string> Sha256OfFile(const std::filesystem::path& file);
// The digest of what an open descriptor reads from its start, read through
// `buffer`; nothing when a read fails.
std::optional<std::string> Sha256OfDescriptor(int fd, std::vector<char>& buffer);

// Whether `text` is a SHA-256 as a database line holds it (64 hex digits,
// either case), and that text in lowercase.
bool IsHashText(std::string_view text);
std::string LowerHex(std::string_view text);

} // namespace qav
