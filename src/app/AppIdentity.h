#pragma once

namespace quillmar {

// The application id: D-Bus name for uniqueness, icon name, desktop entry, data folders.
inline constexpr const char* applicationId = "io.quillmar.Quillmar";
inline constexpr const char* applicationName = "Quillmar";

} // namespace quillmar
