/*
 * The agent's main window and tray icon. The constructor builds the job list view over a
 * JobListModel, adds the tray menu, gives the server connection its hooks (search, configuration
 * dialog, raising the window), and then runs FormCreate. StartUp must be called after that. It
 * registers with the server and only then creates the engine, ties the connection's Connected
 * signal to the engine's outbox resend, and starts the reconnection rounds. Engine changes flow
 * into RefreshJobList, which updates the model, the tray hint and the optional log.
 */
#include "app/gui/UPrinterMonitor.h"

#include <cstdio>

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>

#include "app/core/pmconfig.h"
#include "app/core/startup.h"
#include "app/gui/UPrinterMonitorConfig.h"
#include "app/gui/joblistlog.h"
#include "app/gui/joblistmodel.h"
#include "common/ansi.h"
#include "common/folders.h"
#include "common/product.h"
#include "common/timeformats.h"
#include "common/userdialogs.h"
#include "crash/gui/UEurekaDialog.h"
#include "forms/translateform.h"
#include "i18n/messagetable.h"
#include "net/serversearch.h"
#include "ui_TfrmPrinterMonitor.h"

namespace corvessa {
namespace {

constexpr int OneJobMessage = 119;
constexpr int JobsMessage = 120;
constexpr int CloseQuestion = 125;
constexpr int TrayHintLimit = 127;

// One row per model column: default width, drag limits and the message number of the caption.
struct ColumnLayout {
    int width;
    int minimum; // 0: none
    int maximum; // 0: none
    int caption; // message number
};

// Date, time, status, computer, user, printer, document, pages.
constexpr ColumnLayout Columns[JobListModel::ColumnCount] = {
    {70, 70, 70, 85},
    {55, 55, 55, 157},
    {70, 70, 0, 158},
    {110, 0, 0, 159},
    {120, 100, 0, 5},
    {130, 130, 0, 160},
    {200, 200, 0, 170},
    {40, 40, 40, 162},
};

// A small printer drawn once: the icon of the window and the tray.
QIcon agentIcon()
{
    QIcon icon;
    // Several sizes are drawn so each place that shows the icon gets a sharp one.
    for (const int size : {16, 22, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The shapes are drawn on a 16-unit grid scaled to each size. For 32 pixels u is 2, so the
        // body is 28 by 14.
        const qreal u = size / 16.0;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xF4, 0xF4, 0xF4));
        painter.drawRect(QRectF(4 * u, 1 * u, 8 * u, 5 * u)); // paper in
        painter.setBrush(QColor(0x2B, 0x5C, 0x8A));
        painter.drawRoundedRect(QRectF(1 * u, 5 * u, 14 * u, 7 * u), 1.5 * u, 1.5 * u); // body
        painter.setBrush(Qt::white);
        painter.drawRect(QRectF(4 * u, 10 * u, 8 * u, 5 * u)); // paper out
        painter.setBrush(QColor(0x7C, 0xC5, 0x4E));
        painter.drawEllipse(QRectF(12 * u, 7 * u, 1.6 * u, 1.6 * u)); // lamp
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

TfrmPrinterMonitor::TfrmPrinterMonitor(
    TPMConfig& config, const TimeFormats& timeFormats, UserDialogs& dialogs, QWidget* parent, UpdateEnvironment update)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::TfrmPrinterMonitor>())
    , m_config(config)
    , m_timeFormats(timeFormats)
    , m_dialogs(dialogs)
    , m_model(new JobListModel(timeFormats, this))
    , m_update(std::move(update))
{
    ui->setupUi(this);
    ui->lvDocument->setModel(m_model);
    QHeaderView* header = ui->lvDocument->header();
    header->setStretchLastSection(false);
    for (int i = 0; i < JobListModel::ColumnCount; ++i)
        header->resizeSection(i, Columns[i].width);
    // Per-column limits: the header knows only one minimum for all.
    connect(header, &QHeaderView::sectionResized, this, [header](int section, int, int size) {
        // Any section number outside the table is left alone.
        if (section < 0 || section >= JobListModel::ColumnCount)
            return;
        const ColumnLayout& column = Columns[section];
        // The maximum caps the size first, then the minimum raises it. For the date column
        // {70,70,70}, a drag to 100 returns to 70. For the user column, a drag to 80 becomes 100.
        // Columns with both limits at 0 keep any size.
        const int bounded = std::max(column.minimum, column.maximum > 0 ? std::min(size, column.maximum) : size);
        if (bounded != size)
            header->resizeSection(section, bounded);
    });
    setWindowIcon(agentIcon());
    createTray();
    TServerConnection::Hooks hooks;
    hooks.openConfiguration = [this] { OpenConfiguration(); };
    hooks.showMainWindow = [this] { ShowMainWindow(); };
    hooks.searchServer = [this](QTcpSocket& socket, QTimer& timeOut) {
        return SearchServer(socket, timeOut, NetworkBrowser::forRunningProgram(), m_dialogs, this);
    };
    // Used by the configuration dialog to list the servers the network browser finds.
    m_serverList = [this] {
        QList<QByteArray> names;
        GetServerList(names, NetworkBrowser::forRunningProgram(), this);
        return names;
    };
    // The connection is made after the tray and before FormCreate, and it takes the hooks by move.
    m_connection = std::make_unique<TServerConnection>(m_config, m_dialogs, std::move(hooks));
    FormCreate();
}

TfrmPrinterMonitor::~TfrmPrinterMonitor()
{
    // FormDestroy: the engine (and with it the printer threads) goes first.
    m_model->setEngine(nullptr);
    m_engine.reset();
}

void TfrmPrinterMonitor::createTray()
{
    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    QAction* imApri = PopupMenu->addAction(QStringLiteral("Apri"));
    imApri->setObjectName(QStringLiteral("imApri"));
    PopupMenu->addSeparator()->setObjectName(QStringLiteral("N1"));
    QAction* imConfigura = PopupMenu->addAction(QStringLiteral("Configura"));
    imConfigura->setObjectName(QStringLiteral("imConfigura"));
    PopupMenu->addSeparator()->setObjectName(QStringLiteral("N2"));
    QAction* imEsci = PopupMenu->addAction(QStringLiteral("Esci"));
    imEsci->setObjectName(QStringLiteral("imEsci"));
    connect(imApri, &QAction::triggered, this, &TfrmPrinterMonitor::ShowMainWindow);
    connect(imConfigura, &QAction::triggered, this, &TfrmPrinterMonitor::OpenConfiguration);
    // Exit goes through close(), so closeEvent still asks before the agent ends.
    connect(imEsci, &QAction::triggered, this, &QWidget::close);

    m_tray.setObjectName(QStringLiteral("CoolTrayIcon"));
    m_tray.setIcon(agentIcon());
    m_tray.setToolTip(QStringLiteral("Inizializzazione..."));
    m_tray.setContextMenu(PopupMenu);
    connect(&m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            ShowMainWindow();
    });
    m_tray.show();
}

void TfrmPrinterMonitor::FormCreate()
{
    // The copied defaults take effect at the next load, as on every first run.
    try {
        // A failed copy is reported on stderr, and start-up goes on.
        CopyDefaultIni(GetProgramFolder(), m_config.GetIniFileName());
    } catch (const EInOutError& error) {
        std::fprintf(stderr, "CorvessaPrinterMonitor: %s\n", error.what());
    }
    setWindowTitle(QLatin1String(DisplayName) + QLatin1Char(' ') + DecodeAnsi(TPMConfig::GetVersionText()));
    OfferUpdate();
    // Crash reports: the subject with the running version, the default body.
    if (TCrashReporter* reporter = TCrashReporter::Installed())
        ApplyCrashMailSettings(*reporter);
}

void TfrmPrinterMonitor::OfferUpdate()
{
    // The result is kept, and StartUp checks it before any server contact.
    m_updateEndsAgent = corvessa::OfferUpdate(m_config.UpdateHost, m_dialogs, m_update, this);
}

bool TfrmPrinterMonitor::StartUp(EngineServices services)
{
    // The user is to install the version just downloaded. There is no main
    // loop yet that a quit request could end: false here ends the agent
    // before its server is contacted.
    if (m_updateEndsAgent)
        return false;
    // A round of reconnection from an earlier start-up is stopped, and the old engine is dropped,
    // before a new socket is made.
    m_connection->TimerSocketConn().stop();
    m_engine.reset();
    m_connection->CreateServerSocket();
    if (!m_connection->EnsureServerConnection()) {
        // Giving up or being refused ends the agent with code 0.
        QCoreApplication::exit(0);
        return false;
    }
    m_engine = std::make_unique<TPrinterMonitorEngine>(2, m_config.Server, std::move(services));
    m_engine->OnChange = [this](TPrinterMonitorEngine*) { JobListChanged(); };
    // Reports that waited for the server go out once it is reachable again.
    connect(m_connection.get(), &TServerConnection::Connected, m_engine.get(), &TPrinterMonitorEngine::ResendOutbox,
        Qt::QueuedConnection);
    // Lost connections are retried only once a start-up has succeeded.
    m_connection->StartReconnecting();
    m_model->setEngine(m_engine.get());
    TranslateForm(this, {&m_tray});
    // The column captions come from the messages, after the form translation.
    QStringList captions;
    for (const ColumnLayout& column : Columns)
        captions.append(DecodeAnsi(GetLangString(column.caption)));
    m_model->setCaptions(captions);
    RefreshJobList();
    return true;
}

QString TfrmPrinterMonitor::TrayHint(qsizetype jobs)
{
    // Only 1 takes the singular message; 0 and more take the count and the plural, e.g. "3 "
    // followed by message 120.
    const QString hint = jobs == 1 ? DecodeAnsi(GetLangString(OneJobMessage))
                                   : QString::number(jobs) + QLatin1Char(' ') + DecodeAnsi(GetLangString(JobsMessage));
    // The hint is cut to 127 characters.
    return hint.left(TrayHintLimit);
}

void TfrmPrinterMonitor::RefreshJobList()
{
    m_model->refresh();
    // With no engine yet, the hint shows 0 jobs.
    m_tray.setToolTip(TrayHint(m_engine ? qsizetype(m_engine->Jobs().size()) : 0));
    // The log is written only when a log path is set.
    if (const QString log = JobListLogPath(); !log.isEmpty())
        WriteJobListLog(*m_model, log);
}

void TfrmPrinterMonitor::JobListChanged()
{
    RefreshJobList();
}

void TfrmPrinterMonitor::ShowMainWindow()
{
    showNormal();
    raise();
    activateWindow();
}

void TfrmPrinterMonitor::OpenConfiguration()
{
    TfrmPrinterMonitorConfig::Open(m_config, m_dialogs, m_serverList, this);
}

void TfrmPrinterMonitor::ShowNotice(const QString& text)
{
    // The tray balloon shows for 30 seconds. Without a tray or balloons, the notice becomes a
    // dialog.
    if (m_tray.isVisible() && QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages())
        m_tray.showMessage(QLatin1String(DisplayName), text, QSystemTrayIcon::Warning, 30000);
    else
        m_dialogs.showMessage(EncodeAnsi(text));
}

void TfrmPrinterMonitor::closeEvent(QCloseEvent* event)
{
    // FormClose: only Yes ends the agent.
    if (m_dialogs.askYesNo(GetLangString(CloseQuestion), UserDialogs::Kind::Information)) {
        event->accept();
        QCoreApplication::exit(0);
    } else {
        // The window stays open and the agent keeps running.
        event->ignore();
    }
}

void TfrmPrinterMonitor::changeEvent(QEvent* event)
{
    // The base class handles the event first.
    QMainWindow::changeEvent(event);
    // Minimize to the tray, where there is one.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && m_tray.isVisible()
        && QSystemTrayIcon::isSystemTrayAvailable())
        hide();
}

} // namespace corvessa
