#pragma once
// The notification-area icon: adds, changes and removes it, shows balloons,
// can animate between two pictures, and turns the tray's mouse actions into
// button events. It keeps its own record of what it handed to the tray.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdint>
#include <memory>

class QMenu;

namespace qav {

struct TrayRecord {
    std::uint32_t cbSize = 0;
    QPointer<QWidget> hWnd;
    std::uint32_t uID = 0;
    std::uint32_t uFlags = 0;
    std::uint32_t uCallbackMessage = 0;
    QIcon hIcon;
    QString szTip;       // at most 127 characters
    QString szInfo;      // at most 255
    QString szInfoTitle; // at most 63
    std::uint32_t dwInfoFlags = 0;
};

class SysTray : public QObject {
    Q_OBJECT
public:
    explicit SysTray(QObject* parent = nullptr);
    ~SysTray() override;

    void AddIcon(QWidget* trForm, const QIcon& trIcon, const QString& trToolTipText, bool trFormHide = false);
    void RefreshIcon(const QIcon& trIcon, const QString& trToolTipText);
    void DeleteIcon();
    // tcFlags: 1 information, 2 warning, 3 error icon.
    // `urgent`: a virus found or a program refused, which desktops keep until
    // seen; everything else passes as an ordinary notification.
    void DisplayBalloon(const QString& tcTitle, const QString& tcText, int tcFlags, bool urgent = false);
    void AnimationRun();
    void AnimationStop();

    QIcon PictureFirst() const { return pictureFirst_; }
    QIcon PictureSecond() const { return pictureSecond_; }
    void SetPictureFirst(const QIcon& picture);
    void SetPictureSecond(const QIcon& picture);
    int AnimationInterval() const { return animationInterval_; }
    void SetAnimationInterval(int ms) { animationInterval_ = ms; }

    // Decodes one mouse message of the tray (513 to 521) into an event.
    void MouseActions(int mouseMessage);

    const TrayRecord& Record() const { return record_; }
    bool Visible() const { return tray_ && tray_->isVisible(); }
    // Shown through the StatusNotifierItem protocol (a host on the session
    // bus), where a click is one call and there is no double-click: a click
    // opens the window, and a menu offers both actions.
    bool OverDBus() const { return overDBus_; }
    const QTimer& tmrModify() const { return tmrModify_; }

signals:
    void MouseButtonUp(int tButton);
    void MouseButtonDown(int tButton);
    void MouseButtonDoubleClick(int tButton);
    void Error(int ErrNumber, const QString& ErrDescription, const QString& ErrSource);
    void IconChanged(int tAction);
    void ToolTipChanged(int tAction);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Notify(const QString& title, const QString& text, int flags, bool urgent);
    void SetIconFields(const QIcon& icon);
    // Changes the icon and its tip (a "modify" of the record) and shows them.
    void ModifyIcon(const QIcon& icon, const QString& tip);
    void Tick();
    void ShowIcon(const QIcon& icon, const QString& tip);
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    bool SetPicture(QIcon& slot, const QIcon& picture, const char* property);

    TrayRecord record_;
    QIcon baseIcon_;
    QString baseToolTip_;
    QIcon animationPicture_;
    QIcon pictureFirst_, pictureSecond_;
    int animationInterval_ = 0;
    bool inMouseEvent_ = false;
    QTimer tmrModify_;
    QSystemTrayIcon* tray_ = nullptr;
    bool overDBus_ = false;
    std::unique_ptr<QMenu> menu_;
};

} // namespace qav
