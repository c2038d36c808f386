#pragma once
// The quarantine's list in the window: each entry's time, virus and original
// path, with Restore, Restore To..., Delete and Close. What a button does to
// the files runs off the UI thread; the list is read again afterwards.

#include "store/quarantine.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace qav {

struct SignatureDatabase;

class QuarantineDialog : public QDialog {
    Q_OBJECT
public:
    // `db` is the database in use: a file that still matches a virus in it
    // is restored only once the user says so.
    QuarantineDialog(QuarantineSettings settings, const SignatureDatabase& db, QWidget* parent = nullptr);

    QTreeWidget* Entries = nullptr;
    QPushButton* Restore = nullptr;
    QPushButton* RestoreTo = nullptr;
    QPushButton* Delete = nullptr;
    QPushButton* Close = nullptr;
    QLabel* Status = nullptr;

    void Reload();
    // The answer to "restore a file that still matches a virus?"; a test
    // may answer in place of the user.
    std::function<bool(const QString& virus)> confirmRestore;
    // The path to restore to for Restore To...; empty: none chosen.
    std::function<QString(const QString& original)> choosePath;

signals:
    // A restore, a delete or a reload has finished.
    void done();

private:
    // The entry and its file are read off the UI thread, then judged and
    // restored once the user agrees.
    void RestoreSelected(bool elsewhere);
    struct LookedAt;
    void RestoreLookedAt(const QString& id, bool elsewhere, const LookedAt& entry);
    void DeleteSelected();
    QString SelectedId() const;
    void Busy(bool busy);

    QuarantineSettings settings_;
    const SignatureDatabase& db_;
};

} // namespace qav
