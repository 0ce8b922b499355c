#include "internal/alert/alert.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace quillport::alert {
namespace {

QWidget* findAlert() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == "Quillport") return w;
  }
  return nullptr;
}

// Runs `act` on the alert once it is shown, while Show's loop runs.
void whenShown(const std::function<void(QWidget*)>& act) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* w = findAlert()) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start();
}

class AlertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "alert_test";
    static char* argv[] = {arg0, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static QApplication* app_;
};
QApplication* AlertTest::app_ = nullptr;

TEST_F(AlertTest, WindowLayoutAndOkButton) {
  bool checked = false;
  whenShown([&](QWidget* w) {
    EXPECT_EQ(w->size(), QSize(320, 140));
    // Centred on the screen, give or take the window frame.
    const QPoint offset = w->frameGeometry().center() - w->screen()->availableGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 8);
    auto* label = w->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Quillport is already running");
    EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    auto* ok = w->findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_TRUE(ok->isDefault());
    // Centred along the bottom, below the message.
    EXPECT_NEAR(ok->geometry().center().x(), w->width() / 2, 2);
    EXPECT_GT(ok->geometry().top(), label->geometry().center().y());
    checked = true;
    ok->click();
  });
  Show("Quillport", "Quillport is already running");  // returns only when OK ends it
  EXPECT_TRUE(checked);
}

TEST_F(AlertTest, ClosingTheWindowReturns) {
  bool closed = false;
  whenShown([&](QWidget* w) { closed = w->close(); });
  Show("Quillport", "Quillport is already running");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace quillport::alert
