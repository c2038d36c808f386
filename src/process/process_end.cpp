#include "process/process_end.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

namespace qav {
namespace {

// One process being waited for; goes with its context or when answered.
class Ending : public QObject {
public:
    Ending(ProcessControl& control, ProcessHandle process, QObject* context, std::function<void(EndResult)> done,
           int waitMs)
        : QObject(context)
        , control_(control)
        , process_(std::move(process))
        , done_(std::move(done))
        , waitMs_(waitMs)
    {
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

private:
    void Look()
    {
        if (control_.HasEnded(process_))
            return Answer(EndResult::Ended);
        if (waited_.elapsed() >= waitMs_)
            Answer(EndResult::NotEnded);
    }
    void Answer(EndResult ended)
    {
        poll_.stop();
        if (notifier_)
            notifier_->setEnabled(false);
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
    QTimer poll_;
    QElapsedTimer waited_;
};

void Answer(QObject* context, std::function<void(EndResult)> done, EndResult ended)
{
    // Always after the caller's step, as the answer of a wait would come.
    QTimer::singleShot(0, context, [done = std::move(done), ended] {
        if (done)
            done(ended);
    });
}

} // namespace

void EndProcess(ProcessControl& control, ProcessHandle process, QObject* context, std::function<void(EndResult)> done,
                int waitMs)
{
    if (process.Ref().pid <= 0)
        return Answer(context, std::move(done), EndResult::NotEnded);
    if (!process.Held())
        return Answer(context, std::move(done), EndResult::WasGone);
    switch (control.Kill(process)) {
    case KillResult::Gone: return Answer(context, std::move(done), EndResult::WasGone);
    case KillResult::Refused: return Answer(context, std::move(done), EndResult::NotEnded);
    case KillResult::Signalled: break;
    }
    new Ending(control, std::move(process), context, std::move(done), waitMs);
}

void EndProcess(ProcessControl& control, ProcessRef process, QObject* context, std::function<void(EndResult)> done,
                int waitMs)
{
    EndProcess(control, control.Open(process), context, std::move(done), waitMs);
}

} // namespace qav
