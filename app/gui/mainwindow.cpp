/*
 * Runs the main window around an Agent that owns the engine. The constructor builds the job view,
 * the tray icon and the hooks through which the Agent reaches the user, then creates the Agent.
 * StartUp attaches the engine to the model, sets the translated captions and fits the columns.
 * Each jobsChanged signal refreshes the model, the tray hint and the optional log file, while
 * column widths stay inside per-column limits that FitColumns may widen.
 */
#include "app/gui/mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMenu>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTreeView>

#include "app/core/agentconfig.h"
#include "app/gui/agenticon.h"
#include "app/gui/configdialog.h"
#include "app/gui/joblistlog.h"
#include "app/gui/joblistmodel.h"
#include "common/folders.h"
#include "common/product.h"
#include "common/timeformats.h"
#include "common/userdialogs.h"
#include "crash/crashreporter.h"
#include "forms/serversearch.h"
#include "forms/translateform.h"
#include "i18n/messagetable.h"
#include "platform/ansi.h"
#include "platform/tray.h"
#include "ui_TfrmPrinterMonitor.h"

namespace corvessa {
namespace {

constexpr int OneJobMessage = 119;
constexpr int JobsMessage = 120;
constexpr int CloseQuestion = 125;
constexpr int TrayHintLimit = 127;

// A column's designed size: the starting width, the bounds the header enforces, and the message
// number of its caption. The pages column, 40 wide with both bounds at 40, cannot be resized at
// all.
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

} // namespace

TfrmPrinterMonitor::TfrmPrinterMonitor(AgentConfig& config, const TimeFormats& timeFormats, UserDialogs& dialogs,
    QWidget* parent, UpdateEnvironment update)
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
    for (int i = 0; i < JobListModel::ColumnCount; ++i) {
        header->resizeSection(i, Columns[i].width);
        m_limits[size_t(i)] = {Columns[i].minimum, Columns[i].maximum};
    }
    // Per-column limits: the header knows only one minimum for all.
    connect(header, &QHeaderView::sectionResized, this, [this, header](int section, int, int size) {
        if (section < 0 || section >= JobListModel::ColumnCount)
            return;
        const ColumnLimits& column = m_limits[size_t(section)];
        // Clamp to the maximum if there is one, then raise to the minimum. The date column (70 to
        // 70) dragged to 100 gives min(100, 70) = 70, then max(70, 70) = 70. The corrective resize
        // emits this signal again with an in-bounds size, and the chain stops there.
        const int bounded = std::max(column.minimum, column.maximum > 0 ? std::min(size, column.maximum) : size);
        if (bounded != size)
            header->resizeSection(section, bounded);
    });
    // Set before createTray, which copies the window icon to the tray.
    setWindowIcon(AgentIcon());
    createTray();
    // Callbacks the Agent uses to reach the interface: opening the configuration, showing the
    // window, searching for a server and offering an update.
    Agent::Hooks hooks;
    hooks.connection.openConfiguration = [this] { OpenConfiguration(); };
    hooks.connection.showMainWindow = [this] { ShowMainWindow(); };
    hooks.connection.searchServer = [this](QTcpSocket& socket, QTimer& timeOut) {
        return SearchServer(socket, timeOut, NetworkBrowser::forRunningProgram(), m_dialogs, this);
    };
    hooks.offerUpdate = [this] { return OfferUpdate(m_config.UpdateHost, m_dialogs, m_update, this); };
    // Handed to the configuration dialog, which calls it while filling its server list.
    m_serverList = [this] {
        QList<QByteArray> names;
        GetServerList(names, NetworkBrowser::forRunningProgram(), this);
        return names;
    };
    m_agent = std::make_unique<Agent>(
        m_config, m_dialogs, std::move(hooks), Agent::Environment{GetProgramFolder(), CrashReporter::Installed()});
    connect(m_agent.get(), &Agent::jobsChanged, this, &TfrmPrinterMonitor::JobListChanged);
    setUpForm();
}

TfrmPrinterMonitor::~TfrmPrinterMonitor()
{
    // FormDestroy: the engine (and with it the printer threads) goes first.
    m_model->setEngine(nullptr);
    // Done explicitly, after the model has dropped its pointer. The model is a child object
    // destroyed later by QObject, and must not point into an engine that is gone.
    m_agent.reset();
}

void TfrmPrinterMonitor::createTray()
{
    // Parented to the window, which owns and deletes it.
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
    // Exit goes through close, and so through closeEvent and its question.
    connect(imEsci, &QAction::triggered, this, &QWidget::close);

    m_tray.setObjectName(QStringLiteral("CoolTrayIcon"));
    m_tray.setIcon(windowIcon());
    m_tray.setToolTip(QStringLiteral("Inizializzazione..."));
    m_tray.setContextMenu(PopupMenu);
    // A double click opens the window. A tray that never reports one
    // (StatusNotifierItem) opens it on its single activation instead.
    const bool singleOpens = !TrayReportsDoubleClick();
    connect(&m_tray, &QSystemTrayIcon::activated, this, [this, singleOpens](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick || (singleOpens && reason == QSystemTrayIcon::Trigger))
            ShowMainWindow();
    });
    m_tray.show();
}

