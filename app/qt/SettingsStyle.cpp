/*
 * Gives the Settings window's labels, buttons and fonts their shared styles. Each function changes
 * a copy of one widget's palette, or returns an adjusted copy of the font it is given.
 */
#include "app/qt/SettingsStyle.h"

#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace quorvane::settings_style {

namespace {

const QColor kErrorRed(196, 43, 28);

void setTextColor(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(role, color);
  widget->setPalette(palette);
}

}  // namespace

void makeSecondary(QLabel* label) {
  // The style's placeholder colour becomes the label's ordinary text colour.
  setTextColor(label, QPalette::WindowText, label->palette().color(QPalette::PlaceholderText));
}

void makeError(QLabel* label) {
  setTextColor(label, QPalette::WindowText, kErrorRed);
}

void makeDestructive(QPushButton* button) {
  // A disabled button keeps the style's dimmed text, so that it reads as disabled.
  QPalette palette = button->palette();
  palette.setColor(QPalette::Active, QPalette::ButtonText, kErrorRed);
  palette.setColor(QPalette::Inactive, QPalette::ButtonText, kErrorRed);
  button->setPalette(palette);
}

QFont headlineFont(QFont base) {
  base.setBold(true);
  return base;
}

QFont captionFont(QFont base) {
  // Scales the base size, so a 12 pt font becomes 10.2 pt here and 16.2 pt bold in titleFont.
  base.setPointSizeF(base.pointSizeF() * 0.85);
  return base;
}

QFont titleFont(QFont base) {
  base.setPointSizeF(base.pointSizeF() * 1.35);
  base.setBold(true);
  return base;
}

}  // namespace quorvane::settings_style
