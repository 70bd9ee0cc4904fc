// The strings of the enumeration and reconnect flows.
#include "agent/shell/enumeration/enumeration.h"

namespace kvl {
namespace {

using ce::LANG_NEUTRAL;

// A title and a text each have an id of their own, because callers name them separately: in the
// popup 145/223 the first number is the title.
constexpr ce::StringEntry kStrings[] = {
    {145, LANG_NEUTRAL, u"Korvel Talvane Error"},
    {176, LANG_NEUTRAL,
     u"Unable to enumerate applications. The remote server may be down, the enum.asp(x) file "
     u"location may be invalid, or the enum.asp(x) file contains errors."},
    {208, LANG_NEUTRAL, u"Korvel Talvane Error"},
    {210, LANG_NEUTRAL,
     u"Unable to enumerate your disconnected or active sessions. The remote server may be down, "
     u"the reconnect.asp file location may be invalid, or the reconnect.asp file may contain "
     u"errors."},
    {211, LANG_NEUTRAL, u"Korvel Talvane"},
    {212, LANG_NEUTRAL, u"You do not currently have any active or disconnected sessions."},
};

}  // namespace

// This part brings strings alone, with a null first member and a count of 0. std::size keeps the
// string count right when an entry is added.
const AgentResourcePart kEnumerationResources{nullptr, 0, kStrings, std::size(kStrings)};

}  // namespace kvl
