#include "guard/guard_dialogs.h"

#include "ui/controls.h"

#include <QLineEdit>
#include <QPushButton>

namespace qav {
namespace {

QPointer<SystemProcessDialog> msg4;

} // namespace

SystemProcessDialog::SystemProcessDialog()
    : ProgramDialog("Msg4", QStringLiteral("Quarlin Anti-Virus:"), 4380, 1470)
{
    EL = Label(this, "EL", QStringLiteral("Add Program To System Processes List:"));
    PlaceTw(EL, 120, 120, 4335, 375);
    Pic = PictureLabel(this, "Pic", QStringLiteral("system"));
    PlaceTw(Pic, 120, 480, 480, 480);
    FN = new QLineEdit(this);
    FN->setObjectName(QStringLiteral("FN"));
    FN->setFont(ProgramFont(9.75));
    PlaceTw(FN, 720, 600, 3375, 330);
    AB = new QPushButton(QStringLiteral("Ok"), this);
    AB->setObjectName(QStringLiteral("AB"));
    AB->setAutoDefault(false);
    PlaceTw(AB, 720, 1080, 1575, 285);
    QB = new QPushButton(QStringLiteral("Cancel"), this);
    QB->setObjectName(QStringLiteral("QB"));
    QB->setAutoDefault(false);
    PlaceTw(QB, 2520, 1080, 1575, 285);
    // Enter works through the text box, not through a default button.
    connect(FN, &QLineEdit::returnPressed, AB, &QPushButton::click);
    connect(AB, &QPushButton::clicked, this, [this] {
        emit accepted(FN->text());
        close();
    });
    connect(QB, &QPushButton::clicked, this, &QDialog::close);
    FN->setFocus();
}

SystemProcessDialog* Msg4() { return OneInstance(msg4); }
SystemProcessDialog* OpenMsg4() { return msg4; }

} // namespace qav
