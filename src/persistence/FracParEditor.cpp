/*
 * Holds a parameter text as an ordered list of sections and their items so that single items can
 * be changed and the text written out again. Parse fills the comments and sections from a reader,
 * SetItem resolves an address to a section within a layer's range and changes or adds one item
 * there, and Text writes everything back through TParWriter. A layer is set only by position: a
 * "layer" section starts it and the next "layer" or "fractal" section ends it.
 */
#include "persistence/FracParEditor.h"

#include <charconv>
#include <stdexcept>
#include <tuple>

#include "persistence/FracParameters.h"
#include "shell/CommonText.h"

namespace zb {
namespace {

// "name" or "name" + a 1-based number: the name and the number (1 when absent, 0 when
// the number does not read).
std::pair<std::string, int> SplitNumber(std::string_view part) {
  // Scans back over trailing digits: "layer2" gives ("layer", 2), "layer" gives ("layer", 1), and
  // an all-digit "12" gives ("", 12).
  std::size_t digits = part.size();
  while (digits > 0 && part[digits - 1] >= '0' && part[digits - 1] <= '9') --digits;
  if (digits == part.size()) return {std::string(part), 1};
  int number = 0;
  const auto result = std::from_chars(part.data() + digits, part.data() + part.size(), number);
  // A number that from_chars cannot hold (out of range) becomes 0, which every caller refuses as a
  // layer or section number.
  if (result.ec != std::errc() || result.ptr != part.data() + part.size()) number = 0;
  return {std::string(part.substr(0, digits)), number};
}

// Rejects the characters that would end or break a key in parameter text: blanks, '=', ':',
// quotes, ';', backslash and line breaks.
bool IsKeyText(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c == ' ' || c == '\t' || c == '=' || c == ':' || c == '"' || c == ';' || c == '\\' || c == '\r' ||
        c == '\n')
      return false;
  return true;
}

// The message leads with the quoted address, e.g. "'mapping.magn': ...".
[[noreturn]] void Refuse(std::string_view address, const std::string& why) {
  throw std::invalid_argument("'" + std::string(address) + "': " + why);
}

}  // namespace

void TParTextEditor::Parse(TParReader& reader) {
  FComments = reader.Comments();
  FSections.clear();
  // An empty key marks a section line. A non-empty first key means items come before any section,
  // so an unnamed section is opened for them, which Foreign() then reports.
  std::string key = reader.NextKey();
  if (!key.empty()) FSections.push_back({});
  while (!reader.AtEnd()) {
    if (key.empty()) {
      FSections.push_back({reader.SectionText(), {}});
    } else {
      FSections.back().Items.push_back({key, reader.ReadString(), reader.Quoted()});
    }
    key = reader.NextKey();
  }
}

void TParTextEditor::SetItem(std::string_view address, std::string_view value) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = address.find('.', start);
    // Each dot-separated part is lower-cased, so section and key matching below ignores case and
    // keys are stored lower case.
    parts.push_back(NameLower(address.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) Refuse(address, "expected SECTION.KEY or layerN.SECTION.KEY");
  const std::string key = parts.back();
  if (!IsKeyText(key)) Refuse(address, "'" + key + "' is not a key");
  // Values are always written unquoted, so a double quote or a line break could not be read back.
  for (const char c : value)
    if (c == '"' || c == '\r' || c == '\n')
      Refuse(address, "a value cannot hold double quotes or line breaks");

  // The layer and the section within it.
  int layer = 1;
  std::string section;
  int sectionNumber = 1;
  const auto [first, firstNumber] = SplitNumber(parts[0]);
  if (parts.size() == 3) {
    if (first != "layer" || firstNumber < 1) Refuse(address, "'" + parts[0] + "' does not name a layer");
    layer = firstNumber;
    std::tie(section, sectionNumber) = SplitNumber(parts[1]);
  } else {
    section = first;
    sectionNumber = firstNumber;
    // The two-part form "layerN.KEY" addresses the layer section itself: "layer2.opacity" gives
    // layer 2 and the first "layer" section of that layer.
    if (section == "layer") {
      layer = sectionNumber;
      sectionNumber = 1;
    }
  }
  if (!IsKeyText(section) || sectionNumber < 1)
    Refuse(address, "'" + parts[parts.size() - 2] + "' is not a section");
  // "fractal" is looked up over the whole list, so a layer prefix or a section number other than 1
  // has no meaning for it.
  if (section == "fractal" && (parts.size() == 3 || sectionNumber != 1))
    Refuse(address, "the fractal section belongs to no layer");
  // In a foreign text, items come before any section line, which this layout cannot address.
  if (Foreign()) Refuse(address, "the parameter set is a foreign one");

  // The range of sections the item may go to.
  std::size_t begin = 0, end = FSections.size();
  if (section != "fractal") {
    int seen = 0;
    // begin stays at size() until the Nth "layer" section is found. The range then ends at the
    // next "layer" or "fractal" section after it, else at the end of the list.
    begin = end;
    for (std::size_t i = 0; i < FSections.size(); ++i) {
      const std::string name = NameLower(FSections[i].Name);
      if (name == "layer" && ++seen == layer)
        begin = i;
      else if (begin != FSections.size() && i > begin && (name == "layer" || name == "fractal")) {
        end = i;
        break;
      }
    }
    if (begin == FSections.size()) Refuse(address, FormatText("the parameter set has no layer %d", layer));
  }

  // The section: the Nth of that name in the range.
  std::size_t target = end;
  int seen = 0;
  for (std::size_t i = begin; i < end; ++i)
    if (NameLower(FSections[i].Name) == section && ++seen == sectionNumber) {
      target = i;
      break;
    }
  if (target == end) {
    // Only a missing first section of a name is created: asking for "transform3" when the layer
    // has one "transform" section fails instead of adding sections.
    if (seen > 0 || sectionNumber != 1)
      Refuse(address, FormatText("the layer has no section '%s' number %d", section.c_str(), sectionNumber));
    if (section == "fractal") {
      // The fractal section is placed first, ahead of every layer.
      target = 0;
      FSections.insert(FSections.begin(), TParSection{"fractal", {}});
    } else {
      // after the last section of that name, else at the end of the layer
      std::size_t at = end;
      for (std::size_t i = begin; i < end; ++i)
        if (NameLower(FSections[i].Name) == section) at = i + 1;
      target = at;
      FSections.insert(FSections.begin() + static_cast<std::ptrdiff_t>(at), TParSection{section, {}});
    }
  }
  for (TParItem& item : FSections[target].Items)
    if (item.Key == key) {
      item.Value = std::string(value);
      // The new value is written unquoted, whatever the original quoting was.
      item.Quoted = false;
      return;
    }
  FSections[target].Items.push_back({key, std::string(value), false});
}

std::string TParTextEditor::Text() const {
  TParWriter writer;
  if (!FComments.empty()) writer.WriteComment(FComments);
  for (const TParSection& section : FSections) {
    // The unnamed leading section writes no section line. Its items come right after the comments.
    if (!section.Name.empty()) writer.WriteSection(section.Name);
    for (const TParItem& item : section.Items) {
      if (item.Quoted)
        writer.WriteString(item.Key, item.Value);
      else
        writer.WriteIdentifier(item.Key, item.Value);
    }
  }
  writer.Finish();
  return writer.Text();
}

}  // namespace zb
