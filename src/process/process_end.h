#pragma once
// Ending a process without holding up the window: the kill is sent, and the
// answer comes when the system has taken the process down.

#include "process/process_control.h"

#include <QObject>

#include <functional>

namespace qav {

// How long a killed process may take to end before it counts as not ended
// (one stuck in the kernel, say, on a stalled network file).
inline constexpr int kEndWaitMs = 5000;

enum class EndResult {
    Ended,    // killed, and it has ended
    WasGone,  // it had ended before it could be killed (or was never held)
    NotEnded, // the system refuses, the identifier is 0 or below, or it still runs
};

// One process being ended; answers once, then goes. It also goes with its
// context, and then answers nothing.
class PendingEnd : public QObject {
public:
    // Answers now, without waiting further: a process that still runs
    // counts as not ended. For a program that is closing and must save
    // what the answer changes.
    virtual void Settle() = 0;

protected:
    using QObject::QObject;
};

// Ends the held process and calls `done` on the caller's thread once the
// result is known: never within this call, always after the caller's step;
// at once, or when the system has taken the process down, or `waitMs` after
// the kill, or when settled. Nothing is called when `context` is gone by then.
PendingEnd* EndProcess(ProcessControl& control, ProcessHandle process, QObject* context,
                       std::function<void(EndResult)> done, int waitMs = kEndWaitMs);
PendingEnd* EndProcess(ProcessControl& control, ProcessRef process, QObject* context,
                       std::function<void(EndResult)> done, int waitMs = kEndWaitMs);

} // namespace qav
