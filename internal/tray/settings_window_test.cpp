#include "internal/tray/settings_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QCursor>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/tray/port_entry.h"
#include "internal/tray/port_setting.h"
#include "internal/tray/testing/fake_lan_setting.h"
#include "internal/tray/testing/test_app.h"
#include "tests/support/support.h"

namespace quillport::tray {
namespace {

namespace fs = std::filesystem;

// A port store that pins down the window's logic; the real server is tested in tray_run_test.
struct FakePort {
  std::int64_t stored = 40001;
  std::vector<std::int64_t> saves;
  Error refuse;  // returned by Save when set, which then changes nothing

  PortSetting Setting() {
    return {[this] { return stored; },
            [this](std::int64_t port) {
              saves.push_back(port);
              if (refuse) return refuse;
              stored = port;
              return Error();
            }};
  }
};

class SettingsWindowTest : public ::testing::Test {
 protected:
  SettingsWindowTest() { TestApp(); }

  // With the error dialog recorded, unless `real_error_box`.
  std::unique_ptr<SettingsWindow> makeWindow(bool real_error_box = false) {
    auto window = std::make_unique<SettingsWindow>(
        general_, port_.Setting(), lan_.Setting(), "https://console.example/",
        HelpActions{configFolder().string(), [] { return std::string("Quillport 0.7.0 ..."); }});
    if (!real_error_box) window->SetErrorDialog([this](const QString& text) { errors_ << text; });
    window->SetFolderOpener([this](const QString& folder) { opened_ << folder; });
    return window;
  }
  fs::path entry() const { return tmp_.path() / "xdg" / "autostart" / "Quillport.desktop"; }
  fs::path configFolder() const { return tmp_.path() / "appdata" / "Quillport"; }

  testing::TempDir tmp_;
  quillport::testing::ScopedEnv appdata_{"APPDATA", (tmp_.path() / "appdata").string()};
  quillport::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()};
  std::shared_ptr<config::Config> cfg_ = config::Load();
  general::Service general_{cfg_};
  FakePort port_;
  FakeLAN lan_;
  QStringList errors_;
  QStringList opened_;
};

QPushButton* button(QWidget& window, const QString& text) {
  for (QPushButton* b : window.findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

TEST_F(SettingsWindowTest, Layout) {
  auto window = makeWindow();
  window->show();
  EXPECT_EQ(window->windowTitle(), "QZX Quillport");
  // At least its first size: the status lines may make it taller.
  EXPECT_GE(window->width(), 450);
  EXPECT_GE(window->height(), 200);
  const int width = window->width();

  auto* form = window->findChild<QFormLayout*>();
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->rowCount(), 3);
  auto* check = qobject_cast<QCheckBox*>(form->itemAt(0, QFormLayout::FieldRole)->widget());
  auto* port = qobject_cast<QLineEdit*>(form->itemAt(1, QFormLayout::FieldRole)->widget());
  auto* lan = qobject_cast<QCheckBox*>(form->itemAt(2, QFormLayout::FieldRole)->widget());
  ASSERT_TRUE(check && port && lan);
  EXPECT_EQ(qobject_cast<QLabel*>(form->labelForField(check))->text(), "Run on Startup");
  EXPECT_EQ(qobject_cast<QLabel*>(form->labelForField(port))->text(), "Quillport Port");
  EXPECT_EQ(qobject_cast<QLabel*>(form->labelForField(lan))->text(), "WSJT-X from Other Computers");
  EXPECT_EQ(check->text(), "");
  EXPECT_FALSE(check->isChecked());
  EXPECT_EQ(port->text(), "40001");
  EXPECT_FALSE(lan->isChecked());  // off unless the operator allows other computers

  QLabel *link = nullptr, *version = nullptr;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (label->text().contains("href")) link = label;
    if (label->text().startsWith('v')) version = label;
  }
  ASSERT_TRUE(link && version);
  EXPECT_EQ(link->text(),
            QStringLiteral("<a href=\"https://console.example/settings/integrations\">Adjust "
                           "settings in the QZX Console under Tools \u2192 Integrations.</a>"));
  EXPECT_TRUE(link->openExternalLinks());
  EXPECT_TRUE(link->wordWrap());
  EXPECT_EQ(version->text(), "v0.7.0");
  QLabel* status = window->StatusLabel();
  EXPECT_EQ(status->text(), "") << "nothing reads as running before the indicator says so";
  EXPECT_EQ(status->textFormat(), Qt::PlainText);
  EXPECT_EQ(window->StatusLines()->textFormat(), Qt::PlainText);

  auto* save = button(*window, "Save");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->text(), "Save");
  EXPECT_TRUE(save->isDefault());
  QFrame* separator = nullptr;
  for (QFrame* f : window->findChildren<QFrame*>()) {
    if (f->frameShape() == QFrame::HLine) separator = f;
  }
  ASSERT_NE(separator, nullptr);

