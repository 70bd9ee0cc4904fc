// The kernel's request table: which handler serves each request type, and
// which families hear of a client that went away.
#include "objects.h"

#include <unistd.h>

namespace ce::kernel::server {
namespace {

DWORD hello(RequestContext& context) {
  if (context.in.u32() != kProtocolVersion) return ERROR_NOT_SUPPORTED;
  context.out.u32(static_cast<uint32_t>(::getpid()));
  return ERROR_SUCCESS;
}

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
};

constexpr ClientGoneHook kClientGoneHooks[] = {
    objects::clientGone,
};

}  // namespace

std::span<const RequestHandler> requestHandlers() { return kRequestHandlers; }
std::span<const ClientGoneHook> clientGoneHooks() { return kClientGoneHooks; }

}  // namespace ce::kernel::server
