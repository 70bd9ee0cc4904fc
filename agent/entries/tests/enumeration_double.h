// A stand-in for the enumeration's side of the entries, for tests and the
// benchmark: an application-set answer walked as the portal code walks it,
// each application's place recorded and its entries made, and the entries
// of applications no longer published removed at the end.
#pragma once

#include "agent/entries/entries.h"

#include <string>

namespace kvl::testing {

// Removes every entry, walks the answer (its text is consumed) and makes the
// entries of each application, then commits the new entry list. Menu and
// desktop entries off a terminal client (desktop entries unless a Pocket PC),
// the terminal entry on one; the applications' file types as well when
// fileTypes is set.
void EnumerateFromAnswer(AgentState& state, std::string answer, bool fileTypes = true);
// The same without the removal first.
void MakeEntriesFromAnswer(AgentState& state, std::string answer, bool fileTypes = true);

// The cookie callback's stand-in: one AppNameList node per publisher with a
// copy of the group's cookie, handed back as the server preference.
int CollectGroupCookie(uintptr_t context, CookieSpans* spans, int reserved);

// Releases what the state holds (entry lists, names, configuration texts).
void ReleaseState(AgentState& state);

// A stand-in QDIcon image: bytes around its two icon images (header and
// palette before each, as an icon resource lays them out), the images being
// the agent's templates.
std::string StandInStarterSource();

}  // namespace kvl::testing
