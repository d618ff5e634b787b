// The tray icon under a real X server: with a tray host (trayer) the icon is
// there, minimising hides the window and a double click brings it back;
// without one, minimising only minimises and the window stays reachable.
// The session runs one of the two: "withTray" or "withoutTray".
#include "app/texts.h"
#include "core/base/net.h"
#include "tests/app/window_fixture.h"

#include <QSystemTrayIcon>
#include <QTest>

class TrayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CTesselWebToolDlg> open_window() {
        auto d = std::make_unique<CTesselWebToolDlg>();
        d->OnInitDialog();
        d->show();
        return d;
    }

private slots:
    void initTestCase() {
        pin_local_addresses("");
        forget_settings();
        write_settings_file("SERVER=127.0.0.1:9");
    }

    void withTray() {
        // trayer claims the tray a moment after it starts.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        auto d = open_window();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QVERIFY(d->m_trayIcon != nullptr);
        QVERIFY(d->m_trayIcon->isVisible());
        QCOMPARE(d->m_trayIcon->toolTip(), QStringLiteral(TEXT_TRAY_TIP));

        d->showMinimized();
        QTRY_VERIFY(!d->isVisible());

        // A single click does nothing; a double click restores.
        emit d->m_trayIcon->activated(QSystemTrayIcon::Trigger);
        QTest::qWait(200);
        QVERIFY(!d->isVisible());
        emit d->m_trayIcon->activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY(d->isVisible());
        QTRY_VERIFY(!d->isMinimized());

        d->OnDestroy();
        QVERIFY(d->m_trayIcon == nullptr);
    }

    void withoutTray() {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        auto d = open_window();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QVERIFY(d->m_trayIcon == nullptr);
        d->showMinimized();
        QTRY_VERIFY(d->isMinimized());
        QTest::qWait(300);
        QVERIFY(d->isVisible());
    }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
