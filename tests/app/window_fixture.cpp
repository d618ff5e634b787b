/*
 * Reads, deletes and rewrites the settings file directly on disk, so that a test decides what a
 * window starts from and can see what it left.
 */
#include "tests/app/window_fixture.h"

#include "app/autostart.h"
#include "app/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString settings_file_text() {
    QFile f(settings_file_path());
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

void forget_settings() {
    QFile::remove(settings_file_path());
    QFile::remove(autostart_entry_path());
}

void write_settings_file(const QString& general_lines) {
    // QFile creates the file but not a missing parent folder.
    QDir().mkpath(QFileInfo(settings_file_path()).absolutePath());
    QFile f(settings_file_path());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write the settings file");
    f.write(("[General]\n" + general_lines + "\n").toUtf8());
}
