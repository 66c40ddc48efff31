#pragma once

// Parameter text as sections of items, for changing single items of a parameter set
// before it is read (the command line's --set). Reading it back through TParWriter
// gives text that reads exactly like the original: comments, section names, keys
// (lower-cased) and raw values with their quoting are kept; continuation lines and
// in-line comments are not.

#include <string>
#include <string_view>
#include <vector>

namespace zb {

class TParReader;

struct TParItem {
  std::string Key;  // lower case
  std::string Value;
  bool Quoted = false;
};

struct TParSection {
  std::string Name;  // as written; empty for items before the first section line
  std::vector<TParItem> Items;
};

// Not tied to any reader once parsed. Throws EInvalidParFile from Parse (as the reader
// raises it) and std::invalid_argument from SetItem with a message for the user.
class TParTextEditor {
 public:
  // Reads every item of the reader, which must not have been advanced yet.
  void Parse(TParReader& reader);

  const std::string& Comments() const { return FComments; }
  const std::vector<TParSection>& Sections() const { return FSections; }
  // Whether the text begins with a key rather than a section line.
  bool Foreign() const { return !FSections.empty() && FSections.front().Name.empty(); }

  // Sets one item. `address` is "[layerN.]SECTION[N].KEY" or "layer[N].KEY" (case
  // ignored; N from 1, default 1): "fractal.width", "mapping.magn",
  // "layer2.formula.p_bailout", "transform2.p_x", "layer.opacity". The first item of
  // that key in the section gets the value (and is unquoted); a missing item is added
  // at the end of its section, a missing section at the end of its layer (a
  // missing "fractal" section at the start). Fails for an address that does not read,
  // a layer or a numbered section that the text does not have.
  void SetItem(std::string_view address, std::string_view value);

  // The text as TParWriter writes it (CR LF lines).
  std::string Text() const;

 private:
  std::string FComments;
  std::vector<TParSection> FSections;
};

}  // namespace zb
