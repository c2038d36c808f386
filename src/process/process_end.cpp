/*
 * Ends one process at a time without blocking the window. EndProcess sorts out what is already
 * known and sends the kill. An Ending object then either posts that known result, or waits on the
 * process descriptor and a poll timer until HasEnded says the process has ended or the wait runs
 * out. Answer runs at most once: it stops both watchers, queues the object for deletion and only
 * then calls the callback.
 */
#include "process/process_end.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <optional>

namespace qav {
namespace {

// One process being waited for, or a result already known that waits for
// the caller's step to end.
class Ending : public PendingEnd {
public:
    Ending(ProcessControl& control, ProcessHandle process, QObject* context, std::function<void(EndResult)> done,
           int waitMs, std::optional<EndResult> known)
        : PendingEnd(context)
        , control_(control)
        , process_(std::move(process))
        , done_(std::move(done))
        , waitMs_(waitMs)
        , known_(known)
    {
        if (known_) {
            // A zero-delay post, so done never runs inside EndProcess. Because it is tied to this
            // object, and the object to its context, it is dropped if either goes first.
            QTimer::singleShot(0, this, [this] { Answer(*known_); });
            return;
        }
        if (process_.Descriptor() >= 0) {
            notifier_ = std::make_unique<QSocketNotifier>(process_.Descriptor(), QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Look(); });
        }
        // Without a descriptor to wait on (or in case its wake-up is lost), look now and then.
        poll_.setInterval(notifier_ ? 250 : 10);
        connect(&poll_, &QTimer::timeout, this, [this] { Look(); });
        poll_.start();
        waited_.start();
    }

    void Settle() override
    {
        if (known_)
            return Answer(*known_);
        Answer(control_.HasEnded(process_) ? EndResult::Ended : EndResult::NotEnded);
    }

private:
    void Look()
    {
        if (control_.HasEnded(process_))
            return Answer(EndResult::Ended);
        // Tested after HasEnded, so a process found ended at the limit still counts as Ended.
        if (waited_.elapsed() >= waitMs_)
            Answer(EndResult::NotEnded);
    }
    void Answer(EndResult ended)
    {
        if (answered_)
            return;
        answered_ = true;
        poll_.stop();
        if (notifier_)
            notifier_->setEnabled(false);
        // The callback is taken out before deleteLater, so it is still there to call even though
        // the object is queued for deletion.
        auto done = std::move(done_);
        deleteLater();
        if (done)
            done(ended);
    }

    ProcessControl& control_;
    ProcessHandle process_;
    std::function<void(EndResult)> done_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int waitMs_;
    std::optional<EndResult> known_;
    bool answered_ = false;
    QTimer poll_;
    QElapsedTimer waited_;
};

} // namespace

PendingEnd* EndProcess(ProcessControl& control, ProcessHandle process, QObject* context,
                       std::function<void(EndResult)> done, int waitMs)
{
    std::optional<EndResult> known;
    // Identifiers 0 and below are never killed, since the system takes them as groups of
    // processes.
    if (process.Ref().pid <= 0)
        known = EndResult::NotEnded;
    else if (!process.Held())
        known = EndResult::WasGone;
    else
        switch (control.Kill(process)) {
        case KillResult::Gone: known = EndResult::WasGone; break;
        case KillResult::Refused: known = EndResult::NotEnded; break;
        case KillResult::Signalled: break;
        }
    return new Ending(control, std::move(process), context, std::move(done), waitMs, known);
}

PendingEnd* EndProcess(ProcessControl& control, ProcessRef process, QObject* context,
                       std::function<void(EndResult)> done, int waitMs)
{
    // Open binds the identifier (and start time, if given) to a descriptor before any kill, so a
    // reused identifier is not reached.
    return EndProcess(control, control.Open(process), context, std::move(done), waitMs);
}

} // namespace qav