  auto* open_log = button(*window, "Open log folder");
  auto* copy = button(*window, "Copy diagnostics");
  ASSERT_TRUE(open_log && copy);

  // Top to bottom: form, link, status lines, the buttons (Save at the right), separator, then
  // status left and version right.
  const auto top = [&](QWidget* w) { return w->mapTo(window.get(), QPoint(0, 0)).y(); };
  const auto left = [&](QWidget* w) { return w->mapTo(window.get(), QPoint(0, 0)).x(); };
  const auto right = [&](QWidget* w) { return w->mapTo(window.get(), QPoint(w->width(), 0)).x(); };
  EXPECT_LT(top(port), top(lan));
  EXPECT_LT(top(lan), top(link));
  EXPECT_LT(top(link), top(window->StatusLines()));
  EXPECT_LT(top(window->StatusLines()), top(save));
  EXPECT_EQ(top(open_log), top(save));
  EXPECT_LT(left(open_log), left(copy));
  EXPECT_LT(right(copy), left(save));
  EXPECT_LT(top(save), top(separator));
  EXPECT_LT(top(separator), top(status));
  EXPECT_GT(right(save), width - 30);
  EXPECT_LT(left(status), 30);
  EXPECT_GT(right(version), width - 30);
  EXPECT_EQ(separator->width(), width);
}

TEST_F(SettingsWindowTest, SaveFlows) {
  auto window = makeWindow();
  auto* port = window->findChild<QLineEdit*>();
  auto* save = button(*window, "Save");

  for (const char* text : {"abc", "", "40001.0", "99999999999999999999"}) {
    port->setText(text);
    save->click();
    EXPECT_EQ(port->text(), text) << "left as typed";
  }
  EXPECT_EQ(errors_, QStringList(4, "Quillport Port must be a number"));
  EXPECT_TRUE(port_.saves.empty());

  // A refused port: the error, and the stored port back in the entry.
  errors_.clear();
  port_.refuse = ErrPortOutOfRange;
  port->setText("-3");
  save->click();
  EXPECT_EQ(errors_, QStringList{"Quillport Port must be between 1 and 65535"});
  EXPECT_EQ(port->text(), "40001");

  // Success shows nothing and keeps the text as typed.
  errors_.clear();
  port_.refuse = Error();
  port->setText("+40002");
  save->click();
  EXPECT_TRUE(errors_.isEmpty());
  EXPECT_EQ(port->text(), "+40002");
  EXPECT_EQ(port_.saves, (std::vector<std::int64_t>{-3, 40002}));
}

TEST_F(SettingsWindowTest, HelpButtonsOpenTheLogFolderAndCopyTheDiagnostics) {
  auto window = makeWindow();
  QGuiApplication::clipboard()->clear();
  button(*window, "Open log folder")->click();
  EXPECT_EQ(opened_, QStringList{QString::fromStdString(configFolder().string())});
  button(*window, "Copy diagnostics")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Quillport 0.7.0 ...");
}

TEST_F(SettingsWindowTest, RunOnStartupFollowsTheEntry) {
  auto window = makeWindow();
  auto* check = window->findChild<QCheckBox*>();
  check->click();
  EXPECT_TRUE(errors_.isEmpty());
  EXPECT_TRUE(fs::is_regular_file(entry()));
  EXPECT_TRUE(cfg_->GetAutoStart());
  check->click();
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(check->isChecked());

  // The box starts from the entry, not from config.json.
  fs::create_directories(entry().parent_path());
  testing::WriteFile(entry(), "");
  auto again = makeWindow();
  EXPECT_TRUE(again->findChild<QCheckBox*>()->isChecked());
  EXPECT_TRUE(errors_.isEmpty());
}

TEST_F(SettingsWindowTest, RunOnStartupSaveErrorShowsTheEntryState) {
  // The configuration folder cannot be made: a file stands in its place.
  fs::create_directories(configFolder().parent_path());
  testing::WriteFile(configFolder(), "");
  auto window = makeWindow();
  auto* check = window->findChild<QCheckBox*>();

  // The entry was written before the save failed: the box stays ticked.
  check->click();
  ASSERT_EQ(errors_.size(), 1);
  EXPECT_TRUE(errors_[0].contains(QString::fromStdString(configFolder().string())))
      << errors_[0].toStdString();
  EXPECT_TRUE(check->isChecked());
  EXPECT_TRUE(fs::exists(entry()));

  // Unticking removes the entry, then the save fails again: the box shows it removed.
  check->click();
  EXPECT_EQ(errors_.size(), 2);
  EXPECT_FALSE(check->isChecked());
  EXPECT_FALSE(fs::exists(entry()));

  // Neither can the entry be written: the box goes back to unticked.
  testing::WriteFile(entry().parent_path().parent_path() / "autostart.tmp", "");
  fs::remove(entry().parent_path());
  fs::rename(entry().parent_path().parent_path() / "autostart.tmp", entry().parent_path());
  check->click();
  EXPECT_EQ(errors_.size(), 3);
  EXPECT_FALSE(check->isChecked());
}

