#pragma once
// The test programs' application: like the editor's, an exception that escapes an event
// handler stops that action, but its message is recorded instead of shown in a modal box.
#include <QApplication>
#include <string>
#include <vector>

class RecordingApp : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override;
    static std::vector<std::string>& errors();  // in the order they escaped
};
