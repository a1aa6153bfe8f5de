#include "app/gui/UPrinterMonitor.h"

#include <cstdio>

#include "app/core/pmconfig.h"
#include "app/core/startup.h"
#include "common/timeformats.h"
#include "common/ansi.h"
#include "common/folders.h"
#include "common/product.h"
#include "ui_TfrmPrinterMonitor.h"

namespace corvessa {

TfrmPrinterMonitor::TfrmPrinterMonitor(TPMConfig& config, const TimeFormats& timeFormats, QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::TfrmPrinterMonitor>())
    , m_config(config)
    , m_timeFormats(timeFormats)
{
    ui->setupUi(this);
    FormCreate();
}

TfrmPrinterMonitor::~TfrmPrinterMonitor() = default;

void TfrmPrinterMonitor::FormCreate()
{
    // The copied defaults take effect at the next load, as on every first run.
    try {
        CopyDefaultIni(GetProgramFolder(), m_config.GetIniFileName());
    } catch (const EInOutError& error) {
        std::fprintf(stderr, "CorvessaPrinterMonitor: %s\n", error.what());
    }
    setWindowTitle(QLatin1String(DisplayName) + QLatin1Char(' ') + DecodeAnsi(TPMConfig::GetVersionText()));
}

} // namespace corvessa
