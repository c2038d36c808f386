#pragma once
// The scanner in the window: the scan log shown in "Programs Scanner:" and
// the scanner's options. The scan commands come here.

#include <QObject>
#include <QString>

namespace qav {

class ScannerFrame;
struct ProgramState;

class ScanController : public QObject {
    Q_OBJECT
public:
    ScanController(ProgramState& state, ScannerFrame* view, QObject* parent = nullptr);

    // Appends one line to the scan log and scrolls to it.
    void AddLOG(const QString& line);
    // The log back to its header alone.
    void ResetLog();

private:
    ProgramState& state_;
    ScannerFrame* view_;
};

} // namespace qav
