// Fuzz target for the texts that become paths and the launch files the
// cleanup rewrites: a folder text judged safe never leads out of the folder
// it is joined to; a name judged safe is one component; a marker suffix is
// hex digits to the end of the name; a cookie update leaves a launch file
// either as it was or with exactly the old cookie replaced. The input is up
// to three parts separated by NUL bytes: the text (and the launch file's
// contents), the old cookie and the new cookie.
#include "agent/entries/entries.h"
#include "agent/runtime/ansi_text.h"
#include "fuzz/fuzz_device.h"

#include <ce/file.h>
#include <ce/host/device.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::u16string wideOf(const std::string& text) { return kvl::detail::ansiToWide(text.c_str()); }

bool staysBelow(const std::u16string& joined, const std::u16string& root) {
  std::u16string absolute;
  if (ce::device::normalizePath(joined, absolute) != ce::ERROR_SUCCESS) return true;
  return absolute.size() >= root.size() && absolute.compare(0, root.size(), root) == 0 &&
         (absolute.size() == root.size() || absolute[root.size()] == u'\\');
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  useFuzzDevice();
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3)
      parts.emplace_back();
    else
      parts.back() += static_cast<char>(data[i] == 0 ? 1 : data[i]);
  }
  const std::string& text = parts[0];
  if (text.size() > 600) return 0;

  const std::u16string root = u"\\Root\\Sub";
  if (kvl::IsSafeFolderText(text.c_str())) check(staysBelow(root + u"\\" + wideOf(text), root));
  if (kvl::IsSafeNameText(text.c_str())) {
    check(kvl::IsSafeFolderText(text.c_str()));
    const std::u16string wide = wideOf(text);
    check(wide.find_first_of(u"\\/") == std::u16string::npos);
    check(staysBelow(root + u"\\" + wide, root));
  }
  if (const char* suffix = kvl::MarkerSuffix(text.c_str())) {
    check(suffix >= text.c_str() && suffix < text.c_str() + text.size());
    for (const char* c = suffix; *c; ++c) check(std::isxdigit(static_cast<unsigned char>(*c)));
    check(kvl::IsAgentFileName(text.c_str()));
  }

  if (parts.size() == 3) {
    static const std::string path = [] {
      ce::CreateDirectoryW(u"\\Fuzz", nullptr);
      return std::string("\\Fuzz\\f.qdagent");
    }();
    std::filesystem::path host;
    check(ce::device::resolvePath(u"\\Fuzz\\f.qdagent", host) == ce::ERROR_SUCCESS);
    { std::ofstream(host, std::ios::binary | std::ios::trunc) << text; }
    kvl::FoundLaunchFile found{};
    std::snprintf(found.path, sizeof found.path, "%s", path.c_str());
    std::snprintf(found.displayName, sizeof found.displayName, "%s", "x");
    kvl::Appcln_UpdateLaunchFileCookies(parts[2].c_str(), parts[1].c_str(), "x", &found);
    const std::string after = readFile(host);
    const size_t at = text.find("<ClientCookie name=\"ServerPreferenceInfo\">");
    const std::string& oldCookie = parts[1];
    if (after != text) {
      check(at != std::string::npos && !oldCookie.empty() && !parts[2].empty());
      check(text.compare(at, oldCookie.size(), oldCookie) == 0);
      check(after == text.substr(0, at) + parts[2] + text.substr(at + oldCookie.size()));
    }
  }
  return 0;
}
