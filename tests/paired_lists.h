#pragma once
// Two lists that the window shows side by side as one table, moved by the
// user as the user moves them.

#include <QApplication>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <utility>

namespace qavtest {

// The entry shown in a list's first row.
inline int TopRow(QListWidget* l)
{
    return l->indexAt(QPoint(2, 2)).row();
}

// Two lists that are one table show the same rows and the same current row,
// whichever of them the user moves, by scroll bar, wheel or keys. Both must
// be shown, with more entries than fit.
inline void VerifyPairedLists(QListWidget* a, QListWidget* b)
{
    QVERIFY(a->verticalScrollBar()->maximum() > 0);
    for (auto [moved, other] : {std::pair{a, b}, std::pair{b, a}}) {
        const QByteArray which = moved->objectName().toUtf8();
        moved->verticalScrollBar()->setValue(moved->verticalScrollBar()->maximum());
        QVERIFY2(TopRow(moved) > 0, which);
        QVERIFY2(TopRow(other) == TopRow(moved), which + " scroll bar to the end");
        QWheelEvent wheel(QPointF(5, 5), moved->viewport()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(moved->viewport(), &wheel);
        QVERIFY2(TopRow(moved) < moved->count() - 1 && TopRow(other) == TopRow(moved), which + " wheel");
        moved->setFocus();
        moved->setCurrentRow(1);
        QTest::keyClick(moved, Qt::Key_Home);
        QVERIFY2(TopRow(other) == 0 && other->currentRow() == 0, which + " back to the first row");
        for (Qt::Key key : {Qt::Key_PageDown, Qt::Key_PageDown, Qt::Key_Down, Qt::Key_End, Qt::Key_PageUp}) {
            QTest::keyClick(moved, key);
            QVERIFY2(other->currentRow() == moved->currentRow(), which + " keys: the current row");
            QVERIFY2(TopRow(other) == TopRow(moved), which + " keys: the rows shown");
        }
    }
}

} // namespace qavtest
