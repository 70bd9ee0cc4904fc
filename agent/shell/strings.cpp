// The shell's part of the agent's string table: the portal's error messages
// and the default folder names. The controller's message boxes use the
// captions and texts of the configuration cycle's part; every area keeps its
// strings in a part of its own and ids never repeat between parts. String 223
// is absent on purpose: the places that use it show an empty text or no
// status popup.
#include "agent/shell/shell.h"

#include <iterator>

namespace kvl {
namespace {

using ce::LANG_NEUTRAL;

// Supplies fixed texts as constant data: rows that pair a numeric id and a language with a UTF-16
// string, published to other code only through the part record at the end. Nothing runs here, and
// the array has static storage, so pointers to it hold for the whole program. Each row carries its
// own id, so position does not give the id: 311 is followed by 315, and 336 by 386. Rows stand in
// ascending id order with no id twice, and a new row should keep both. Adjacent literals are
// joined with nothing between them, so each piece that continues must carry its own space.
constexpr ce::StringEntry kShellStrings[] = {
    {300, LANG_NEUTRAL,
     u"The user name and password you entered are incorrect. Please re-enter your user name and "
     u"password."},
    {301, LANG_NEUTRAL, u"No Korvel Server"},
    {302, LANG_NEUTRAL,
     u"You must change your password before you can proceed. For more information, contact your "
     u"Korvel administrator."},
    {303, LANG_NEUTRAL,
     u"Your password has expired. For more information, contact your Korvel administrator."},
    {304, LANG_NEUTRAL,
     u"Your user account is locked out. For more information, contact your Korvel administrator."},
    {305, LANG_NEUTRAL,
     u"Your user account does not have permission to log on at this time. For more information, "
     u"contact your Korvel administrator."},
    {306, LANG_NEUTRAL,
     u"Your user account is disabled. For more information, contact your Korvel administrator."},
    {307, LANG_NEUTRAL,
     u"A newer version of the Korvel VEX Talvane is required to complete your request. Install the "
     u"latest version of the VEX Talvane or contact your Korvel administrator."},
    {308, LANG_NEUTRAL,
     u"An error has occurred. Try to connect again. If you continue to receive this message, "
     u"contact your Korvel administrator."},
    {309, LANG_NEUTRAL,
     u"The server you are trying to reach is not configured with an alternate address. Check your "
     u"connection settings or contact your Korvel administrator."},
    {310, LANG_NEUTRAL,
     u"The server cannot parse the XML request. Try to connect again. If you continue to receive "
     u"this message, contact your Korvel administrator."},
    {311, LANG_NEUTRAL,
     u"An unspecified error occurred. Try to connect again. If you continue to receive this "
     u"message, contact your Korvel administrator."},
    {315, LANG_NEUTRAL, u"Invalid Fields"},
    {316, LANG_NEUTRAL, u"The credentials supplied were invalid.  Please try again."},
    {317, LANG_NEUTRAL,
     u"An error occurred in the configuration file, there is no valid Tarnel_Farm setting.  Please "
     u"contact your Korvel Portavel administrator."},
    {318, LANG_NEUTRAL, u"The Tarnel_Farm settings are not supported."},
    {319, LANG_NEUTRAL, u"The Korvel server name contains an illegal character."},
    {320, LANG_NEUTRAL, u"The Korvel server farm name contains an illegal character."},
    {321, LANG_NEUTRAL, u"An invalid TCP port number was specified for the Korvel XML Service."},
    {322, LANG_NEUTRAL, u"The specified transport is not supported."},
    {323, LANG_NEUTRAL, u"An invalid TCP port number was specified for the SSL Relay."},
    {324, LANG_NEUTRAL,
     u"The VEX template contains a DrawQD tag but no Korvel servers from which to retrieve "
     u"application information was specified. The Korvel servers can be specified with the "
     u"Tarnel_KorvelServer session field or by calling KorvelWireGateway.initialize."},
    {325, LANG_NEUTRAL,
     u"The properties file (Tarnel.properties) cannot be located. Please make sure this file is "
     u"located in the CLASSPATH of the Web server's Java Virtual Machine."},
    {326, LANG_NEUTRAL,
     u"The specified password is no longer valid. You must change your password the next time you "
     u"log on."},
    {327, LANG_NEUTRAL,
     u"The Korvel servers reported that the specified user's credentials have expired."},
    {328, LANG_NEUTRAL, u"Your account has been temporarily locked out."},
    {329, LANG_NEUTRAL, u"You are not permitted to log on at this time."},
    {330, LANG_NEUTRAL, u"You are trying to log on with a disabled account."},
    {331, LANG_NEUTRAL, u"All servers are down. Please try again later."},
    {332, LANG_NEUTRAL, u"One or more of the fields is not valid or was not supplied."},
    {333, LANG_NEUTRAL, u"The Korvel servers reported an unspecified error."},
    {334, LANG_NEUTRAL,
     u"The server running the Portavel does not allow the login type you request. Please contact "
     u"your administrator for further details."},
    {335, LANG_NEUTRAL,
     u"An error occurred on the Korvel servers while attempting to complete the request."},
    {336, LANG_NEUTRAL,
     u"The remote server failed to enumerate the published applications. Please contact your "
     u"administrator for further details."},
    {386, LANG_NEUTRAL,
     u"The Korvel server to which you are trying to connect is not configured to trust your logon "
     u"method. For more information, contact your Korvel administrator."},
    {387, LANG_NEUTRAL,
     u"Not all of your applications have been reconnected. This may be because some of your Korvel "
     u"farms do not support workspace control, do not trust the server, or have connection "
     u"problems."},
    {388, LANG_NEUTRAL,
     u"Your applications have not been reconnected. Your server farms do not support workspace "
     u"control or do not trust the server."},
    {389, LANG_NEUTRAL, u"A Credentials object was used before being initialized."},
    {401, LANG_NEUTRAL, u"\\Windows\\Start Menu"},
    {402, LANG_NEUTRAL, u"\\Windows\\Start Menu\\Programs"},
    {403, LANG_NEUTRAL, u"\\Windows\\Programs"},
    {404, LANG_NEUTRAL, u"\\Windows\\Desktop"},
    {410, LANG_NEUTRAL, u"\\Hard Disk"},
    {411, LANG_NEUTRAL, u"\\Hard Disk\\Programs"},
    {412, LANG_NEUTRAL, u"\\Hard Disk\\Desktop"},
};

}  // namespace

// Publishes the table as a pointer and a row count; the leading null and zero are an empty pair,
// so this part brings strings alone. std::size takes the count from the array type at compile
// time, now 45 rows, so an added or removed row needs no edit here, while a count typed by hand
// could cut off the last folder names or run past the end. The record points at the rows and does
// not copy them. A const object at namespace scope is private to its source file unless an earlier
// declaration makes it extern, so other sources can link to this one only if such a declaration
// comes before it.
const AgentResourcePart kShellResources = {nullptr, 0, kShellStrings, std::size(kShellStrings)};

}  // namespace kvl