TEST_F(SettingsWindowTest, WSJTFromOtherComputersIsSavedAsClicked) {
  lan_.stored = true;
  auto window = makeWindow();
  auto* lan = window->findChild<QCheckBox*>("wsjtFromOtherComputers");
  ASSERT_NE(lan, nullptr);
  EXPECT_TRUE(lan->isChecked());  // the box starts from the stored choice
  lan->click();
  EXPECT_FALSE(lan_.stored);
  EXPECT_TRUE(errors_.isEmpty());

  // A refused save: the error, and the box shows the choice in effect.
  lan_.refuse = Error::New("open config.json: Permission denied");
  lan->click();
  EXPECT_EQ(errors_, QStringList{"open config.json: Permission denied"});
  EXPECT_FALSE(lan->isChecked());
  EXPECT_FALSE(lan_.stored);
  EXPECT_FALSE(cfg_->GetAutoStart());  // the other box is untouched
}

TEST_F(SettingsWindowTest, CloseHidesAndSettingsShowsAgain) {
  auto window = makeWindow();
  window->ShowSettings();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->isVisible());
  window->ShowSettings();
  EXPECT_TRUE(window->isVisible());
  window->ShowSettings();  // already shown
  EXPECT_TRUE(window->isVisible());
}

// The error box as the operator sees it: titled with the program's name, naming the field as
// its label does.
TEST_F(SettingsWindowTest, TheErrorBoxIsTitledQuillportAndNamesTheField) {
  auto window = makeWindow(/*real_error_box=*/true);
  window->ShowSettings();
  auto* port = window->findChild<QLineEdit*>();
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QTimer closer;  // the box is modal: read and closed from its own event loop
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      box->accept();
    }
  });
  closer.start(10);
  port->clear();
  button(*window, "Save")->click();
  closer.stop();
  EXPECT_EQ(title, "Quillport");
  EXPECT_EQ(text, "Quillport Port must be a number");
  EXPECT_EQ(icon, QMessageBox::Critical);
  auto* label = qobject_cast<QLabel*>(window->findChild<QFormLayout*>()->labelForField(port));
  EXPECT_TRUE(text.startsWith(label->text() + " ")) << "named as the form names it";
}

TEST_F(SettingsWindowTest, ThePortFieldTakesDigitsOnly) {
  auto window = makeWindow();
  window->ShowSettings();
  auto* port = window->findChild<QLineEdit*>();
  const struct {
    const char* typed;
    const char* shown;
  } cases[] = {
      {"40002", "40002"},  {"4a0b0c0d2", "40002"}, {"-3", "3"},
      {"+40002", "40002"}, {"4 0.0e02", "40002"},  {"abc", ""},
  };
  for (const auto& c : cases) {
    port->clear();
    QTest::keyClicks(port, QString::fromLatin1(c.typed));
    EXPECT_EQ(port->text(), c.shown) << c.typed;
  }

  // Pasted text is held to the same rule: whole, or not at all.
  port->setText("4");
  port->end(false);
  QGuiApplication::clipboard()->setText("00x1");
  port->paste();
  EXPECT_EQ(port->text(), "4");
  QGuiApplication::clipboard()->setText("0001");
  port->paste();
  EXPECT_EQ(port->text(), "40001");
  EXPECT_TRUE(errors_.isEmpty());
  EXPECT_TRUE(port_.saves.empty());
}

// Escape is the close button: from any control, the window hides and nothing is saved.
TEST_F(SettingsWindowTest, EscapeClosesWithoutSaving) {
  auto window = makeWindow();
  auto* port = window->findChild<QLineEdit*>();
  for (QWidget* focus : std::initializer_list<QWidget*>{
           port, window->findChild<QCheckBox*>(),
           window->findChild<QCheckBox*>("wsjtFromOtherComputers"), button(*window, "Save")}) {
    window->ShowSettings();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    port->setText("40002");
    focus->setFocus(Qt::TabFocusReason);
    QTest::keyClick(focus, Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible()) << focus->metaObject()->className();
  }
  EXPECT_TRUE(port_.saves.empty());
  EXPECT_FALSE(lan_.stored);
  EXPECT_FALSE(cfg_->GetAutoStart());
  EXPECT_TRUE(errors_.isEmpty());
}

