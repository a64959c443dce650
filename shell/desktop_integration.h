// The Linux desktop's registrations (default handler, start at login) and the
// update installer, as the application delegate uses them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/system_integration.h"

namespace tvf {

// `openDefault` opens a file URI with its default application; it is called
// from a worker thread.
std::unique_ptr<TVFSystemIntegration> desktopSystemIntegration(
    std::function<void(const std::string& uri)> openDefault);

}  // namespace tvf
