/*
 * Connects the tray's button-down signal and the about box's three contact labels to handlers. A
 * right button press builds the status balloon from the program state and the process-count
 * callback; a label click puts a text on the clipboard and then shows it in the message window.
 * The tray and the state are held by reference for the object's whole life, so both must outlive
 * it, and `about` must be non-null when the constructor runs.
 */
#include "tray/tray_actions.h"

#include "store/program_state.h"
#include "tray/about_frame.h"
#include "tray/sys_tray.h"
#include "tray/tray_logic.h"
#include "ui/controls.h"
#include "ui/message_dialogs.h"

#include <QClipboard>
#include <QGuiApplication>

namespace qav {
namespace {

void Copy(const QString& text, const QString& kind)
{
    QClipboard* cb = QGuiApplication::clipboard();
    // The clipboard is cleared first, so no other format of an earlier copy stays beside the new
    // text.
    cb->clear();
    cb->setText(text);
    ShowMessage(QStringLiteral("Text Set To Clipboard:"), kind);
}

} // namespace

TrayActions::TrayActions(SysTray& tray, const ProgramState& state, std::function<int()> processCount, AboutFrame* about,
                         QObject* parent)
    : QObject(parent)
    , tray_(tray)
    , state_(state)
    , processCount_(std::move(processCount))
    , about_(about)
{
    connect(&tray_, &SysTray::MouseButtonDown, this, &TrayActions::ST_MouseButtonDown);
    connect(about_->EMA_Label, &ClickLabel::clicked, this, &TrayActions::EMA_Label_Click);
    connect(about_->ICQ_Label, &ClickLabel::clicked, this, &TrayActions::ICQ_Label_Click);
    connect(about_->WebSite_Label, &ClickLabel::clicked, this, &TrayActions::WebSite_Label_Click);
}

void TrayActions::ST_MouseButtonDown(int tButton)
{
    // Left, middle and any other button values do nothing.
    if (tButton != kRightButton)
        return;
    const bool active = state_.flags.AV;
    // Only two reaches are ever passed, never Unknown, so an active anti-virus always gets the
    // third balloon line.
    const GuardReach reach = state_.execGuardConnected ? GuardReach::BeforeStart : GuardReach::AfterStart;
    // Flag 1 shows the information icon while active and flag 2 the warning icon while not.
    tray_.DisplayBalloon(
        QStringLiteral("Quarlin Anti-Virus"),
        QString::fromStdString(StatusBalloonText(active, static_cast<std::size_t>(processCount_()), reach)),
        active ? 1 : 2);
}

void TrayActions::EMA_Label_Click()
{
    // The e-mail label copies its own shown text; the other two labels copy fixed contact values.
    Copy(about_->EMA_Label->text(), QStringLiteral("E-Mail Adress"));
}
void TrayActions::ICQ_Label_Click()
{
    Copy(Contacts::icq, QStringLiteral("ICQ Adress"));
}
void TrayActions::WebSite_Label_Click()
{
    Copy(Contacts::webAddress, QStringLiteral("Web-Site Adress"));
}

} // namespace qav
