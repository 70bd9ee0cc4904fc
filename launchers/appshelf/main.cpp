// appshelf.exe: opens the platform's file explorer on the agent's folder
// (the shortcut "Korvel.lnk" starts it).
#include <ce/process.h>
#include <ce/shell.h>

int main() {
  ce::SHELLEXECUTEINFO info{};
  info.cbSize = sizeof info;
  info.lpFile = u"\\Windows\\fexplore.exe";
  info.lpParameters = u"\\Application Data\\Korvel";
  info.nShow = 0;
  ce::ShellExecuteEx(&info);
  ce::ExitProcess(0);
}
