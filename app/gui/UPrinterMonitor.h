#pragma once

#include <functional>
#include <memory>

#include <QMainWindow>
#include <QSystemTrayIcon>

#include "app/core/serverconnection.h"
#include "maintenance/update/updateoffer.h"
#include "monitor/PrinterMonitorEngine.h"

class QMenu;

namespace Ui {
class TfrmPrinterMonitor;
}

namespace corvessa {

class TPMConfig;
class TimeFormats;
class UserDialogs;
class JobListModel;

// The agent's main window: the job list behind the tray icon.
class TfrmPrinterMonitor final : public QMainWindow {
    Q_OBJECT

public:
    TfrmPrinterMonitor(TPMConfig& config, const TimeFormats& timeFormats, UserDialogs& dialogs,
        QWidget* parent = nullptr, UpdateEnvironment update = {});
    ~TfrmPrinterMonitor() override;

    // Connects to the server and registers (asking the user where needed),
    // then creates the engine and shows the list. False: the agent ends.
    bool StartUp(EngineServices services);
    void RefreshJobList();
    void JobListChanged();
    // Brings the window back from the tray, normal and in front.
    void ShowMainWindow();
    // The configuration dialog, modal; a new server takes effect at the next start.
    void OpenConfiguration();
    // Where the configuration dialog gets the computer names it offers.
    void SetServerListSource(std::function<QList<QByteArray>()> source)
    {
        m_serverList = std::move(source);
    }
    // Something the user should know without being stopped: a balloon from
    // the tray, or a message where there is no tray.
    void ShowNotice(const QString& text);

    TServerConnection& ServerConnection()
    {
        return *m_connection;
    }
    TPrinterMonitorEngine* Engine() const
    {
        return m_engine.get();
    }
    QSystemTrayIcon& CoolTrayIcon()
    {
        return m_tray;
    }
    JobListModel& jobModel()
    {
        return *m_model;
    }

    // The tray hint for n jobs: message 119 for one, else n + " " + 120;
    // at most 127 characters.
    static QString TrayHint(qsizetype jobs);

    // A new version was downloaded at creation: StartUp ends the agent.
    bool UpdateEndsAgent() const
    {
        return m_updateEndsAgent;
    }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void FormCreate();
    void createTray();
    // Offers a newer version; a successful download ends the agent.
    void OfferUpdate();

    std::unique_ptr<Ui::TfrmPrinterMonitor> ui;
    TPMConfig& m_config;
    const TimeFormats& m_timeFormats;
    UserDialogs& m_dialogs;
    JobListModel* m_model;
    QSystemTrayIcon m_tray;
    QMenu* PopupMenu = nullptr;
    std::function<QList<QByteArray>()> m_serverList;
    // Before the engine: the engine goes first when the window is destroyed.
    std::unique_ptr<TServerConnection> m_connection;
    std::unique_ptr<TPrinterMonitorEngine> m_engine;
    UpdateEnvironment m_update;
    bool m_updateEndsAgent = false;
};

} // namespace corvessa
