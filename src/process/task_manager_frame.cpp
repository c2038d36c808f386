#include "process/task_manager_frame.h"

#include "app/controls.h"
#include "app/message_dialogs.h"
#include "process/process_control.h"

#include <QEvent>
#include <QListWidget>
#include <QToolButton>

#include <cerrno>
#include <charconv>
#include <unistd.h>

namespace qav {
TaskManagerFrame::TaskManagerFrame(QWidget* parent)
    : QGroupBox(parent)
{
    MakeFrame(this, "TMFrame", QStringLiteral("Tasks Manager:"));
    AV = PictureCheckBox(this, "AV", QStringLiteral("Anti-Virus Enable\\Disable"), QStringLiteral("av_false"));
    PlaceTw(AV, 120, 285, 615, 615);
    Kill_Button = PictureButton(this, "Kill_Button", QStringLiteral("Terminate Current Process"), QStringLiteral("kill"));
    PlaceTw(Kill_Button, 720, 285, 615, 615);
    Delete_Button = PictureButton(this, "Delete_Button", QStringLiteral("Terminate And Delete Current Process"),
                                  QStringLiteral("delete"));
    PlaceTw(Delete_Button, 1320, 285, 615, 615);
    Info_Button = PictureButton(this, "Info_Button", QStringLiteral("Show Information About Current Process"),
                                QStringLiteral("info"));
    PlaceTw(Info_Button, 1915, 285, 850, 615);
    PList = List(this, "PList");
    PlaceTw(PList, 120, 960, 1815, 3375);
    IDList = List(this, "IDList");
    PlaceTw(IDList, 1920, 960, 855, 3375);

    PTim.setObjectName(QStringLiteral("PTim"));
    PTim.setInterval(3000);
    connect(&PTim, &QTimer::timeout, this, &TaskManagerFrame::Refresh);
    // Selecting a name selects its identifier; not the other way round.
    connect(PList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < IDList->count())
            IDList->setCurrentRow(row);
    });
    PList->installEventFilter(this);
    connect(Kill_Button, &QToolButton::clicked, this, &TaskManagerFrame::Kill_Button_Click);
    connect(Delete_Button, &QToolButton::clicked, this, &TaskManagerFrame::Delete_Button_Click);
    connect(Info_Button, &QToolButton::clicked, this, &TaskManagerFrame::Info_Button_Click);
}

bool TaskManagerFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == PList) {
        // No refresh (which resets the selection) while the user is in the list.
        if (event->type() == QEvent::FocusIn) {
            PTim.stop();
        } else if (event->type() == QEvent::FocusOut) {
            PTim.setInterval(5000);
            PTim.start();
        }
    }
    return QGroupBox::eventFilter(watched, event);
}

void TaskManagerFrame::SelectFirst()
{
    PList->setCurrentRow(PList->count() ? 0 : -1);
    IDList->setCurrentRow(IDList->count() ? 0 : -1);
}

void TaskManagerFrame::TakeSnapshot()
{
    XModule::ListProcesses(names_, ids_);
    FillList(PList, names_);
    FillList(IDList, ids_);
    SelectFirst();
}

void TaskManagerFrame::Refresh()
{
    PTim.setInterval(3000);
    TakeSnapshot();
}

int TaskManagerFrame::ProcessCount() const
{
    return PList->count();
}

QString TaskManagerFrame::SelectedName() const
{
    const QListWidgetItem* item = PList->currentItem();
    return item && item->isSelected() ? item->text() : QString();
}

std::optional<int> TaskManagerFrame::SelectedId() const
{
    const QListWidgetItem* item = IDList->currentItem();
    if (!item || !item->isSelected())
        return std::nullopt;
    const std::string s = item->text().toStdString();
    int pid = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return pid;
}

void TaskManagerFrame::Kill_Button_Click()
{
    const QString name = SelectedName();
    const auto pid = SelectedId();
    if (name.isEmpty() || !pid)
        return;
    if (Terminate_Module::KillProcess(*pid, 0)) {
        ShowMessage(QStringLiteral("Successfully Terminated:"), name);
        TakeSnapshot();
    } else {
        ShowMessage(QStringLiteral("Error On Process Terminate:"), name);
    }
}

void TaskManagerFrame::Delete_Button_Click()
{
    QString name = SelectedName();
    if (name.isEmpty())
        return;
    const auto pid = SelectedId();
    if (!pid) {
        ShowMessage(QStringLiteral("Error On Program Delete:"), QString());
        return;
    }
    const std::string path = Terminate_Module::ProcessFilePath(*pid);
    if (path.empty()) {
        ShowMessage(QStringLiteral("Can't Find Program Full Path:"), name);
        return;
    }
    if (!Terminate_Module::KillProcess(*pid, 0)) {
        ShowMessage(QStringLiteral("Error On Process Terminate:"), name);
        return;
    }
    TakeSnapshot();
    if (::unlink(path.c_str()) == 0)
        ShowMessage(QStringLiteral("Program Successfully Deleted:"), name);
    else
        ShowMessage(QStringLiteral("Error On Program Delete:"), name);
}

void TaskManagerFrame::Info_Button_Click()
{
    const QString name = SelectedName();
    const auto pid = SelectedId();
    if (name.isEmpty() || !pid)
        return;
    const std::string path = Terminate_Module::ProcessFilePath(*pid);
    if (!path.empty())
        ShowProgramInformation(QString::fromStdString(path));
    else
        ShowMessage(QStringLiteral("Can't Find Program Full Path:"), name);
}

} // namespace qav
