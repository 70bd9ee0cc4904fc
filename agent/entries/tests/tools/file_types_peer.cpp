// Another agent process for the file-type round trip: "register" registers
// the round trip's applications one by one, saying "registered N" after
// each, then holds until its input closes (the test kills it there);
// "restore" restores the device's file types and says "restored R".
#include "../file_type_fixture.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  using namespace kvl::testing::file_types;
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "register") == 0) {
    int n = 0;
    for (auto& app : RoundTripApps()) {
      kvl::RegisterAppFileTypes(app.get());
      std::printf("registered %d\n", ++n);
      std::fflush(stdout);
    }
    while (std::getchar() != EOF) {}
    return 0;
  }
  if (std::strcmp(argv[1], "restore") == 0) {
    std::printf("restored %d\n", kvl::RestoreFileTypes());
    std::fflush(stdout);
    return 0;
  }
  return 2;
}
