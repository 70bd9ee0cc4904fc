// The resource request: the document that asks the portal for an
// application's connection file, the address it goes to, and its post.
#include "agent/launch/internal.h"
#include "agent/launch/launch.h"

#include "agent/portal/download.h"
#include "agent/portal/exchanges_under_way.h"
#include "agent/portal/protocol_support.h"
#include "agent/portal/registry_store.h"
#include "agent/portal/requests.h"
#include "agent/runtime/encoding.h"
#include "agent/runtime/folders.h"
#include "agent/runtime/host.h"
#include "common/narrow/narrow.h"

#include <ce/registry.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace kvl {
namespace {

const XmlDocHeader kResourceHeader{1, kResourceDocumentType};

constexpr const char* kStartScd = "/startSCD";
constexpr const char* kLaunchFileExtension = ".qdagent";
constexpr size_t kClientTypeListBytes = 80;
constexpr size_t kNameBytes = 261;
// Four letters per UTF-16 unit of the longest password, and the NUL.
constexpr size_t kEncodedPasswordBytes = 4 * kPasswordChars + 1;

// The "LogonMethod" texts by the configuration's logon method.
constexpr const char* kLogonMethodNames[] = {"prompt",           "anonymous",      "sson",
                                             "smartcard_prompt", "smartcard_sson", "sson"};
static_assert(std::size(kLogonMethodNames) == kLogonMethodCount);

uint32_t logonMethodOf(const AgentConfig& config) {
  return config.logon.logonMethod ? *config.logon.logonMethod : kLogonMethodCount;
}

// "ClientName" of the device's client key, else the host name.
void readClientName(char* buffer, size_t size) {
  buffer[0] = 0;
  ce::HKEY key = nullptr;
  if (AnsiRegOpenKeyEx(ce::HKEY_LOCAL_MACHINE, "Software\\Korvel\\VEX Client", 0, ce::KEY_READ,
                       &key) == ce::ERROR_SUCCESS) {
    ce::DWORD bytes = static_cast<ce::DWORD>(size);
    ce::DWORD type = 0;
    const ce::LONG status = AnsiRegQueryValueEx(key, "ClientName", nullptr, &type,
                                                reinterpret_cast<ce::BYTE*>(buffer), &bytes);
    ce::RegCloseKey(key);
    if (status == ce::ERROR_SUCCESS && type == ce::REG_SZ && buffer[0] != 0) return;
  }
  size_t length = size;
  if (!GetClientHostName(buffer, &length)) buffer[0] = 0;
}

// The path the second attempt opens: the launch file the launch was started
// from (named by its entry's name, which need not be the InName); otherwise
// the agent's data folder, the name after its first ':', ".qdagent". False
// when it does not fit the request's field, or when the name (the portal's or
// another process's) would lead the path out of the folder.
bool makeLaunchFilePath(const char* name, char* path) {
  if (const std::string* opened = launch::OpeningLaunchFile()) {
    if (opened->size() >= kSecondAttemptPathBytes) return false;
    std::memcpy(path, opened->c_str(), opened->size() + 1);
    return true;
  }
  char folder[kNameBytes + 16] = {};
  GetAgentDataFolder(folder, 1);
  const char* colon = std::strchr(name, ':');
  const char* file = colon ? colon + 1 : name;
  if (!IsSafeRelativePath(file)) return false;
  const std::string text = std::string(folder) + file + kLaunchFileExtension;
  if (text.size() >= kSecondAttemptPathBytes) return false;
  std::memcpy(path, text.c_str(), text.size() + 1);
  return true;
}

const char* chooseAddress(const AgentConfig& config) {
  if (IsSsonLogon(&config) && config.launchIntegratedUrl) return config.launchIntegratedUrl;
  const uint32_t method = logonMethodOf(config);
  if (method == kLogonSmartcardPrompt || method == kLogonSmartcardSson)
    return config.launchSmartcardUrl;
  return config.launchUrl;
}

// "/startSCD <start>[ <parameters>]" from pool 1, or null.
char* makeEngineArguments(uint64_t startOfRequest, const char* parameters) {
  std::string text = std::string(kStartScd) + " " + std::to_string(startOfRequest);
  if (parameters != nullptr) text += std::string(" ") + parameters;
  void* block = nullptr;
  if (RuntimeCalloc(text.size() + 1, &block) != RT_OK) return nullptr;
  std::memcpy(block, text.c_str(), text.size() + 1);
  return static_cast<char*>(block);
}

void releaseRequest(ResourceRequestContext* context) {
  FreeBuffer(context->body);
  if (context->engineArguments) RuntimeFree(context->engineArguments);
  RuntimeFree(context);
}

// A request the ending agent cancelled: released, its completion never runs.
void cancelRequest(void* context) { releaseRequest(static_cast<ResourceRequestContext*>(context)); }

// A quote or nothing at all in the document would change what the engine is
// handed; the shell's "%1" always gives a path.
bool isDocumentPath(const char* begin, const char* end) {
  return end > begin && std::memchr(begin, '"', static_cast<size_t>(end - begin)) == nullptr;
}

}  // namespace

