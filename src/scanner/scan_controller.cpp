#include "scanner/scan_controller.h"

#include "scanner/scanner_frames.h"
#include "store/program_state.h"

#include <QPlainTextEdit>
#include <QScrollBar>

namespace qav {

ScanController::ScanController(ProgramState& state, ScannerFrame* view, QObject* parent)
    : QObject(parent)
    , state_(state)
    , view_(view)
{
    view_->Log->setPlainText(QString::fromStdString(state_.scanLog.Text()));
}

void ScanController::ResetLog()
{
    state_.scanLog.ResetLog();
    view_->Log->setPlainText(QString::fromStdString(state_.scanLog.Text()));
}

void ScanController::AddLOG(const QString& line)
{
    state_.scanLog.AddLOG(line.toStdString());
    view_->Log->appendPlainText(line);
    QScrollBar* bar = view_->Log->verticalScrollBar();
    bar->setValue(bar->maximum());
}

} // namespace qav
