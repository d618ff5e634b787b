// Settings file and stored password.
#include "app/settings.h"

#include "app/password_store.h"

#include <QSettings>
#include <QStandardPaths>

#include <cstdlib>

namespace {


// Moves the settings between AppSettings and an INI file, with the password going to the secret
// service instead. Loading and saving pass texts through settings_cut, which limits their length
// in UTF-8 bytes, and store flags as "1" or "0". A key missing from the file leaves the caller's
// value unchanged, so the defaults are those already in the structure.
bool read_text(QSettings& s, const char* key, QString* out) {
    QVariant v = s.value(QString::fromUtf8(key));
    if (!v.isValid()) return false;
    // A hand-edited value with commas reads as a list; it is still one text.
    if (v.typeId() == QMetaType::QStringList) {
        *out = settings_cut(v.toStringList().join(QStringLiteral(", ")));
    } else {
        *out = settings_cut(v.toString());
    }
    return true;
}

void read_flag(QSettings& s, const char* key, bool* out) {
    QString text;
    if (read_text(s, key, &text)) *out = settings_flag(text);
}

QString flag_text(bool on) {
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

QString settings_file_path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Tessel/TesselWebTool.conf");
}

// The limit counts bytes, so the cut may fall inside a character. n then steps back to that
// character's first byte and the whole character is dropped: with the limit after the second byte
// of a three-byte character, n goes back by two.
QString settings_cut(const QString& text) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= SETTINGS_TEXT_MAX) return text;
    qsizetype n = SETTINGS_TEXT_MAX;
    while (n > 0 && (uchar(bytes[n]) & 0xC0) == 0x80) n--;  // bytes[n] continues a character
    return QString::fromUtf8(bytes.left(n));
}

// Any number other than zero is true. Text that does not start with a number, such as "true" or an
// empty one, is false.
bool settings_flag(const QString& text) {
    QByteArray bytes = text.toUtf8();
    return std::strtol(bytes.constData(), nullptr, 10) != 0;
}

void settings_load(AppSettings* out) {
    QSettings s(settings_file_path(), QSettings::IniFormat);
    read_text(s, "UUID", &out->serial);
    read_text(s, "DSTURL", &out->url);
    read_text(s, "SERVER", &out->server);
    read_flag(s, "SAVE", &out->save_password);
    read_flag(s, "AUTO", &out->auto_connect);
    read_flag(s, "SPORT", &out->fixed_port);
    read_flag(s, "SECURE", &out->require_secure);
    QString plain;
    // A password in the file wins over the stored one, and the secret service is then not asked.
    if (read_text(s, "PASS", &plain) && !plain.isEmpty()) {
        out->password = plain;
    } else if (out->save_password) {
        QString stored;
        if (password_store_read(&stored) == PASSWORD_STORE_OK) out->password = settings_cut(stored);
    }
}

// Reads this one value alone, without the wait for the secret service that settings_load may
// involve.
QString settings_load_server() {
    QSettings s(settings_file_path(), QSettings::IniFormat);
    QString server;
    read_text(s, "SERVER", &server);
    return server;
}

int settings_save(const AppSettings& in) {
    QSettings s(settings_file_path(), QSettings::IniFormat);
    s.setValue(QStringLiteral("UUID"), settings_cut(in.serial));
    s.setValue(QStringLiteral("DSTURL"), settings_cut(in.url));
    s.setValue(QStringLiteral("SERVER"), settings_cut(in.server));
    s.setValue(QStringLiteral("SAVE"), flag_text(in.save_password));
    s.setValue(QStringLiteral("AUTO"), flag_text(in.auto_connect));
    s.setValue(QStringLiteral("SPORT"), flag_text(in.fixed_port));
    s.setValue(QStringLiteral("SECURE"), flag_text(in.require_secure));
    // Nothing of the password stays in the file, whatever the secret service says.
    s.remove(QStringLiteral("PASS"));
    // Writes the file now, so that status() tells whether that worked. On failure the stored
    // password is left untouched.
    s.sync();
    if (s.status() != QSettings::NoError) return SETTINGS_NOT_WRITTEN;
    if (in.save_password) {
        // The other settings are already in the file at this point; only the password is missing.
        if (password_store_write(settings_cut(in.password)) != PASSWORD_STORE_OK) return SETTINGS_PASSWORD_NOT_KEPT;
    } else {
        // Clearing the box also removes a password remembered earlier.
        password_store_erase();
    }
    return SETTINGS_SAVED;
}
