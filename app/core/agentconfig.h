#pragma once

#include <functional>

#include <QByteArray>
#include <QString>

#include "platform/autorun.h"
#include "platform/shellfolders.h"

namespace corvessa {

// What the configuration needs from its surroundings; tests give their own.
struct ConfigEnvironment {
    const SpecialFolderSource* folders = &systemSpecialFolders();
    AutorunStore* autorun = &systemAutorunStore();
    // The executable the autostart entry starts.
    QString executablePath;
    // Makes a language current and loads its texts.
    std::function<bool(int language)> loadLanguage;

    // The running system with the real message table.
    static ConfigEnvironment system();
};

// The agent's configuration: the server's computer name and whether the
// agent starts at logon, kept in "CorvessaPrinterMonitor.ini" in the
// agent's per-user folder. Creating it loads it.
class AgentConfig {
public:
    explicit AgentConfig(ConfigEnvironment environment = ConfigEnvironment::system());

    QByteArray Server; // empty: no server configured
    bool AutoRun = true;
    // The maker's addresses, from the "Maker" section; empty: not configured
    // (no update check; crash reports stay on disk). Read only: Save keeps
    // them as they are in the file.
    QByteArray UpdateHost;
    QByteArray MailHost; // host or host:port; empty: direct delivery
    QByteArray SupportMailbox;

    // Reads Server, AutoRun and the language code, and loads the language.
    void Load();
    // Writes Server and AutoRun, keeping every other line of the file, then
    // makes the autostart entry match AutoRun. IniFileError (naming the
    // file) when the file cannot be written; autostart failures are ignored.
    void Save();

    // The agent's per-user folder, created when missing; "" when the system
    // has no per-user application-data folder.
    QString GetMonitorDataFolder() const;
    QString GetIniFileName() const;
    // The job reports still owed to the server, beside the INI file.
    QString GetOutboxFileName() const;
    static QByteArray GetVersionText();

private:
    ConfigEnvironment m_environment;
};

inline constexpr char IniFileName[] = "CorvessaPrinterMonitor.ini";
inline constexpr char OutboxFileName[] = "PendingReports.db";
inline constexpr char MonitorFolderName[] = "/Corvessa Printer Monitor";

} // namespace corvessa
