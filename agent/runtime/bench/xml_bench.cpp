// The XML reader over generated application sets of 1,000 and 10,000
// applications (about 2 KB each): look-ups, and a full handler walk that reads
// every application and removes it, as the application-set parser does. The
// same bytes are parsed, and the same values read, by libxml2 and pugixml in
// the same run.
#include "agent/runtime/xml_reader.h"

#include <benchmark/benchmark.h>
#include <ce/testing/device.h>

#ifdef KORVEL_BENCH_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif
#ifdef KORVEL_BENCH_PUGIXML
#include <pugixml.hpp>
#endif

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Each text is built on the first call for its count and kept in the map, so the later calls get
// it without generating it again. The returned reference stays good for the process, because
// std::map does not move its values when another count is added.
const std::string& document(int applications) {
  static std::map<int, std::string> documents;
  std::string& text = documents[applications];
  if (!text.empty()) return text;
  text =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<TarnelProtocol "
      "version=\"1.0\">\n<ResponseAppData>\n"
      "<AppDataSet>\n";
  // The longest value of the set: with the blank and the number 9999 it has 1,505 bytes, which
  // fits the 2,048-byte value buffers of the agent benchmarks.
  const std::string description(1500, 'd');
  for (int i = 0; i < applications; ++i) {
    const std::string n = std::to_string(i);
    text += "<AppData>\n <InName>Application " + n + " &amp; tools</InName>\n <FName>app" + n +
            "</FName>\n <ClientType>vex30</ClientType>\n <Details>\n"
            "  <FileType "
            "name=\"doc\"><FileExtension>.doc</FileExtension><FileExtension>.dot</FileExtension>"
            "</FileType>\n  <FileType name=\"rtf\"><FileExtension>.rtf</FileExtension></FileType>\n"
            "  <Settings appisdisabled=\"false\"><Folder>Office\\Tools</Folder><Description>" +
            description + " " + n +
            "</Description><PublisherName>Korvel</PublisherName></Settings>\n"
            " </Details>\n <Icon>" +
            std::string(200, 'A') + "</Icon>\n</AppData>\n";
  }
  text += "</AppDataSet>\n</ResponseAppData>\n</TarnelProtocol>\n";
  return text;
}

// The function-local static makes one TempDevice for the process: the first Device constructed
// creates it, and it outlives the benchmark that did so. Device itself holds nothing.
struct Device {
  Device() { static ce::testing::TempDevice device; }
};

// What each parser reads of one application.
struct Totals {
  size_t applications = 0;
  size_t bytes = 0;
};

// --- The agent's reader ------------------------------------------------------------

constexpr const char* kAppPaths[] = {"AppData'InName",
                                     "AppData'FName",
                                     "AppData'ClientType",
                                     "AppData'Details'Settings'Folder",
                                     "AppData'Details'Settings'Description",
                                     "AppData'Details'Settings#appisdisabled",
                                     "AppData'Icon"};

// context must stay the first member, because onAppDataSetEnd gets a pointer to it and casts that
// back to Walk to reach the totals.
struct Walk {
  kvl::XmlWalkContext context;
  Totals* totals;
};

// Reads the values of the first application, removes that application and starts again until none
// is left. Because of the removal, index 0 names the next application on each pass; without it the
// loop would not end.
int onAppDataSetEnd(kvl::XmlWalkContext* walk, const char* path) {
  Totals& totals = *reinterpret_cast<Walk*>(walk)->totals;
  const char* found = kvl::XmlFind(walk->document, path, 0);
  if (found == nullptr) return 0;
  // Dropping const is legitimate here because the document is the writable copy made by
  // BM_AgentWalk, not the shared text of document().
  char* set = const_cast<char*>(found);
  static char value[2048];
  while (kvl::XmlFind(set, "AppData", 0) != nullptr) {
    for (const char* p : kAppPaths)
      totals.bytes += std::strlen(kvl::XmlGetValue(set, p, 0, value, sizeof value));
    // An empty value ends the loop. A generated application gives "doc" at 0 and "rtf" at 1, 3
    // bytes each, and the loop stops at 2.
    for (int i = 0;
         *kvl::XmlGetValue(set, "AppData'Details'FileType[#name", i, value, sizeof value); ++i)
      totals.bytes += std::strlen(value);
    ++totals.applications;
    kvl::XmlRemoveElement(set, "AppData", 0);
  }
  return 0;
}

