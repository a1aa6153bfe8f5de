#pragma once

#include <array>
#include <functional>
#include <memory>

#include <QMainWindow>
#include <QSystemTrayIcon>

#include "app/core/agent.h"
#include "maintenance/update/gui/updateoffer.h"
#include "monitor/jobengine.h"

class QMenu;

namespace Ui {
class TfrmPrinterMonitor;
}

namespace corvessa {

class AgentConfig;
class TimeFormats;
class UserDialogs;
class JobListModel;

// The agent's main window: the job list behind the tray icon.
class TfrmPrinterMonitor final : public QMainWindow {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmPrinterMonitor)

public:
    TfrmPrinterMonitor(AgentConfig& config, const TimeFormats& timeFormats, UserDialogs& dialogs,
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

    JobEngine* Engine() const
    {
        return m_agent->engine();
    }
    QSystemTrayIcon& CoolTrayIcon()
    {
        return m_tray;
    }
    JobListModel& jobModel()
    {
        return *m_model;
    }
    // Sizes the date, time, status and pages columns to their widest text in
    // the current language and font; the designed widths are the least.
    void FitColumns();

    // The tray hint for n jobs: message 119 for one, else n + " " + 120;
    // at most 127 characters.
    static QString TrayHint(qsizetype jobs);

    // A new version was downloaded at creation: StartUp ends the agent.
    bool UpdateEndsAgent() const
    {
        return m_agent->updateEndsAgent();
    }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setUpForm();
    void createTray();

    struct ColumnLimits {
        int minimum; // 0: none
        int maximum; // 0: none
    };

    std::unique_ptr<Ui::TfrmPrinterMonitor> ui;
    AgentConfig& m_config;
    const TimeFormats& m_timeFormats;
    UserDialogs& m_dialogs;
    JobListModel* m_model;
    std::array<ColumnLimits, 8> m_limits{};
    QSystemTrayIcon m_tray;
    QMenu* PopupMenu = nullptr;
    std::function<QList<QByteArray>()> m_serverList;
    UpdateEnvironment m_update;
    std::unique_ptr<Agent> m_agent;
};

} // namespace corvessa
