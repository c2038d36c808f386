/*
 * Lists the quarantine's records in a tree and acts on the selected one, doing every file
 * operation in the background through RunThenCallback with this dialog as context, so results
 * arrive on the UI thread and are dropped if the dialog is gone. Each run builds its own
 * Quarantine from the folder and limit in settings_, so no Quarantine object is shared between
 * threads. Busy disables the action buttons while a run is pending; the Reload that follows each
 * restore or delete re-enables them and ends by emitting done. A restore takes two background
 * trips: one reads the record and the stored file's signature, then the verdict and the user's
 * consent are settled on the UI thread, then a second trip restores.
 */
#include "app/quarantine_dialog.h"

#include "async/background.h"
#include "scanner/file_signature.h"
#include "scanner/signature.h"
#include "store/shown_text.h"
#include "ui/controls.h"
#include "ui/event_log.h"

#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace qav {

QuarantineDialog::QuarantineDialog(QuarantineSettings settings, const SignatureDatabase& db, QWidget* parent)
    : QDialog(parent)
    , settings_(std::move(settings))
    , db_(db)
{
    setObjectName("QuarantineDialog");
    setWindowTitle(QStringLiteral("Quarantine"));
    setFont(ProgramFont(9.75));
    Entries = new QTreeWidget(this);
    Entries->setObjectName("Entries");
    Entries->setHeaderLabels({QStringLiteral("When"), QStringLiteral("Virus"), QStringLiteral("Original Path")});
    Entries->setRootIsDecorated(false);
    Entries->setSelectionMode(QAbstractItemView::SingleSelection);
    Entries->header()->setStretchLastSection(true);
    Status = new QLabel(this);
    Status->setObjectName("Status");
    Status->setWordWrap(true);
    auto button = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        return b;
    };
    Restore = button("Restore", QStringLiteral("Restore"));
    RestoreTo = button("RestoreTo", QStringLiteral("Restore To..."));
    Delete = button("Delete", QStringLiteral("Delete"));
    Close = button("Close", QStringLiteral("Close"));
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {Restore, RestoreTo, Delete})
        buttons->addWidget(b);
    buttons->addStretch();
    buttons->addWidget(Close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Entries);
    layout->addWidget(Status);
    layout->addLayout(buttons);
    resize(640, 360);

    // Only an explicit Yes counts as consent; No or closing the box keeps the file in quarantine.
    confirmRestore = [this](const QString& virus) {
        return QMessageBox::question(
                   this, QStringLiteral("Quarantine"),
                   QStringLiteral("This File Still Matches The Virus %1. Restore It Anyway?").arg(virus)) ==
               QMessageBox::Yes;
    };
    // DontConfirmOverwrite: the file chooser itself does not ask when an existing file is picked.
    choosePath = [this](const QString& original) {
        return QFileDialog::getSaveFileName(this, QStringLiteral("Restore To"), original, QString(), nullptr,
                                            QFileDialog::DontConfirmOverwrite);
    };
    connect(Restore, &QPushButton::clicked, this, [this] { RestoreSelected(false); });
    connect(RestoreTo, &QPushButton::clicked, this, [this] { RestoreSelected(true); });
    connect(Delete, &QPushButton::clicked, this, &QuarantineDialog::DeleteSelected);
    connect(Close, &QPushButton::clicked, this, &QDialog::close);
    // The list is read as soon as the dialog is made; the action buttons stay disabled until that
    // first read comes back.
    Reload();
}

void QuarantineDialog::Busy(bool busy)
{
    for (QPushButton* b : {Restore, RestoreTo, Delete})
        b->setEnabled(!busy);
}

QString QuarantineDialog::SelectedId() const
{
    const QTreeWidgetItem* item = Entries->currentItem();
    // A current item that is not selected counts as no selection, giving an empty id, and the
    // actions then do nothing.
    return item && item->isSelected() ? item->data(0, Qt::UserRole).toString() : QString();
}

