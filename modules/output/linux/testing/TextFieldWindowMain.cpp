// A small window for the live text-output tests: a line edit and a password field, and with
// "--labels <count>" that many labels below them (a large window for the benchmark). It reads
// commands on standard input and reports on standard output, one line each:
//   commands: "focus plain", "focus password", "copy <text>" (the clipboard then holds the text
//             as plain text and as HTML), "fields", "set <text>" (the line edit's text),
//             "select <start> <length>" (in the line edit)
//   reports:  "focus plain|password", "text plain|password <text>", "copied", "fields
//   <plain>|<password>"
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <string>

namespace {

void report(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Text fields"));
  auto* layout = new QVBoxLayout(&window);
  auto* plain = new QLineEdit;
  plain->setAccessibleName(QStringLiteral("Plain field"));
  auto* password = new QLineEdit;
  password->setEchoMode(QLineEdit::Password);
  password->setAccessibleName(QStringLiteral("Password field"));
  layout->addWidget(plain);
  layout->addWidget(password);
  const QStringList arguments = QApplication::arguments();
  const auto labelsAt = arguments.indexOf(QStringLiteral("--labels"));
  const int labels =
      labelsAt > 0 && labelsAt + 1 < arguments.size() ? arguments[labelsAt + 1].toInt() : 0;
  if (labels > 0) {
    auto* grid = new QGridLayout;
    grid->setSpacing(0);
    for (int index = 0; index < labels; ++index) {
      auto* label = new QLabel(QString::number(index));
      label->setFont(QFont(label->font().family(), 4));
      grid->addWidget(label, index / 50, index % 50);
    }
    layout->addLayout(grid);
  }

  QObject::connect(plain, &QLineEdit::textChanged,
                   [](const QString& text) { report(QStringLiteral("text plain ") + text); });
  QObject::connect(password, &QLineEdit::textChanged,
                   [](const QString& text) { report(QStringLiteral("text password ") + text); });
  QObject::connect(&application, &QApplication::focusChanged, [=](QWidget*, QWidget* now) {
    if (now == plain) report(QStringLiteral("focus plain"));
    if (now == password) report(QStringLiteral("focus password"));
  });

  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[512];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
      QApplication::quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const QString command = QString::fromStdString(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (command == QStringLiteral("focus plain")) {
        plain->setFocus();
      } else if (command == QStringLiteral("focus password")) {
        password->setFocus();
      } else if (command.startsWith(QStringLiteral("copy "))) {
        const QString text = command.mid(5);
        auto* data = new QMimeData;
        data->setText(text);
        data->setHtml(QStringLiteral("<b>") + text + QStringLiteral("</b>"));
        QApplication::clipboard()->setMimeData(data);
        report(QStringLiteral("copied"));
      } else if (command.startsWith(QStringLiteral("set "))) {
        plain->setText(command.mid(4));
      } else if (command.startsWith(QStringLiteral("select "))) {
        const auto numbers = command.mid(7).split(QLatin1Char(' '));
        if (numbers.size() == 2) plain->setSelection(numbers[0].toInt(), numbers[1].toInt());
      } else if (command == QStringLiteral("fields")) {
        report(QStringLiteral("fields ") + plain->text() + QStringLiteral("|") + password->text());
      }
    }
  });

  window.show();
  window.activateWindow();
  plain->setFocus();
  return QApplication::exec();
}
