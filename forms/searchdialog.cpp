/*
 * Shows search progress in a fixed, translated dialog and turns the cancel button and Escape into
 * a Cancelled flag that the search loop checks. The dialog closes only when its owner closes it.
 * Showing it clears the flag and centres it.
 */
#include "forms/searchdialog.h"

#include <QPushButton>

#include "forms/formplacement.h"
#include "forms/translateform.h"
#include "ui_TfrmCercaServer.h"

namespace corvessa {

TfrmCercaServer::TfrmCercaServer(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmCercaServer>())
{
    ui->setupUi(this);
    FormCreate();
}

TfrmCercaServer::~TfrmCercaServer() = default;

void TfrmCercaServer::FormCreate()
{
    TranslateForm(this);
    MakeFixedDialog(*this);
    connect(ui->btAnnulla, &QPushButton::clicked, this, &TfrmCercaServer::btAnnullaClick);
}

QLabel* TfrmCercaServer::lbStato() const
{
    return ui->lbStato;
}

QProgressBar* TfrmCercaServer::pbProgress() const
{
    return ui->pbProgress;
}

QPushButton* TfrmCercaServer::btAnnulla() const
{
    return ui->btAnnulla;
}

void TfrmCercaServer::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FormShow();
}

void TfrmCercaServer::FormShow()
{
    Cancelled = false;
    CentreOnScreen(*this);
}

void TfrmCercaServer::btAnnullaClick()
{
    Cancelled = true;
}

void TfrmCercaServer::reject()
{
    // Not calling QDialog::reject keeps the dialog open, so Escape only raises the flag.
    btAnnullaClick();
}

} // namespace corvessa