void BuildRequestClientTypes(const uint32_t* clientTypes, uint32_t count, char* buffer, size_t size,
                             uint32_t* streaming) {
  if (buffer == nullptr || size < 2) return;
  size_t used = 0;
  // Whole names only, with room kept for the list's final NUL.
  auto add = [&](const char* name) {
    const size_t length = std::strlen(name) + 1;
    if (used + length + 1 > size) return;
    std::memcpy(buffer + used, name, length);
    used += length;
  };
  if (clientTypes == nullptr || count == 0) {
    add("vex30");
  } else {
    add(clientTypes[0] == kClientTypeLumo ? "lumo" : "vex30");
    for (uint32_t i = 1; i < count; ++i) {
      if (clientTypes[i] == kClientTypeLumo) add("lumo");
      if (clientTypes[i] == kClientTypeVex30) add("vex30");
    }
    for (uint32_t i = 0; i < count; ++i)
      if (clientTypes[i] == kClientTypeLumo && streaming) *streaming = 1;
  }
  buffer[used] = 0;
}

int IsForwardedParameterAccepted(const char* parameters) {
  struct Shape {
    const char* prefix;
    const char* suffix;
  };
  static constexpr Shape kShapes[] = {
      {" /param:\"\\\\Client\\C$", "\""},
      {" /param:\" -c IPM.Note /m \"", "\"\""},
  };
  if (parameters == nullptr) return 0;
  const size_t length = std::strlen(parameters);
  for (const Shape& shape : kShapes) {
    const size_t prefix = std::strlen(shape.prefix);
    const size_t suffix = std::strlen(shape.suffix);
    if (length < prefix + suffix || std::strncmp(parameters, shape.prefix, prefix) != 0 ||
        std::strcmp(parameters + length - suffix, shape.suffix) != 0)
      continue;
    if (isDocumentPath(parameters + prefix, parameters + length - suffix)) return 1;
  }
  return 0;
}

void EscapeApostrophes(char** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  const char* text = *slot;
  // Apostrophes in character data become "&apos;"; inside a tag an
  // apostrophe delimits or belongs to an attribute value and stays.
  std::string out;
  bool inTag = false;
  char quote = 0;
  bool changed = false;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (inTag) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        inTag = false;
      }
      out.push_back(c);
      continue;
    }
    if (c == '<') inTag = true;
    if (c == '\'') {
      out += "&apos;";
      changed = true;
    } else {
      out.push_back(c);
    }
  }
  if (!changed) return;
  void* block = nullptr;
  if (RuntimeCalloc(out.size() + 1, &block) != RT_OK) return;
  std::memcpy(block, out.c_str(), out.size() + 1);
  RuntimeFree(*slot);
  *slot = static_cast<char*>(block);
}

