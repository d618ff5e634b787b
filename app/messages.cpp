// The message box, or the sink that stands in for it.
#include "app/messages.h"

#include "app/texts.h"

#include <QMessageBox>

namespace {

MessageSink g_sink;

}  // namespace

void show_message(QWidget* parent, const QString& text) {
    if (g_sink) {
        g_sink(parent, text);
        return;
    }
    QMessageBox::information(parent, QString::fromUtf8(TEXT_MESSAGE_TITLE), text, QMessageBox::Ok);
}

void set_message_sink(MessageSink sink) {
    g_sink = std::move(sink);
}
