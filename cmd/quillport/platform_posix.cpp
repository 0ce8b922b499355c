#include <QString>
#include <QtGlobal>

#include "cmd/quillport/platform.h"
#include "internal/base/log.h"

namespace quillport::entry {
namespace {

// The toolkit's own notices go to the one log, in its format.
void logToolkitMessage(QtMsgType /*type*/, const QMessageLogContext& /*context*/,
                       const QString& message) {
  log::Print(message.toStdString());
}

}  // namespace

void PrepareLogging() { qInstallMessageHandler(logToolkitMessage); }

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void ConfineTlsLibrary() {}

void DrawOffScreen() { qputenv("QT_QPA_PLATFORM", "offscreen"); }

}  // namespace quillport::entry
