// The window's inputs kept per user: a QSettings INI file at
// $XDG_CONFIG_HOME/Tessel/TesselWebTool.conf, section [General], values
// "UUID" (serial), "DSTURL" (URL), "SAVE", "AUTO", "SPORT", "SECURE" ("1"/"0"
// for the four option boxes) and "SERVER" (rendezvous HOST[:PORT]). The
// serials pinned to the secure login are kept beside it, in the file the
// command line tool uses too (program/secure_pins.h). The password is
// kept in the secret service (app/password_store.h); a "PASS" value in the
// file is an older plain-text password, read as it is and removed at the
// next save. Texts are kept up to SETTINGS_TEXT_MAX bytes. Window thread only.
#pragma once

#include <QString>

enum {
    SETTINGS_TEXT_MAX = 1023,       // bytes of UTF-8; longer texts are cut at a character
};

struct AppSettings {
    QString serial;
    QString url;
    QString password;
    QString server;
    bool save_password = false;
    bool auto_connect = false;
    bool fixed_port = false;
    bool require_secure = false;    // "SECURE": never send the password in the original login
};

// Outcome of a save, for the one-time warning.
enum {
    SETTINGS_SAVED = 0,
    SETTINGS_PASSWORD_NOT_KEPT = 1, // saved, but no secret service took the password
    SETTINGS_NOT_WRITTEN = -1,      // the file could not be written
};

QString settings_file_path();

// The texts cut to SETTINGS_TEXT_MAX bytes of UTF-8, never inside a character.
QString settings_cut(const QString& text);

// An option value: checked when the text is a nonzero decimal number
// ("2" is, "abc" and "0" are not).
bool settings_flag(const QString& text);

// Reads everything (the password from the file's "PASS" when there is one,
// else from the secret service when save_password). Missing values stay as
// they are in *out.
void settings_load(AppSettings* out);

// Only the server, which the tunnel service needs before the rest is read.
QString settings_load_server();

// Writes everything; the password goes to the secret service when
// save_password, and is erased from it otherwise.
int settings_save(const AppSettings& in);
