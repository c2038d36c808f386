// The tray icon control: its record, its events and its mouse decoding.

#include "tray/sys_tray.h"
#include "tray/tray_logic.h"
#include "ui/pictures.h"

#include <QApplication>
#include <QMessageBox>
#include <QtTest>

using namespace qav;

// Drives a SysTray object directly: mouse message numbers go to MouseActions and the button
// signals are recorded, while the icon record filled by AddIcon, DisplayBalloon, RefreshIcon and
// DeleteIcon is read back through Record(). Further tests cover the error signal for a null icon
// and the two-picture animation timer, which restores the base icon and tip when stopped. They
// also cover the warning box for a null picture property and the status balloon text built from
// the active state, the process count and how blocked programs are met.
class TstSysTray : public QObject {
    Q_OBJECT
private slots:
    // The numbers 513 to 521 map in groups of three to down, up and double for buttons 1, 2 and 4;
    // for example, 516 opens the second group and gives "down" with button 2. 512 and 522 fall
    // outside and must emit nothing.
    void mouseMessages_data()
    {
        QTest::addColumn<int>("message");
        QTest::addColumn<QString>("event");
        QTest::addColumn<int>("button");
        QTest::newRow("513") << 513 << "down" << 1;
        QTest::newRow("514") << 514 << "up" << 1;
        QTest::newRow("515") << 515 << "double" << 1;
        QTest::newRow("516") << 516 << "down" << 2;
        QTest::newRow("517") << 517 << "up" << 2;
        QTest::newRow("518") << 518 << "double" << 2;
        QTest::newRow("519") << 519 << "down" << 4;
        QTest::newRow("520") << 520 << "up" << 4;
        QTest::newRow("521") << 521 << "double" << 4;
        QTest::newRow("512 move") << 512 << "" << 0;
        QTest::newRow("522") << 522 << "" << 0;
    }
    void mouseMessages()
    {
        QFETCH(int, message);
        QFETCH(QString, event);
        QFETCH(int, button);
        SysTray st;
        QString got;
        int gotButton = 0;
        // Each handler appends its word and records the button, so two signals from one message
        // would show up as a joined event such as "downup" and fail the comparison.
        connect(&st, &SysTray::MouseButtonDown, [&](int b) {
            got += "down";
            gotButton = b;
        });
        connect(&st, &SysTray::MouseButtonUp, [&](int b) {
            got += "up";
            gotButton = b;
        });
        connect(&st, &SysTray::MouseButtonDoubleClick, [&](int b) {
            got += "double";
            gotButton = b;
        });
        st.MouseActions(message);
        QCOMPARE(got, event);
        QCOMPARE(gotButton, button);
    }

    void nestedNotificationIsDropped()
    {
        SysTray st;
        int doubles = 0, downs = 0;
        connect(&st, &SysTray::MouseButtonDoubleClick, [&](int) { ++doubles; });
        connect(&st, &SysTray::MouseButtonDown, [&](int) {
            ++downs;
            // The nested double click arrives while the down of 516 is still being handled. The
            // expected counts show it is dropped rather than queued, since only the later 515
            // produces a double.
            st.MouseActions(515); // arrives while this event is handled
        });
        st.MouseActions(516);
        QCOMPARE(downs, 1);
        QCOMPARE(doubles, 0);
        st.MouseActions(515);
        QCOMPARE(doubles, 1);
    }

    void recordAndCuts()
    {
        SysTray st;
        QWidget form;
        QSignalSpy icon(&st, &SysTray::IconChanged), tip(&st, &SysTray::ToolTipChanged);
        // A 200-character tip is given and the record keeps 127 characters of it; the form becomes
        // the record's hWnd.
        st.AddIcon(&form, Picture("program"), QString(200, 't'));
        QCOMPARE(st.Record().cbSize, 504u);
        QCOMPARE(st.Record().uID, 1u);
        QCOMPARE(st.Record().uFlags, 7u);
        QCOMPARE(st.Record().uCallbackMessage, 0x200u);
        QCOMPARE(st.Record().hWnd.data(), &form);
        QCOMPARE(st.Record().szTip.size(), 127);
        st.DisplayBalloon(QString(100, 'T'), QString(300, 'x'), 2);
        QCOMPARE(st.Record().szInfoTitle.size(), 63);
        QCOMPARE(st.Record().szInfo.size(), 255);
        // The balloon replaces uFlags with its own value rather than adding to 7, and the refresh
        // that follows sets 7 again.
        QCOMPARE(st.Record().uFlags, 0x10u);
        QCOMPARE(st.Record().dwInfoFlags, 2u);
        // A balloon changes neither icon nor tip; a refresh keeps the balloon texts.
        QCOMPARE(st.Record().hIcon.cacheKey(), Picture("program").cacheKey());
        st.RefreshIcon(Picture("av_true"), "short");
        QCOMPARE(st.Record().szTip, QString("short"));
        QCOMPARE(st.Record().szInfo.size(), 255);
        QCOMPARE(st.Record().uFlags, 7u);
        st.DeleteIcon();
        QCOMPARE(st.Record().uFlags, 7u); // unchanged by a delete
        // Add, refresh and delete each emit IconChanged once and the balloon emits none; the third
        // signal, from the delete, carries 2.
        QCOMPARE(icon.size(), 3);
        QCOMPARE(icon[2][0].toInt(), 2);
        QCOMPARE(tip.size(), 3);
    }

