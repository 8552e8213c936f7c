#pragma once
// The upgrader's string table: user-facing messages and status texts by id. The engine
// and the image code pass these ids to the window, which loads the text when it shows it.
// The ids are in platform/resource.h.
#include "platform/resource.h"
#include "platform/wintypes.h"

#include <QString>

// Stores the text of id in *text and returns true; returns false and leaves *text alone
// when the table has no such id (an existing text may be empty). text may be null.
bool LoadStringId(UINT id, QString* text);
