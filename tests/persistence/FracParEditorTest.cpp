// Single items of parameter text changed by address ("layer2.mapping.magn").
#include "persistence/FracParEditor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "persistence/FracParameters.h"

namespace zb {
namespace {

// Two layers: the first has a mapping with two transforms and a formula, the second only a
// mapping. All lines end in CR LF.
const char* const kText =
    "; comment\r\n"
    "fractal:\r\n  title=\"A title\" width=64 height=48 layers=2\r\n"
    "layer:\r\n  caption=\"One\"\r\n"
    "mapping:\r\n  center=0/0 magn=1 transforms=2\r\n"
    "transform:\r\n  entry=\"T\" p_x=1\r\n"
    "transform:\r\n  entry=\"T\" p_x=2\r\n"
    "formula:\r\n  entry=\"F\" p_bailout=4\r\n"
    "layer:\r\n  caption=\"Two words\"\r\n"
    "mapping:\r\n  center=1/1 magn=2\r\n";

// Each call parses a fresh copy of kText, so one case's edit cannot leak into the next.
std::string Edited(const char* address, const char* value) {
  TParReader reader{std::string(kText)};
  TParTextEditor editor;
  editor.Parse(reader);
  editor.SetItem(address, value);
  return editor.Text();
}

TEST(ParTextEditor, UnchangedTextReadsAsTheOriginal) {
  TParReader reader{std::string(kText)};
  TParTextEditor editor;
  editor.Parse(reader);
  // Parsing and writing back without an edit reproduces the text byte for byte, comment and CR LF
  // included.
  EXPECT_EQ(editor.Text(), kText);
  EXPECT_FALSE(editor.Foreign());
}

TEST(ParTextEditor, ItemsGoWhereTheAddressSays) {
  struct TCase {
    const char* Address;
    const char* Value;
    const char* Replaced;  // the text's fragment before
    const char* By;        // and after
  };
  // Section names in addresses ignore case. Without "layerN" or a number, the first layer and the
  // first section of that name are meant. A missing key goes at the end of its section's line, and
  // a value holding a blank stays quoted.
  const TCase cases[] = {
      {"fractal.width", "800", "width=64", "width=800"},
      {"FRACTAL.Title", "New", "title=\"A title\"", "title=New"},
      {"mapping.magn", "1e12", "center=0/0 magn=1 ", "center=0/0 magn=1e12 "},
      {"layer1.mapping.magn", "5", "center=0/0 magn=1 ", "center=0/0 magn=5 "},
      {"layer2.mapping.center", "-1/0.5", "center=1/1", "center=-1/0.5"},
      {"layer2.mapping.angle", "30", "center=1/1 magn=2\r\n", "center=1/1 magn=2 angle=30\r\n"},
      {"transform2.p_x", "9", "p_x=2", "p_x=9"},
      {"layer1.transform.p_x", "7", "p_x=1", "p_x=7"},
      {"formula.p_bailout", "16", "p_bailout=4", "p_bailout=16"},
      {"layer.opacity", "80", "caption=\"One\"\r\n", "caption=\"One\" opacity=80\r\n"},
      {"layer2.caption", "Other", "caption=\"Two words\"", "caption=Other"},
      {"layer2.caption", "two words", "caption=\"Two words\"", "caption=\"two words\""},
      // a section the layer lacks goes after its last section
      {"layer2.outside.transfer", "sqrt", "center=1/1 magn=2\r\n",
       "center=1/1 magn=2\r\noutside:\r\n  transfer=sqrt\r\n"},
      {"outside.transfer", "log", "p_bailout=4\r\n", "p_bailout=4\r\noutside:\r\n  transfer=log\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Address) + "=" + c.Value);
    std::string expected = kText;
    // Only the first occurrence is replaced, so each fragment is chosen to begin where the edit
    // belongs (the trailing blank after "magn=1" keeps layer two's "magn=2" out of the match).
    const std::size_t at = expected.find(c.Replaced);
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, std::string(c.Replaced).size(), c.By);
    EXPECT_EQ(Edited(c.Address, c.Value), expected);
  }
}

TEST(ParTextEditor, AddressesThatDoNotFitAreRefused) {
  struct TCase {
    const char* Address;
    const char* Value;
    const char* Message;
  };
  const TCase cases[] = {
      {"width", "1", "'width': expected SECTION.KEY or layerN.SECTION.KEY"},
      {"a.b.c.d", "1", "'a.b.c.d': expected SECTION.KEY or layerN.SECTION.KEY"},
      {"layer3.mapping.magn", "1", "'layer3.mapping.magn': the parameter set has no layer 3"},
      {"layer0.mapping.magn", "1", "'layer0.mapping.magn': 'layer0' does not name a layer"},
      {"sheet2.mapping.magn", "1", "'sheet2.mapping.magn': 'sheet2' does not name a layer"},
      {"transform3.p_x", "1", "'transform3.p_x': the layer has no section 'transform' number 3"},
      {"layer2.fractal.width", "1", "'layer2.fractal.width': the fractal section belongs to no layer"},
      {"mapping.ma gn", "1", "'mapping.ma gn': 'ma gn' is not a key"},
      {"layer.caption", "say \"hi\"", "'layer.caption': a value cannot hold double quotes or line breaks"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Address);
    try {
      // Any address or value that does not fit must raise std::invalid_argument with exactly the
      // message shown; a return counts as failure.
      Edited(c.Address, c.Value);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.Message);
    }
  }
}

TEST(ParTextEditor, ForeignTextIsRecognisedAndNotEdited) {
  // A Fractint-style "reset" line is not this format, so the editor marks the text as foreign and
  // refuses any change to it.
  TParReader reader{std::string("reset type=mandel\r\n")};
  TParTextEditor editor;
  editor.Parse(reader);
  EXPECT_TRUE(editor.Foreign());
  EXPECT_THROW(editor.SetItem("fractal.width", "1"), std::invalid_argument);
}

}  // namespace
}  // namespace zb
