// Running out of memory never stops an operation: the affected string or
// value stays null (ReplaceHeapString keeps the old text), a failover list
// that cannot be built is dropped whole, and nothing leaks.
#include "support.h"

#include "agent/portal/config_document.h"
#include "agent/runtime/internal.h"

#include <fstream>
#include <sstream>

namespace kvl::testing {
namespace {

// Makes the allocation after `skip` successful ones fail, until the end of scope.
struct FailAllocation {
  explicit FailAllocation(int skip) { detail::failPoolAllocationAfter(skip); }
  ~FailAllocation() { detail::failPoolAllocationAfter(-1); }
};

TEST_F(PortalTest, SlotsOnAFailedAllocation) {
  char* text = Text("old");
  {
    FailAllocation fail(0);
    ReplaceHeapString(&text, "new");
  }
  EXPECT_STREQ(text, "old") << "ReplaceHeapString keeps the old text";
  {
    FailAllocation fail(0);
    SetConfigString(&text, "new");
  }
  EXPECT_EQ(text, nullptr) << "SetConfigString leaves the slot null";

  uint32_t* value = nullptr;
  const uint32_t one = 1;
  {
    FailAllocation fail(0);
    CopyBoxedValue(&value, &one);
  }
  EXPECT_EQ(value, nullptr);
}

TEST_F(PortalTest, DocumentReadSurvivesEveryFailedAllocation) {
  const std::string minimal = [] {
    std::ifstream file(std::string(PORTAL_TEST_DATA) + "/minimal.xml");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }();
  const std::string failover =
      "<Failover><Location>http://b1/</Location><Location>http://b2/</Location><Location>http://b3/"
      "</Location>"
      "</Failover><VEX_Options><ColorDepth><Options>8</Options><Options>4</Options></ColorDepth></"
      "VEX_Options>"
      "</QDAgent_Configuration>";
  std::string document = minimal.substr(0, minimal.find("</QDAgent_Configuration>")) + failover;
  const std::vector<std::string> full = {"http://b1/", "http://b2/", "http://b3/"};

  bool listDropped = false;
  bool completed = false;
  // Well past the last allocation of the read, copy and merge.
  constexpr int kAllocations = 300;
  for (int skip = 0; skip < kAllocations; ++skip) {
    AgentConfig config{};
    config.backupLocations = Backups({"http://current/"});
    std::string text = document;
    XmlWalkContext walk{text.data(), "QDAgent_Configuration", &config, nullptr};
    {
      FailAllocation fail(skip);
      WalkConfigDocument(&walk);
      AgentConfig copy{};
      CopyAgentConfig(&copy, &config);
      MergeAgentConfig(&copy, &config);
      ResetAgentConfig(&copy);
    }
    const std::vector<std::string> list = BackupAddresses(config.backupLocations);
    EXPECT_TRUE(list.empty() || list == full) << "skip " << skip;
    listDropped = listDropped || list.empty();
    completed = config.valid == 1 && list == full && config.sessionOptions &&
                config.sessionOptions->colour && config.sessionOptions->colour->nodes &&
                config.sessionOptions->colour->nodes->next && config.configUrl && config.enumUrl &&
                config.launchUrl && config.logon.logonMethod;
    ResetAgentConfig(&config);
  }
  EXPECT_TRUE(listDropped) << "some failure hit the failover list";
  EXPECT_TRUE(completed) << "past the last allocation the read completes untouched";
}

}  // namespace
}  // namespace kvl::testing
