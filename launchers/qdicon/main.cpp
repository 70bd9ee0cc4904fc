// QDIcon.exe: the entry of the application starter.
#include "launchers/qdicon/qdicon.h"

#include <ce/process.h>

int main() { ce::ExitProcess(static_cast<ce::UINT>(qdicon::QdIconMain(ce::GetCommandLineW()))); }
