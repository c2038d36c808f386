#pragma once
// How the guard's cheap list of processes is kept current, ten times a
// second, at a small fraction of what reading every process costs: the list
// of processes is read again only when one has been created (or every tenth
// call), and each known process is looked at every call while it is new or
// has just started another program, and every second call once settled.

namespace qav::follow {

inline constexpr unsigned kListEvery = 10;     // the list is read again at least this often
inline constexpr unsigned kNewCalls = 50;      // how many calls a process counts as new (5 s)
inline constexpr unsigned kSettledEvery = 2;   // how often a settled process is looked at

// Whether call number `call` reads the list of processes again.
inline bool ListAgain(unsigned call, bool processCreated)
{
    return processCreated || call % kListEvery == 0;
}

// Whether the process is looked at on call `call`; `since` is the call that
// found it, or found it running another program. Settled processes are
// spread over the calls by their identifier.
inline bool LookAt(int pid, unsigned since, unsigned call)
{
    return call - since < kNewCalls || (static_cast<unsigned>(pid) + call) % kSettledEvery == 0;
}

// The `since` of a process found by the first call: what runs before the
// guard starts is settled already.
inline unsigned SinceOfFirstFound(unsigned call)
{
    return call - kNewCalls;
}

} // namespace qav::follow
