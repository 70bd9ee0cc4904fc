// The portal's launch error identifiers and the messages they stand for.
#include "agent/launch/launch.h"

#include "common/strings/compare.h"

#include <iterator>

namespace kvl {
namespace {

// Added to a row's index to give its message: row 10, bad credentials, is 345 + 10 = 355.
constexpr uint32_t kFirstLaunchErrorMessage = 345;

// In string-id order: row n is message 345 + n.
constexpr const char* kLaunchErrorIds[] = {
    "InvalidFarmSettings",
    "TarnelFarmSettingsUnsupported",
    "InvalidKorvelServer",
    "InvalidFarmName",
    "InvalidTcpPort",
    "TransportNotSupported",
    "InvalidRelayServerPort",
    "InvalidFields",
    "NoKorvelServerSpecifiedTemplate",
    "NoConfigurationFile",
    "QuillonErrorBadCredentials",
    "QuillonErrorCredentialsMustChange",
    "QuillonErrorCredentialsExpired",
    "QuillonErrorAccountLockedOut",
    "QuillonErrorInvalidLogonHours",
    "QuillonErrorAccountDisabled",
    "AllServersDown",
    "XmlParserErrorBadXml",
    "XmlParserErrorGeneric",
    "InternalError",
    "SettingUnsettableControlField",
    "SettingClientUnsettableControlField",
    "BadTemplate",
    "UnknownControlField",
    "AppRemoved",
    "NoURLMapping",
    "NoVantgateServerPort",
    "RelayServersNotAllowed",
    "QuillonErrorUnspecified",
    "QuillonXQServerOverloaded",
    "QuillonErrorOther",
    "DisabledApp",
    "ResourceUnavailable",
};
// Guards the count only, not the order. A row moved or inserted shifts the messages after it, and
// completion.cpp compares against 355, 369, 376 and 377 by number, which are rows 10, 24, 31 and
// 32.
static_assert(std::size(kLaunchErrorIds) == 33);

}  // namespace

// 0 is free to mean "no such identifier" because the real messages run from 345 to 377. The
// failure handler then shows the identifier itself in a general message.
uint32_t LaunchErrorIdToMessage(const char* identifier) {
  if (identifier == nullptr) return 0;
  for (size_t row = 0; row < std::size(kLaunchErrorIds); ++row)
    if (StrICmpMb(identifier, kLaunchErrorIds[row]) == 0)
      return kFirstLaunchErrorMessage + static_cast<uint32_t>(row);
  return 0;
}

}  // namespace kvl
