#pragma once

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "modules/output/TextOutput.h"
#include "modules/output/linux/testing/TextFieldWindow.h"
#include "platform/foundation/Task.h"
#include "platform/qt/QtMainExecutor.h"

namespace quorvane {

inline void PrintTo(const TextOutput::Result& result, std::ostream* out) {
  *out << static_cast<int>(result.kind()) << " \"" << result.reason() << "\"";
}

// Spawns a delivery on the live executor and turns the event loop until it has answered.
inline std::optional<TextOutput::Result> deliverLive(
    const std::shared_ptr<platform::QtMainExecutor>& executor,
    const std::shared_ptr<TextOutput>& output, std::string text,
    std::optional<TextOutput::Target> target,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto slot = std::make_shared<std::optional<TextOutput::Result>>();
  platform::spawn<TextOutput::Result>(
      platform::TaskEnvironment{executor, nullptr},
      output->deliver(std::move(text), std::move(target), TextOutput::Mode::automatic),
      [slot](platform::TaskOutcome<TextOutput::Result> outcome) {
        if (outcome) slot->emplace(*outcome);
      });
  testing::runEventsUntil([&] { return slot->has_value(); }, limit);
  return *slot;
}

// The clipboard as this process's Qt sees it: one format's bytes, or nothing.
inline std::optional<QByteArray> clipboardData(const QString& format) {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasFormat(format)) return std::nullopt;
  return data->data(format);
}

}  // namespace quorvane
