// Test seam: a notification target that runs on the transferring thread.
//
// Windows and events are told of progress asynchronously, so a test cannot act at an exact
// block through them. A hook set here is called by every delivered notification, right after
// the message is posted or the event set, on the thread that runs the transfer, before the
// transfer goes on; it may call the packager's AbortOperation and GetCurrentFileStatus as a
// receiver of the notification would. Nothing in the shipped programs sets it: it is inert unless
// a test does, and it costs one atomic load per delivered notification.
#pragma once

#include "platform/Export.h"

namespace kest {

class CFilePackager;

// `progress` is 0 when a file starts and 1 after a block, as SendNotify's argument.
using NotifyHook = void (*)(CFilePackager& packager, int progress, void* context);

// Sets the hook for every packager of the process (null removes it). Set it while no transfer
// runs.
KEST_API void SetNotifyHook(NotifyHook hook, void* context);

} // namespace kest
