#pragma once
// The system's own process services, passed through; a test overrides only
// what the real system cannot be made to do here (refuse, hide, leave out).

#include "process/process_control.h"

#include <algorithm>
#include <string>

namespace qavtest {

struct ForwardingControl : qav::ProcessControl {
    std::unique_ptr<qav::ProcessControl> real = qav::MakeProcessControl();

    bool Snapshot(std::vector<qav::ProcessEntry>& out) override { return real->Snapshot(out); }
    bool Follow(std::vector<qav::ProcessEntry>& out) override { return real->Follow(out); }
    bool IsRunning(qav::ProcessRef p) override { return real->IsRunning(p); }
    std::string GetProcessPath(int pid) override { return real->GetProcessPath(pid); }
    std::string ProcessFilePath(qav::ProcessRef p) override { return real->ProcessFilePath(p); }
    qav::FileIdentity ProcessFileIdentity(qav::ProcessRef p) override { return real->ProcessFileIdentity(p); }
    qav::ProcessHandle Open(qav::ProcessRef p) override { return real->Open(p); }
    qav::KillResult Kill(const qav::ProcessHandle& p) override { return real->Kill(p); }
    bool HasEnded(const qav::ProcessHandle& p) override { return real->HasEnded(p); }
    bool DeleteFile(const std::string& path) override { return real->DeleteFile(path); }

protected:
    bool Stop(const qav::ProcessHandle& p, bool stop) override
    {
        // Through the real services' own holding and letting go.
        struct Opener : qav::ProcessControl {
            static bool Call(qav::ProcessControl& c, const qav::ProcessHandle& p, bool stop)
            {
                return (c.*(&Opener::Stop))(p, stop);
            }
        };
        return Opener::Call(*real, p, stop);
    }
};

// Snapshots that show only the programs whose names begin with `prefix`.
struct OwnProcesses : ForwardingControl {
    explicit OwnProcesses(std::string prefix)
        : prefix_(std::move(prefix))
    {
    }
    bool Snapshot(std::vector<qav::ProcessEntry>& out) override { return Own(real->Snapshot(out), out); }
    bool Follow(std::vector<qav::ProcessEntry>& out) override { return Own(real->Follow(out), out); }

private:
    bool Own(bool ok, std::vector<qav::ProcessEntry>& out) const
    {
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const qav::ProcessEntry& e) { return e.name.rfind(prefix_, 0) != 0; }),
                  out.end());
        return ok;
    }
    std::string prefix_;
};

} // namespace qavtest
