#pragma once

// Holding off logout and suspend while something must not be interrupted. The real one asks
// the desktop through GTK; tests record the calls.

#include <string>

namespace quillmar {

class SessionInhibitor {
public:
    virtual ~SessionInhibitor() = default;
    // Asks the desktop to refuse logout and suspend, giving the reason to the user who tries.
    // Called only while nothing is held.
    virtual void inhibit(const std::string& reason) = 0;
    // Lets go of what inhibit() took. Called only while something is held.
    virtual void uninhibit() = 0;
};

} // namespace quillmar
