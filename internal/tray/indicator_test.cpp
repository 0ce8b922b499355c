#include "internal/tray/indicator.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/hub/testing/fake_conn.h"
#include "internal/tray/status_text.h"
#include "internal/tray/testing/test_app.h"
#include "tests/support/support.h"

namespace quillport::tray {
namespace {

// The board's lines while the server listens.
std::vector<status::Line> running() {
  status::Board board;
  board.Set(status::Topic::Server, status::Listening("Local server", 40001));
  return board.Lines();
}

QStringList menuTexts(const QMenu* menu) {
  QStringList texts;
  for (const QAction* a : menu->actions()) texts << (a->isSeparator() ? "---" : a->text());
  return texts;
}

// Records every step a report takes, with what the indicator held at that moment.
class RecordingView : public StatusView {
 public:
  explicit RecordingView(const Indicator* const* indicator) : indicator_(indicator) {}
  void SetStatusLabel(const QString& text) override {
    record("label " + text + " / stored " + (*indicator_ ? (*indicator_)->Text() : "?"));
  }
  void SetTrayMenu(QMenu* menu) override { record("menu " + menu->actions().value(0)->text()); }
  void SetTrayIcon(const char* resource) override { record("icon " + QString(resource)); }
  void SetStatusLines(const QString& text) override { record("lines " + text.section('\n', 0, 0)); }

  QStringList steps;
  bool off_gui_thread = false;

 private:
  void record(const QString& step) {
    if (QThread::currentThread() != TestApp().thread()) off_gui_thread = true;
    steps << step;
  }
  const Indicator* const* indicator_;
};

class IndicatorTest : public ::testing::Test {
 protected:
  IndicatorTest() { TestApp(); }

  const Indicator* indicator_ = nullptr;
  RecordingView view_{&indicator_};
  int settings_shown_ = 0;
  int quits_ = 0;
};

TEST_F(IndicatorTest, StartsIdleThenAppliesEachReportInFourSteps) {
  // The constructor cannot record the stored text yet: give it a view that ignores it.
  class Silent : public StatusView {
    void SetStatusLabel(const QString&) override {}
    void SetTrayMenu(QMenu* m) override { steps << "menu " + m->actions().value(0)->text(); }
    void SetTrayIcon(const char* r) override { steps << "icon " + QString(r); }
    void SetStatusLines(const QString&) override {}

   public:
    QStringList steps;
  } start_view;
  {
    Indicator start(
        start_view, [] {}, [] {}, running());
  }
  EXPECT_EQ(start_view.steps,
            (QStringList{"menu Quillport Server Running", "icon :/antenna-off.png"}));

  Indicator indicator(
      view_, [] {}, [] {}, running());
  indicator_ = &indicator;
  view_.steps.clear();
  indicator.Apply({"Hilltop", "FN31", 1, true});
  indicator.Apply({"", "", 0, false});
  EXPECT_EQ(view_.steps, (QStringList{
                             "label Hilltop (FN31) - 1 Client / stored Hilltop (FN31) - 1 Client",
                             "menu Hilltop (FN31) - 1 Client",
                             "icon :/antenna.png",
                             "label Quillport Server Running / stored Quillport Server Running",
                             "menu Quillport Server Running",
                             "icon :/antenna-off.png",
                         }));
}

TEST_F(IndicatorTest, MenuHasFiveItemsAndIsRebuiltOnEveryReport) {
  Indicator indicator(
      view_, [this] { ++settings_shown_; }, [this] { ++quits_; }, running());
  QMenu* first = indicator.Menu();
  EXPECT_EQ(first->title(), "Quillport");
  EXPECT_EQ(menuTexts(first),
            (QStringList{"Quillport Server Running", "---", "Settings...", "---", "Quit"}));
  EXPECT_FALSE(first->actions()[0]->isEnabled());
  EXPECT_TRUE(first->actions()[2]->isEnabled());
  EXPECT_TRUE(first->actions()[4]->isEnabled());

  indicator.Apply({"Ham & Eggs", "FN31", 0, true});
  QMenu* second = indicator.Menu();
  ASSERT_NE(second, first);
  // '&' doubled so that it shows as itself rather than marking a shortcut.
  EXPECT_EQ(menuTexts(second),
            (QStringList{"Ham && Eggs (FN31) - 0 Clients", "---", "Settings...", "---", "Quit"}));
  second->actions()[2]->trigger();
  EXPECT_EQ(settings_shown_, 1);
  EXPECT_EQ(quits_, 0);
  second->actions()[4]->trigger();
  EXPECT_EQ(quits_, 1);
}

TEST_F(IndicatorTest, HandlerQueuesReportsToTheGuiThreadInOrder) {
  Indicator indicator(
      view_, [] {}, [] {}, running());
  indicator_ = &indicator;
  view_.steps.clear();
  auto handler = indicator.Handler();

  // Several threads report one at a time, as the hub mutex makes them.
  std::mutex hub_mu;
  std::vector<std::int64_t> order;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard lock(hub_mu);
        const std::int64_t n = t * 1000 + i;
        order.push_back(n);
        handler({"Site", "", n, true});
      }
    });
  }
  for (auto& th : threads) th.join();
  handler({"", "", 0, false});  // from the GUI thread itself: queued as well
  EXPECT_TRUE(view_.steps.isEmpty()) << "the handler must not touch the view itself";

  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(view_.off_gui_thread);
  QStringList labels;
  for (const QString& step : view_.steps) {
    if (step.startsWith("label ")) labels << step.section(" / ", 0, 0).mid(6);
  }
  QStringList expected;
  for (std::int64_t n : order)
    expected << QString::fromStdString(StatusText({"Site", "", n, true}));
  expected << "Quillport Server Running";
  EXPECT_EQ(labels, expected);
}

