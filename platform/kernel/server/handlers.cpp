// The kernel's request table: which handler serves each request type, and
// which families hear of a client that went away.
#include "objects.h"
#include "windows.h"

#include <unistd.h>

namespace ce::kernel::server {
namespace {

// The version check comes first, so a client speaking another protocol learns nothing further. An
// empty or cut payload reads as 0, which is not version 1, and is refused the same way.
DWORD hello(RequestContext& context) {
  if (context.in.u32() != kProtocolVersion) return ERROR_NOT_SUPPORTED;
  context.out.u32(static_cast<uint32_t>(::getpid()));
  return ERROR_SUCCESS;
}

// A handler reads its payload from `context.in`, writes its answer to `context.out` and returns
// the status. Rows pair a type with its handler by name, so a new request type needs its own row
// here.
constexpr RequestHandler kRequestHandlers[] = {
    {Request::Hello, hello},
    {Request::RegisterWaiter, objects::registerWaiter},
    {Request::ThreadExit, objects::threadExit},
    {Request::CreateEvent, objects::createEvent},
    {Request::OpenEvent, objects::openEvent},
    {Request::CreateMutex, objects::createMutex},
    {Request::CloseObject, objects::closeObject},
    {Request::SetEvent, objects::setEvent},
    {Request::ResetEvent, objects::resetEvent},
    {Request::ReleaseMutex, objects::releaseMutex},
    {Request::Acquire, objects::acquire},
    {Request::CreateWindow, windows::createWindow},
    {Request::DestroyWindow, windows::destroyWindow},
    {Request::SetWindowInfo, windows::setWindowInfo},
    {Request::FindWindow, windows::findWindow},
    {Request::EnumWindows, windows::enumWindows},
    {Request::WindowInfo, windows::windowInfo},
    {Request::RegisterMessage, windows::registerMessage},
    {Request::RegisterQueue, windows::registerQueue},
    {Request::DropQueue, windows::dropQueue},
    {Request::PostRecord, windows::postRecord},
    {Request::FetchRecords, windows::fetchRecords},
    {Request::Reply, windows::reply},
};

// These run for a client that has left, each dropping what its family keeps under that client's
// id. The objects hook copes with a client that never made a request.
constexpr ClientGoneHook kClientGoneHooks[] = {
    objects::clientGone,
    windows::clientGone,
};

}  // namespace

// The spans point into constant arrays with static storage, so callers may keep them.
std::span<const RequestHandler> requestHandlers() { return kRequestHandlers; }
std::span<const ClientGoneHook> clientGoneHooks() { return kClientGoneHooks; }

}  // namespace ce::kernel::server
