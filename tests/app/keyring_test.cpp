// The remembered password against a real secret service (gnome-keyring in
// the test's own D-Bus session): kept there and never in the settings file,
// an older plain-text value moved there, and erased when "记住密码" is
// unchecked.
#include "app/password_store.h"
#include "app/settings.h"
#include "app/texts.h"
#include "core/base/net.h"
#include "tests/app/window_fixture.h"

#include <QSettings>
#include <QTest>

// Passes passwords between the dialog and the password_store functions, so that what one side
// writes is checked through the other. The settings file and the stored password both outlive a
// window, so init() resets them before each test. A test then prepares its own state before
// open_window(), because the dialog reads both while it is being set up.
class KeyringTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CTesselWebToolDlg> open_window() {
        auto d = std::make_unique<CTesselWebToolDlg>();
        d->OnInitDialog();
        return d;
    }

private slots:
    void initTestCase() {
        pin_local_addresses("");
        // The service may take a moment to claim its name on the bus.
        QString ignored;
        int r = PASSWORD_STORE_UNAVAILABLE;
        // At most 50 tries, 100 ms apart, so about five seconds of pauses.
        // PASSWORD_STORE_NOT_FOUND also ends the loop: an empty store is still an answer.
        for (int i = 0; i < 50 && r == PASSWORD_STORE_UNAVAILABLE; i++) {
            r = password_store_read(&ignored);
            if (r == PASSWORD_STORE_UNAVAILABLE) QTest::qWait(100);
        }
        QVERIFY2(r != PASSWORD_STORE_UNAVAILABLE, "the secret service answers");
    }

    void init() {
        forget_settings();
        password_store_erase();
        write_settings_file("SERVER=127.0.0.1:9");
    }

    void rememberedPasswordLivesInTheSecretService() {
        MessageLog log;
        {
            // The inner scope destroys this window, so the one opened below can only get its
            // values from what was saved.
            auto d = open_window();
            edit(*d, IDC_SERIAL)->setText("GW1");
            edit(*d, IDC_PASSWORD)->setText("s3cret 密码");
            box(*d, IDC_SAVE_PASSWORD)->setChecked(true);
            d->SaveSettings();
        }
        QVERIFY2(log.texts.isEmpty(), qPrintable(log.texts.join('|')));
        // Only the ASCII part is searched for, so the check does not depend on how the file would
        // encode the other characters.
        QVERIFY(!settings_file_text().contains("s3cret"));
        QString stored;
        QCOMPARE(password_store_read(&stored), int(PASSWORD_STORE_OK));
        QCOMPARE(stored, QStringLiteral("s3cret 密码"));

        auto d = open_window();
        QCOMPARE(edit(*d, IDC_PASSWORD)->text(), QStringLiteral("s3cret 密码"));
        QVERIFY(box(*d, IDC_SAVE_PASSWORD)->isChecked());
    }

    void uncheckingRememberErasesThePassword() {
        QCOMPARE(password_store_write("pw"), int(PASSWORD_STORE_OK));
        write_settings_file("SERVER=127.0.0.1:9\nSAVE=1");
        auto d = open_window();
        QCOMPARE(edit(*d, IDC_PASSWORD)->text(), QStringLiteral("pw"));
        d->show();
        // No SaveSettings() follows: the click alone has to erase the password and write SAVE=0.
        QTest::mouseClick(box(*d, IDC_SAVE_PASSWORD), Qt::LeftButton);
        QVERIFY(!box(*d, IDC_SAVE_PASSWORD)->isChecked());
        QString stored;
        QCOMPARE(password_store_read(&stored), int(PASSWORD_STORE_NOT_FOUND));
        QSettings s(settings_file_path(), QSettings::IniFormat);
        QCOMPARE(s.value("SAVE").toString(), QStringLiteral("0"));
        QCOMPARE(open_window()->control(IDC_PASSWORD)->property("text").toString(), QString());
    }

    void plainTextPasswordMovesAtTheNextSave() {
        // init() has emptied the store, so the text shown can only come from PASS.
        write_settings_file("SERVER=127.0.0.1:9\nPASS=old plain\nSAVE=1");
        auto d = open_window();
        QCOMPARE(edit(*d, IDC_PASSWORD)->text(), QStringLiteral("old plain"));
        MessageLog log;
        d->SaveSettings();
        QVERIFY(log.texts.isEmpty());
        // Looks for the key, not the value, so even an empty PASS entry left behind fails.
        QVERIFY(!settings_file_text().contains("PASS"));
        QString stored;
        QCOMPARE(password_store_read(&stored), int(PASSWORD_STORE_OK));
        QCOMPARE(stored, QStringLiteral("old plain"));
    }

    // Remembered in the secret service and auto-connecting: the window
    // connects by itself at start.
    void autoConnectWithStoredPassword() {
        QCOMPARE(password_store_write("pw"), int(PASSWORD_STORE_OK));
        write_settings_file("SERVER=127.0.0.1:9\nUUID=GW1\nDSTURL=http://10.0.0.1/\nSAVE=1\nAUTO=1");
        MessageLog log;
        auto d = open_window();
        // Checked without a click or a wait, so the session must already be started within
        // OnInitDialog().
        QVERIFY(d->m_sessionPort > 0);
        QCOMPARE(button(*d, IDC_CONNECT)->text(), QStringLiteral(TEXT_DISCONNECT));
    }

    void cleanupTestCase() {
        // init() does not run after the last test, whose password would otherwise stay in the
        // service.
        password_store_erase();
    }
};

QTEST_MAIN(KeyringTest)
#include "keyring_test.moc"
