#pragma once
// Signed versions: the publisher signs each version's files with an Ed25519
// key (OpenSSL's), the client checks that signature against the public keys
// it trusts before it changes anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav::update {

// What a version's signature is made over: its number, then for each of its
// files in the order of kVersionFiles (update/version_files.h) the name with its length and SHA-256, or "-" where the
// version has no such file. `fileOf` gives where a file's body is, or nothing
// when the version has none; nothing comes back when a body cannot be read.
std::optional<std::string> SignedText(
    std::uint64_t version, const std::function<std::optional<std::filesystem::path>(const std::string& name)>& fileOf);

// The public keys of a key file: one or more PEM blocks. Nothing when it
// holds none; `error` says why.
struct PublicKeys {
    std::vector<std::string> pem; // each key's own block
};
std::optional<PublicKeys> ParsePublicKeys(std::string_view text, std::string* error = nullptr);
// The public keys of a key file (at most 1 MiB). Nothing when it cannot be
// read ("cannot be read") or holds no key; `error` says why.
std::optional<PublicKeys> ReadPublicKeyFile(const std::filesystem::path& file, std::string* error = nullptr);

// Whether `signature` (the text of an N.sig file: base64, line ends allowed
// around it) is a signature of `text` by one of `keys`.
bool VerifySigned(std::string_view text, std::string_view signature, const PublicKeys& keys);

// A new key pair as PEM texts: the private key (PKCS #8) and the public one.
struct KeyPair {
    std::string privatePem;
    std::string publicPem;
};
std::optional<KeyPair> GenerateKeyPair(std::string* error = nullptr);
// The N.sig text for `text` signed by the private key in PEM, with its line end.
std::optional<std::string> SignText(std::string_view text, std::string_view privatePem, std::string* error = nullptr);

} // namespace qav::update
