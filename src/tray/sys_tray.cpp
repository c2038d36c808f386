#include "tray/sys_tray.h"

#include "tray/tray_logic.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QWidget>

namespace qav {
namespace {

constexpr std::uint32_t kRecordSize = 504;
constexpr std::uint32_t kIconFlags = 7; // message, icon, tip
constexpr std::uint32_t kInfoFlag = 0x10;
constexpr std::uint32_t kMouseMove = 0x200;
constexpr int kNotAnIcon = -2147221504;

const QString kNotAnIconMethod = QStringLiteral("Данный формат рисунка не может быть присвоен параметру метода");

QSystemTrayIcon::MessageIcon BalloonIcon(int flags)
{
    switch (flags) {
    case 1: return QSystemTrayIcon::Information;
    case 2: return QSystemTrayIcon::Warning;
    case 3: return QSystemTrayIcon::Critical;
    default: return QSystemTrayIcon::NoIcon;
    }
}

// Whether the desktop shows tray icons through the StatusNotifierItem
// protocol: a host is registered with the watcher on the session bus (what
// Qt asks too when it chooses how to show the icon).
bool StatusNotifierHost()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

} // namespace

SysTray::SysTray(QObject* parent)
    : QObject(parent)
{
    tmrModify_.setObjectName(QStringLiteral("tmrModify"));
    connect(&tmrModify_, &QTimer::timeout, this, &SysTray::Tick);
    // The X tray's icon window reports double-clicks of the left button only:
    // the others are read where they arrive.
    qApp->installEventFilter(this);
}

SysTray::~SysTray()
{
    if (tray_)
        tray_->hide();
}

bool SysTray::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonDblClick && !overDBus_ && watched->inherits("QSystemTrayIconSys")) {
        // A second press in quick succession arrives as a double-click only:
        // it is that button's double-click, then its release.
        switch (static_cast<QMouseEvent*>(event)->button()) {
        case Qt::RightButton:
            MouseActions(518);
            MouseActions(517);
            break;
        case Qt::MiddleButton:
            MouseActions(521);
            MouseActions(520);
            break;
        default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void SysTray::SetIconFields(const QIcon& icon)
{
    record_.cbSize = kRecordSize;
    record_.uID = 1;
    record_.uFlags = kIconFlags;
    record_.uCallbackMessage = kMouseMove;
    record_.hIcon = icon;
}

void SysTray::ShowIcon(const QIcon& icon, const QString& tip)
{
    if (!tray_) {
        overDBus_ = StatusNotifierHost();
        tray_ = new QSystemTrayIcon(this);
        connect(tray_, &QSystemTrayIcon::activated, this, &SysTray::OnActivated);
        if (overDBus_) {
            // Hosts of that protocol show a menu on the right button: both
            // actions of the icon are there, named.
            menu_ = std::make_unique<QMenu>();
            menu_->addAction(QStringLiteral("Open Quarlin Anti-Virus"), this, [this] { MouseActions(515); });
            menu_->addAction(QStringLiteral("Anti-Virus Status"), this, [this] {
                MouseActions(516);
                MouseActions(517);
            });
            tray_->setContextMenu(menu_.get());
        }
    }
    tray_->setIcon(icon);
    tray_->setToolTip(tip);
    tray_->show();
}

void SysTray::AddIcon(QWidget* trForm, const QIcon& trIcon, const QString& trToolTipText, bool trFormHide)
{
    if (trFormHide && trForm)
        trForm->hide();
    if (trIcon.isNull()) {
        emit Error(kNotAnIcon, kNotAnIconMethod, QStringLiteral("TrayControl.Functions.AddIcon"));
        return;
    }
    record_.hWnd = trForm;
    SetIconFields(trIcon);
    baseIcon_ = trIcon;
    emit IconChanged(0);
    record_.szTip = trToolTipText.left(kTipMax);
    emit ToolTipChanged(0);
    baseToolTip_ = record_.szTip;
    ShowIcon(record_.hIcon, record_.szTip);
}

void SysTray::ModifyIcon(const QIcon& icon, const QString& tip)
{
    SetIconFields(icon);
    emit IconChanged(1);
    record_.szTip = tip.left(kTipMax);
    emit ToolTipChanged(1);
    if (tray_ && tray_->isVisible())
        ShowIcon(record_.hIcon, record_.szTip);
}

void SysTray::RefreshIcon(const QIcon& trIcon, const QString& trToolTipText)
{
    tmrModify_.stop();
    ModifyIcon(trIcon, trToolTipText);
}

void SysTray::DeleteIcon()
{
    record_.cbSize = kRecordSize;
    record_.uID = 1;
    emit IconChanged(2);
    emit ToolTipChanged(2);
    if (tray_)
        tray_->hide();
}

void SysTray::DisplayBalloon(const QString& tcTitle, const QString& tcText, int tcFlags, bool urgent)
{
    record_.uID = 1;
    record_.uFlags = kInfoFlag;
    record_.dwInfoFlags = static_cast<std::uint32_t>(tcFlags);
    record_.szInfoTitle = tcTitle.left(kTitleMax);
    record_.szInfo = tcText.left(kInfoMax);
    if (tray_ && tray_->isVisible()) {
        QString text = record_.szInfo;
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); // notification servers show a bare CR
        if (overDBus_)
            return Notify(record_.szInfoTitle, text, tcFlags, urgent);
        tray_->showMessage(record_.szInfoTitle, text, BalloonIcon(tcFlags));
    }
}

void SysTray::Notify(const QString& title, const QString& text, int flags, bool urgent)
{
    // Sent here rather than by Qt, which makes an error icon's notification
    // critical (kept on screen at every login) with an "OK" that does nothing.
    static const char* const icons[] = {"", "dialog-information", "dialog-warning", "dialog-error"};
    QDBusInterface daemon(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                          QStringLiteral("org.freedesktop.Notifications"), QDBusConnection::sessionBus());
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(urgent ? 2 : 1)));
    daemon.asyncCall(QStringLiteral("Notify"), QCoreApplication::applicationName(), 0u,
                     QString::fromLatin1(flags >= 1 && flags <= 3 ? icons[flags] : ""), title, text, QStringList(),
                     hints, -1);
}

