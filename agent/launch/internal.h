// Shared within the launch: message boxes of the launch and the end of a
// process that exists only for one launch.
#pragma once

#include "agent/launch/launch.h"

#include <ce/base.h>

#include <string>

namespace kvl::launch {

// String ids of the launch's messages.
constexpr ce::UINT kCaptionEnumeration = 145;
constexpr ce::UINT kMessageEnumerationFailed = 146;
constexpr ce::UINT kCaptionLaunch = 156;
constexpr ce::UINT kMessageLaunchFailed = 157;
constexpr ce::UINT kMessageNoResources = 175;
constexpr ce::UINT kMessageUnsupportedClientType = 183;
constexpr ce::UINT kMessageUnknownLaunchError = 384;

// The message box by string ids, exclamation icon, no owner.
void ShowMessage(const AgentContext* agent, ce::UINT captionId, ce::UINT textId);
// Frees the request's body, engine arguments and the context itself.
void ReleaseRequest(ResourceRequestContext* context);
// A launch that ends with a message before any request was sent; a process
// that exists only for this launch ends with it, as after any other launch.
void FailLaunch(const AgentContext* agent, ce::UINT captionId, ce::UINT textId);
// Opens a document, address or file as the device shell does when it is
// tapped (owner the controller window), closing the process handle it gives.
void OpenThroughShell(const AgentContext* agent, const char* target);

// A launch whose failure without an error identifier already led to one
// second attempt is not tried a third time. The path is the request's launch
// file; MarkSecondAttempt records it when the second attempt is posted, and
// TakeSecondAttempt (when the new request is made) says whether it is one.
void MarkSecondAttempt(const char* launchFilePath);
bool TakeSecondAttempt(const char* launchFilePath);
void ForgetSecondAttempts();  // tests start each case afresh
// The launch file being walked on this thread (Applnch_OpenLaunchFile), or
// null: a launch started from it tries that same file a second time.
const std::string* OpeningLaunchFile();

}  // namespace kvl::launch
