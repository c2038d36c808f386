#pragma once
// One file fetched over HTTP or HTTPS, as the update asks for it: the user
// agent the update names, no redirects followed, an idle timeout, a deadline
// for the whole file and a size cap; the body is handed to a sink as it
// comes, a bounded piece at a time, so memory stays small whatever the
// server sends.

#include <QObject>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QUrl;

namespace qav {

class Download : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int idleMs = 15000;           // no answer, or no data, for this long
        int wholeMs = 120000;         // the file from its request to its end
        std::uint64_t maxBytes = 0;   // the body's size at most
    };
    // Takes a piece of the body; false, with the reason, when it cannot.
    using Sink = std::function<bool(std::string_view piece, std::string* why)>;

    // Starts at once. `name` is how messages call the file ("/Update/13.vsx").
    Download(QNetworkAccessManager& nam, const QUrl& url, std::string name, Limits limits, Sink sink,
             QObject* parent = nullptr);
    ~Download() override;

    // How much of the body has arrived.
    std::uint64_t Received() const { return received_; }
    // Stops the transfer and every signal; the object may then be deleted
    // later, outside the network's own calls.
    void Abandon();

signals:
    // The request has gone out.
    void sent();
    // The whole body arrived (and went to the sink) with this HTTP status.
    void done(int status);
    // It failed; `why` says so in a sentence.
    void failed(const QString& why);

private:
    void Take();
    void Finished();
    void Fail(const std::string& why);
    std::string TooLarge() const;

    std::string name_;
    Limits limits_;
    Sink sink_;
    QNetworkReply* reply_ = nullptr;
    QTimer* whole_ = nullptr;
    std::uint64_t received_ = 0;
    bool over_ = false;
};

} // namespace qav
