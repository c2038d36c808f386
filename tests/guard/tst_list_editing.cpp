// Editing the program list and the system-process list through the window's
// buttons, the file dialog and Msg4, under the offscreen platform.

#include "app/main_window.h"
#include "guard/list_editing.h"
#include "guard/guard_dialogs.h"
#include "testutil.h"
#include "widget_testutil.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

using namespace qav;
using namespace qavtest;

namespace {

// Gathers each row's text in row order so a whole list widget can be checked with one QCOMPARE; an
// empty widget gives an empty list.
QStringList Texts(QListWidget* l)
{
    QStringList out;
    for (int i = 0; i < l->count(); ++i)
        out << l->item(i)->text();
    return out;
}

} // namespace

// Each test runs on a freshly written home directory inside one temporary directory kept for the
// whole run. The window is rebuilt in init and destroyed in cleanup, and the helpers find its
// widgets by object name.
class TstListEditing : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    std::unique_ptr<MAIN> w_;
    QString P(const QString& rel) const { return dir_.path() + "/home/" + rel; }
    QListWidget* L(const char* name) { return Find<QListWidget>(w_.get(), name); }
    void Click(const char* name) { Find<QAbstractButton>(w_.get(), name)->click(); }
    QStringList X() { return Texts(L("XList")); }
    QStringList A() { return Texts(L("AList")); }
    // Reads the shared state rather than the widget, so a check can show that the model itself did
    // not change.
    std::vector<std::string> StateX() { return w_->Shared().lists.XList.Items(); }

