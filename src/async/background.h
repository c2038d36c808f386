#pragma once
// Work off the UI thread, and its results handed back to it.
//
// Work runs on one pool of background threads. A ReplyTo is a line back to
// an object of the UI thread (a controller, a window, one scan run): a call
// posted through it runs on that object's thread, in the order posted, and
// is dropped when the object is gone by then; the object's end also asks the
// work to stop. So a result can never reach something that has ended, and no
// caller needs a counter to tell a stale result from a fresh one.

#include <QObject>

#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>

namespace qav {

class ReplyTo {
public:
    // A line to `context`, made on the thread `context` lives on.
    explicit ReplyTo(QObject* context);
    // Runs `call` on the context's thread, unless the line is closed by then.
    // Any thread may post.
    void Post(std::function<void()> call) const;
    // Stop is requested once the context is gone or the line is closed.
    std::stop_token StopToken() const;
    // Drops what is posted from now on and asks the work to stop. Only on the
    // context's thread.
    void Close() const;

    struct Line;

private:
    std::shared_ptr<Line> line_;
};

// Runs `work` on a background thread.
void RunInBackground(std::function<void()> work);

// Runs `work(stop)` on a background thread, then `done(result)` (`done()` for
// work without a result) on the thread of `context`; nothing is delivered
// when `context` is gone by then, and its end requests `stop`.
template <typename Work, typename Done>
void RunThenCallback(QObject* context, Work work, Done done)
{
    using Result = std::invoke_result_t<Work&, std::stop_token>;
    const ReplyTo reply(context);
    auto call = std::make_shared<Done>(std::move(done));
    RunInBackground([reply, work = std::make_shared<Work>(std::move(work)), call] {
        if constexpr (std::is_void_v<Result>) {
            (*work)(reply.StopToken());
            reply.Post([reply, call] {
                reply.Close();
                (*call)();
            });
        } else {
            auto result = std::make_shared<Result>((*work)(reply.StopToken()));
            reply.Post([reply, call, result] {
                reply.Close();
                (*call)(std::move(*result));
            });
        }
    });
}

// Waits for the background work under way to end, at most `ms`; false when
// some still runs (a read stuck on a stalled network file, say).
bool WaitForBackgroundWork(int ms);

} // namespace qav
