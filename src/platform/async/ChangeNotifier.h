#pragma once

// A minimal observer list: dependants subscribe a callback and are told, on the main thread,
// each time the owner announces a change. Subscriptions end when their token is dropped.

#include "platform/async/Observers.h"

namespace quillmar {

using ChangeNotifier = Observers<>;

} // namespace quillmar
