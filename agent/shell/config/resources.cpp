// The configuration cycle's strings: its messages, the logon prompt's texts
// and the texts of the published option lists.
#include "agent/shell/config/config.h"

namespace kvl {
namespace {

using ce::LANG_NEUTRAL;

constexpr ce::StringEntry kStrings[] = {
    {126, LANG_NEUTRAL, u"Anonymous logon"},
    {127, LANG_NEUTRAL, u"Prompt user"},
    {139, LANG_NEUTRAL, u"Korvel Talvane Error"},
    {141, LANG_NEUTRAL, u"Korvel Talvane Error"},
    {142, LANG_NEUTRAL,
     u"Unable to configure Korvel Talvane. The Korvel Talvane may be unable to allocate the "
     u"required system resources, the remote server may be down, or the configuration file "
     u"location may be invalid."},
    {155, LANG_NEUTRAL,
     u"Unable to connect to the remote server. The remote server URL may not be entered "
     u"correctly or the remote server may be down. Would you like to re-enter the server URL?"},
    {158, LANG_NEUTRAL, u"Default"},
    {159, LANG_NEUTRAL, u"Off"},
    {160, LANG_NEUTRAL, u"Low Quality"},
    {161, LANG_NEUTRAL, u"Medium Quality"},
    {162, LANG_NEUTRAL, u"High Quality"},
    {163, LANG_NEUTRAL, u"16 Color"},
    {164, LANG_NEUTRAL, u"256 Color"},
    {165, LANG_NEUTRAL, u"High Color (16 bit)"},
    {166, LANG_NEUTRAL, u"True Color (24 bit)"},
    {167, LANG_NEUTRAL, u"Seamless"},
    {168, LANG_NEUTRAL, u"Full Screen"},
    {169, LANG_NEUTRAL, u"Percent"},
    {170, LANG_NEUTRAL,
     u"Unable to launch application. The required system file could not be created."},
    {171, LANG_NEUTRAL, u"Korvel Talvane Error"},
    {179, LANG_NEUTRAL, u"Program Quadrel Agent Login Error"},
    {180, LANG_NEUTRAL, u"The username cannot be blank"},
    {221, LANG_NEUTRAL,
     u"Unable to connect to the remote server. The remote server URL may not be entered "
     u"correctly or the remote server may be down."},
    {228, LANG_NEUTRAL, u"Connecting..."},
    {229, LANG_NEUTRAL, u"Program Quadrel Agent is trying to find an available remote server."},
    {230, LANG_NEUTRAL, u"   Enter Account Info   "},
    {240, LANG_NEUTRAL,
     u"The password cannot be sent to the server. Please enter your password again."},
    {406, LANG_NEUTRAL, u"Default"},
    {407, LANG_NEUTRAL, u"On the local desktop"},
    {408, LANG_NEUTRAL, u"On the remote desktop"},
    {409, LANG_NEUTRAL, u"In full screen desktops only"},
};

}  // namespace

const AgentResourcePart kConfigResources{nullptr, 0, kStrings, std::size(kStrings)};

}  // namespace kvl
