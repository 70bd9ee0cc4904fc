// QDIcon: started with an application's marker file, it starts the agent
// with the application's launch file and the moment of the tap (or, on a
// Windows-based Terminal device, the launcher with the application's name).
// It carries the starter's icon, which the agent replaces in each copy.
#pragma once

#include <ce/base.h>

#include <cstdint>
#include <string>

namespace qdicon {

// The program to start and its command line for a marker-file command line;
// false when the line names no application (no '\', or a name the command
// line could not carry).
struct StarterCommand {
  std::u16string program;
  std::u16string commandLine;
};
bool BuildStarterCommand(std::u16string_view line, bool terminal, std::u16string_view installDir,
                         uint64_t timeStamp, StarterCommand& command);

// The path the application is taken from: the command line when it names a
// file in a folder (a marker file), else the program's own path: a starter
// copy named after its application is started without a marker file (from
// the desktop, or with "/ignore" by a terminal registration). QDIcon itself
// keeps the line, which then names no application.
std::u16string StarterPath(std::u16string_view line, std::u16string_view ownPath);

// The program: registers its icon, starts the program of the command and
// waits for it to end. Always 0.
int QdIconMain(const char16_t* commandLine);

}  // namespace qdicon
