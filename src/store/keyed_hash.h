#pragma once
// A hash of outside text that no sender can aim: SipHash-2-4 under a key
// drawn at random once per process. Lists from outside (a user's program
// list sent to the root helper, a database from an update server) are
// indexed with it, so nobody can choose names that land together.

#include <cstdint>
#include <string_view>

namespace qav {

struct SipKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// SipHash-2-4 of `bytes` under `key`.
std::uint64_t SipHash24(const SipKey& key, std::string_view bytes);

// SipHash-2-4 under this process's own random key.
std::uint64_t KeyedHash(std::string_view bytes);

} // namespace qav
