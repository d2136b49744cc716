#pragma once

namespace quillmar {

// Forces the dark variant of the theme, whatever the desktop prefers, loads the
// application's own style sheet and makes the bundled icon findable. Needs a display.
void installAppearance();

} // namespace quillmar
