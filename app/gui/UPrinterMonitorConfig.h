#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QDialog>
#include <QList>

namespace Ui {
class TfrmPrinterMonitorConfig;
}

namespace corvessa {

class TPMConfig;
class UserDialogs;

// The modal dialog in which the user picks the server computer and whether
// the agent starts at logon. It keeps no state of its own: it reads and
// writes the configuration.
class TfrmPrinterMonitorConfig final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmPrinterMonitorConfig)

public:
    // The computer names of the network, offered as choices.
    using ServerListSource = std::function<QList<QByteArray>()>;

    TfrmPrinterMonitorConfig(
        TPMConfig& config, UserDialogs& dialogs, const ServerListSource& serverList, QWidget* parent = nullptr);
    ~TfrmPrinterMonitorConfig() override;

    // Create, show modally, destroy: the same for every caller, none of
    // which looks at how it was closed.
    static void Open(
        TPMConfig& config, UserDialogs& dialogs, const ServerListSource& serverList, QWidget* parent = nullptr);

    void btConfermaClick();
    void btAnnullaClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate(const ServerListSource& serverList);
    void FormShow();

    std::unique_ptr<Ui::TfrmPrinterMonitorConfig> ui;
    TPMConfig& m_config;
    UserDialogs& m_dialogs;
};

} // namespace corvessa
