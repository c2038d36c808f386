/*
 * Declares the about panel and the shared contact texts. The panel's three clickable contact
 * labels are public members, so code outside can reach them.
 */
#pragma once
// "About:": the program, its versions and the author's contacts.

#include <QGroupBox>
#include <QString>

namespace qav {

class ClickLabel;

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

    // Set by the constructor, and null before it runs.
    ClickLabel* WebSite_Label = nullptr;
    ClickLabel* EMA_Label = nullptr;
    ClickLabel* ICQ_Label = nullptr;
};

} // namespace qav
