#pragma once

namespace qav {

// The application's names and the rules of its windows, before any window
// opens. No display name is set: the window system would append it to every
// title ("Quarlin Anti-Virus:" would read "Quarlin Anti-Virus: — Quarlin
// Anti-Virus").
void SetUpApplication();

} // namespace qav
