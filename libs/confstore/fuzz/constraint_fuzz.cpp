// Constraint texts and values from profiles, regions and servers: any text
// parses; a value's verdict never crashes; a constraint's first value passes
// it; the glob matcher agrees with a plain dynamic-programming matcher.
// Input: UTF-16LE units, the constraint up to the first NUL unit, the value
// after it.
#include "libs/confstore/internal.h"

#include <ce/utf16.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Whether text[i..] matches pattern[j..], by the table of every suffix pair.
bool referenceMatch(const std::u16string& text, const std::u16string& pattern) {
  size_t n = text.size(), m = pattern.size();
  std::vector<std::vector<char>> match(n + 1, std::vector<char>(m + 1, 0));
  match[n][m] = 1;
  for (size_t j = m; j-- > 0;) match[n][j] = pattern[j] == u'*' && match[n][j + 1];
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      if (pattern[j] == u'*')
        match[i][j] = match[i][j + 1] || match[i + 1][j];
      else
        match[i][j] = ce::foldCase(pattern[j]) == ce::foldCase(text[i]) && match[i + 1][j + 1];
    }
  }
  return match[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2)
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  size_t split = units.find(u'\0');
  std::u16string constraintText = units.substr(0, split);
  std::u16string valueText = split == std::u16string::npos ? u"" : units.substr(split + 1);
  valueText = valueText.substr(0, valueText.find(u'\0'));

  ValueConstraint* constraint = ValueConstraint_parseCopy(constraintText.c_str());
  if (constraint == nullptr) std::abort();
  TypedValue value{};
  TypedValue_fromText(valueText.c_str(), &value);
  int verdict = ValueConstraint_match(constraint, &value);
  if (verdict != 0 && verdict != 1) std::abort();
  TypedValue first{};
  if (ValueConstraint_firstValue(constraint, &first) == 0 &&
      constraint->kind != kConstraintIntegerRanges &&  // "5-1" has no value at all
      ValueConstraint_match(constraint, &first) != 1)
    std::abort();
  ValueConstraint_release(constraint);

  if (constraintText.size() <= 256 && valueText.size() <= 256 &&
      TextGlob_match(valueText.c_str(), constraintText.c_str()) !=
          static_cast<int>(referenceMatch(valueText, constraintText)))
    std::abort();
  return 0;
}
