#include "app/gui/configdialog.h"

#include <QApplication>
#include <QShowEvent>
#include <QStyle>

#include "app/core/agentconfig.h"
#include "app/core/inifile.h"
#include "common/userdialogs.h"
#include "forms/formplacement.h"
#include "forms/translateform.h"
#include "platform/ansi.h"
#include "ui_TfrmPrinterMonitorConfig.h"

namespace corvessa {

TfrmPrinterMonitorConfig::TfrmPrinterMonitorConfig(
    AgentConfig& config, UserDialogs& dialogs, const ServerListSource& serverList, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmPrinterMonitorConfig>())
    , m_config(config)
    , m_dialogs(dialogs)
{
    ui->setupUi(this);
    // A fixed dialog border: no resizing, no maximizing.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    connect(ui->btConferma, &QPushButton::clicked, this, &TfrmPrinterMonitorConfig::confirm);
    connect(ui->btAnnulla, &QPushButton::clicked, this, &TfrmPrinterMonitorConfig::cancel);
    setUpForm(serverList);
}

TfrmPrinterMonitorConfig::~TfrmPrinterMonitorConfig() = default;

void TfrmPrinterMonitorConfig::Open(
    AgentConfig& config, UserDialogs& dialogs, const ServerListSource& serverList, QWidget* parent)
{
    TfrmPrinterMonitorConfig dialog(config, dialogs, serverList, parent);
    dialog.exec();
}

void TfrmPrinterMonitorConfig::setUpForm(const ServerListSource& serverList)
{
    TranslateForm(this);
    // Gathering may take a while on a large network; the dialog shows only afterwards.
    QList<QByteArray> names;
    if (serverList) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        names = serverList();
        QApplication::restoreOverrideCursor();
    }
    ui->cbServer->clear();
    for (const QByteArray& name : names)
        ui->cbServer->addItem(DecodeAnsi(name));
}

void TfrmPrinterMonitorConfig::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    // Centred on the screen, not on the (usually hidden) main window.
    CentreOnScreen(*this);
    FormShow();
}

void TfrmPrinterMonitorConfig::FormShow()
{
    ui->cbServer->setEditText(DecodeAnsi(m_config.Server));
    ui->cbAutorun->setChecked(m_config.AutoRun);
}

void TfrmPrinterMonitorConfig::confirm()
{
    // The text as typed: no trimming, no check; empty means no server.
    m_config.Server = EncodeAnsi(ui->cbServer->currentText());
    m_config.AutoRun = ui->cbAutorun->isChecked();
    try {
        m_config.Save();
    } catch (const IniFileError& error) {
        // Nothing was written: the dialog stays open with the user's choice.
        m_dialogs.showMessage(EncodeAnsi(QString::fromUtf8(error.what())));
        return;
    }
    accept();
}

void TfrmPrinterMonitorConfig::cancel()
{
    m_config.Load();
    reject();
}

} // namespace corvessa
