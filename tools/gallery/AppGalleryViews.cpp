#include "tools/gallery/AppGalleryViews.h"

#include <string>
#include <utility>

#include <QMenu>

#include "app/dictation/StatusMenuModel.h"
#include "app/qt/TrayMenu.h"

namespace quorvane::gallery {

namespace {

using Row = StatusMenuModel::Row;

// Menus are drawn at their natural size at the top left of a canvas chosen to hold them.
GalleryView menu(std::string name, std::string description, StatusMenuModel model, QSize canvas) {
  return GalleryView{std::move(name), std::move(description), canvas,
                     [model = std::move(model)](QPainter& painter) {
                       QMenu widget;
                       fillTrayMenu(widget, model.items(), [](Row) {});
                       widget.setAttribute(Qt::WA_DontShowOnScreen);
                       widget.adjustSize();
                       widget.show();
                       widget.render(&painter, QPoint(), QRegion(),
                                     QWidget::DrawWindowBackground | QWidget::DrawChildren);
                       widget.hide();
                     }};
}

StatusMenuModel idle() {
  StatusMenuModel model;
  model.transcriberTitle = StatusMenuModel::transcriberReadyTitle;
  model.handsFreeEnabled = true;
  model.handsFreeStatusTitle = "Hands-free shortcut: off (menu available)";
  return model;
}

StatusMenuModel listening() {
  StatusMenuModel model = idle();
  model.icon = StatusMenuModel::Icon::listening;
  model.statusTitle = StatusMenuModel::listeningTitle;
  model.transcriberTitle = "Transcription: listening…";
  model.outputTitle = "Waiting for dictation…";
  model.handsFreeTitle = StatusMenuModel::stopHandsFreeTitle;
  model.cancelEnabled = true;
  model.handsFreeStatusTitle = "Hands-free shortcut: Control + Option + Space";
  return model;
}

StatusMenuModel delivered() {
  StatusMenuModel model = idle();
  model.showLastRecording(12.34, "/recordings/last.wav");
  model.showLastTranscript(
      "Meet me at the station at half past five,\nand bring the tickets & the map we booked.");
  model.outputTitle = "Paste sent; use Copy last transcript if needed";
  return model;
}

StatusMenuModel modelUnavailable() {
  StatusMenuModel model = idle();
  model.transcriberTitle = StatusMenuModel::transcriberFailedTitle;
  model.retryVisible = true;
  model.retryEnabled = true;
  model.outputTitle =
      "Transcription unavailable: The speech engine is not included in this build of Quorvane.";
  model.handsFreeStatusTitle = "Hands-free shortcut: waiting for permissions or idle";
  return model;
}

StatusMenuModel recordingFailed() {
  StatusMenuModel model = idle();
  model.statusTitle = "Recording failed: engineUnavailable: no input device";
  model.transcriberTitle = "Recording failed — see Console";
  model.outputTitle = "Recording failed: engineUnavailable: no input device";
  return model;
}

StatusMenuModel needsMicrophone() {
  StatusMenuModel model = idle();
  model.icon = StatusMenuModel::Icon::warning;
  model.statusTitle = StatusMenuModel::microphoneNeededTitle;
  model.setMicrophoneRow("Allow Microphone…");
  model.handsFreeEnabled = false;
  model.handsFreeStatusTitle = "Hands-free shortcut: waiting for permissions or idle";
  return model;
}

StatusMenuModel interrupted() {
  StatusMenuModel model = idle();
  model.showLastRecording(3.2, "/recordings/last.wav");
  model.transcriberTitle = "Transcription: interrupted";
  model.outputTitle = "Dictation interrupted";
  return model;
}

}  // namespace

std::vector<GalleryView> appGalleryViews() {
  return {
      menu("tray-menu-idle", "Tray menu after launch, the model loaded", idle(), QSize(360, 210)),
      menu("tray-menu-listening", "Tray menu while a hands-free dictation records", listening(),
           QSize(390, 210)),
      menu("tray-menu-delivered", "Tray menu after a dictation: last transcript and recording",
           delivered(), QSize(500, 254)),
      menu("tray-menu-model-unavailable", "Tray menu with the model unavailable, retry offered",
           modelUnavailable(), QSize(506, 232)),
      menu("tray-menu-recording-failed", "Tray menu during the failure flash", recordingFailed(),
           QSize(424, 210)),
      menu("tray-menu-needs-microphone", "Tray menu before the microphone was asked for",
           needsMicrophone(), QSize(390, 232)),
      menu("tray-menu-interrupted", "Tray menu after sleep cut a dictation off", interrupted(),
           QSize(390, 232)),
      GalleryView{"tray-icons",
                  "Tray icons drawn when the theme has none: idle, listening, warning",
                  QSize(120, 40),
                  [](QPainter& painter) {
                    int x = 4;
                    for (auto icon : {StatusMenuModel::Icon::idle, StatusMenuModel::Icon::listening,
                                      StatusMenuModel::Icon::warning}) {
                      painter.fillRect(QRect(x - 2, 2, 36, 36), QColor(0x30, 0x30, 0x30));
                      painter.drawPixmap(x, 4, trayIcon(icon).pixmap(32, 32));
                      x += 40;
                    }
                  }},
  };
}

}  // namespace quorvane::gallery
