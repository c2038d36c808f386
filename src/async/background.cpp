#include "async/background.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

#include <mutex>

namespace qav {
namespace {

const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

struct CallEvent : QEvent {
    explicit CallEvent(std::function<void()> c)
        : QEvent(kCallEvent)
        , call(std::move(c))
    {
    }
    std::function<void()> call;
};

// Never destroyed: a worker stuck in a read must not keep the program from
// ending, which a pool's destructor would (it waits for its threads).
QThreadPool& Pool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        // Few tasks, some long (a drive's collection, the readers of a scan):
        // no task waits for a free thread.
        p->setMaxThreadCount(64);
        return p;
    }();
    return *pool;
}

} // namespace

// The receiving end: a child of the context, so it goes when the context goes.
class Receiver;

struct ReplyTo::Line {
    std::mutex m;
    Receiver* receiver = nullptr;
    std::stop_source stop;

    // The receiver is going or gone: nothing more is delivered.
    Receiver* Detach()
    {
        Receiver* r = nullptr;
        {
            std::lock_guard lock(m);
            std::swap(r, receiver);
        }
        stop.request_stop();
        return r;
    }
};

class Receiver : public QObject {
public:
    Receiver(QObject* context, std::shared_ptr<ReplyTo::Line> line)
        : QObject(context)
        , line_(std::move(line))
    {
    }
    ~Receiver() override { line_->Detach(); }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != kCallEvent)
            return QObject::event(e);
        // A call still queued when the line was closed is dropped too.
        {
            std::lock_guard lock(line_->m);
            if (line_->receiver != this)
                return true;
        }
        static_cast<CallEvent*>(e)->call();
        return true;
    }

private:
    std::shared_ptr<ReplyTo::Line> line_;
};

ReplyTo::ReplyTo(QObject* context)
    : line_(std::make_shared<Line>())
{
    line_->receiver = new Receiver(context, line_);
}

void ReplyTo::Post(std::function<void()> call) const
{
    // Posted under the lock: the receiver cannot be destroyed meanwhile, and
    // once it is, Qt discards what is still queued for it.
    std::lock_guard lock(line_->m);
    if (line_->receiver)
        QCoreApplication::postEvent(line_->receiver, new CallEvent(std::move(call)));
}

std::stop_token ReplyTo::StopToken() const
{
    return line_->stop.get_token();
}

void ReplyTo::Close() const
{
    if (Receiver* r = line_->Detach())
        r->deleteLater();
}

void RunInBackground(std::function<void()> work)
{
    Pool().start(std::move(work));
}

bool WaitForBackgroundWork(int ms)
{
    return Pool().waitForDone(ms);
}

} // namespace qav
