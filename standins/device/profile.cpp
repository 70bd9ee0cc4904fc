// device profile: shows the device profile, or changes some of its
// "key = value" lines. A value the device cannot take is refused and the
// profile left as it was.
#include "tool.h"

#include <ce/host/device.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace device_tool {
namespace {

namespace fs = std::filesystem;

struct Line {
  std::string key;  // empty for comments
  std::string text;
};

std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

std::vector<Line> readLines(const fs::path& file) {
  std::vector<Line> lines;
  std::ifstream in(file);
  std::string text;
  while (std::getline(in, text)) {
    size_t eq = text.find('=');
    bool setting = !text.empty() && text[0] != '#' && eq != std::string::npos;
    lines.push_back({setting ? trim(text.substr(0, eq)) : std::string(), text});
  }
  return lines;
}

std::string valueOf(const std::vector<Line>& lines, const std::string& key) {
  for (const auto& line : lines)
    if (line.key == key) return trim(line.text.substr(line.text.find('=') + 1));
  return {};
}

bool writeText(const fs::path& file, const std::string& text) {
  fs::path temp = file;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  return !ec;
}

std::string joined(const std::vector<Line>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.text + "\n";
  return text;
}

// Two spellings of one value: the same text without blanks, or the same number.
bool sameValue(const std::string& given, const std::string& kept) {
  auto squeeze = [](std::string s) {
    std::erase(s, ' ');
    return s;
  };
  if (squeeze(given) == squeeze(kept)) return true;
  char* endGiven = nullptr;
  char* endKept = nullptr;
  double a = std::strtod(given.c_str(), &endGiven);
  double b = std::strtod(kept.c_str(), &endKept);
  return !given.empty() && !kept.empty() && *endGiven == 0 && *endKept == 0 && a == b;
}

}  // namespace

int runProfile(const Args& args) {
  // A program of the device may turn the display while the tool rewrites the
  // file; the lock keeps either change from being lost.
  ce::device::ProfileLock lock;
  const fs::path& root = ce::device::root();
  fs::path file = root / "profile";
  std::vector<Line> lines = readLines(file);
  std::string before = joined(lines);

  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& arg : args) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos)
      return complain(kWrongUse, "profile takes key=value, not \"" + arg + "\"");
    std::string key = trim(arg.substr(0, eq)), value = trim(arg.substr(eq + 1));
    bool known = false;
    for (auto& line : lines)
      if (line.key == key) {
        line.text = key + " = " + value;
        known = true;
      }
    if (!known) return complain(kWrongUse, "unknown profile key \"" + key + "\"");
    changes.emplace_back(key, value);
  }

  if (!changes.empty()) {
    // Written, read back as the device reads it and written again in the
    // device's own form; a value the device ignored means a bad value.
    std::string error;
    if (!writeText(file, joined(lines))) return complain(kFailed, "cannot write " + file.string());
    ce::device::resetCache();
    if (!ce::device::writeProfile(root, ce::device::profile(), &error)) {
      writeText(file, before);
      return complain(kFailed, error);
    }
    std::vector<Line> kept = readLines(file);
    for (const auto& [key, value] : changes) {
      if (sameValue(value, valueOf(kept, key))) continue;
      writeText(file, before);
      ce::device::resetCache();
      return complain(kWrongUse, "the device cannot take " + key + " = " + value);
    }
    lines = kept;
  }
  std::fputs(joined(lines).c_str(), stdout);
  return kDone;
}

}  // namespace device_tool
