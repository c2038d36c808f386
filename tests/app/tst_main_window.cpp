// The main window under the offscreen platform: start-up, the anti-virus
// switch, minimising, shutdown, the message windows and the tray actions.

#include "app/application.h"
#include "app/execguard_link.h"
#include "app/main_window.h"
#include "execguard/client_socket.h"
#include "execguard/protocol.h"
#include "scanner/scan_controller.h"
#include "guard/guard.h"
#include "guard/list_editing.h"
#include "store/registry.h"
#include "testutil.h"
#include "tray/sys_tray.h"
#include "ui/message_dialogs.h"
#include "ui/pictures.h"
#include "ui/twips.h"
#include "widget_testutil.h"
#include "window_fixture.h"

#include <QProcess>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qav;
using namespace qavtest;

namespace {

const QByteArray kAllFalse =
    "Quarlin-AV Options\r\nAV_False\r\nSP_False\r\nRT_False\r\nDV_False\r\nSL_False\r\nML_False\r\n";

} // namespace

class TstMainWindow : public QObject, protected WindowFixture {
    Q_OBJECT
    // A file of the program folder, as this file's tests name it.
    QString P(const QString& rel) const { return Home(rel); }

    void Database()
    {
        WriteBytes(P("Data/Version.qsm"), "7\r\n");
        WriteBytes(P("Data/VBase.qsm"), "1\r\n2\r\n3\r\n");
        WriteBytes(P("Data/VNames.qsm"), "A\r\nB\r\nC\r\n");
        WriteBytes(P("Data/QSignature.qsm"), "9\r\n8\r\n");
    }

private slots:
    void initTestCase() { KeepSettingsHere(); }

    void theGuardHearsOfTheUsersOwnVirusesOnly()
    {
        // The user's database, newer than the machine's: the exec guard
        // gets the viruses the machine's lacks, with their hashes and names;
        // a hash line that is no SHA-256 goes as none (the signature alone
        // decides, as in the user's own scans).
        const QString machine = dir_.path() + "/machine-data";
        QDir().mkpath(machine);
        WriteBytes(machine + "/VBase.qsm", "11\r\n-22\r\n");
        SignatureDatabase db;
        const std::string sha(64, 'c');
        for (const char* s : {"11", "-22", "33", "not a signature", "-44", "55"})
            db.VS.Add(s);
        for (const char* n : {"A", "B", "New.One", "Junk", "New.Two", "New.Three"})
            db.VN.Add(n);
        for (const std::string& h : {std::string(), std::string(), std::string(), std::string(), std::string("ab"), sha})
            db.VH.Add(h);
        const auto items = VirusesBeyond(db, (dir_.path() + "/user-data").toStdString(), machine.toStdString());
        QCOMPARE(items, (std::vector<std::string>{"33 - New.One", "-44 - New.Two", "55 " + sha + " New.Three"}));
        // The machine's own database in use: nothing to add.
        QVERIFY(VirusesBeyond(db, machine.toStdString(), machine.toStdString()).empty());
    }

