/*
 * Sets up the network-scan notice from its generated form, translates it, and centres it on screen
 * each time it is shown.
 */
#include "forms/browsedialog.h"

#include "forms/formplacement.h"
#include "forms/translateform.h"
#include "ui_TfrmEsploraRete.h"

namespace corvessa {

TfrmEsploraRete::TfrmEsploraRete(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmEsploraRete>())
{
    ui->setupUi(this);
    FormCreate();
}

TfrmEsploraRete::~TfrmEsploraRete() = default;

void TfrmEsploraRete::FormCreate()
{
    TranslateForm(this);
    MakeFixedDialog(*this);
}

QLabel* TfrmEsploraRete::lbTitolo() const
{
    return ui->lbTitolo;
}

void TfrmEsploraRete::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Centred after the base class has handled the show.
    CentreOnScreen(*this);
}

// QDialog would close on Escape or the close button; this empty override keeps it open, so it must
// be closed some other way, such as accept() or hide().
void TfrmEsploraRete::reject()
{
}

} // namespace corvessa
