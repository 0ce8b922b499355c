#include "internal/alert/alert.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "internal/toolkit/application.h"

namespace quillport::alert {
namespace {

// A window whose title-bar close ends the loop instead of only hiding the window.
class AlertWindow : public QWidget {
 public:
  explicit AlertWindow(QEventLoop& loop) : loop_(loop) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    loop_.quit();
  }

 private:
  QEventLoop& loop_;
};

}  // namespace

void Show(const std::string& title, const std::string& message) {
  const toolkit::ApplicationScope application;

  QEventLoop loop;
  AlertWindow window(loop);
  window.setWindowTitle(QString::fromStdString(title));

  auto* label = new QLabel(QString::fromStdString(message));
  label->setAlignment(Qt::AlignCenter);
  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setDefault(true);  // the primary button
  ok->setAutoDefault(true);
  QObject::connect(ok, &QPushButton::clicked, &loop, &QEventLoop::quit);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(label, 1);
  layout->addLayout(buttons);

  window.resize(320, 140);
  if (const QScreen* screen = window.screen()) {
    QRect frame(QPoint(), window.size());
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
  window.show();
  ok->setFocus();
  loop.exec();
}

}  // namespace quillport::alert
