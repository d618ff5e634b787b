// The XDG autostart entry.
#include "app/autostart.h"

#include "app/texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// A desktop entry's string value: backslash escapes of the file format.
QString unescape_value(const QString& raw) {
    QString out;
    for (qsizetype i = 0; i < raw.size(); i++) {
        QChar c = raw[i];
        // A backslash that ends the value has no partner and is copied as it stands.
        if (c != u'\\' || i + 1 >= raw.size()) {
            out += c;
            continue;
        }
        // The second character is consumed together with the backslash, so an escaped backslash
        // cannot begin another escape. An unknown pair such as \; keeps its backslash.
        QChar e = raw[++i];
        if (e == u's') out += u' ';
        else if (e == u'n') out += u'\n';
        else if (e == u't') out += u'\t';
        else if (e == u'r') out += u'\r';
        else if (e == u'\\') out += u'\\';
        else { out += u'\\'; out += e; }
    }
    return out;
}

// The Exec line's words, with quoting undone and "%%" read as "%"; false
// when a quote is left open.
bool exec_words(const QString& exec, QStringList* words) {
    QString word;
    bool in_word = false;
    for (qsizetype i = 0; i < exec.size(); i++) {
        QChar c = exec[i];
        if (c == u'"') {
            // An opening quote starts a word even if nothing follows inside, so "" yields one
            // empty word. Quoted and bare text that touch form a single word: a"b c"d gives ab cd.
            in_word = true;
            for (i++;; i++) {
                if (i >= exec.size()) return false;
                QChar q = exec[i];
                if (q == u'"') break;
                // Inside quotes a backslash gives way to the character after it, so an escaped
                // quote does not end the word.
                if (q == u'\\' && i + 1 < exec.size()) q = exec[++i];
                word += q;
            }
        } else if (c == u' ' || c == u'\t') {
            if (in_word) words->append(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words->append(word);
    for (QString& w : *words) w.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return true;
}

}  // namespace

QString autostart_entry_path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/TesselWebTool.desktop");
}

// Escapes in two layers, which autostart_exec_names undoes in reverse order. /opt/a$b first
// becomes "/opt/a\$b" for the Exec quoting, then "/opt/a\\$b" for the file format.
QString autostart_exec_value(const QString& program) {
    QString quoted;
    for (QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        // A single percent sign would start a field code in an Exec line, so it is doubled.
        if (c == u'%') quoted += u'%';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    // Then the file format's own escapes.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    // The backslashes are doubled before these replacements; the other way round, the backslash of
    // each \n added here would be doubled too.
    quoted.replace(u'\n', QStringLiteral("\\n"));
    quoted.replace(u'\t', QStringLiteral("\\t"));
    quoted.replace(u'\r', QStringLiteral("\\r"));
    return quoted;
}

bool autostart_exec_names(const QString& exec_value, const QString& program) {
    QStringList words;
    // The file format's escapes must go first, because the quoting lies underneath them.
    if (!exec_words(unescape_value(exec_value), &words)) return false;
    return words.size() == 1 && words[0] == program;
}

QString autostart_program() {
    return QCoreApplication::applicationFilePath();
}

// Creates the autostart directory if needed and replaces the whole entry, so an entry that named
// another path is overwritten.
int SetAutostart() {
    QString path = autostart_entry_path();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return 0;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return 0;
    QString entry = QStringLiteral("[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Name=" TEXT_TRAY_TIP "\n"
                                   "Exec=") +
                    autostart_exec_value(autostart_program()) +
                    QStringLiteral("\n"
                                   "Terminal=false\n"
                                   "X-GNOME-Autostart-enabled=true\n");
    file.write(entry.toUtf8());
    // QSaveFile writes to a temporary file and puts it in place only on commit, which also fails
    // if an earlier write failed. Until then an existing entry stays as it was.
    return file.commit() ? 1 : 0;
}

void ClearAutostart() {
    QFile::remove(autostart_entry_path());
}

// The first Exec key within [Desktop Entry] decides; a missing file or an entry without that key
// counts as not set.
int IsAutostartSet() {
    QFile file(autostart_entry_path());
    if (!file.open(QIODevice::ReadOnly)) return 0;
    bool in_entry = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            in_entry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!in_entry || !line.startsWith(QStringLiteral("Exec"))) continue;
        qsizetype eq = line.indexOf(u'=');
        // The key is compared whole, since the prefix test above also lets longer keys through.
        // Blanks around the equals sign are accepted.
        if (eq < 0 || line.left(eq).trimmed() != QStringLiteral("Exec")) continue;
        return autostart_exec_names(line.mid(eq + 1).trimmed(), autostart_program()) ? 1 : 0;
    }
    return 0;
}