void SysTray::AnimationRun()
{
    animationPicture_ = pictureSecond_;
    tmrModify_.setInterval(animationInterval_);
    // An interval of 0 would tick at every turn of the event loop: it never ticks.
    if (animationInterval_ > 0)
        tmrModify_.start();
}

void SysTray::Tick()
{
    if (animationPicture_.cacheKey() == pictureFirst_.cacheKey())
        animationPicture_ = pictureSecond_;
    else if (animationPicture_.cacheKey() == pictureSecond_.cacheKey())
        animationPicture_ = pictureFirst_;
    ModifyIcon(animationPicture_, baseToolTip_);
}

void SysTray::AnimationStop()
{
    tmrModify_.stop();
    ModifyIcon(baseIcon_, baseToolTip_);
}

bool SysTray::SetPicture(QIcon& slot, const QIcon& picture, const char* property)
{
    if (!picture.isNull()) {
        slot = picture;
        return true;
    }
    slot = QIcon();
    auto* box = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Quarlin Anti-Virus"),
        QStringLiteral("Данный формат рисунка не может быть присвоен свойству %1").arg(QLatin1String(property)));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("TrayPictureWarning"));
    box->show();
    return false;
}

void SysTray::SetPictureFirst(const QIcon& picture)
{
    SetPicture(pictureFirst_, picture, "PictureFirst");
}

void SysTray::SetPictureSecond(const QIcon& picture)
{
    SetPicture(pictureSecond_, picture, "PictureSecond");
}

void SysTray::MouseActions(int mouseMessage)
{
    if (inMouseEvent_)
        return; // an earlier event is still being handled
    const auto decoded = DecodeMouseMessage(mouseMessage);
    if (!decoded)
        return;
    inMouseEvent_ = true;
    switch (decoded->event) {
    case TrayMouseEvent::ButtonUp: emit MouseButtonUp(decoded->button); break;
    case TrayMouseEvent::ButtonDown: emit MouseButtonDown(decoded->button); break;
    case TrayMouseEvent::ButtonDoubleClick: emit MouseButtonDoubleClick(decoded->button); break;
    }
    inMouseEvent_ = false;
}

void SysTray::OnActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A click is a press and a release.
    switch (reason) {
    case QSystemTrayIcon::DoubleClick: MouseActions(515); break;
    case QSystemTrayIcon::Context:
        MouseActions(516);
        MouseActions(517);
        break;
    case QSystemTrayIcon::MiddleClick:
        MouseActions(519);
        MouseActions(520);
        break;
    case QSystemTrayIcon::Trigger:
        // Over D-Bus a click (the host's Activate) is all there is: it opens
        // the window, as a double-click of the left button does.
        if (overDBus_) {
            MouseActions(515);
        } else {
            MouseActions(513);
            MouseActions(514);
        }
        break;
    default: break;
    }
}

} // namespace qav
