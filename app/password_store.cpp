// QtKeychain jobs run to their end.
#include "app/password_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

namespace {

// Keeps one password under a fixed service and key, turning QtKeychain's asynchronous jobs into
// blocking calls. Read, write and erase each create a job and pass it to run_job, which waits and
// returns a status; they then delete the job unless it was left to delete itself.
const char* kService = "TesselWebTool";
const char* kKey = "PASS";

// Runs the job and maps its outcome. A job that outlives the wait deletes
// itself whenever it ends.
int run_job(QKeychain::Job* job) {
    // The job has to outlive its finished signal, since its error and text are read afterwards.
    job->setAutoDelete(false);
    job->setKey(QString::fromUtf8(kKey));
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(PASSWORD_STORE_WAIT_MS, &loop, &QEventLoop::quit);
    job->start();
    // If the job ended within start(), its quit() came too early to stop this loop, which would
    // then run until the timeout.
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!finished) {
        // The handler refers to local variables of this call, so it must not run after the return.
        QObject::disconnect(job, nullptr, &loop, nullptr);
        job->setAutoDelete(true);
        return PASSWORD_STORE_UNAVAILABLE;
    }
    int r = PASSWORD_STORE_UNAVAILABLE;
    if (job->error() == QKeychain::NoError) r = PASSWORD_STORE_OK;
    if (job->error() == QKeychain::EntryNotFound) r = PASSWORD_STORE_NOT_FOUND;
    return r;
}

}  // namespace

int password_store_read(QString* password) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromUtf8(kService));
    int r = run_job(job);
    if (r == PASSWORD_STORE_OK) *password = job->textData();
    // After a timeout autoDelete is on and the job belongs to itself.
    if (!job->autoDelete()) delete job;
    return r;
}

int password_store_write(const QString& password) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromUtf8(kService));
    job->setTextData(password);
    int r = run_job(job);
    if (!job->autoDelete()) delete job;
    return r;
}

int password_store_erase() {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromUtf8(kService));
    int r = run_job(job);
    if (!job->autoDelete()) delete job;
    return r;
}
