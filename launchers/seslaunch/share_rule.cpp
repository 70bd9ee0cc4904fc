// Whether a running session may take over a new connection, from the two
// sessions' settings records.
#include "launchers/seslaunch/seslaunch.h"

#include "common/strings/compare.h"

#include <cstring>

namespace seslaunch {
namespace {

constexpr uint32_t kAnyBandwidth = 0xFFFF;

bool sameText(const char* a, const char* b) { return StrICmpMb(a, b) == 0; }

// The text of a sharing key after its first '-', or null when the key has no
// usable text there: no '-' at all, or nothing after it. Such a key never
// matches another by itself, so two sessions are only joined on a key that
// really names something; otherwise the settings decide.
const char* sharingKeyText(const char* key) {
  const char* dash = std::strchr(key, '-');
  if (!dash || dash[1] == '\0') return nullptr;
  return dash + 1;
}

// Every used browser-address slot of `wanted` matched to its own equal slot
// of `engine` (empty slots included). Equality is an equivalence, so taking
// the first free equal slot never blocks a later match.
bool browserAddressesMatch(const SessionSettingsRecord& wanted,
                           const SessionSettingsRecord& engine) {
  bool taken[kBrowserSlots] = {};
  for (size_t i = 1; i < kBrowserSlots; ++i) {
    bool matched = false;
    for (size_t j = 1; j < kBrowserSlots && !matched; ++j) {
      if (taken[j] || !sameText(wanted.browserAddresses[i], engine.browserAddresses[j])) continue;
      taken[j] = true;
      matched = true;
    }
    if (!matched) return false;
  }
  return true;
}

// A record from another process need not hold its NULs: each text is read
// within its field only.
template <size_t N>
void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

SessionSettingsRecord terminated(const SessionSettingsRecord& record) {
  SessionSettingsRecord copy = record;
  terminate(copy.userName);
  terminate(copy.domain);
  terminate(copy.sslProxyHost);
  terminate(copy.encryptionLevel);
  terminate(copy.sharingKey);
  terminate(copy.browserProtocol);
  for (auto& slot : copy.browserAddresses) terminate(slot);
  return copy;
}

}  // namespace

int canShareSession(const SessionSettingsRecord* wantedRecord,
                    const SessionSettingsRecord* engineRecord) {
  if (!wantedRecord || !engineRecord) return 0;
  const SessionSettingsRecord wanted = terminated(*wantedRecord);
  const SessionSettingsRecord engine = terminated(*engineRecord);
  if (wanted.sharingForbidden || engine.sharingForbidden) return 0;
  if (wanted.seamless != engine.seamless) return 0;

  if (!sameText(wanted.sharingKey, kNoSharingKey) && !sameText(engine.sharingKey, kNoSharingKey)) {
    const char* a = sharingKeyText(wanted.sharingKey);
    const char* b = sharingKeyText(engine.sharingKey);
    if (a && b && sameText(a, b)) return 1;
  }

  bool same =
      sameText(wanted.userName, engine.userName) && sameText(wanted.domain, engine.domain) &&
      sameText(wanted.encryptionLevel, engine.encryptionLevel) &&
      wanted.clientAudio == engine.clientAudio && wanted.ssl == engine.ssl &&
      wanted.screenPercent == engine.screenPercent && engine.colourDepth >= wanted.colourDepth &&
      (wanted.audioBandwidthLimit == kAnyBandwidth || engine.audioBandwidthLimit == kAnyBandwidth ||
       engine.audioBandwidthLimit >= wanted.audioBandwidthLimit) &&
      sameText(wanted.browserProtocol, engine.browserProtocol) &&
      browserAddressesMatch(wanted, engine);
  if (!same) return 0;
  if (wanted.ssl && engine.ssl && !sameText(wanted.sslProxyHost, engine.sslProxyHost)) return 0;
  return 1;
}

}  // namespace seslaunch