// The tables stand innermost first because a row points at the table of its children and gives
// that table's row count. A row added to kSet or kResponse needs a new count in the row above it,
// one added to kTop a new count in the XmlDispatch call.
constexpr kvl::ElementHandler kSet[] = {{"AppDataSet", kvl::XmlNoStart, onAppDataSetEnd, nullptr, 0,
                                         "TarnelProtocol'ResponseAppData'AppDataSet"}};
constexpr kvl::ElementHandler kResponse[] = {
    {"ResponseAppData", kvl::XmlNoStart, kvl::XmlNoEnd, kSet, 1, "TarnelProtocol'ResponseAppData"}};
constexpr kvl::ElementHandler kTop[] = {
    {"TarnelProtocol", kvl::XmlNoStart, kvl::XmlNoEnd, kResponse, 1, "TarnelProtocol"}};

void BM_AgentWalk(benchmark::State& state) {
  Device device;
  const std::string& text = document(static_cast<int>(state.range(0)));
  // One byte more than the text, for the NUL that the memcpy below takes along. The buffer is
  // allocated outside the timed loop, so the copying is measured but not the allocation.
  std::vector<char> copy(text.size() + 1);
  Totals totals;
  for (auto _ : state) {
    std::memcpy(copy.data(), text.c_str(), text.size() + 1);  // the walk removes what it read
    Walk walk{{copy.data(), "TarnelProtocol'ResponseAppData'AppDataSet", nullptr, nullptr},
              &totals};
    kvl::XmlDispatch(&walk.context, kTop, 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // The totals add up over the iterations, so the quotient is the number of applications read in
  // one walk: 1,000 for Arg(1000) when none was missed.
  state.counters["apps"] = static_cast<double>(totals.applications / state.iterations());
}

// Works on the shared text without a copy, since look-ups remove nothing.
void BM_AgentLookUps(benchmark::State& state) {
  Device device;
  const int applications = static_cast<int>(state.range(0));
  const std::string& text = document(applications);
  char value[2048];
  for (auto _ : state) {
    // Values of the first application, and the name of the last one.
    for (const char* p : kAppPaths) {
      // kAppPaths start at the set, but these look-ups start at the document, so the outer levels
      // go in front. Joining them is part of the measured time.
      const std::string path = std::string("TarnelProtocol'ResponseAppData'AppDataSet'") + p;
      benchmark::DoNotOptimize(
          kvl::XmlGetValue(text.c_str(), path.c_str(), 0, value, sizeof value));
    }
    // The index counts from 0: for 1,000 applications it is 999, the last number document() wrote,
    // with all the other applications in front of it.
    benchmark::DoNotOptimize(
        kvl::XmlGetValue(text.c_str(), "TarnelProtocol'ResponseAppData'AppDataSet'AppData['InName",
                         applications - 1, value, sizeof value));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

#ifdef KORVEL_BENCH_LIBXML2
// Text nodes are passed over, since the line breaks between the generated elements become nodes of
// their own. A null node gives null, so nested calls carry a missing level through to the end.
xmlNodePtr child(xmlNodePtr node, const char* name) {
  for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE &&
        std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0)
      return c;
  return nullptr;
}

// xmlNodeGetContent returns a new string, to be released with xmlFree, in which entities are
// resolved: "Application 7 &amp; tools" counts as 21 bytes. A missing node counts as 0.
size_t contentLength(xmlNodePtr node) {
  if (node == nullptr) return 0;
  xmlChar* content = xmlNodeGetContent(node);
  const size_t n = content ? std::strlen(reinterpret_cast<char*>(content)) : 0;
  xmlFree(content);
  return n;
}

void BM_Libxml2Walk(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  Totals totals;
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    // The parent of the root element is the document node. Starting there lets child() check the
    // root's name like that of the other levels. If parsing fails, set ends up null and the loop
    // below does nothing.
    xmlNodePtr set =
        child(child(xmlDocGetRootElement(doc) ? xmlDocGetRootElement(doc)->parent : nullptr,
                    "TarnelProtocol"),
              "ResponseAppData");
    set = child(set, "AppDataSet");
    for (xmlNodePtr app = set ? set->children : nullptr; app; app = app->next) {
      if (app->type != XML_ELEMENT_NODE) continue;
      xmlNodePtr details = child(app, "Details");
      xmlNodePtr settings = child(details, "Settings");
      totals.bytes +=
          contentLength(child(app, "InName")) + contentLength(child(app, "FName")) +
          contentLength(child(app, "ClientType")) + contentLength(child(settings, "Folder")) +
          contentLength(child(settings, "Description")) + contentLength(child(app, "Icon"));
      xmlChar* disabled = xmlGetProp(settings, reinterpret_cast<const xmlChar*>("appisdisabled"));
      xmlFree(disabled);
      for (xmlNodePtr f = details ? details->children : nullptr; f; f = f->next) {
        if (f->type != XML_ELEMENT_NODE ||
            std::strcmp(reinterpret_cast<const char*>(f->name), "FileType"))
          continue;
        // xmlGetProp returns a copy that has to be freed, or null without the attribute, hence the
        // test before strlen.
        xmlChar* name = xmlGetProp(f, reinterpret_cast<const xmlChar*>("name"));
        totals.bytes += name ? std::strlen(reinterpret_cast<char*>(name)) : 0;
        xmlFree(name);
      }
      ++totals.applications;
    }
    // Freeing inside the loop keeps one tree in memory at a time and makes the tear-down part of
    // the measured time.
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["apps"] = static_cast<double>(totals.applications / state.iterations());
}

// Parses and frees without reading a value, so the difference from BM_Libxml2Walk is the cost of
// the walk.
void BM_Libxml2Parse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
#endif

#ifdef KORVEL_BENCH_PUGIXML
void BM_PugixmlWalk(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  Totals totals;
  for (auto _ : state) {
    pugi::xml_document doc;
    // load_buffer parses its own copy, so the shared text is unchanged for the next iteration.
    doc.load_buffer(text.data(), text.size());
    for (pugi::xml_node app : doc.child("TarnelProtocol")
                                  .child("ResponseAppData")
                                  .child("AppDataSet")
                                  .children("AppData")) {
      pugi::xml_node settings = app.child("Details").child("Settings");
      // pugixml gives an empty string for a missing node or attribute, so strlen needs no null
      // check here.
      totals.bytes += std::strlen(app.child("InName").text().get()) +
                      std::strlen(app.child("FName").text().get()) +
                      std::strlen(app.child("ClientType").text().get()) +
                      std::strlen(settings.child("Folder").text().get()) +
                      std::strlen(settings.child("Description").text().get()) +
                      std::strlen(settings.attribute("appisdisabled").value()) +
                      std::strlen(app.child("Icon").text().get());
      for (pugi::xml_node f : app.child("Details").children("FileType"))
        totals.bytes += std::strlen(f.attribute("name").value());
      ++totals.applications;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["apps"] = static_cast<double>(totals.applications / state.iterations());
}
#endif

}  // namespace

// The Arg values arrive as state.range(0) and set the number of applications.
BENCHMARK(BM_AgentLookUps)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgentWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
#ifdef KORVEL_BENCH_LIBXML2
BENCHMARK(BM_Libxml2Parse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Walk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif
#ifdef KORVEL_BENCH_PUGIXML
BENCHMARK(BM_PugixmlWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
