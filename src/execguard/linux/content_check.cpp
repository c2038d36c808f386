#include "execguard/linux/content_check.h"

#include "platform/linux/unique_fd.h"
#include "scanner/signature.h"
#include "store/database.h"
#include "store/digest.h"
#include "store/file_io.h"
#include "store/item_rule.h"
#include "store/program_folder.h"
#include "store/state_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace qav::execguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// More than any database holds today; the service's memory stays bounded.
constexpr std::size_t kMaxSignatures = 8u << 20;

using Index = std::vector<std::pair<std::int32_t, std::uint32_t>>;

// Reads a database file in pieces as root reads what another account (the
// update's) writes: the folder and the file as they are, never through a
// link put in their place, only a regular file, no more than a list holds.
bool ReadDatabaseFile(const fs::path& file, const std::function<void(std::string_view)>& piece)
{
    const UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const UniqueFd fd(dir.Valid()
                          ? ::openat(dir.Get(), file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                          : -1);
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kListFileMax)
        return false;
    std::vector<char> buf(1 << 20);
    return ReadDescriptor(fd.Get(), buf, piece);
}

Index ReadSignatures(const fs::path& file)
{
    Index out;
    std::uint32_t line = 0;
    ItemStream items([&](std::string_view item) {
        std::int32_t v = 0;
        if (out.size() < kMaxSignatures && !item.empty() && IsSignatureText(item) &&
            std::from_chars(item.data(), item.data() + item.size(), v).ec == std::errc())
            out.emplace_back(v, line);
        ++line;
    });
    if (!ReadDatabaseFile(file, [&](std::string_view piece) { items.Feed(piece); }))
        return {};
    items.Finish();
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

ContentCheck::ContentCheck(fs::path database, fs::path cache, std::uint64_t limit)
    : given_(std::move(database))
    , limit_(limit)
    , buffer_(1 << 20)
{
    if (!cache.empty())
        cache_ = std::make_unique<SignatureCache>(std::move(cache));
    Take(Load(Resolve()));
    lastLook_ = steady_clock::now();
}

ContentCheck::~ContentCheck() = default;

fs::path ContentCheck::Resolve() const
{
    return given_.empty() ? MachineProgramFolder().Database() : given_;
}

ContentCheck::Stamp ContentCheck::StampOf(const fs::path& folder)
{
    struct stat st {};
    if (::stat((folder / "VBase.qsm").c_str(), &st) != 0)
        return {};
    return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec};
}

ContentCheck::Loaded ContentCheck::Load(const fs::path& folder)
{
    Loaded l;
    l.folder = folder;
    l.stamp = StampOf(folder);
    l.signatures = ReadSignatures(folder / "VBase.qsm");
    l.systems = ReadSignatures(folder / "QSignature.qsm");
    return l;
}

void ContentCheck::Take(Loaded loaded)
{
    folder_ = std::move(loaded.folder);
    stamp_ = loaded.stamp;
    signatures_ = std::move(loaded.signatures);
    systems_ = std::move(loaded.systems);
}

void ContentCheck::Follow()
{
    if (loading_.valid()) {
        if (loading_.wait_for(seconds(0)) != std::future_status::ready)
            return;
        try {
            Take(loading_.get());
        } catch (const std::exception&) {
            // No memory for the new database: the old one judges on.
        }
    }
    const auto now = steady_clock::now();
    if (now - lastLook_ < seconds(1))
        return;
    lastLook_ = now;
    const fs::path folder = Resolve();
    if (folder != folder_ || !(StampOf(folder) == stamp_))
        loading_ = std::async(std::launch::async, [folder] { return Load(folder); });
}

std::optional<std::string> ContentCheck::LineOf(const char* file, std::size_t index) const
{
    std::optional<std::string> found;
    std::size_t line = 0;
    ItemStream items([&](std::string_view item) {
        if (line++ == index)
            found = std::string(item);
    });
    ReadDatabaseFile(folder_ / file, [&](std::string_view piece) {
        if (!found)
            items.Feed(piece);
    });
    if (!found)
        items.Finish();
    return found;
}

std::optional<std::string> ContentCheck::VirusOf(int fd)
{
    if (signatures_.empty())
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit_)
        return std::nullopt;
    // The signature: remembered for a file of this identity, else read.
    const std::optional<FileIdentity> before = cache_ ? IdentityOf(fd) : std::nullopt;
    const std::optional<CachedSignature> known = before ? cache_->Find(*before) : std::nullopt;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    if (known) {
        crc = known->crc;
        size = known->size;
    } else {
        const std::int64_t started = std::time(nullptr);
        for (;;) {
            const ssize_t n = ::pread(fd, buffer_.data(), buffer_.size(), static_cast<off_t>(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::nullopt; // cannot be read: it starts, as without the check
            if (n == 0)
                break;
            crc = QScan_Module::Crc32(crc, buffer_.data(), static_cast<std::size_t>(n));
            size += static_cast<std::uint64_t>(n);
            if (size > limit_)
                return std::nullopt; // it grew past what is read before a start
        }
        if (before && size == before->size && SettledBefore(*before, started))
            if (const auto after = IdentityOf(fd); after && *after == *before)
                cache_->Store(*before, {crc, size, {}});
    }
    const std::int32_t value = static_cast<std::int32_t>(QScan_Module::SignatureValue(crc, size));
    // A match counts only where its hash, when the database has one, is the
    // file's; a known good file wins over a virus signature.
    std::optional<std::string> content;
    auto confirmed = [&](const char* hashes, std::uint32_t line) {
        const auto h = LineOf(hashes, line);
        if (!h || h->empty())
            return true;
        if (!content)
            content = Sha256OfDescriptor(fd, buffer_).value_or("");
        return !content->empty() && *content == LowerHex(*h);
    };
    auto matches = [&](const Index& index, const char* hashes) -> std::optional<std::uint32_t> {
        auto [from, to] = std::equal_range(index.begin(), index.end(), std::pair<std::int32_t, std::uint32_t>(value, 0),
                                           [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = from; it != to; ++it)
            if (confirmed(hashes, it->second))
                return it->second;
        return std::nullopt;
    };
    const auto virus = matches(signatures_, "VHash.qsm");
    if (!virus || matches(systems_, "QHash.qsm"))
        return std::nullopt;
    const auto name = LineOf("VNames.qsm", *virus);
    return name && !name->empty() ? *name : std::string("Unknown Virus");
}

} // namespace qav::execguard
