#include "internal/tray/settings_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QFocusFrame>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

#include "internal/tray/port_entry.h"
#include "internal/version/version.h"

namespace quillport::tray {
namespace {

QString linkHTML(std::string console_url) {
  while (!console_url.empty() && console_url.back() == '/') console_url.pop_back();
  const QString url = QString::fromStdString(console_url + "/settings/integrations");
  const QString text =
      QStringLiteral("Adjust settings in the QZX Console under Tools \u2192 Integrations.");
  return QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), text.toHtmlEscaped());
}

// A check box's label in the form: a click on it is a click on the box.
class CheckBoxLabel : public QLabel {
 public:
  CheckBoxLabel(const QString& text, QCheckBox* box) : QLabel(text), box_(box) { setBuddy(box); }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) {
      return;
    }
    box_->setFocus(Qt::MouseFocusReason);
    box_->click();
  }

 private:
  QCheckBox* box_;
};

}  // namespace

SettingsWindow::SettingsWindow(general::Service& general, PortSetting port, LANSetting lan,
                               const std::string& console_url, HelpActions help)
    : general_(general),
      port_setting_(std::move(port)),
      lan_setting_(std::move(lan)),
      help_(std::move(help)) {
  setWindowTitle(QStringLiteral("QZX Quillport"));
  show_error_ = [this](const QString& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Quillport"), text, QMessageBox::Ok,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
  open_folder_ = [](const QString& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  };

  auto_start_ = new QCheckBox;
  auto_start_->setChecked(general_.GetSettings().AutoStart);
  port_ = new QLineEdit(QString::number(port_setting_.Get()));
  // Typed and pasted text alike: a save can then only meet an empty or too long number.
  port_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port_));
  lan_ = new QCheckBox;
  lan_->setObjectName(QStringLiteral("wsjtFromOtherComputers"));
  lan_->setChecked(lan_setting_.Get());
  auto* form = new QFormLayout;
  form->addRow(new CheckBoxLabel(QStringLiteral("Run on Startup"), auto_start_), auto_start_);
  form->addRow(QString::fromLatin1(kPortLabel), port_);
  form->addRow(new CheckBoxLabel(QString::fromLatin1(kLANLabel), lan_), lan_);

  auto* link = new QLabel(linkHTML(console_url));
  link->setTextFormat(Qt::RichText);
  link->setOpenExternalLinks(true);
  link->setTextInteractionFlags(Qt::TextBrowserInteraction);
  link->setWordWrap(true);
  link->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  lines_ = new QLabel;
  lines_->setTextFormat(Qt::PlainText);  // reasons come from the system and from peers
  lines_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lines_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* main_area = new QVBoxLayout;
  main_area->addLayout(form);
  main_area->addWidget(link);
  main_area->addWidget(lines_);
  main_area->addStretch(1);

  auto* open_log = new QPushButton(QStringLiteral("Open log folder"));
  auto* copy_diagnostics = new QPushButton(QStringLiteral("Copy diagnostics"));
  save_ = new QPushButton(QStringLiteral("Save"));
  save_->setDefault(true);  // the primary button
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(open_log);
  buttons->addWidget(copy_diagnostics);
  buttons->addStretch(1);
  buttons->addWidget(save_);
  main_area->addLayout(buttons);

  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  status_ = new QLabel;  // the indicator's text: nothing reads as running before it comes
  status_->setTextFormat(Qt::PlainText);  // site names come from the console
  auto* version = new QLabel(QString::fromStdString("v" + version::Value));
  auto* status_bar = new QHBoxLayout;
  status_bar->setContentsMargins(6, 2, 6, 4);
  status_bar->addWidget(status_);
  status_bar->addStretch(1);
  status_bar->addWidget(version);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* inner = new QWidget;
  inner->setLayout(main_area);
  root->addWidget(inner, 1);
  root->addWidget(separator);
  root->addLayout(status_bar);
  resize(450, 200);

  // The style marks the focus of a button or a check box only once a key has moved it, and the
  // default button always looks focused: the style's focus frame follows the focus instead.
  auto* focus_frame = new QFocusFrame(this);
  connect(qApp, &QApplication::focusChanged, this, [this, focus_frame](QWidget*, QWidget* now) {
    if (now != nullptr && now->window() == this) focus_frame->setWidget(now);
  });

  connect(auto_start_, &QCheckBox::clicked, this, [this](bool b) { onAutoStartClicked(b); });
  connect(lan_, &QCheckBox::clicked, this, [this](bool b) { onLANClicked(b); });
  connect(save_, &QPushButton::clicked, this, [this] { onSave(); });
  connect(open_log, &QPushButton::clicked, this,
          [this] { open_folder_(QString::fromStdString(help_.log_folder)); });
  connect(copy_diagnostics, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(QString::fromStdString(help_.diagnostics()));
  });
}

void SettingsWindow::ShowSettings() {
  if (!isVisible()) centreOnPointerScreen();
  show();
  raise();
  activateWindow();
}

void SettingsWindow::centreOnPointerScreen() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  layout()->activate();  // the size that the status lines need
  // Before the first show the frame is not known yet: the client area is centred instead.
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

// clicked, unlike toggled, comes from the user only, so the revert below does not save again.
void SettingsWindow::onAutoStartClicked(bool checked) {
  if (Error err = general_.SaveSettings(general::Settings{checked})) {
    showError(QString::fromStdString(err.Message()));
    auto_start_->setChecked(general_.GetSettings().AutoStart);
    auto_start_->repaint();
  }
}

void SettingsWindow::onLANClicked(bool checked) {
  if (Error err = lan_setting_.Save(checked)) {
    showError(QString::fromStdString(err.Message()));
    lan_->setChecked(lan_setting_.Get());
  }
}

void SettingsWindow::onSave() {
  const auto port = ParsePort(port_->text().toStdString());
  if (!port) {
    showError(QString::fromLatin1(kPortNotANumber));
    return;
  }
  if (Error err = port_setting_.Save(*port)) {
    showError(QString::fromStdString(err.Message()));
    port_->setText(QString::number(port_setting_.Get()));
  }
}

void SettingsWindow::showError(const QString& text) { show_error_(text); }

}  // namespace quillport::tray
