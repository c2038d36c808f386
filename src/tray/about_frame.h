#pragma once
// "About:": the program, its versions and the author's contacts; a click on a
// contact copies it to the clipboard.

#include <QGroupBox>
#include <QLabel>

namespace qav {

// A label that reports clicks.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

struct Contacts {
    static inline const QString email = QStringLiteral("help@quarlin.example");
    static inline const QString icq = QStringLiteral("271828182");
    static inline const QString webHost = QStringLiteral("quarlin.example");
    static inline const QString webAddress = QStringLiteral("https://quarlin.example/");
};

class AboutFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit AboutFrame(QWidget* parent = nullptr);

    ClickLabel* WebSite_Label = nullptr;
    ClickLabel* EMA_Label = nullptr;
    ClickLabel* ICQ_Label = nullptr;

    // The three label clicks: clipboard, then the message.
    void EMA_Label_Click();
    void ICQ_Label_Click();
    void WebSite_Label_Click();
};

} // namespace qav
