#pragma once

#include <QFont>

class QLabel;
class QPushButton;

// The few text styles the Settings window's views share.
namespace quorvane::settings_style {

// Explanations, notes and empty-list lines.
void makeSecondary(QLabel* label);
// Error lines.
void makeError(QLabel* label);
// A button whose action destroys something.
void makeDestructive(QPushButton* button);

QFont headlineFont(QFont base);
QFont captionFont(QFont base);
QFont titleFont(QFont base);

}  // namespace quorvane::settings_style
