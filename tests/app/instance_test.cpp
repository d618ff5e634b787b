// One window per user: a second tesselweb-gui ends at once and silently while
// the first runs on; a lock left by a killed instance does not block the next.
#include "app/single_instance.h"
#include "tests/app/window_fixture.h"

#include <QFile>
#include <QProcess>
#include <QTest>

class InstanceTest : public QObject {
    Q_OBJECT

    void start(QProcess* p) {
        p->setProgram(QStringLiteral(TESSEL_GUI_BIN));
        p->setArguments({QStringLiteral("--local-addresses"), QString()});
        p->start();
        QVERIFY(p->waitForStarted());
    }

private slots:
    void initTestCase() {
        forget_settings();
        write_settings_file("SERVER=127.0.0.1:9");
    }

    void secondInstanceEndsAtOnce() {
        QProcess first;
        start(&first);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(single_instance_lock_path()), 10000);

        QProcess second;
        start(&second);
        QVERIFY2(second.waitForFinished(5000), "the second instance ends by itself");
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.readAllStandardOutput(), QByteArray());

        QTest::qWait(300);
        QCOMPARE(first.state(), QProcess::Running);

        // Killed, the first leaves its lock file behind; it does not count.
        first.kill();
        QVERIFY(first.waitForFinished(5000));
        QVERIFY(QFile::exists(single_instance_lock_path()));
        QProcess third;
        start(&third);
        QVERIFY2(!third.waitForFinished(1500), "a new instance runs after the old one died");
        third.kill();
        third.waitForFinished(5000);
    }
};

QTEST_MAIN(InstanceTest)
#include "instance_test.moc"
