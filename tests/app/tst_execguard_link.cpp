// The tray program's side of the exec guard on its own, against a guard
// played by the test: a real socket, the protocol's own messages.

#include "app/execguard_link.h"
#include "execguard/client_socket.h"

#include <QtTest>

#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qav;
using namespace qav::execguard;

namespace {

// The guard's end: one listening socket, one connection at a time.
class GuardServer {
public:
    explicit GuardServer(std::string path)
        : path_(std::move(path))
    {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 4) != 0)
            qFatal("cannot listen at %s", path_.c_str());
    }
    ~GuardServer() { Go(); }
    GuardServer(const GuardServer&) = delete;
    GuardServer& operator=(const GuardServer&) = delete;

    // Waits (the link's events running meanwhile) for the link to connect.
    bool Accept(int ms = 10000)
    {
        if (!Wait(listener_, ms))
            return false;
        CloseSocket(conn_);
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return conn_ >= 0;
    }
    // The next packet from the link; nothing once it closed the connection.
    std::optional<std::string> Next(int ms = 10000)
    {
        std::string packet;
        while (Wait(conn_, ms)) {
            switch (ReceivePacket(conn_, packet)) {
            case Received::Message: return packet;
            case Received::Nothing: continue;
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }
    template <typename M>
    std::optional<M> NextOf()
    {
        const auto packet = Next();
        return packet ? Decode<M>(*packet) : std::nullopt;
    }
    // The lists the link sends next, whole.
    std::optional<Lists> NextLists()
    {
        ListsReader reader;
        while (!reader.Finished()) {
            const auto packet = Next();
            if (!packet || !reader.Take(*packet))
                return std::nullopt;
        }
        return reader.Result();
    }
    // Whether the link closed its end (all it sent before read and passed over).
    bool Closed()
    {
        while (Next()) {
        }
        std::string packet;
        return ReceivePacket(conn_, packet) == Received::Closed;
    }
    // Says hello back, as the guard does.
    void Welcome(bool failsClosed = false) { Send(Encode(WelcomeMsg{kVersion, 20000, failsClosed})); }
    bool Send(const std::string& packet) { return SendPacket(conn_, packet); }
    bool Pending() const
    {
        pollfd p{conn_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // The guard stops: its connection and its socket go.
    void Go()
    {
        CloseSocket(conn_);
        CloseSocket(listener_);
        conn_ = listener_ = -1;
        ::unlink(path_.c_str());
    }

private:
    // Runs the link's events until `fd` is readable, or `ms` passed.
    static bool Wait(int fd, int ms)
    {
        QDeadlineTimer deadline(ms);
        while (fd >= 0 && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0)
                return true;
        }
        return false;
    }

    std::string path_;
    int listener_ = -1;
    int conn_ = -1;
};

Lists SomeLists()
{
    Lists l;
    l.active = true;
    l.askBeforeRun = true;
    l.names = {"allowed", "blocked", "line\nbreak"};
    l.actions = {"True", "False", "True"};
    l.system = {"systemd"};
    l.dismissed = "gone-one";
    l.viruses = {VirusItem(-5, {}, "Test.Virus")};
    return l;
}

} // namespace

class TstExecGuardLink : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    std::string path_;
    Lists lists_;
    // What the link handed on.
    std::vector<AskMsg> asked_;
    std::vector<std::function<void(bool)>> answers_;
    std::vector<std::pair<std::uint64_t, bool>> withdrawn_;
    std::vector<std::string> blocked_, refused_;
    std::vector<bool> connected_;
    int lost_ = 0;
    std::unique_ptr<ExecGuardLink> link_;

    std::unique_ptr<ExecGuardLink> MakeLink()
    {
        ExecGuardHooks hooks;
        hooks.lists = [this] { return lists_; };
        hooks.ask = [this](const AskMsg& q, std::function<void(bool)> answer) {
            asked_.push_back(q);
            answers_.push_back(std::move(answer));
        };
        hooks.withdrawn = [this](std::uint64_t id, bool gone) { withdrawn_.emplace_back(id, gone); };
        hooks.blocked = [this](const std::string& name, const std::string& path) { blocked_.push_back(name + path); };
        hooks.virusRefused = [this](const std::string& name, const std::string& path, const std::string& virus) {
            refused_.push_back(name + path + virus);
        };
        hooks.connected = [this](bool on) { connected_.push_back(on); };
        hooks.lost = [this] { ++lost_; };
        return std::make_unique<ExecGuardLink>(std::move(hooks));
    }
    // Lists as the guard should see them: those of the hook, at a generation.
    Lists Sent(std::uint64_t generation) const
    {
        Lists l = lists_;
        l.generation = generation;
        return l;
    }

private slots:
    void initTestCase()
    {
        path_ = dir_.path().toStdString() + "/guard.sock";
        qputenv("QUARLIN_EXECGUARD_SOCKET", QByteArray::fromStdString(path_));
    }
    void init()
    {
        lists_ = SomeLists();
        asked_.clear(), answers_.clear(), withdrawn_.clear(), blocked_.clear(), refused_.clear();
        connected_.clear(), lost_ = 0;
        link_ = MakeLink();
    }
    void cleanup() { link_.reset(); }

    void helloThenTheListsOnceWelcomed()
    {
        GuardServer guard(path_);
        link_->SetActive(true);
        QVERIFY(guard.Accept());
        QCOMPARE(guard.NextOf<HelloMsg>(), std::optional<HelloMsg>(HelloMsg{}));
        // Nothing more until the guard answers.
        QCoreApplication::processEvents();
        QVERIFY(!guard.Pending());
        QVERIFY(!link_->Connected());
        guard.Welcome(true);
        QCOMPARE(guard.NextLists(), std::optional<Lists>(Sent(1)));
        QVERIFY(link_->Connected() && link_->FailsClosed());
        QCOMPARE(connected_, std::vector<bool>{true});
        // Switched off: the connection closes, and the guard lets this user's starts go.
        link_->SetActive(false);
        QVERIFY(guard.Closed());
        QCOMPARE(connected_, (std::vector<bool>{true, false}));
        QCOMPARE(lost_, 0);
    }

    void theListsAgainWhenTheyChange()
    {
        GuardServer guard(path_);
        link_->SetActive(true);
        QVERIFY(guard.Accept());
        QVERIFY(guard.NextOf<HelloMsg>());
        guard.Welcome();
        QCOMPARE(guard.NextLists(), std::optional<Lists>(Sent(1)));
        lists_.names.push_back("new");
        lists_.actions.push_back("False");
        lists_.dismissed += "gone-two";
        link_->ListsChanged();
        QCOMPARE(guard.NextLists(), std::optional<Lists>(Sent(2)));
        // Switched on again (the options saved): sent once more.
        lists_.askBeforeRun = false;
        link_->SetActive(true);
        QCOMPARE(guard.NextLists(), std::optional<Lists>(Sent(3)));
        // A ping is answered with its own number.
        guard.Send(Encode(PingMsg{41}));
        QCOMPARE(guard.NextOf<PongMsg>(), std::optional<PongMsg>(PongMsg{41}));
    }

    void aQuestionIsHandedOnAndItsAnswerSentBack()
    {
        GuardServer guard(path_);
        link_->SetActive(true);
        QVERIFY(guard.Accept());
        QVERIFY(guard.NextOf<HelloMsg>());
        guard.Welcome();
        QVERIFY(guard.NextLists());
        const AskMsg first{7, "zz\nname", "/p/zz name", 1, 2, 3, 20000};
        const AskMsg second{8, "other", "", 4, 5, 6, 15000};
        guard.Send(Encode(first));
        guard.Send(Encode(second));
        QTRY_COMPARE(asked_.size(), std::size_t(2));
        QCOMPARE(asked_[0], first);
        QCOMPARE(asked_[1], second);
        // Answered in any order, each under its own question.
        answers_[1](false);
        QCOMPARE(guard.NextOf<VerdictMsg>(), std::optional<VerdictMsg>(VerdictMsg{8, false}));
        answers_[0](true);
        QCOMPARE(guard.NextOf<VerdictMsg>(), std::optional<VerdictMsg>(VerdictMsg{7, true}));
        // What the guard tells besides reaches its hooks.
        guard.Send(Encode(CancelMsg{9, CancelReason::Deadline}));
        guard.Send(Encode(CancelMsg{9, CancelReason::Gone}));
        guard.Send(Encode(BlockedMsg{"zzblocked", "/b"}));
        guard.Send(Encode(VirusRefusedMsg{"zzv", "/v", "EICAR"}));
        guard.Send(Encode(NoteMsg{NoteKind::TooManyQuestions, 3, "zzlast"}));
        guard.Send(Encode(ListsTakenMsg{1}));
        QTRY_COMPARE(refused_.size(), std::size_t(1));
        QCOMPARE(withdrawn_, (std::vector<std::pair<std::uint64_t, bool>>{{9, false}, {9, true}}));
        QCOMPARE(blocked_, std::vector<std::string>{"zzblocked/b"});
        QCOMPARE(refused_, std::vector<std::string>{"zzv/vEICAR"});
        QVERIFY(link_->Connected());
        // A message that is none of the guard's closes the connection.
        guard.Send(Encode(BlockedMsg{std::string(kMaxText + 1, 'x'), ""}));
        QVERIFY(guard.Closed());
        QVERIFY(!link_->Connected());
    }

    void connectsAgainOnceTheGuardIsBack()
    {
        std::optional<GuardServer> guard(std::in_place, path_);
        link_->SetActive(true);
        QVERIFY(guard->Accept());
        QVERIFY(guard->NextOf<HelloMsg>());
        guard->Welcome();
        QCOMPARE(guard->NextLists(), std::optional<Lists>(Sent(1)));
        guard->Send(Encode(AskMsg{7, "zz", "/zz", 1, 2, 3, 20000}));
        QTRY_COMPARE(asked_.size(), std::size_t(1));
        // The guard stops: protection dropped, said once.
        guard.reset();
        QTRY_COMPARE(lost_, 1);
        QCOMPARE(connected_, (std::vector<bool>{true, false}));
        QVERIFY(!link_->Connected());
        // ... and starts again: the link finds it, and the lists go again.
        guard.emplace(path_);
        QVERIFY(guard->Accept());
        QCOMPARE(guard->NextOf<HelloMsg>(), std::optional<HelloMsg>(HelloMsg{}));
        guard->Welcome();
        QCOMPARE(guard->NextLists(), std::optional<Lists>(Sent(2)));
        QCOMPARE(connected_, (std::vector<bool>{true, false, true}));
        // The old connection's question is nothing to the new one: its
        // answer is not sent (the ping's answer comes first).
        answers_[0](true);
        guard->Send(Encode(PingMsg{5}));
        QCOMPARE(guard->NextOf<PongMsg>(), std::optional<PongMsg>(PongMsg{5}));
    }
};

QTEST_GUILESS_MAIN(TstExecGuardLink)
#include "tst_execguard_link.moc"
