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

class AgentConfig;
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
        AgentConfig& config, UserDialogs& dialogs, const ServerListSource& serverList, QWidget* parent = nullptr);
    ~TfrmPrinterMonitorConfig() override;

    // Create, show modally, destroy: the same for every caller, none of
    // which looks at how it was closed.
    static void Open(
        AgentConfig& config, UserDialogs& dialogs, const ServerListSource& serverList, QWidget* parent = nullptr);

    void confirm();
    void cancel();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setUpForm(const ServerListSource& serverList);
    void FormShow();

    std::unique_ptr<Ui::TfrmPrinterMonitorConfig> ui;
    AgentConfig& m_config;
    UserDialogs& m_dialogs;
};

} // namespace corvessa
