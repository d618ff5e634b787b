// The window end to end on loopback under an X server: our rendezvous
// service, our gateway and nginx run as processes; the user's typing and
// clicks are simulated, and curl stands in for the browser on the mapped
// port. The connected window is saved as a picture (TESSEL_GUI_SCREENSHOT).
#include "app/texts.h"
#include "core/base/net.h"
#include "program/secure_pins.h"
#include "tests/app/window_fixture.h"
#include "tests/tunnel/support.h"
#include "tests/tunnel/system.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <unistd.h>

namespace {

const char* kPassword = "correct horse";
constexpr int kConnectMs = 60000;

}  // namespace

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class WindowEndToEnd : public QObject {
    Q_OBJECT

    Rendezvous rv_;
    WebServer web_;
    GatewayProcess gw_;
    std::string serial_;
    std::string page_;

    std::unique_ptr<CTesselWebToolDlg> open_window() {
        forget_settings();
        write_settings_file(QStringLiteral("SERVER=127.0.0.1:%1").arg(rv_.port));
        auto d = std::make_unique<CTesselWebToolDlg>();
        d->OnInitDialog();
        d->show();
        return d;
    }

    // Types the inputs as a user does and presses Connect.
    void type_and_connect(CTesselWebToolDlg& d, const std::string& serial, const QString& password,
                          const QString& path) {
        QTest::keyClicks(edit(d, IDC_SERIAL), QString::fromStdString(serial));
        QTest::keyClicks(edit(d, IDC_PASSWORD), password);
        QTest::keyClicks(edit(d, IDC_URL), QStringLiteral("http://127.0.0.1:%1/%2").arg(web_.port).arg(path));
        QTest::mouseClick(button(d, IDC_CONNECT), Qt::LeftButton);
    }

    QString status(const CTesselWebToolDlg& d) { return edit(d, IDC_STATUS)->text(); }

private slots:
    void initTestCase() {
        QVERIFY(rendezvous_start(&rv_, TESSEL_RENDEZVOUS_BIN));
        QVERIFY(web_start(&web_));
        page_ = web_add_file(&web_, "page.html", 200000, 11);
        serial_ = "GUI" + std::to_string(getpid());
        std::string password_file = temp_file("password", std::string(kPassword) + "\n");
        QVERIFY(gateway_start(&gw_, TESSEL_GATEWAY_BIN, rv_.port, serial_, password_file));
        pin_local_addresses("");
    }

    void cleanupTestCase() {
        QCOMPARE(gateway_stop(&gw_), 0);
        web_stop(&web_);
        rendezvous_stop(&rv_);
    }

    void pageArrivesThroughTheWindow() {
        auto d = open_window();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        MessageLog log;
        type_and_connect(*d, serial_, QString::fromUtf8(kPassword), QStringLiteral("page.html"));
        QVERIFY2(log.texts.isEmpty(), qPrintable(log.texts.join('|')));
        QCOMPARE(button(*d, IDC_CONNECT)->text(), QStringLiteral(TEXT_DISCONNECT));
        QTRY_VERIFY_WITH_TIMEOUT(status(*d).startsWith("Port:"), kConnectMs);
        QRegularExpression line(QStringLiteral("^Port:%1 Type:[1-4] Send:\\d+\\.\\d\\dKB/s Recv:\\d+\\.\\d\\dKB/s$")
                                    .arg(d->m_sessionPort));
        QVERIFY2(line.match(status(*d)).hasMatch(), qPrintable(status(*d)));

        std::string got;
        QCOMPARE(curl({"-sf", "http://127.0.0.1:" + std::to_string(d->m_sessionPort) + "/page.html"}, &got), 0);
        QVERIFY2(got == page_, "the page arrives whole through the mapped port");
        // Our gateway offered the secure login: the serial is pinned to it.
        QVERIFY(secure_pin_known(serial_));

        // "打开浏览器" asks the desktop for the mapped address with the path.
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        QTest::mouseClick(button(*d, IDC_OPEN_BROWSER), Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls[0].toString(), QStringLiteral("http://127.0.0.1:%1/page.html").arg(d->m_sessionPort));
        d->showNormal();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));

        // The rates line again, once the page has passed, for the picture.
        QTRY_VERIFY_WITH_TIMEOUT(status(*d).startsWith("Port:") && !status(*d).contains("Recv:0.00"), 10000);
        QString shot = QStringLiteral(TESSEL_GUI_SCREENSHOT);
        QDir().mkpath(QFileInfo(shot).absolutePath());
        QVERIFY(d->grab().save(shot));

        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        QCOMPARE(button(*d, IDC_CONNECT)->text(), QStringLiteral(TEXT_CONNECT));
        QCOMPARE(status(*d), QString());
    }

    void failuresShownOnce_data() {
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("text");
        QTest::newRow("gateway offline") << false << QString::fromUtf8(kPassword) << TEXT_OFFLINE;
        QTest::newRow("wrong password") << true << "wrong" << TEXT_BAD_PASSWORD;
    }

    // Without "自动连接" the failure is shown and the session closed; the
    // caption stays until the next press.
    void failuresShownOnce() {
        QFETCH(bool, known);
        QFETCH(QString, password);
        QFETCH(QString, text);
        auto d = open_window();
        type_and_connect(*d, known ? serial_ : serial_ + "X", password, QString());
        QVERIFY(d->m_sessionPort > 0);
        // A wrong password goes through the secure login, which adds its reason.
        QTRY_VERIFY_WITH_TIMEOUT(status(*d).startsWith(text), kConnectMs);
        QTRY_COMPARE(d->m_sessionPort, 0);
        QVERIFY(!d->m_statusTimer.isActive());
        QCOMPARE(button(*d, IDC_CONNECT)->text(), QStringLiteral(TEXT_DISCONNECT));
    }
};

QTEST_MAIN(WindowEndToEnd)
#include "e2e_test.moc"