    void addingANonIconFails()
    {
        SysTray st;
        QSignalSpy err(&st, &SysTray::Error), icon(&st, &SysTray::IconChanged);
        // A null icon fails before anything is stored: one Error with a code, a message and a
        // source, no IconChanged, and cbSize still 0.
        st.AddIcon(nullptr, QIcon(), "x");
        QCOMPARE(err.size(), 1);
        QCOMPARE(err[0][0].toInt(), -2147221504);
        QCOMPARE(err[0][1].toString(), QString("Данный формат рисунка не может быть присвоен параметру метода"));
        QCOMPARE(err[0][2].toString(), QString("TrayControl.Functions.AddIcon"));
        QCOMPARE(icon.size(), 0);
        QCOMPARE(st.Record().cbSize, 0u);
    }

    void animation()
    {
        SysTray st;
        st.AddIcon(nullptr, Picture("program"), "base tip");
        st.SetPictureFirst(Picture("av_true"));
        st.SetPictureSecond(Picture("av_false"));
        // The comment on this line is borne out by tmrModify staying inactive until a positive
        // interval is set.
        st.AnimationRun(); // interval 0: never ticks
        QVERIFY(!st.tmrModify().isActive());
        st.SetAnimationInterval(10);
        st.AnimationRun();
        // QTRY_VERIFY runs the event loop until the timer has swapped the icon away from the base
        // picture.
        QTRY_VERIFY(st.Record().hIcon.cacheKey() != Picture("program").cacheKey());
        // AnimationStop then puts back the icon and tip given to AddIcon, not those of this
        // refresh.
        st.RefreshIcon(Picture("kill"), "other tip"); // ends the animation
        QVERIFY(!st.tmrModify().isActive());
        st.AnimationStop();
        QCOMPARE(st.Record().hIcon.cacheKey(), Picture("program").cacheKey());
        QCOMPARE(st.Record().szTip, QString("base tip"));
    }

    void nonIconPictureProperty()
    {
        SysTray st;
        st.SetPictureFirst(Picture("av_true"));
        // Setting a null icon clears the property and opens a warning box that is still open after
        // the call returns. The test finds it by object name among the top-level widgets and
        // closes it so later tests do not see it.
        st.SetPictureFirst(QIcon());
        QVERIFY(st.PictureFirst().isNull());
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "TrayPictureWarning")
                box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        QCOMPARE(box->text(), QString("Данный формат рисунка не может быть присвоен свойству PictureFirst"));
        QCOMPARE(box->windowTitle(), QString("Quarlin Anti-Virus"));
        box->close();
    }

    void statusText()
    {
        QCOMPARE(QString::fromStdString(StatusBalloonText(true, 23)),
                 QString("Anti-Virus Is Active\r\n23 Processes Work At Computer"));
        QCOMPARE(QString::fromStdString(StatusBalloonText(false, 0)),
                 QString("Anti-Virus Is Not Active\r\n0 Processes Work At Computer"));
        // How blocked programs are met, when the anti-virus is on.
        QCOMPARE(QString::fromStdString(StatusBalloonText(true, 2, GuardReach::BeforeStart)),
                 QString("Anti-Virus Is Active\r\n2 Processes Work At Computer\r\n"
                         "Blocked Programs Are Stopped Before They Start"));
        QCOMPARE(QString::fromStdString(StatusBalloonText(true, 2, GuardReach::AfterStart)),
                 QString("Anti-Virus Is Active\r\n2 Processes Work At Computer\r\n"
                         "Blocked Programs Are Ended After They Start"));
        // With the anti-virus inactive, the third line is left out whatever GuardReach is passed.
        QCOMPARE(QString::fromStdString(StatusBalloonText(false, 2, GuardReach::BeforeStart)),
                 QString("Anti-Virus Is Not Active\r\n2 Processes Work At Computer"));
    }
};

QTEST_MAIN(TstSysTray)
#include "tst_sys_tray.moc"
