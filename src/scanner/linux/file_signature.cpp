#include "scanner/file_signature.h"

#include "platform/linux/long_path.h"
#include "scanner/signature.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qav::QScan_Module {
namespace {

// Small enough to stay in the second-level cache between read and CRC.
constexpr std::size_t kChunk = 64 * 1024;
// Files from this size on are read by two threads.
constexpr std::uint64_t kSplitFrom = 32ull << 20;

char* ThreadBuffer()
{
    thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
    return buffer.get();
}

// CRC of the bytes from `offset` up to `end` (or up to the end of the file
// when `end` is 0). False on a read error.
bool CrcRange(int fd, std::uint64_t offset, std::uint64_t end, std::uint32_t& crc, std::uint64_t& got,
              const std::stop_token& stop)
{
    char* buf = ThreadBuffer();
    crc = 0;
    got = 0;
    for (;;) {
        if (stop.stop_requested()) {
            errno = ECANCELED;
            return false;
        }
        std::size_t want = kChunk;
        if (end && end - offset < want)
            want = static_cast<std::size_t>(end - offset);
        if (want == 0)
            return true;
        const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        crc = Crc32(crc, buf, static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        got += static_cast<std::uint64_t>(n);
    }
}

} // namespace

FileCrc ReadFileCrc(const std::string& path, std::stop_token stop)
{
    FileCrc r;
    struct stat st {};
    if (path.empty())
        return r;
    const PathAt at = ResolvePath(path);
    // Looked at before opening: opening a FIFO would block, a device may act.
    if (!at.ok || ::fstatat(at.Dir(), at.name.c_str(), &st, 0) != 0) {
        r.error = errno;
        return r;
    }
    if (!S_ISREG(st.st_mode))
        return r;
    const UniqueFd file(::openat(at.Dir(), at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.Valid()) {
        r.error = errno;
        return r;
    }
    const int fd = file.Get();
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return r;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > 4 * kChunk)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (size < kSplitFrom) {
        r.ok = CrcRange(fd, 0, 0, r.crc, r.size, stop);
        r.error = r.ok ? 0 : errno;
        return r;
    }
    const std::uint64_t half = size / 2;
    std::uint32_t crc2 = 0;
    std::uint64_t got2 = 0;
    bool ok2 = false;
    int error2 = 0;
    std::thread second([&] {
        ok2 = CrcRange(fd, half, 0, crc2, got2, stop);
        error2 = ok2 ? 0 : errno;
    });
    std::uint32_t crc1 = 0;
    std::uint64_t got1 = 0;
    const bool ok1 = CrcRange(fd, 0, half, crc1, got1, stop);
    const int error1 = ok1 ? 0 : errno;
    second.join();
    r.ok = ok1 && ok2;
    r.error = ok1 ? error2 : error1;
    if (got1 < half) {
        // The file shrank under us: only what the first half read is content.
        r.crc = crc1;
        r.size = got1;
    } else {
        r.crc = Crc32Combine(crc1, crc2, got2);
        r.size = got1 + got2;
    }
    return r;
}

} // namespace qav::QScan_Module