void TfrmPrinterMonitor::setUpForm()
{
    setWindowTitle(Agent::Title());
    m_agent->Create();
}

bool TfrmPrinterMonitor::StartUp(EngineServices services)
{
    // A second start replaces the engine: the list lets go of it first, as
    // the registration below runs the event loop.
    m_model->setEngine(nullptr);
    // A failed start leaves the model without an engine and tells the caller to end the agent.
    if (!m_agent->StartUp(std::move(services)))
        return false;
    m_model->setEngine(m_agent->engine());
    TranslateForm(this, {&m_tray});
    // The column captions come from the messages, after the form translation.
    QStringList captions;
    for (const ColumnLayout& column : Columns)
        captions.append(DecodeAnsi(GetLangString(column.caption)));
    m_model->setCaptions(captions);
    // Fitted after the captions are set, because sectionSizeHint measures the header text.
    FitColumns();
    RefreshJobList();
    return true;
}

void TfrmPrinterMonitor::FitColumns()
{
    // The designed widths suit the original font and language only; longer
    // texts (other languages, larger fonts, high DPI) widen their column
    // instead of being cut, and the column's bounds follow.
    QTreeView* view = ui->lvDocument;
    QHeaderView* header = view->header();
    // The measure the view's delegate gives a cell: the style's margins and
    // its text layout, as the text is drawn.
    QStyleOptionViewItem cell;
    cell.initFrom(view);
    cell.font = view->font();
    cell.fontMetrics = QFontMetrics(cell.font);
    cell.features = QStyleOptionViewItem::HasDisplay;
    cell.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    for (int i = 0; i < JobListModel::ColumnCount; ++i) {
        const QStringList texts = m_model->widestCandidates(i);
        if (texts.isEmpty())
            continue;
        // The header's own hint, caption included, is the floor; each candidate text can only
        // widen it.
        int needed = header->sectionSizeHint(i);
        for (const QString& text : texts) {
            cell.text = text;
            needed
                = std::max(needed, view->style()->sizeFromContents(QStyle::CT_ItemViewItem, &cell, {}, view).width());
        }
        const ColumnLayout& designed = Columns[i];
        ColumnLimits& limits = m_limits[size_t(i)];
        // Bounds only grow. The designed minimum stays when the texts fit, and a designed 0
        // maximum stays unbounded. For example, the time column (55/55/55) needing 62 gets a
        // minimum of 62, a maximum of 62 and a width of 62.
        limits.minimum = std::max(designed.minimum, needed);
        if (designed.maximum > 0)
            limits.maximum = std::max(designed.maximum, needed);
        // Set the limits first: the resize below is checked against them.
        header->resizeSection(i, std::max(designed.width, needed));
    }
}

QString TfrmPrinterMonitor::TrayHint(qsizetype jobs)
{
    // One job uses its own message. Any other count, zero included, becomes the number, a space
    // and the other message, cut to 127 characters.
    const QString hint = jobs == 1 ? DecodeAnsi(GetLangString(OneJobMessage))
                                   : QString::number(jobs) + QLatin1Char(' ') + DecodeAnsi(GetLangString(JobsMessage));
    return hint.left(TrayHintLimit);
}

void TfrmPrinterMonitor::RefreshJobList()
{
    m_model->refresh();
    // Without an engine, before StartUp or after a failed one, the hint reads as zero jobs.
    m_tray.setToolTip(TrayHint(Engine() ? qsizetype(Engine()->Jobs().size()) : 0));
    // The variable is read on every refresh; when it is unset or empty, no file is written.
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
    // A balloon needs a visible icon on an available tray that supports messages, and it asks for
    // 30000 ms on screen. Otherwise the text goes to the dialogs object's showMessage.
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
        // Quitting on the last closed window is turned off for the tray, so accepting alone would
        // only hide the window; exit ends the event loop.
        QCoreApplication::exit(0);
    } else {
        event->ignore();
    }
}

void TfrmPrinterMonitor::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // A new font or style changes text widths, so the columns are refitted. A minimize hides the
    // window only when the icon is visible on an available tray; otherwise the window stays
    // reachable as a minimized one.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        FitColumns();
    // Minimize to the tray, where there is one.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && m_tray.isVisible()
        && QSystemTrayIcon::isSystemTrayAvailable())
        hide();
}

} // namespace corvessa
