#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/service/general/general.h"
#include "internal/tray/help_actions.h"
#include "internal/tray/lan_setting.h"
#include "internal/tray/port_setting.h"

class QCheckBox;
class QCloseEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillport::tray {

// The settings window: run at login, the server port, whether WSJT-X on other computers is
// heard, the link to the console, every service's state with the help buttons, and the status
// bar. Made once; closing it (or Escape) only hides it. It behaves as a Windows dialog: shown
// centred on the screen that holds the pointer, the focused control framed, a check box's label
// toggles it, and the port field takes digits only.
class SettingsWindow : public QWidget {
 public:
  SettingsWindow(general::Service& general, PortSetting port, LANSetting lan,
                 const std::string& console_url, HelpActions help);

  QLabel* StatusLabel() const { return status_; }
  // Every service's state, one per line, under the form.
  QLabel* StatusLines() const { return lines_; }
  // Shows the window, centred on the pointer's screen when it was hidden, and brings it to the
  // front, also when it is already shown.
  void ShowSettings();
  // Replaces the modal error dialog (titled "Quillport"), so that tests never wait on one.
  void SetErrorDialog(std::function<void(const QString& text)> show) {
    show_error_ = std::move(show);
  }
  // Replaces opening the log folder in the desktop's file manager.
  void SetFolderOpener(std::function<void(const QString& folder)> open) {
    open_folder_ = std::move(open);
  }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void onAutoStartClicked(bool checked);
  void onLANClicked(bool checked);
  void onSave();
  void showError(const QString& text);
  void centreOnPointerScreen();

  general::Service& general_;
  PortSetting port_setting_;
  LANSetting lan_setting_;
  HelpActions help_;
  std::function<void(const QString&)> show_error_;
  std::function<void(const QString&)> open_folder_;
  QCheckBox* auto_start_;
  QLineEdit* port_;
  QCheckBox* lan_;
  QPushButton* save_;
  QLabel* lines_;
  QLabel* status_;
};

}  // namespace quillport::tray
