// The message windows: one of each at a time, their texts, keys and the
// size text of the program information.

#include "testutil.h"
#include "ui/message_dialogs.h"
#include "ui/size_text.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace qav;
using namespace qavtest;

namespace {

// Opens the message windows through ShowMessage and ShowProgramInformation and inspects their
// labels through OpenMsg and OpenMsg2. OpenWindows collects the visible top-level widgets with a
// given object name; the tests use it to show that a second call reuses the one open window.
// cleanup closes both windows after every test function. Program-information rows check the
// file-size text around kilobyte boundaries, and a long path that must wrap to two lines with its
// middle elided.
QList<QWidget*> OpenWindows(const char* name)
{
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            out << w;
    return out;
}

} // namespace

class TstMessageDialogs : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;

private slots:
    // QTRY_VERIFY runs events until both accessors report no window, so each test starts with none
    // open.
    void cleanup()
    {
        for (MessageDialog* m : {OpenMsg(), OpenMsg2()})
            if (m)
                m->close();
        QTRY_VERIFY(!OpenMsg() && !OpenMsg2());
    }

    void messageWindowIsReused()
    {
        ShowMessage("Successfully Terminated:", "first");
        // The second call lands in the window already open and replaces both of its texts.
        ShowMessage("Error On Process Terminate:", "second");
        QCOMPARE(OpenWindows("Msg").size(), 1);
        MessageDialog* m = OpenMsg();
        QCOMPARE(m->EL->text(), QString("Error On Process Terminate:"));
        QCOMPARE(m->FN->text(), QString("second"));
        QCOMPARE(m->windowTitle(), QString("Quarlin Anti-Virus:"));
        QVERIFY(m->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(!(m->windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(m->QB->text(), QString("Ok"));
        // Escape leaves the window open, while Return acts as the Ok button and ends it.
        QTest::keyClick(m, Qt::Key_Escape); // no cancel key
        QVERIFY(m->isVisible());
        QTest::keyClick(m, Qt::Key_Return);
        QTRY_VERIFY(!OpenMsg());
        ShowMessage("Text Set To Clipboard:", "again"); // a new window after the old one ended
        QCOMPARE(OpenWindows("Msg").size(), 1);
        OpenMsg()->QB->click();
        QTRY_VERIFY(!OpenMsg());
    }

    void programInformation_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("1536") << 1536 << "1.5 KB";
        QTest::newRow("2048") << 2048 << "2 KB";
        // The rows show truncation to one decimal, not rounding: 1000/1024 = 0.976 shows "0.9",
        // 5000/1024 = 4.88 shows "4.8", and 1048575 shows "1023.9". Whole values drop the fraction
        // ("2 KB", "0 KB"), yet 1 byte shows "0.0 KB".
        QTest::newRow("1000") << 1000 << "0.9 KB";
        QTest::newRow("5000") << 5000 << "4.8 KB";
        QTest::newRow("1") << 1 << "0.0 KB";
        QTest::newRow("0") << 0 << "0 KB";
        QTest::newRow("1048575") << 1048575 << "1023.9 KB";
    }
    void programInformation()
    {
        QFETCH(int, bytes);
        QFETCH(QString, shown);
        const QString path = dir_.path() + "/prog";
        WriteBytes(path, QByteArray(bytes, 'x'));
        ShowProgramInformation(S(path));
        MessageDialog* m = OpenMsg2();
        QVERIFY(m && m->isVisible());
        QCOMPARE(m->EL->text(), QString("Program Information:"));
        QCOMPARE(m->FN->toolTip(), path);
        // The path may be broken into lines, but with the breaks removed it must be the full path.
        QCOMPARE(m->FN->text().remove('\n'), path); // on two lines at most, all of it
        QCOMPARE(m->FSL->text(), QString("File Size:"));
        QCOMPARE(m->FS->text(), shown);
        QCOMPARE(OpenWindows("Msg2").size(), 1);
    }

    void longPathKeepsItsFileName()
    {
        // A path of over 400 characters is too wide for two lines, so it tests eliding: the start
        // stays on the first line and the file name at the end of the second.
        const std::string path =
            "/" + std::string(40, 'a') + "/" + std::string(300, 'b') + "/" + std::string(60, 'c') + "/the-program-file";
        ShowProgramInformation(path);
        MessageDialog* m = OpenMsg2();
        QCOMPARE(m->FN->toolTip(), QString::fromStdString(path));
        const QStringList lines = m->FN->text().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].startsWith("/aaaa"));
        QVERIFY(lines[1].endsWith("/the-program-file"));
        QVERIFY(lines[1].contains(QChar(0x2026))); // the middle gave way
        for (const QString& line : lines)
            QVERIFY(m->FN->fontMetrics().horizontalAdvance(line) <= m->FN->width());
    }

    void sizeTextBeyondIntegers()
    {
        // 5 << 40 bytes is 5 × 1024³ KB = 5368709120, well beyond 32-bit integers; the extra 512
        // bytes add ".5".
        QCOMPARE(QString::fromStdString(SizeTextKB(5ull << 40)), QString("5368709120 KB"));
        QCOMPARE(QString::fromStdString(SizeTextKB((5ull << 40) + 512)), QString("5368709120.5 KB"));
    }
};

QTEST_MAIN(TstMessageDialogs)
#include "tst_message_dialogs.moc"