void QuarantineDialog::Reload()
{
    Busy(true);
    RunThenCallback(
        this,
        [folder = settings_.folder, limit = settings_.limit](std::stop_token) {
            Quarantine q(folder, limit);
            // Every reload calls Recover before listing, so it runs when the dialog opens and
            // after each restore or delete.
            q.Recover();
            return q.List();
        },
        [this](const std::vector<QuarantineRecord>& entries) {
            // The whole list is replaced and the selection goes back to the first row, so after a
            // restore or delete the first remaining entry is selected.
            Entries->clear();
            for (const QuarantineRecord& r : entries) {
                auto* item = new QTreeWidgetItem(Entries);
                // `when` is read as seconds since the epoch and shown in local time.
                item->setText(0, QDateTime::fromSecsSinceEpoch(r.when).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
                item->setText(1, QString::fromStdString(ShownName(r.virus)));
                item->setText(2, QString::fromStdString(ShownName(r.originalPath)));
                // The record's id rides hidden in column 0; SelectedId reads it back to name the
                // entry for the background runs.
                item->setData(0, Qt::UserRole, QString::fromStdString(r.id));
            }
            Entries->resizeColumnToContents(0);
            Entries->resizeColumnToContents(1);
            if (Entries->topLevelItemCount() > 0)
                Entries->setCurrentItem(Entries->topLevelItem(0));
            Busy(false);
            emit done();
        });
}

// An entry as read off the UI thread: its record, and what its file holds.
struct QuarantineDialog::LookedAt {
    std::optional<QuarantineRecord> record;
    std::string signature;
    std::string hash;
};

void QuarantineDialog::RestoreSelected(bool elsewhere)
{
    const QString id = SelectedId();
    if (id.isEmpty())
        return;
    Busy(true);
    RunThenCallback(
        this,
        [folder = settings_.folder, limit = settings_.limit, id = id.toStdString()](std::stop_token stop) {
            const Quarantine q(folder, limit);
            LookedAt l;
            l.record = q.Find(id);
            // The stored file's content is read, not the original path.
            const QScan_Module::ScanTarget content(q.ContentOf(id).string());
            // The hash too, where a signature may ask for it (the database is
            // judged on the UI thread): both from one read.
            const QScan_Module::FileDigests read = QScan_Module::ReadFileCrcAndSha256(content, stop);
            l.signature = QScan_Module::SignatureOf(read.crc);
            // For an empty signature or "0" no hash is kept, and the lookup's hash callback then
            // returns an empty string.
            if (!l.signature.empty() && l.signature != "0")
                l.hash = read.sha256;
            return l;
        },
        [this, id, elsewhere](const LookedAt& l) { RestoreLookedAt(id, elsewhere, l); });
}

void QuarantineDialog::RestoreLookedAt(const QString& id, bool elsewhere, const LookedAt& l)
{
    // Stays empty for plain Restore, and is handed to Quarantine::Restore as is.
    std::string to;
    if (elsewhere) {
        // The chooser starts at the original path, or empty when the record was not found.
        const QString chosen = choosePath(l.record ? QString::fromStdString(l.record->originalPath) : QString());
        // Cancelling the chooser re-enables the buttons and restores nothing.
        if (chosen.isEmpty())
            return Busy(false);
        // encodeName turns the chosen name into the local file-name encoding before it goes to the
        // filesystem layer.
        to = QFile::encodeName(chosen).toStdString();
    }
    // A file that still matches a virus of the database in use is restored
    // only when the user says so.
    const QScan_Module::Verdict v = QScan_Module::LookupVerdict(l.signature, db_, [&] { return l.hash; });
    // Only a Virus verdict asks the user; any other kind goes straight on to the restore.
    if (v.kind == QScan_Module::SignatureKind::Virus && !confirmRestore(QString::fromStdString(ShownName(v.virusName))))
        return Busy(false);
    RunThenCallback(
        this,
        [folder = settings_.folder, limit = settings_.limit, id = id.toStdString(), to](std::stop_token) {
            Quarantine q(folder, limit);
            // The record is looked up before Restore so its virus name can be logged; a missing
            // record skips the log line, not the restore.
            const auto r = q.Find(id);
            std::string why, where;
            const bool ok = q.Restore(id, to, &why, &where);
            if (ok && r)
                LogQuarantine("restored", id, where, r->virus);
            // One string carries either the place the file went or the reason it did not.
            return std::pair(ok, ok ? where : why);
        },
        [this](const std::pair<bool, std::string>& r) {
            Status->setText(r.first ? QStringLiteral("Restored: ") + QString::fromStdString(ShownName(r.second))
                                    : QStringLiteral("Not Restored: ") + QString::fromStdString(ShownName(r.second)));
            // Reload re-enables the buttons and emits done, so done comes after the status text is
            // set.
            Reload();
        });
}

void QuarantineDialog::DeleteSelected()
{
    const QString id = SelectedId();
    if (id.isEmpty())
        return;
    Busy(true);
    RunThenCallback(
        this,
        [folder = settings_.folder, limit = settings_.limit, id = id.toStdString()](std::stop_token) {
            Quarantine q(folder, limit);
            // Read before Delete for the log line, as in the restore.
            const auto r = q.Find(id);
            std::string why;
            const bool ok = q.Delete(id, &why);
            if (ok && r)
                LogQuarantine("deleted", id, r->originalPath, r->virus);
            return std::pair(ok, why);
        },
        [this](const std::pair<bool, std::string>& r) {
            Status->setText(r.first ? QStringLiteral("Deleted.")
                                    : QStringLiteral("Not Deleted: ") + QString::fromStdString(ShownName(r.second)));
            // As after a restore, the list is read again and that read ends the busy state.
            Reload();
        });
}

} // namespace qav