private slots:
    // Runs once, before any window exists, so configuration the window writes lands in the
    // temporary directory.
    void initTestCase() { qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8()); }

    void init()
    {
        // Removing the tree first stops files written or deleted by an earlier test, such as the
        // lists that removeAndClear deletes, from carrying over.
        QDir(dir_.path() + "/home").removeRecursively();
        WriteBytes(P("Options/XList"), "firefox\r\nnc\r\nvim\r\n");
        WriteBytes(P("Options/AList"), "True\r\nFalse\r\nMaybe\r\n");
        // The program's own name appears twice, in two letter cases, for systemProcesses.
        WriteBytes(P("Options/SPList"), "quarlin-av\r\nsystemd\r\nQuarlin-AV\r\n");
        w_ = LoadedWindow(dir_.path() + "/home");
    }
    void cleanup()
    {
        // A Msg4 left open by a failed test is closed here, so the next test's OpenMsg4 checks
        // start with none open.
        if (auto* m = OpenMsg4())
            m->close();
        w_.reset();
    }

    // Selecting a row in either list moves the other list to that row, and both shared-state
    // indexes follow; each direction is checked.
    void selectingSelectsThePair()
    {
        L("XList")->setCurrentRow(1);
        QCOMPARE(L("AList")->currentRow(), 1);
        L("AList")->setCurrentRow(2);
        QCOMPARE(L("XList")->currentRow(), 2);
        QCOMPARE(w_->Shared().lists.XList.ListIndex(), 2);
        QCOMPARE(w_->Shared().lists.AList.ListIndex(), 2);
    }

    void theListsScrollTogether()
    {
        // Many programs, one with a name far wider than its list: each row
        // still shows one program beside its own action.
        QByteArray names, actions;
        for (int i = 0; i < 80; ++i) {
            names += (i == 7 ? QByteArray(300, 'w') : "tool-" + QByteArray::number(i)) + "\r\n";
            // Rows whose index divides by 3 get False: rows 0, 3 and 6 are False, rows 1 and 2 are
            // True.
            actions += (i % 3 ? "True\r\n" : "False\r\n");
        }
        // The window is dropped before the files are rewritten because the lists are read when a
        // window is loaded.
        w_.reset();
        WriteBytes(P("Options/XList"), names);
        WriteBytes(P("Options/AList"), actions);
        w_ = LoadedWindow(dir_.path() + "/home");
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        QCOMPARE(L("XList")->count(), 80);
        VerifyPairedLists(L("XList"), L("AList"));
        // A failed QCOMPARE inside the helper returns only from the helper, so the test stops here
        // itself instead of checking rows known to be misaligned.
        if (QTest::currentTestFailed())
            return;
        // And the pair the user sees is the pair the lists hold.
        const int row = TopRow(L("AList"));
        // If the top row is 4, then 4 % 3 is 1 and the action shown must be True.
        QCOMPARE(L("AList")->item(row)->text(), row % 3 ? QString("True") : QString("False"));
        QCOMPARE(w_->Shared().lists.XList.ListIndex(), L("AList")->currentRow());
    }

    void addThroughTheFileDialog()
    {
        const QString program = dir_.path() + "/bin/new-tool";
        WriteBytes(program, "x");
        Click("Add_Button");
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(d);
        QCOMPARE(d->nameFilters(), (QStringList{"EXE,COM Programs (*.exe *.com)", "All Files (*)"}));
        d->selectFile(program);
        static_cast<QDialog*>(d)->accept();
        // Only the file's base name is listed, its action starts as True, and the new row becomes
        // current in both lists.
        QCOMPARE(X(), (QStringList{"firefox", "nc", "vim", "new-tool"}));
        QCOMPARE(A(), (QStringList{"True", "False", "Maybe", "True"}));
        QCOMPARE(L("XList")->currentRow(), 3);
        QCOMPARE(L("AList")->currentRow(), 3);

        // Listed already, whatever its action: nothing added, the entry selected.
        w_->Lists().AddProgram("/elsewhere/nc");
        QCOMPARE(X().size(), 4);
        QCOMPARE(L("XList")->currentRow(), 1);
        QCOMPARE(L("AList")->currentRow(), 1);

        // A cancelled dialog changes nothing.
        Click("Add_Button");
        // Closing the modal dialog counts as cancelling it.
        QApplication::activeModalWidget()->close();
        QCOMPARE(X().size(), 4);
    }

    void changeToggles()
    {
        // The action alternates between True and False on each click.
        L("XList")->setCurrentRow(0);
        Click("Change_Button");
        QCOMPARE(A(), (QStringList{"False", "False", "Maybe"}));
        Click("Change_Button");
        QCOMPARE(A().first(), QString("True"));
        QCOMPARE(L("AList")->currentRow(), 0);
        L("XList")->setCurrentRow(2); // neither allowed nor blocked: stays
        Click("Change_Button");
        QCOMPARE(A().last(), QString("Maybe"));
    }

    void removeAndClear()
    {
        L("XList")->setCurrentRow(2); // the last of three
        Click("Remove_Button");
        QCOMPARE(X(), (QStringList{"firefox", "nc"}));
        QCOMPARE(A(), (QStringList{"True", "False"}));
        // Removing the last row selects the new last row; removing row 0 keeps row 0; removing the
        // only row leaves no selection, -1.
        QCOMPARE(L("XList")->currentRow(), 1);
        QCOMPARE(L("AList")->currentRow(), 1);
        L("XList")->setCurrentRow(0);
        Click("Remove_Button");
        QCOMPARE(X(), QStringList{"nc"});
        QCOMPARE(L("XList")->currentRow(), 0);
        Click("Remove_Button");
        QCOMPARE(X(), QStringList{});
        QCOMPARE(L("XList")->currentRow(), -1);
        Click("Remove_Button"); // nothing selected: nothing happens
        QVERIFY(StateX().empty());

        WriteBytes(P("Options/XList"), "a\r\n");
        w_->LoadList();
        // The reload is polled for rather than expected at once.
        QTRY_COMPARE(X(), QStringList{"a"});
        Click("Clear_Button");
        QCOMPARE(X(), QStringList{});
        QCOMPARE(A(), QStringList{});
        w_->close();
        // After Clear and closing the window, neither list file is left behind, not even as an
        // empty file.
        QVERIFY(!QFile::exists(P("Options/XList")) && !QFile::exists(P("Options/AList")));
    }

    void systemProcesses()
    {
        QListWidget* sp = L("SPList");
        sp->setCurrentRow(0);
        Click("RemoveS_Button"); // the program's own name stays
        QCOMPARE(Texts(sp), (QStringList{"quarlin-av", "systemd", "Quarlin-AV"}));
        sp->setCurrentRow(2);
        Click("RemoveS_Button"); // another letter case does not
        // After row 2 is removed, the selection moves to row 1, the new last row.
        QCOMPARE(Texts(sp), (QStringList{"quarlin-av", "systemd"}));
        QCOMPARE(sp->currentRow(), 1);

        Click("AddS_Button");
        SystemProcessDialog* m = OpenMsg4();
        QVERIFY(m && m->isVisible());
        QCOMPARE(m->windowTitle(), QString("Quarlin Anti-Virus:"));
        QCOMPARE(m->EL->text(), QString("Add Program To System Processes List:"));
        QTest::keyClicks(m->FN, "cron");
        Click("AddS_Button"); // open already: to the front, its text kept
        QCOMPARE(OpenMsg4()->FN->text(), QString("cron"));
        QTest::keyClick(m->FN, Qt::Key_Return);
        QTRY_VERIFY(!OpenMsg4());
        QCOMPARE(Texts(sp), (QStringList{"quarlin-av", "systemd", "cron"}));
        // After an add, the selection goes back to row 0.
        QCOMPARE(sp->currentRow(), 0);

        // A duplicate and an empty name each close the dialog without adding a row.
        for (const char* name : {"systemd", ""}) { // listed already; empty
            Click("AddS_Button");
            OpenMsg4()->FN->setText(name);
            OpenMsg4()->AB->click();
            QTRY_VERIFY(!OpenMsg4());
        }
        QCOMPARE(Texts(sp).size(), 3);
        Click("AddS_Button");
        QVERIFY(OpenMsg4()->FN->text().isEmpty()); // a new opening starts empty
        OpenMsg4()->QB->click();
        QTRY_VERIFY(!OpenMsg4());
        QCOMPARE(Texts(sp).size(), 3);

        w_->close();
        // On close, the list is written back with CRLF line endings, in list order.
        QCOMPARE(ReadBytes(P("Options/SPList")), QByteArray("quarlin-av\r\nsystemd\r\ncron\r\n"));
    }

    void addSystemProcessNeedsASelection()
    {
        // With the list empty, no row can be selected, so AddS_Button opens no dialog.
        WriteBytes(P("Options/SPList"), "");
        w_->LoadList();
        QTRY_COMPARE(L("SPList")->count(), 0);
        Click("AddS_Button");
        QVERIFY(!OpenMsg4());
    }
};

QTEST_MAIN(TstListEditing)
#include "tst_list_editing.moc"
