/*
 * Keeps the agent's settings in an INI file in its per-user folder: the constructor loads them at
 * once, and Save writes them back, then makes the autostart entry match AutoRun. Every path
 * derives from GetMonitorDataFolder, so an account without an application-data folder gets empty
 * paths. Load then reads defaults, and Save throws.
 */
#include "app/core/agentconfig.h"

#include <QDir>

#include "app/core/inifile.h"
#include "common/folders.h"
#include "common/product.h"
#include "common/text.h"
#include "i18n/languagefile.h"
#include "i18n/messagetable.h"
#include "platform/process.h"

namespace corvessa {
namespace {

const QByteArray Section = "Misc";
const QByteArray MakerSection = "Maker";

} // namespace

ConfigEnvironment ConfigEnvironment::system()
{
    ConfigEnvironment environment;
    environment.executablePath = corvessa::executablePath();
    environment.loadLanguage = [](int language) { return LoadLanguage(language); };
    return environment;
}

AgentConfig::AgentConfig(ConfigEnvironment environment)
    : m_environment(std::move(environment))
{
    Load();
}

QString AgentConfig::GetMonitorDataFolder() const
{
    // An empty result means there is no per-user folder, and it passes on as an empty path to
    // every file name below.
    const QString product = GetProductDataFolder(FolderScope::PerUser, *m_environment.folders);
    if (product.isEmpty())
        return {};
    QString folder = product + QLatin1String(MonitorFolderName);
    // The levels above are created here too: nothing else makes the per-user
    // product folder, and without it the INI file could never be written.
    QDir().mkpath(folder);
    return folder;
}

QString AgentConfig::GetIniFileName() const
{
    const QString folder = GetMonitorDataFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + QLatin1String(IniFileName);
}

QString AgentConfig::GetOutboxFileName() const
{
    const QString folder = GetMonitorDataFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + QLatin1String(OutboxFileName);
}

QByteArray AgentConfig::GetVersionText()
{
    return FormatVersion(ProgramVersion);
}

void AgentConfig::Load()
{
    const QString path = GetIniFileName();
    // With no path, the empty document makes every read return its default: a blank server,
    // AutoRun on, and the "ita" language.
    const IniDocument ini = path.isEmpty() ? IniDocument() : IniFile(path).read();
    Server = ini.readString(Section, "Server", QByteArray());
    // Any nonzero value turns autostart on, so a missing key or "2" both give true.
    AutoRun = ini.readInteger(Section, "Autorun", 1) != 0;
    UpdateHost = ini.readString(MakerSection, "UpdateHost", QByteArray());
    MailHost = ini.readString(MakerSection, "MailHost", QByteArray());
    SupportMailbox = ini.readString(MakerSection, "SupportMailbox", QByteArray());
    const QByteArray code = ini.readString(Section, "Language", "ita");
    // Without a loader the language code is read but no language is made current.
    if (m_environment.loadLanguage)
        m_environment.loadLanguage(LanguageIndexOf(code));
}

void AgentConfig::Save()
{
    const QString path = GetIniFileName();
    if (path.isEmpty())
        throw IniFileError(
            "Cannot write the file \"" + std::string(IniFileName) + "\": this account has no application-data folder");
    const IniFile file(path);
    // Reading for update keeps the other sections, such as "Maker", which Save never writes.
    IniDocument ini = file.readForUpdate();
    ini.writeString(Section, "Server", Server);
    ini.writeString(Section, "AutoRun", AutoRun ? "1" : "0");
    file.write(ini);

    // With no autorun store only the file is written.
    if (!m_environment.autorun)
        return;
    // Failures of the autostart entry are not the user's concern here.
    if (AutoRun)
        m_environment.autorun->enable(QLatin1String(ProgramId), m_environment.executablePath);
    else
        m_environment.autorun->disable(QLatin1String(ProgramId));
}

} // namespace corvessa
