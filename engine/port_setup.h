#pragma once
// The port setup dialog that the worker runs for WM_USER_PORT_SETUP. The front end that
// creates the engine thread supplies it, so the engine carries no window code of its own.
#include "platform/registry.h"

#include <QString>

#include <functional>

// Runs the dialog modally over the serial ports of registry, on the GUI thread. On OK it
// stores the chosen port, baud text and hardware flow choice and returns true; on Cancel
// it returns false and leaves them alone.
using PortSetupDialog =
    std::function<bool(platform::RegistryView& registry, QString* port, QString* baud, bool* hwFlow)>;