TEST_F(IndicatorTest, ReportsAfterTheIndicatorIsGoneAreDropped) {
  std::function<void(const tci::Status&)> handler;
  {
    Indicator indicator(
        view_, [] {}, [] {}, running());
    handler = indicator.Handler();
    handler({"Hilltop", "FN31", 1, true});  // queued, never applied
  }
  view_.steps.clear();
  handler({"Hilltop", "FN31", 2, true});
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(view_.steps.isEmpty());
}

// The built-in images: their names, sizes and 8-bit RGBA form.
TEST(IconsTest, ResourcesAreEightBitRgbaPngs) {
  TestApp();
  const struct {
    const char* name;
    QSize size;
  } icons[] = {{antennaOnPNG, QSize(81, 80)}, {antennaOffPNG, QSize(80, 80)}};
  for (const auto& icon : icons) {
    QFile file(icon.name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << icon.name;
    const QByteArray png = file.readAll();
    ASSERT_GT(png.size(), 26);
    EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 6) << "colour type RGBA";
    const QImage image(icon.name);
    EXPECT_EQ(image.size(), icon.size) << icon.name;
    // Transparent outside the rounded square, opaque white near its middle edge.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(image.pixelColor(4, 40), QColor(Qt::white));
  }
  // Green for on, red for off, at the top of the mast.
  const QColor on = QImage(antennaOnPNG).pixelColor(40, 30);
  const QColor off = QImage(antennaOffPNG).pixelColor(40, 66);
  EXPECT_GT(on.green(), on.red() + 60);
  EXPECT_GT(off.red(), off.green() + 60);
}

