// The job list with 100,000 recorded jobs: the time one list update takes
// (a completed job redrawn) next to a full rebuild of every row, and the
// memory each recorded job costs.
#include <cstdio>
#include <malloc.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTreeView>

#include "app/gui/joblistmodel.h"
#include "bench/benchsupport.h"
#include "monitor/jobengine.h"

using namespace corvessa;

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int jobs = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;

    EngineServices services;
    services.exchange = [](const QByteArray&, const QByteArray&, QObject*, const ReplyHandler& done) {
        done(EngineServices::Reply{"Name=Anna\r\nLastName=Rossi\r\nIDUser=7", false});
    };
    services.now = [] { return QDateTime::currentDateTime(); };
    JobEngine engine(2, "SRV", services);

    JobInformation job(0, "Office-2nd-floor", "", "", "");
    job.machineName = "\\\\WS-ACCOUNTING-07";
    job.document = "Quarterly report - final version.pdf";
    job.state = JobStates::Added;
    const size_t heapBefore = mallinfo2().uordblks;
    for (int i = 1; i <= jobs; ++i) {
        // Texts of their own, as real jobs have: no sharing flatters the figure.
        job.jobId = quint32(i);
        job.document = "Quarterly report - final version " + QByteArray::number(i) + ".pdf";
        job.machineName = "\\\\WS-ACCOUNTING-" + QByteArray::number(i % 500);
        job.printerName = "Office-2nd-floor-" + QByteArray::number(i % 7);
        engine.HandleNewJob(job);
    }
    const size_t heapAfter = mallinfo2().uordblks;

    const TimeFormats formats;
    JobListModel model(formats);
    QTreeView view;
    view.setUniformRowHeights(true);
    view.setModel(&model);
    view.resize(821, 243);
    view.show();
    model.setEngine(&engine);
    QApplication::processEvents();

    // One completed job, as the engine reports it.
    JobInformation done = job;
    done.state = JobStates::Complete;
    const int rounds = 200;
    QList<double> updates;
    for (int r = 0; r < rounds; ++r) {
        done.jobId = quint32(jobs - r);
        done.totalPages = 3;
        done.pagesPrinted = 3;
        QElapsedTimer timer;
        engine.HandleJobComplete(done); // state change only; the model is told below
        timer.start();
        model.refresh();
        QApplication::processEvents();
        updates.append(timer.nsecsElapsed() / 1e3);
    }
    QList<double> rebuilds;
    for (int r = 0; r < 20; ++r) {
        QElapsedTimer timer;
        timer.start();
        model.setEngine(&engine); // every row anew
        QApplication::processEvents();
        rebuilds.append(timer.nsecsElapsed() / 1e3);
    }
    const bench::Summary u = bench::Summarise(updates);
    const bench::Summary b = bench::Summarise(rebuilds);
    std::printf(
        "%d jobs recorded: %.0f bytes of heap per job (goal < 1024)\n", jobs, double(heapAfter - heapBefore) / jobs);
    std::printf("one list update:   median %.1f us, p95 %.1f us\n", u.median, u.p95);
    std::printf("full rebuild:      median %.1f us, p95 %.1f us\n", b.median, b.p95);
    std::printf("ratio rebuild / update (median): %.0fx\n", u.median > 0 ? b.median / u.median : 0.0);
    // One line for bench/run_all.sh.
    std::printf("RESULT bench=joblist jobs=%d heap_per_job_bytes=%.0f update_median_us=%.1f update_p95_us=%.1f "
                "rebuild_median_us=%.1f rebuild_p95_us=%.1f ratio=%.0f\n",
        jobs, double(heapAfter - heapBefore) / jobs, u.median, u.p95, b.median, b.p95,
        u.median > 0 ? b.median / u.median : 0.0);
    return 0;
}
