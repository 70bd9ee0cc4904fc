// The toolkit's codes as the layer's statuses and back, and the fatal alerts
// a server sends as statuses.
#include "internal.h"

#include <iterator>

namespace seclink::toolkit {

namespace {

struct Row {
  int from;
  uint32_t to;
};

uint32_t lookUp(const Row* rows, size_t count, int from, uint32_t otherwise) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].from == from) return rows[i].to;
  }
  return otherwise;
}

// Toolkit code -> status; any other code is 3.
constexpr Row kCodes[] = {
    {0, 0},   {1, 9},   {3, 4},   {4, 20},  {5, 15},  {7, 15},  {6, 16},  {10, 16}, {11, 16},
    {13, 16}, {8, 30},  {14, 55}, {17, 55}, {15, 45}, {18, 54}, {21, 49}, {22, 49}, {26, 49},
    {27, 49}, {28, 49}, {29, 49}, {30, 49}, {34, 49}, {23, 68}, {24, 70}, {25, 61}, {33, 43},
};

// A failing caller callback's status -> toolkit code; any other is 16.
constexpr Row kStatuses[] = {
    {0, 0},   {4, 3},   {9, 1},   {16, 13}, {44, 13}, {19, 10}, {20, 4},
    {30, 8},  {43, 33}, {45, 15}, {47, 17}, {55, 17}, {49, 21}, {52, 24},
    {70, 24}, {53, 25}, {61, 25}, {54, 18}, {68, 23},
};

// Fatal alert description -> status; any other is 55.
constexpr Row kAlerts[] = {
    {0, 43},  {10, 44}, {20, 45}, {30, 46}, {40, 47}, {42, 49},
    {43, 50}, {44, 51}, {45, 52}, {46, 53}, {47, 54},
};

}  // namespace

std::u16string bytesAsUnits(const char* text) {
  std::u16string units;
  for (const char* p = text; *p != '\0'; ++p)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return units;
}

TlsStatus statusOfToolkitCode(int code) { return lookUp(kCodes, std::size(kCodes), code, 3); }

int toolkitCodeOfStatus(TlsStatus status) {
  return static_cast<int>(lookUp(kStatuses, std::size(kStatuses), static_cast<int>(status), 16));
}

TlsStatus statusOfAlert(int description) {
  return lookUp(kAlerts, std::size(kAlerts), description, 55);
}

}  // namespace seclink::toolkit
