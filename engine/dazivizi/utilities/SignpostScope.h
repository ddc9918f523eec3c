#pragma once

#include <string_view>

#include "engine/dazivizi/utilities/Logging.h"
#include "platform/foundation/Logger.h"

namespace dazivizi {

// Opens a signpost interval and ends it when the scope is left, by return or by throw. The name
// must outlive the scope (a literal, in practice).
class SignpostScope {
 public:
  SignpostScope(std::string_view name, const platform::Signposter& signposter)
      : name_(name), signposter_(signposter), interval_(Logging::beginSignpost(name, signposter)) {}
  ~SignpostScope() { Logging::endSignpost(name_, interval_, signposter_); }
  SignpostScope(const SignpostScope&) = delete;
  SignpostScope& operator=(const SignpostScope&) = delete;

 private:
  std::string_view name_;
  const platform::Signposter& signposter_;
  platform::SignpostInterval interval_;
};

}  // namespace dazivizi
