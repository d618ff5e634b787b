// Modal messages of the window: one OK button. They all pass through one
// sink, so that tests collect them instead of waiting for a click.
#pragma once

#include <QString>

#include <functional>

class QWidget;

using MessageSink = std::function<void(QWidget* parent, const QString& text)>;

// Shows text modally over parent (a message box with an OK button, or what
// the sink does). Window thread only.
void show_message(QWidget* parent, const QString& text);

// Replaces the message box; an empty sink brings it back. Window thread only.
void set_message_sink(MessageSink sink);