void Applnch_GetVEXFileUsingInName2(AgentContext* agent, const char* name, const char* parameters,
                                    uint32_t hostId, uint32_t sessionId,
                                    const AppNameNode* serverPreference,
                                    const uint32_t* clientTypes, uint32_t clientTypeCount) {
  using namespace launch;
  if (agent == nullptr || name == nullptr) return;
  // Parameters reach the engine's command line: only the associations' own
  // shapes are taken.
  if (parameters != nullptr && !IsForwardedParameterAccepted(parameters)) return;
  void* block = nullptr;
  if (RuntimeCalloc(sizeof(ResourceRequestContext), &block) != RT_OK) {
    FailLaunch(agent, kCaptionLaunch, kMessageNoResources);
    return;
  }
  auto* context = static_cast<ResourceRequestContext*>(block);
  context->exitAfterLaunch = agent->exitAfterLaunch;
  context->agent = agent;
  if (!makeLaunchFilePath(name, context->launchFilePath)) {
    RuntimeFree(context);
    FailLaunch(agent, kCaptionLaunch, kMessageLaunchFailed);
    return;
  }
  context->secondAttempt = TakeSecondAttempt(context->launchFilePath) ? 1 : 0;

  HttpService* http = PortalHttpService();
  if (http == nullptr ||
      http->Http_create(kMainThread, PortalProxyRecord(), kPool1, &context->handle) != HTTP_OK) {
    RuntimeFree(context);
    FailLaunch(agent, kCaptionLaunch, kMessageNoResources);
    return;
  }

  const AgentConfig& config = agent->configuration;
  const uint32_t method = logonMethodOf(config);
  char clientName[kNameBytes];
  readClientName(clientName, sizeof clientName);
  char clientAddress[32] = {};
  size_t addressSize = sizeof clientAddress;
  const bool haveAddress = GetLocalIpv4(clientAddress, &addressSize) == kHostOk;
  char host[16] = {};
  char session[16] = {};
  std::snprintf(host, sizeof host, "%d", static_cast<int>(hostId));
  std::snprintf(session, sizeof session, "%d", static_cast<int>(sessionId));
  char types[kClientTypeListBytes] = {};
  BuildRequestClientTypes(clientTypes, clientTypes ? clientTypeCount : 0, types, sizeof types,
                          &context->streaming);

  // The password travels "kvl1"-encoded exactly once: a password the logon
  // step has not encoded yet is encoded for this request only.
  char encoded[kEncodedPasswordBytes] = {};
  const char* password = config.password;
  if (!config.passwordEncoded && config.password[0] != 0) {
    uint32_t encodedSize = sizeof encoded;
    if (EncodePassword(config.password, static_cast<uint32_t>(std::strlen(config.password)),
                       kEncodeModeKvl1, encoded, &encodedSize) != kEncodeDone)
      encoded[0] = 0;
    password = encoded;
  }

  ResourceRequestParams params{};
  params.resourceName = name;
  if (method == kLogonAnonymous)
    params.credentials = {1, nullptr, nullptr, 0, nullptr, 0};
  else
    params.credentials = {
        0, config.userName, password, kPasswordKvl1, config.domain, config.credentialDomainType};
  params.clientName = clientName;
  params.logonMethod = method < kLogonMethodCount ? kLogonMethodNames[method] : nullptr;
  params.sessionOptions = config.sessionOptions;
  params.clientAddress = haveAddress ? clientAddress : nullptr;
  params.hostId = hostId ? host : nullptr;
  params.sessionId = sessionId ? session : nullptr;
  params.serverPreference = serverPreference;
  params.clientTypes = types;

  const size_t size = ResourceRequestSize(&params, &kResourceHeader);
  void* documentBlock = nullptr;
  const char* chosen = chooseAddress(config);
  if (chosen == nullptr || RuntimeCalloc(size, &documentBlock) != RT_OK) {
    ZeroFill(encoded, sizeof encoded);
    http->Http_destroy(context->handle);
    RuntimeFree(context);
    FailLaunch(agent, kCaptionLaunch, chosen ? kMessageNoResources : kMessageLaunchFailed);
    return;
  }
  auto* document = static_cast<char*>(documentBlock);
  WriteResourceRequest(document, &params, &kResourceHeader);
  ZeroFill(encoded, sizeof encoded);

  char* backup = config.backupIndex > 0 ? Cfgenum_GetBackupServerUrl(&config, chosen) : nullptr;
  const char* address = backup ? backup : chosen;

  EscapeApostrophes(&document);
  context->body = EncodeRequestBody(document, address);
  ZeroFill(document, std::strlen(document));
  RuntimeFree(document);
  context->timing = agent->timing;
  context->engineArguments = makeEngineArguments(context->timing.startOfRequest, parameters);
  context->timing.resourceRequestSent = portal::NowMs();

  if (context->body == nullptr) {
    http->Http_destroy(context->handle);
    releaseRequest(context);
    FailLaunch(agent, kCaptionLaunch, kMessageLaunchFailed);
  } else if (!SendListedExchange(context->handle, context, cancelRequest, [&] {
               return http->Http_post(context->handle, address, context->body, context,
                                      ClaimedCompletion<Applnch_HttpCallback>, nullptr) == HTTP_OK;
             })) {
    // The service (or the cancelled list) has destroyed the handle itself.
    releaseRequest(context);
    FailLaunch(agent, kCaptionLaunch, kMessageLaunchFailed);
  }
  if (backup) RuntimeFree(backup);
}

void Applnch_LaunchByName(AgentContext* agent, const char* name, const char* parameters,
                          const AppNameNode* serverPreference, const uint32_t* clientTypes,
                          uint32_t clientTypeCount) {
  Applnch_GetVEXFileUsingInName2(agent, name, parameters, 0, 0, serverPreference, clientTypes,
                                 clientTypeCount);
}

namespace launch {
void ReleaseRequest(ResourceRequestContext* context) { releaseRequest(context); }
}  // namespace launch

}  // namespace kvl
