// The exec guard's memory for a large machine database: the guard is
// started with a database of the benchmark's own (SIGNATURES virus
// signatures with names and hashes, as an update leaves them), and its
// resident memory read once it listens (it reads the database before), beside
// the same guard with an empty database. Also how long it took to be ready.
// Needs root (the guard's fanotify group).
//   bench_execguard_database [SIGNATURES] [GUARD]
// GUARD: another build of quarlin-execguard to measure (by default this one's).

#include "execguard/client_socket.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void WriteDatabase(const fs::path& folder, std::size_t signatures)
{
    fs::create_directories(folder);
    std::mt19937 rng(7);
    std::ofstream vs(folder / "VBase.qsm", std::ios::binary), vn(folder / "VNames.qsm", std::ios::binary),
        vh(folder / "VHash.qsm", std::ios::binary), qs(folder / "QSignature.qsm", std::ios::binary);
    static const char hex[] = "0123456789abcdef";
    std::string hash(64, '0');
    for (std::size_t i = 0; i < signatures; ++i) {
        vs << static_cast<std::int32_t>(rng()) << "\r\n";
        vn << "Bench.Virus." << i << "\r\n";
        for (char& c : hash)
            c = hex[rng() % 16];
        vh << hash << "\r\n";
    }
    for (int i = 0; i < 1000; ++i)
        qs << static_cast<std::int32_t>(rng()) << "\r\n";
    std::ofstream(folder / "Version.qsm", std::ios::binary) << "1\r\n";
}

struct Memory {
    double rssMb = 0, peakMb = 0, readyMs = 0;
};

double StatusMb(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024;
    return 0;
}

Memory Measure(const std::string& guard, const fs::path& dir, const fs::path& database)
{
    const fs::path root = dir / "root", socket = dir / "guard.sock";
    fs::create_directories(root);
    fs::remove(socket);
    std::vector<std::string> args{guard,        "--socket", socket.string(),   "--test-root", root.string(),
                                  "--database", database.string(), "--cache", (dir / "cache").string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto began = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, guard.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return {};
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
        fd = qav::execguard::ConnectToGuard(socket.string());
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Memory m;
    m.readyMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    m.rssMb = StatusMb(pid, "VmRSS:");
    m.peakMb = StatusMb(pid, "VmHWM:");
    qav::execguard::CloseSocket(fd);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t signatures = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000000;
    const std::string guard = argc > 2 ? argv[2] : QAV_EXECGUARD_EXE;
    char pattern[] = "/tmp/bench-execguard-db-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    WriteDatabase(dir / "empty", 0);
    WriteDatabase(dir / "large", signatures);
    const Memory empty = Measure(guard, dir, dir / "empty");
    const Memory large = Measure(guard, dir, dir / "large");
    std::printf("exec guard with an empty database: resident %.1f MB, peak %.1f MB, ready in %.0f ms\n", empty.rssMb,
                empty.peakMb, empty.readyMs);
    std::printf("exec guard with %zu signatures:    resident %.1f MB, peak %.1f MB, ready in %.0f ms\n", signatures,
                large.rssMb, large.peakMb, large.readyMs);
    std::printf("the database's share: resident %.1f MB (%.1f bytes a signature), peak %.1f MB\n",
                large.rssMb - empty.rssMb, (large.rssMb - empty.rssMb) * 1048576 / static_cast<double>(signatures),
                large.peakMb - empty.peakMb);
    fs::remove_all(dir);
    return 0;
}