// Premultiplied on both sides: that is how a pixmap holds the image.
QImage premultiplied(const QImage& image) {
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Whether the tray icon shows exactly the image of `resource`.
bool shows(const QSystemTrayIcon& icon, const char* resource) {
  const QImage image(resource);
  return premultiplied(icon.icon().pixmap(image.size()).toImage()) == premultiplied(image);
}

// The real widgets: the label, the tray icon and its menu follow the reports.
TEST(WidgetViewTest, LabelMenuAndIconFollowTheSession) {
  TestApp();
  QLabel label(QString::fromLatin1(kIdleText));
  QLabel lines;
  QSystemTrayIcon tray_icon;
  WidgetView view(&label, &lines, &tray_icon);
  Indicator indicator(
      view, [] {}, [] {}, running());
  EXPECT_TRUE(shows(tray_icon, antennaOffPNG));
  EXPECT_FALSE(shows(tray_icon, antennaOnPNG));
  EXPECT_EQ(tray_icon.contextMenu(), indicator.Menu());

  indicator.Apply({"Hilltop", "FN31", 1, true});
  EXPECT_EQ(label.text(), "Hilltop (FN31) - 1 Client");
  EXPECT_EQ(tray_icon.contextMenu(), indicator.Menu());
  EXPECT_EQ(tray_icon.contextMenu()->actions()[0]->text(), "Hilltop (FN31) - 1 Client");
  EXPECT_TRUE(shows(tray_icon, antennaOnPNG));

  indicator.Apply({"", "", 0, false});
  EXPECT_EQ(label.text(), "Quillport Server Running");
  EXPECT_EQ(tray_icon.contextMenu()->actions()[0]->text(), "Quillport Server Running");
  EXPECT_TRUE(shows(tray_icon, antennaOffPNG));
}

// What keeps the server down shows in the label, the tooltip and the menu, over the session;
// the window's lines follow the board. Board changes reach the widgets on the GUI thread.
TEST(WidgetViewTest, AServerThatDoesNotRunIsNamedNeverShownRunning) {
  TestApp();
  QLabel label;
  QLabel lines;
  QSystemTrayIcon tray_icon;
  WidgetView view(&label, &lines, &tray_icon);
  auto board = std::make_shared<status::Board>();
  board->Set(status::Topic::Server,
             {"Local server: not running: no certificate", "No certificate"});
  Indicator indicator(
      view, [] {}, [] {}, board->Lines());
  EXPECT_EQ(label.text(), "No certificate");
  EXPECT_EQ(tray_icon.toolTip(), "No certificate");
  EXPECT_EQ(indicator.Menu()->actions()[0]->text(), "No certificate");
  EXPECT_TRUE(lines.text().startsWith("Local server: not running: no certificate\nCertificate: "))
      << lines.text().toStdString();

  board->Watch(indicator.BoardWatcher(board));
  std::thread([&] {
    board->Set(status::Topic::Server, status::Listening("Local server", 40001));
  }).join();
  EXPECT_EQ(label.text(), "No certificate") << "the watcher must not touch the widgets itself";
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(label.text(), "Quillport Server Running");
  EXPECT_EQ(tray_icon.toolTip(), "Quillport Server Running");
  EXPECT_TRUE(lines.text().startsWith("Local server: listening on port 40001\n"));

  indicator.Apply({"Hilltop", "FN31", 1, true});
  board->Set(status::Topic::Server, {"Local server: not running: ...", "Port 40001 in use"});
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(indicator.Menu()->actions()[0]->text(), "Port 40001 in use");
  EXPECT_TRUE(shows(tray_icon, antennaOnPNG));  // the icon follows the session alone
  board->Watch({});
}

// Many changes of a real hub from several threads: the widgets end in the last reported state.
TEST(WidgetViewTest, ManyReportsFromSeveralThreadsEndInTheLastState) {
  TestApp();
  QLabel label(QString::fromLatin1(kIdleText));
  QLabel lines;
  QSystemTrayIcon tray_icon;
  WidgetView view(&label, &lines, &tray_icon);
  Indicator indicator(
      view, [] {}, [] {}, running());

  quillport::testing::LogRecorder log;  // the hub's own log lines stay out of the output
  auto hub = hub::New();
  auto feed = tci::New();
  feed->WireStatus(*hub);
  feed->OnStatusChange(indicator.Handler());
  tci::Status last;
  int reports = 0;
  // Subscribed after the tray: called right after it, under the hub mutex.
  feed->OnStatusChange([&](const tci::Status& s) {
    last = s;
    ++reports;
  });

  auto control = std::make_shared<hub::testing::FakeConn>();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      hub->Activate(control, "Site" + std::to_string(i), i % 2 ? "FN31" : "");
      hub->Deactivate(control);
    }
    hub->Activate(control, "Hilltop", "FN31");
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        hub->UnregisterClient(
            hub->RegisterClient(std::make_shared<hub::testing::FakeConn>(), "tci"));
      }
    });
  }
  for (auto& th : threads) th.join();
  hub->RegisterClient(std::make_shared<hub::testing::FakeConn>(), "kenwood");
  ASSERT_GT(reports, 600);

  QCoreApplication::sendPostedEvents();
  const QString expected = QString::fromStdString(StatusText(last));
  EXPECT_EQ(expected, "Hilltop (FN31) - 1 Client");
  EXPECT_EQ(indicator.Text(), expected);
  EXPECT_EQ(label.text(), expected);
  EXPECT_EQ(tray_icon.contextMenu()->actions()[0]->text(), expected);
  EXPECT_TRUE(shows(tray_icon, antennaOnPNG));
}

}  // namespace
}  // namespace quillport::tray