// A click on a check box's label is a click on the box: it toggles and saves, and the box has
// the focus.
TEST_F(SettingsWindowTest, ALabelClickTogglesItsCheckBox) {
  auto window = makeWindow();
  window->ShowSettings();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto* form = window->findChild<QFormLayout*>();
  const auto labelOf = [&](QWidget* field) {
    return qobject_cast<QLabel*>(form->labelForField(field));
  };
  auto* auto_start = window->findChild<QCheckBox*>();
  auto* lan = window->findChild<QCheckBox*>("wsjtFromOtherComputers");

  QTest::mouseClick(labelOf(auto_start), Qt::LeftButton);
  EXPECT_TRUE(auto_start->isChecked());
  EXPECT_TRUE(fs::is_regular_file(entry()));
  EXPECT_TRUE(auto_start->hasFocus());
  QTest::mouseClick(labelOf(lan), Qt::LeftButton);
  EXPECT_TRUE(lan->isChecked());
  EXPECT_TRUE(lan_.stored);
  EXPECT_TRUE(lan->hasFocus());
  QTest::mouseClick(labelOf(lan), Qt::LeftButton);
  EXPECT_FALSE(lan->isChecked());
  EXPECT_FALSE(lan_.stored);

  // Only a left click toggles; the port's label is no button.
  QTest::mouseClick(labelOf(auto_start), Qt::RightButton);
  EXPECT_TRUE(auto_start->isChecked());
  QTest::mouseClick(labelOf(window->findChild<QLineEdit*>()), Qt::LeftButton);
  EXPECT_TRUE(auto_start->isChecked());
  EXPECT_FALSE(lan->isChecked());
  EXPECT_TRUE(errors_.isEmpty());
}

std::string describe(QWidget* control) {
  const QVariant text = control->property("text");
  return std::string(control->metaObject()->className()) + " \"" +
         (text.isValid() ? text.toString().toStdString() : "") + "\"";
}

// Every control that takes the focus shows it, also when a click (not a key) put it there.
TEST_F(SettingsWindowTest, TheFocusIsVisibleOnEveryControl) {
  auto window = makeWindow();
  window->ShowSettings();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto* port = window->findChild<QLineEdit*>();
  auto* save = button(*window, "Save");
  std::vector<QWidget*> controls{window->findChild<QCheckBox*>(), port,
                                 window->findChild<QCheckBox*>("wsjtFromOtherComputers")};
  for (const char* text : {"Open log folder", "Copy diagnostics", "Save"}) {
    controls.push_back(button(*window, text));
  }
  // The control and a few pixels around it, where a focus frame may be drawn.
  const auto around = [&](QWidget* control) {
    const QRect area(control->mapTo(window.get(), QPoint(0, 0)), control->size());
    return window->grab(area.adjusted(-4, -4, 4, 4)).toImage();
  };
  for (QWidget* control : controls) {
    (control == port ? static_cast<QWidget*>(save) : port)->setFocus(Qt::MouseFocusReason);
    const QImage without = around(control);
    control->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(control->hasFocus()) << describe(control);
    EXPECT_NE(around(control), without) << describe(control);
  }
}

// The window opens centred on the screen that holds the pointer (ctest gives two screens), and
// stays where it is when asked to show while shown.
TEST_F(SettingsWindowTest, OpensCentredOnThePointersScreen) {
  const QList<QScreen*> screens = QGuiApplication::screens();
  ASSERT_GE(screens.size(), 2) << "run by ctest, with two screens";
  auto window = makeWindow();
  for (QScreen* screen : {screens[1], screens[0], screens[1]}) {
    const QRect area = screen->availableGeometry();
    QCursor::setPos(area.topLeft() + QPoint(20, 20));
    window->ShowSettings();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->screen(), screen);
    // Within the frame's margins: before the first show the frame is not known.
    const QRect frame = window->frameGeometry();
    const QPoint off = frame.center() - area.center();
    const int margin = std::max(frame.width() - window->width(), frame.height() - window->height());
    EXPECT_LE(std::abs(off.x()), margin) << screen->name().toStdString();
    EXPECT_LE(std::abs(off.y()), margin) << screen->name().toStdString();

    // Already shown: it stays where it is.
    QCursor::setPos(screens[screen == screens[0] ? 1 : 0]->geometry().center());
    window->ShowSettings();
    EXPECT_EQ(window->frameGeometry(), frame);
    window->close();
  }
}

}  // namespace
}  // namespace quillport::tray
