// The launch's strings: captions, the failures of a launch request and the
// messages of the portal's launch error identifiers.
#include "agent/launch/launch.h"

#include <iterator>

namespace kvl {
namespace {

using ce::LANG_NEUTRAL;

// Supplies the launch's user-visible text as a constant table that maps a numeric id to a UTF-16
// string, which the part at the end of the file hands out together with its length. The ids are
// unique and ascend with gaps: five from 146 to 183, an unbroken run from 345 to 377, then 384.
// Each entry is language neutral, so an id has one text whatever the language. Texts 365 and 384
// hold a %s and need one string filled in before display. Long texts are adjacent literals that
// the compiler joins without a separator, so the space ending a fragment must stay.
constexpr ce::StringEntry kStrings[] = {
    {146, LANG_NEUTRAL,
     u"Unable to update application set. The Korvel Talvane may be unable to allocate the "
     u"required system resources or the remote server may be down."},
    {156, LANG_NEUTRAL, u"Korvel Talvane Error"},
    {157, LANG_NEUTRAL,
     u"Unable to launch application. The Korvel Talvane may be unable to allocate the required "
     u"system resources or the remote server may be down."},
    {175, LANG_NEUTRAL,
     u"Unable to launch application. The Korvel Talvane is not able to allocate the required "
     u"system resources for this operation."},
    {183, LANG_NEUTRAL, u"Cannot launch application, unsupported client type"},
    {345, LANG_NEUTRAL,
     u"An error occurred in the configuration file, there is no valid Tarnel_Farm setting.  "
     u"Please contact your Korvel Portavel administrator."},
    {346, LANG_NEUTRAL, u"The Tarnel_Farm settings are not supported."},
    {347, LANG_NEUTRAL, u"The Korvel server name contains an illegal character."},
    {348, LANG_NEUTRAL, u"The Korvel server farm name contains an illegal character."},
    {349, LANG_NEUTRAL, u"An invalid TCP port number was specified for the Korvel XML Service."},
    {350, LANG_NEUTRAL, u"The specified transport is not supported."},
    {351, LANG_NEUTRAL, u"An invalid TCP port number was specified for the SSL Relay."},
    {352, LANG_NEUTRAL, u"One or more of the requested fields is not valid."},
    {353, LANG_NEUTRAL,
     u"The VEX template contains a DrawQD tag but no Korvel servers from which to retrieve "
     u"application information was specified. The Korvel servers can be specified with the "
     u"Tarnel_KorvelServer session field or by calling KorvelWireGateway.initialize."},
    {354, LANG_NEUTRAL,
     u"The properties file (Tarnel.properties) cannot be located. Please make sure this file is "
     u"located in the CLASSPATH of the Web server's Java Virtual Machine."},
    {355, LANG_NEUTRAL, u"The credentials supplied were invalid.  Please try again."},
    {356, LANG_NEUTRAL,
     u"The specified password is no longer valid. You must change your password the next time "
     u"you log on."},
    {357, LANG_NEUTRAL,
     u"The Korvel servers reported that the specified user's credentials have expired."},
    {358, LANG_NEUTRAL, u"Your account has been temporarily locked out."},
    {359, LANG_NEUTRAL, u"You are not permitted to log on at this time."},
    {360, LANG_NEUTRAL, u"You are trying to log on with a disabled account."},
    {361, LANG_NEUTRAL, u"All servers are down. Please try again later."},
    {362, LANG_NEUTRAL,
     u"The XML document sent by the Korvel servers could not be processed because it contains "
     u"invalid XML."},
    {363, LANG_NEUTRAL, u"The XML document sent by the Korvel servers could not be processed."},
    {364, LANG_NEUTRAL, u"An internal error occurred."},
    {365, LANG_NEUTRAL,
     u"An attempt was made to set the value of the %s session field. This session field cannot "
     u"be modified."},
    {366, LANG_NEUTRAL,
     u"Cannot set the value of a session field from a client location. Please contact your "
     u"Korvel Portavel administrator."},
    {367, LANG_NEUTRAL, u"The VEX template file specified does not exist or cannot be located."},
    {368, LANG_NEUTRAL,
     u"An attempt was made to set an invalid session field. Please ensure it is not misspelled."},
    {369, LANG_NEUTRAL,
     u"Application no longer available from the Korvel servers, or the specified user no longer "
     u"has access to it."},
    {370, LANG_NEUTRAL,
     u"No URL-to-File System mapping was defined in the configuration file for the Korvel "
     u"Portavel. Add the following entry to the configuration file: URLMapping.X=Y (where X is a "
     u"full URL and Y is the corresponding full file system path)."},
    {371, LANG_NEUTRAL,
     u"The Korvel Vantgate is enabled, but no gateway server port has been specified."},
    {372, LANG_NEUTRAL,
     u"The SSL Relay session field could not be used with this version of the Korvel Portavel. "
     u"Please configure the Tarnel_Farm session field to use SSL."},
    {373, LANG_NEUTRAL, u"The Korvel servers reported an unspecified error."},
    {374, LANG_NEUTRAL,
     u"Cannot connect to the Korvel Server. The Korvel servers are reporting full load and cannot "
     u"accept your connection at this time. Try to connect again after a few minutes. If you "
     u"continue to receive this message, contact your Korvel Administrator."},
    {375, LANG_NEUTRAL,
     u"An error occurred on the Korvel servers while attempting to complete the request."},
    {376, LANG_NEUTRAL, u"The specified application has been disabled."},
    {377, LANG_NEUTRAL,
     u"The remote server failed to execute the application launch request. Please contact your "
     u"administrator for further details."},
    {384, LANG_NEUTRAL, u"Failed to Launch. The Server returned %s"},
};

}  // namespace

// The initializers are positional: the first pair is empty, a null pointer with a zero, so this
// part contributes strings only. std::size takes the count from the array type at compile time, 39
// as the table stands (5 + 33 + 1), so an added or removed entry needs no change here. The table
// has static storage, so a pointer to it stays good for the life of the process. A namespace-scope
// const is private to its source file unless an earlier declaration makes it extern, so other
// sources can link to this name only while such a declaration is visible here. The device tests
// find error boxes by the exact caption of 156 and search them for the opening words of 157 and
// 369, so rewording those texts means changing the tests too.
const AgentResourcePart kLaunchResources{nullptr, 0, kStrings, std::size(kStrings)};

}  // namespace kvl
