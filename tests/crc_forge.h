#pragma once
// Files that share a CRC-32 and differ in content. CRC-32 is affine over
// GF(2): four bytes appended to any content can be chosen to give any CRC.

#include "scanner/signature.h"

#include <QByteArray>

#include <cstdint>

namespace qavtest {

inline std::uint32_t CrcOf(const QByteArray& d)
{
    return qav::QScan_Module::Crc32(0, d.constData(), static_cast<std::size_t>(d.size()));
}

// `prefix` with four bytes appended so that its CRC-32 is `target`.
inline QByteArray WithCrc(const QByteArray& prefix, std::uint32_t target)
{
    auto withTail = [&](std::uint32_t x) {
        QByteArray d = prefix;
        for (int i = 0; i < 4; ++i)
            d.append(char((x >> (8 * i)) & 0xff));
        return d;
    };
    const std::uint32_t base = CrcOf(withTail(0));
    // A basis of the 32 columns, by highest bit, each with the tail bits
    // that make it up.
    std::uint32_t vec[32] = {}, combo[32] = {};
    for (int i = 0; i < 32; ++i) {
        std::uint32_t v = CrcOf(withTail(1u << i)) ^ base, c = 1u << i;
        for (int b = 31; b >= 0 && v; --b) {
            if (!(v >> b & 1))
                continue;
            if (!vec[b]) {
                vec[b] = v;
                combo[b] = c;
                break;
            }
            v ^= vec[b];
            c ^= combo[b];
        }
    }
    std::uint32_t want = target ^ base, tail = 0;
    for (int b = 31; b >= 0; --b)
        if (want >> b & 1) {
            want ^= vec[b];
            tail ^= combo[b];
        }
    return withTail(tail);
}

} // namespace qavtest