    void init()
    {
        FreshHome();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName().startsWith("Msg"))
                w->close();
    }

    void startUp()
    {
        Database();
        WriteBytes(P("Options/Options"), QByteArray(kAllFalse).replace("AV_False", "AV_True"));
        WriteBytes(P("Options/XList"), "firefox\r\nnc\r\n");
        WriteBytes(P("Options/AList"), "True\r\nFalse\r\n");
        WriteBytes(P("Options/SPList"), "init\r\n");
        auto w = Start();
        QVERIFY(!w->isVisible());
        QCOMPARE(w->Scanner().State(), 0);
        QVERIFY(w->HiddenAtStart());
        QCOMPARE(Find<QTabWidget>(w.get(), "Tabs")->currentIndex(), 0);
        QCOMPARE(Find<QTabWidget>(w.get(), "Tabs")->tabText(2), QString("About"));
        QCOMPARE(Find<QPlainTextEdit>(w.get(), "Log")->toPlainText(), QString("Q-Scanner Log:"));
        // The tray icon, switched to the enabled picture by the options file; no balloon.
        const TrayRecord& r = w->ST().Record();
        QCOMPARE(r.cbSize, 504u);
        QCOMPARE(r.uFlags, 7u);
        QCOMPARE(r.szTip, QString("Quarlin Anti-Virus"));
        QCOMPARE(r.hIcon.cacheKey(), Picture("av_true").cacheKey());
        QCOMPARE(r.szInfo, QString());
        QVERIFY(w->Guard().AVTim.isActive());
        QCOMPARE(w->Guard().AVTim.interval(), 100);
        // The first snapshot, entry 0 selected in both lists.
        auto* plist = Find<QListWidget>(w.get(), "PList");
        QVERIFY(plist->count() > 0);
        QCOMPARE(plist->currentRow(), 0);
        QCOMPARE(Find<QListWidget>(w.get(), "IDList")->currentRow(), 0);
        QCOMPARE(w->objectName(), QString("MAIN"));
        // Database figures and lists.
        QCOMPARE(Find<QLabel>(w.get(), "BV")->text(), QString("7"));
        QCOMPARE(Find<QLabel>(w.get(), "BS")->text(), QString("3"));
        QCOMPARE(Find<QLabel>(w.get(), "SS")->text(), QString("2"));
        QCOMPARE(Find<QListWidget>(w.get(), "XList")->count(), 2);
        QCOMPARE(Find<QListWidget>(w.get(), "AList")->item(1)->text(), QString("False"));
        QCOMPARE(Find<QListWidget>(w.get(), "SPList")->item(0)->text(), QString("init"));
        QCOMPARE(w->Shared().db.VN.Item(2), std::string("C"));
    }

    void theMachinesNewDatabaseIsTakenIn()
    {
        // Installed for the machine: the window reads the machine's database,
        // and takes in the one its timer puts in place while the window runs
        // (a new Data/ renamed into the folder, as an update does).
        const QString machine = dir_.path() + "/machine";
        QDir(machine).removeRecursively();
        WriteBytes(machine + "/Data/Version.qsm", "7\r\n");
        WriteBytes(machine + "/Data/VBase.qsm", "1\r\n");
        WriteBytes(machine + "/Data/VNames.qsm", "A\r\n");
        WriteBytes(P("Options/Options"), kAllFalse);
        auto w = LoadedWindow(ProgramFolder{S(Home()), {S(machine), S(Home())}, S(dir_.path() + "/etc"), true});
        QCOMPARE(Find<QLabel>(w.get(), "BV")->text(), QString("7"));
        WriteBytes(machine + "/Data.new/Version.qsm", "8\r\n");
        WriteBytes(machine + "/Data.new/VBase.qsm", "1\r\n2\r\n");
        WriteBytes(machine + "/Data.new/VNames.qsm", "A\r\nB\r\n");
        QVERIFY(QDir(machine).rename("Data", "Data.old") && QDir(machine).rename("Data.new", "Data"));
        QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(w.get(), "BV")->text(), QString("8"), 10000);
        QCOMPARE(Find<QLabel>(w.get(), "BS")->text(), QString("2"));
        QCOMPARE(w->Shared().db.VN.Item(1), std::string("B"));
        QVERIFY(!w->Shared().busy.Any());
        QVERIFY(!QFile::exists(P("Data")));
    }

    void disabledAntiVirusSaysSo()
    {
        WriteBytes(P("Options/Options"), kAllFalse);
        auto w = Start();
        const TrayRecord& r = w->ST().Record();
        QCOMPARE(r.szInfoTitle, QString("Quarlin Anti-Virus"));
        QCOMPARE(r.szInfo, QString("Anti-Virus Auto Scan Mode Disabled!"));
        QCOMPARE(r.dwInfoFlags, 3u);
        QCOMPARE(r.uFlags, 7u); // the icon was refreshed after the balloon
        QCOMPARE(r.hIcon.cacheKey(), Picture("av_false").cacheKey());
        QVERIFY(!w->Guard().AVTim.isActive());
        // Empty database: figures at 0, the version empty.
        QCOMPARE(Find<QLabel>(w.get(), "BS")->text(), QString("0"));
        QCOMPARE(Find<QLabel>(w.get(), "BV")->text(), QString());
    }

    void noOptionsFolder()
    {
        // The guard runs although the switch shows off, and the balloon says disabled.
        auto w = Start();
        QVERIFY(w->Guard().AVTim.isActive());
        QVERIFY(!Find<QToolButton>(w.get(), "AV")->isChecked());
        QCOMPARE(w->ST().Record().szInfo, QString("Anti-Virus Auto Scan Mode Disabled!"));
    }

    void hugeListFilesAreLeftEmpty()
    {
        Database();
        QFile vs(P("Data/VBase.qsm"));
        QVERIFY(vs.open(QIODevice::WriteOnly) && vs.resize(2ll << 40)); // sparse: nothing on disk
        vs.close();
        QFile x(P("Options/XList"));
        QVERIFY(QDir().mkpath(P("Options")) && x.open(QIODevice::WriteOnly) && x.resize(300ll << 20));
        x.close();
        WriteBytes(P("Options/AList"), "True\r\n");
        auto w = Start();
        QCOMPARE(w->Shared().db.VS.Count(), std::size_t(0));
        QCOMPARE(w->Shared().db.VN.Count(), std::size_t(3)); // the other files load as usual
        QVERIFY(w->Shared().lists.XList.Empty());
        QVERIFY(w->Shared().lists.AList.Empty());
        QCOMPARE(Find<QLabel>(w.get(), "BS")->text(), QString("0"));
    }

    void optionsApplyInFileOrder()
    {
        WriteBytes(P("Options/Options"), "AV_True\r\nRT_True\r\nSL_True\r\nAV_False\r\n");
        auto w = std::make_unique<MAIN>(ProgramFolder{S(Home())});
        QSignalSpy icons(&w->ST(), &SysTray::IconChanged);
        QSignalSpy loaded(w.get(), &MAIN::loaded);
        w->Load();
        QVERIFY(loaded.wait(10000));
        // Added (0), switched on (1), off (1), then the start-up refresh (1).
        QCOMPARE(icons.size(), 4);
        QCOMPARE(icons[0][0].toInt(), 0);
        QVERIFY(!w->Guard().AVTim.isActive());
        const OptionFlags f = w->Flags();
        QVERIFY(!f.AV && f.RT && f.SL && !f.SP && !f.DV && !f.ML);
    }

    void antiVirusSwitch()
    {
        WriteBytes(P("Options/Options"), kAllFalse);
        auto w = Start();
        auto* av = Find<QToolButton>(w.get(), "AV");
        QCOMPARE(av->toolTip(), QString("Anti-Virus Enable\\Disable"));
        const QString balloon = w->ST().Record().szInfo;
        av->click();
        QVERIFY(w->Guard().AVTim.isActive());
        QCOMPARE(w->ST().Record().hIcon.cacheKey(), Picture("av_true").cacheKey());
        QCOMPARE(av->icon().cacheKey(), Picture("av_true").cacheKey());
        QCOMPARE(w->ST().Record().szInfo, balloon); // no balloon on a switch change
        av->click();
        QVERIFY(!w->Guard().AVTim.isActive());
        QCOMPARE(w->ST().Record().hIcon.cacheKey(), Picture("av_false").cacheKey());
    }

    void minimiseWithoutATray()
    {
        // No notification area here: minimised, the window stays reachable;
        // the drive scan's paths and the log are reset as always.
        auto w = Start();
        w->ST().MouseActions(515); // double-click shows it
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->Shared().FL.Add("/x.exe");
        w->AddLOG("***");
        QCOMPARE(Find<QPlainTextEdit>(w.get(), "Log")->toPlainText(), QString("Q-Scanner Log:\n***"));
        QCOMPARE(QByteArray::fromStdString(w->Shared().scanLog.Text()), QByteArray("Q-Scanner Log:\r\n***"));
        w->setWindowState(Qt::WindowMinimized);
        QTRY_VERIFY(w->Shared().FL.Empty());
        QCOMPARE(QByteArray::fromStdString(w->Shared().scanLog.Text()), QByteArray("Q-Scanner Log:"));
        QVERIFY(w->isVisible());
        // A left double-click on the tray icon brings it back.
        w->ST().MouseActions(515);
        QVERIFY(!(w->windowState() & Qt::WindowMinimized));
    }

    void firstDoubleClickAnyButton()
    {
        auto w = Start();
        w->ST().MouseActions(521); // middle double-click
        QVERIFY(w->isVisible());
        QVERIFY(!w->HiddenAtStart());
        const QPoint at = w->pos();
        w->ST().MouseActions(515); // on the open window: nothing changes
        QVERIFY(w->isVisible());
        QCOMPARE(w->pos(), at);
    }

    void shutdownSavesByteExact()
    {
        WriteBytes(P("Options/XList"), "a b\nc\n"); // LF-only in, CR LF out
        WriteBytes(P("Options/AList"), "True\nFalse\n");
        WriteBytes(P("Options/SPList"), "init\r\n");
        auto w = Start();
        Find<QToolButton>(w.get(), "SizeL")->click();
        Find<QCheckBox>(w.get(), "SProcess")->click();
        ShowMessage("Successfully Terminated:", "x"); // a message still open does not stop the closing
        QSignalSpy closed(w.get(), &MAIN::closed);
        QVERIFY(w->close());
        QCOMPARE(closed.size(), 1);
        QCOMPARE(
            ReadBytes(P("Options/Options")),
            QByteArray("Quarlin-AV Options\r\nAV_False\r\nSP_True\r\nRT_False\r\nDV_False\r\nSL_True\r\nML_False\r\n"));
        QCOMPARE(ReadBytes(P("Options/XList")), QByteArray("a b\r\nc\r\n"));
        QCOMPARE(ReadBytes(P("Options/AList")), QByteArray("True\r\nFalse\r\n"));
        QCOMPARE(ReadBytes(P("Options/SPList")), QByteArray("init\r\n"));
        QCOMPARE(w->ST().Record().cbSize, 504u);
        QVERIFY(!w->ST().Visible());
    }

    void closingWhileLoadingKeepsTheLists()
    {
        QByteArray vs, vn, x, a;
        for (int i = 0; i < 300000; ++i) {
            vs += QByteArray::number(i) + "\r\n";
            vn += "V\r\n";
        }
        for (int i = 0; i < 2000; ++i) {
            x += "prog" + QByteArray::number(i) + "\r\n";
            a += (i % 2 ? "True\r\n" : "False\r\n");
        }
        WriteBytes(P("Data/VBase.qsm"), vs);
        WriteBytes(P("Data/VNames.qsm"), vn);
        WriteBytes(P("Options/XList"), x);
        WriteBytes(P("Options/AList"), a);
        WriteBytes(P("Options/Options"), QByteArray(kAllFalse).replace("DV_False", "DV_True"));
        MAIN w(ProgramFolder{S(Home())});
        w.Load();
        w.close(); // at once, before the lists are in
        QCOMPARE(ReadBytes(P("Options/XList")), x);
        QCOMPARE(ReadBytes(P("Options/AList")), a);
        QVERIFY(ReadBytes(P("Options/Options")).contains("DV_True\r\n"));
    }

    void autorun()
    {
        using namespace XModule;
        // Registered at start: the box shows it and the entry is written anew.
        QVERIFY(RegistrySetString(RegistryRoot::HKEY_LOCAL_MACHINE, kRunKey, kAutorunValue, "/old/path"));
        auto w = Start();
        auto* box = Find<QCheckBox>(w.get(), "AutoLoad");
        QCOMPARE(box->text(), QString("Run QAV After PC Load"));
        QVERIFY(box->isChecked());
        QCOMPARE(QString::fromStdString(RegistryGetString(RegistryRoot::HKEY_LOCAL_MACHINE, kRunKey, kAutorunValue)),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        box->click();
        QVERIFY(!QFile::exists(QString::fromStdString(AutostartFile(kAutorunValue).string())));
        box->click();
        QVERIFY(QFile::exists(QString::fromStdString(AutostartFile(kAutorunValue).string())));
        box->click();
    }

    void desktopsAutostartSwitchIsHonoured()
    {
        // Switched off in the desktop's own settings: the box shows off and
        // start-up leaves the entry as the desktop wrote it.
        using namespace XModule;
        const QString entry = QString::fromStdString(AutostartFile(kAutorunValue).string());
        const QByteArray off = "[Desktop Entry]\nType=Application\nExec=/x\nX-GNOME-Autostart-enabled=false\n";
        WriteBytes(entry, off);
        auto w = Start();
        QVERIFY(!Find<QCheckBox>(w.get(), "AutoLoad")->isChecked());
        QCOMPARE(ReadBytes(entry), off);
    }

    void statusBalloon()
    {
        auto w = Start();
        const int count = Find<QListWidget>(w.get(), "PList")->count();
        w->ST().DisplayBalloon("t", "before", 1);
        w->ST().MouseActions(514); // left button up: nothing
        w->ST().MouseActions(513);
        w->ST().MouseActions(519);
        w->ST().MouseActions(517); // right button up: nothing
        QCOMPARE(w->ST().Record().szInfo, QString("before"));
        w->ST().MouseActions(516);
        QCOMPARE(w->ST().Record().szInfo,
                 QString("Anti-Virus Is Not Active\r\n%1 Processes Work At Computer").arg(count));
        QCOMPARE(w->ST().Record().dwInfoFlags, 2u);
        Find<QToolButton>(w.get(), "AV")->click();
        w->ST().MouseActions(516);
        QVERIFY(w->ST().Record().szInfo.startsWith("Anti-Virus Is Active\r\n"));
        QCOMPARE(w->ST().Record().dwInfoFlags, 1u);
    }

    void contactLabels_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("copied"); // what the clipboard gets, from the label's text
        QTest::newRow("e-mail") << "EMA_Label"
                                << "E-Mail Adress"
                                << "%1";
        QTest::newRow("icq") << "ICQ_Label"
                             << "ICQ Adress"
                             << "%1 without dashes";
        QTest::newRow("web site") << "WebSite_Label"
                                  << "Web-Site Adress"
                                  << "https://%1/";
    }
    void contactLabels()
    {
        QFETCH(QString, label);
        QFETCH(QString, kind);
        QFETCH(QString, copied);
        auto w = Start();
        QGuiApplication::clipboard()->setText("old");
        auto* l = Find<QLabel>(w.get(), qPrintable(label));
        QTest::mouseClick(l, Qt::LeftButton);
        QString want = l->text();
        if (copied.endsWith(" without dashes"))
            want.remove('-');
        else
            want = copied.arg(want);
        QCOMPARE(QGuiApplication::clipboard()->text(), want);
        QCOMPARE(OpenMsg()->EL->text(), QString("Text Set To Clipboard:"));
        QCOMPARE(OpenMsg()->FN->text(), kind);
    }

    void windowSystemTitles()
    {
        // What the window system shows as titles (run on a real X server by
        // the desktop test): exactly the program's own.
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs a real X server");
        SetUpApplication();
        ShowMessage("Successfully Terminated:", "x");
        auto w = Start();
        w->ST().MouseActions(515);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(QTest::qWaitForWindowExposed(OpenMsg()));
        auto title = [](QWidget* win) {
            QProcess p;
            p.start("xprop", {"-id", QString::number(win->winId()), "_NET_WM_NAME"});
            p.waitForFinished();
            const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
            return out.section(" = ", 1);
        };
        QCOMPARE(title(OpenMsg()), QString("\"Quarlin Anti-Virus:\""));
        QCOMPARE(title(w.get()), QString("\"Quarlin Anti-Virus\""));
    }

    void pairedListsOnTheDesktop()
    {
        // The program list's names and actions, moved by the window system's
        // own wheel and keys (run on a real X server by the desktop tests):
        // each row shows one program beside its own action.
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs a real X server");
        QByteArray names, actions;
        for (int i = 0; i < 80; ++i) {
            names += "desk-tool-" + QByteArray::number(i) + (i == 5 ? QByteArray(200, 'w') : QByteArray()) + "\r\n";
            actions += i % 3 ? "True\r\n" : "False\r\n";
        }
        WriteBytes(P("Options/XList"), names);
        WriteBytes(P("Options/AList"), actions);
        WriteBytes(P("Options/Options"), kAllFalse); // no guard: xdotool would be a program on no list
        auto w = Start();
        w->show();
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        auto* names_ = Find<QListWidget>(w.get(), "XList");
        auto* actions_ = Find<QListWidget>(w.get(), "AList");
        auto xdotool = [](const QStringList& args) {
            QProcess p;
            p.start("xdotool", args);
            return p.waitForFinished(10000) && p.exitCode() == 0;
        };
        for (QListWidget* list : {names_, actions_}) {
            QListWidget* other = list == names_ ? actions_ : names_;
            const QPoint at = list->viewport()->mapToGlobal(list->viewport()->rect().center());
            QVERIFY(xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
            // Wheel down (button 5), three notches.
            QVERIFY(xdotool({"click", "--repeat", "3", "--delay", "50", "5"}));
            QTRY_VERIFY2(TopRow(list) > 0, list->objectName().toUtf8());
            QTRY_COMPARE(TopRow(other), TopRow(list));
            // A click in it, then the keys (the window on top first: another may be over it).
            QVERIFY(xdotool({"windowactivate", "--sync", QString::number(w->winId())}));
            QVERIFY(xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}));
            QTRY_VERIFY(list->hasFocus());
            QVERIFY(xdotool({"key", "--delay", "50", "End", "Prior", "Up"}));
            // End, a page up and one up: somewhere above the last row.
            QTRY_VERIFY(list->currentRow() > 0 && list->currentRow() < list->count() - 2);
            QTRY_COMPARE(other->currentRow(), list->currentRow());
            QTRY_COMPARE(TopRow(other), TopRow(list));
            const int row = TopRow(actions_);
            QCOMPARE(actions_->item(row)->text(), row % 3 ? QString("True") : QString("False"));
            QVERIFY(names_->item(row)->text().startsWith("desk-tool-" + QString::number(row)));
            QVERIFY(xdotool({"key", "Home"}));
            QTRY_COMPARE(TopRow(other), 0);
        }
    }

    void theOriginalFramesStayAsLaidOut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("twips"); // within its frame
        QTest::newRow("DeleteV") << "DeleteV" << QRect(120, 360, 615, 615);
        QTest::newRow("SizeL") << "SizeL" << QRect(720, 360, 735, 615);
        QTest::newRow("ShowL") << "ShowL" << QRect(1440, 360, 615, 615);
        QTest::newRow("SP_Pic") << "SP_Pic" << QRect(120, 1920, 480, 480);
        QTest::newRow("AddS_Button") << "AddS_Button" << QRect(1560, 1920, 615, 495);
        QTest::newRow("RemoveS_Button") << "RemoveS_Button" << QRect(2160, 1920, 615, 495);
        QTest::newRow("SPList") << "SPList" << QRect(120, 2520, 2655, 1845);
    }
    void theOriginalFramesStayAsLaidOut()
    {
        // The later settings have a tab of their own: every control of the
        // three first tabs is where it has always been.
        QFETCH(QString, name);
        QFETCH(QRect, twips);
        MAIN w(ProgramFolder{S(Home())});
        const QRect want(Tw(twips.x()), Tw(twips.y()), Tw(twips.width()), Tw(twips.height()));
        QCOMPARE(Find<QWidget>(&w, qPrintable(name))->geometry(), want);
    }

    void theTabOfAdditions()
    {
        // After "About": the exec guard's option and state, the executables
        // box, and the update server in use with where it is set.
        MAIN w(ProgramFolder{S(Home())});
        auto* tabs = Find<QTabWidget>(&w, "Tabs");
        QCOMPARE(tabs->count(), 4);
        QCOMPARE(tabs->tabText(3), QString("More Options"));
        QWidget* more = tabs->widget(3);
        for (const char* name : {"AskBeforeRun", "ExecL", "ExecGuardState", "UpdateServer"})
            QVERIFY2(more->isAncestorOf(Find<QWidget>(&w, name)), name);
        w.ShowUpdateServer();
        QVERIFY(Find<QLabel>(&w, "UpdateServer")->text().startsWith("Update Server: http"));
        QVERIFY(Find<QLabel>(&w, "UpdateServer")->toolTip().endsWith("Options/UpdateServer"));
        QVERIFY(Find<QLabel>(&w, "ExecGuardState")->text().startsWith("Exec Guard: Not Connected"));
        QVERIFY(Find<QLabel>(&w, "US")->toolTip().startsWith("Update Server: "));
    }

    void theExecGuardSaysWhichWayItFails_data()
    {
        QTest::addColumn<bool>("closed");
        QTest::newRow("open") << false;
        QTest::newRow("closed") << true;
    }
    void theExecGuardSaysWhichWayItFails()
    {
        // A guard of the test's own on a socket of its own welcomes the
        // window: the More Options tab shows which way it fails.
        QFETCH(bool, closed);
        const QString socket = dir_.path() + "/guard.sock";
        QFile::remove(socket);
        const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socket);
        std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 4) == 0);
        qputenv("QUARLIN_EXECGUARD_SOCKET", path);
        WriteBytes(P("Options/Options"), kAllFalse);
        auto w = Start();
        Find<QToolButton>(w.get(), "AV")->click(); // on: the window connects
        int peer = -1;
        // Asked again after it holds: what was taken first is kept.
        QTRY_VERIFY(peer >= 0 || (peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0);
        std::string hello;
        auto received = qav::execguard::Received::Nothing;
        QTRY_VERIFY(received != qav::execguard::Received::Nothing ||
                    (received = qav::execguard::ReceivePacket(peer, hello)) != qav::execguard::Received::Nothing);
        QVERIFY(received == qav::execguard::Received::Message);
        QVERIFY(qav::execguard::SendPacket(
            peer, qav::execguard::Encode(qav::execguard::WelcomeMsg{qav::execguard::kVersion, 20000, closed})));
        auto* state = Find<QLabel>(w.get(), "ExecGuardState");
        QTRY_VERIFY(state->text().startsWith("Exec Guard: Connected"));
        QVERIFY2(state->text().contains(closed ? "(Fails Closed)" : "(Fails Open)"), qPrintable(state->text()));
        QVERIFY(state->toolTip().startsWith(closed ? "Fails Closed: " : "Fails Open: "));
        Find<QToolButton>(w.get(), "AV")->click();
        w.reset();
        ::close(peer);
        ::close(listener);
        qunsetenv("QUARLIN_EXECGUARD_SOCKET");
    }

    void controlPlaces()
    {
        // Where the desktop test clicks, within the window: the Anti-Virus tab
        // and the drive scan's button, as this style and these fonts lay them out.
        auto w = Start();
        QVERIFY(Show(w.get()));
        auto* tabs = w->findChild<QTabWidget*>("Tabs");
        const QPoint tab = tabs->tabBar()->mapTo(w.get(), tabs->tabBar()->tabRect(1).center());
        tabs->setCurrentIndex(1);
        auto* drive = w->findChild<QWidget*>("SDrive_Button");
        QVERIFY(drive->isVisible());
        const QPoint button = drive->mapTo(w.get(), drive->rect().center());
        for (const QPoint& p : {tab, button})
            QVERIFY(w->rect().contains(p));
        qInfo("PLACE AntiVirusTab %d %d", tab.x(), tab.y());
        qInfo("PLACE SDrive_Button %d %d", button.x(), button.y());
    }

    void toolTips_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("tip");
        QTest::newRow("Kill_Button") << "Kill_Button"
                                     << "Terminate Current Process";
        QTest::newRow("Delete_Button") << "Delete_Button"
                                       << "Terminate And Delete Current Process";
        QTest::newRow("Info_Button") << "Info_Button"
                                     << "Show Information About Current Process";
        QTest::newRow("Add_Button") << "Add_Button"
                                    << "Add Program To List";
        QTest::newRow("Remove_Button") << "Remove_Button"
                                       << "Remove Program From List";
        QTest::newRow("Clear_Button") << "Clear_Button"
                                      << "Clear List";
        QTest::newRow("Change_Button") << "Change_Button"
                                       << "Change AV Action For This Proram";
        QTest::newRow("SRun_Button") << "SRun_Button"
                                     << "Scan All Running Programs";
        QTest::newRow("SFile_Button") << "SFile_Button"
                                      << "Scan One Program";
        QTest::newRow("SDrive_Button") << "SDrive_Button"
                                       << "Scan Drive";
        QTest::newRow("DeleteV") << "DeleteV"
                                 << "Delete Founded Viruses";
        QTest::newRow("SizeL") << "SizeL"
                               << "Set Scan Program Limit Size 1MB";
        QTest::newRow("ShowL") << "ShowL"
                               << "Show All Information In Scan Log";
        QTest::newRow("ExecL") << "ExecL"
                               << "Also Scan Programs Without .exe Or .com (ELF, Scripts)";
        QTest::newRow("AddS_Button") << "AddS_Button"
                                     << "Add Program To List";
        QTest::newRow("RemoveS_Button") << "RemoveS_Button"
                                        << "Remove Program From List";
    }
    void toolTips()
    {
        QFETCH(QString, name);
        QFETCH(QString, tip);
        MAIN w(ProgramFolder{S(Home())});
        QCOMPARE(Find<QWidget>(&w, qPrintable(name))->toolTip(), tip);
    }

    void framesAndTexts()
    {
        MAIN w(ProgramFolder{S(Home())});
        for (const char* frame : {"TMFrame", "PMFrame", "SFrame", "UFrame", "OFrame", "Frame", "Frame2"})
            Find<QGroupBox>(&w, frame);
        QVERIFY(!Find<QPushButton>(&w, "Cancel_Button")->isEnabled());
        QCOMPARE(Find<QLabel>(&w, "S")->text(), QString("Q-Scanner Ready"));
        QCOMPARE(Find<QLabel>(&w, "US")->text(), QString("Update Status"));
        QCOMPARE(Find<QLabel>(&w, "V_Label")->text(), QString("1.5"));
        QCOMPARE(w.windowTitle(), QString("Quarlin Anti-Virus"));
    }

    void loadListAgainAppliesEachRun()
    {
        Database();
        WriteBytes(P("Options/XList"), "a\r\n");
        WriteBytes(P("Options/AList"), "True\r\n");
        auto w = Start();
        QCOMPARE(w->Shared().db.VS.Count(), std::size_t(3));
        // The files change (as an update changes them); two runs in a row.
        WriteBytes(P("Data/VBase.qsm"), "1\r\n2\r\n3\r\n4\r\n");
        WriteBytes(P("Data/VNames.qsm"), "A\r\nB\r\nC\r\nD\r\n");
        WriteBytes(P("Data/Version.qsm"), "8\r\n");
        QSignalSpy applied(w.get(), &MAIN::listsLoaded);
        QSignalSpy loaded(w.get(), &MAIN::loaded);
        w->LoadList();
        w->LoadList();
        QTRY_COMPARE(applied.size(), 2);
        QCOMPARE(loaded.size(), 0); // the start-up sequence does not run again
        QCOMPARE(w->Shared().db.VS.Count(), std::size_t(4));
        QCOMPARE(w->Shared().db.VN.Item(3), std::string("D"));
        QCOMPARE(Find<QLabel>(w.get(), "BV")->text(), QString("8"));
        QCOMPARE(Find<QLabel>(w.get(), "BS")->text(), QString("4"));
        QCOMPARE(Find<QListWidget>(w.get(), "XList")->count(), 1);
        // A run still going when the window closes is not waited for: what
        // the window holds is saved.
        w->Lists().AddProgram("/bin/b");
        w->LoadList();
        w->close();
        QCOMPARE(applied.size(), 2);
        QCOMPARE(ReadBytes(P("Options/XList")), QByteArray("a\r\nb\r\n"));
    }
};

QTEST_MAIN(TstMainWindow)
#include "tst_main_window.moc"
