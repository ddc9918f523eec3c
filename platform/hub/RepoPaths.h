#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::hub {

// Shell-style glob on a whole repository path; "*" also matches "/" ("*base/*" matches
// "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin").
bool globMatches(std::string_view pattern, std::string_view path);
bool matchesAny(const std::vector<std::string>& patterns, std::string_view path);

// A repository id is "name" or "owner/name", each part of letters, digits, ".", "_" and "-",
// never starting with "."; throws HubError(unsafePath) otherwise.
void checkRepoId(std::string_view repoId);
// A revision: letters, digits, ".", "_", "-" and "/" between non-empty parts without "." or "..".
void checkRevision(std::string_view revision);
// A listed path must stay inside the repository: relative, "/" between non-empty parts, no "."
// or ".." part, no backslash, NUL or other control character. Throws HubError(unsafePath).
void checkRepoPath(std::string_view path);

// Each "/"-separated part percent-encoded for a URL path.
std::string encodePath(std::string_view path);

}  // namespace platform::hub
