// Sections of a document in parameter text: the formula sections with their
// parameters and kind keys, the mapping with its transformations.
#include "persistence/FracDocumentParams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "compiler/CompLexical.h"
#include "compiler/CompParameters.h"
#include "model/FracColoring.h"
#include "model/FracFormula.h"
#include "model/FracLayer.h"
#include "model/FracMain.h"
#include "model/FracMapping.h"
#include "model/FracTransform.h"
#include "persistence/FracParameters.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

const char* const kParamFormula =
    "init:\n  z = 0\nloop:\n  z = @fn(z) + @seed * real(@scale)\nbailout:\n  |z| < @limit\n"
    "default:\n"
    "  param seed\n    default = (0.5, -0.25)\n  endparam\n"
    "  float param limit\n    default = 4\n  endparam\n"
    "  int param mode\n    enum = \"one\" \"two\" \"three\"\n  endparam\n"
    "  bool param smooth\n  endparam\n"
    "  color param tint\n    default = rgb(1, 0, 0)\n  endparam\n"
    "  param scale\n    default = (1, 0)\n  endparam\n"
    "  func fn\n    default = sqr()\n  endfunc\n";
const char* const kColoring =
    "final:\n  #index = @shift\ndefault:\n  float param shift\n    default = 0.5\n  endparam\n";
const char* const kTransform =
    "transform:\n  #pixel = #pixel * @factor\ndefault:\n  param factor\n    default = (2, 0)\n  endparam\n";
const char* const kBroken = "loop:\n  z = = 1\n";

// Reader that records its hook calls.
class THookReader : public TParReader {
 public:
  using TParReader::TParReader;
  bool LocateFormula(std::string& file, std::string& entry) override {
    Located.push_back(file + "|" + entry);
    if (!Redirect.empty()) file = Redirect;
    return !Redirect.empty();
  }
  void FormulaProblem(const std::string& entry, const std::string& file) override {
    Problems.push_back(entry + "|" + fs::path(file).filename().string());
  }
  void ParameterMissing(const std::string& name, const std::string& entry, const std::string&) override {
    Missing.push_back(name + "|" + entry);
  }
  std::string Redirect;
  std::vector<std::string> Located;
  std::vector<std::string> Problems;
  std::vector<std::string> Missing;
};

// A folder with one formula file ("lib.zfm") holding the entries above.
class SectionFixture : public ::testing::Test {
 protected:
  // Names the folder after the process id and the current test, so separate processes and separate
  // tests never share one. The remove_all call first clears anything left under that name, so the
  // file written below is the only thing the folder holds.
  SectionFixture() {
    FFolder = fs::temp_directory_path() / ("zb-params-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    FFile = (FFolder / "lib.zfm").string();
    // Writes the four entries Par, Col, Xf and Broken, each as "Name {", its body and "}". Every
    // test selects its entries from this single file by name.
    std::ofstream(FFile, std::ios::binary) << "Par {\n"
                                           << kParamFormula << "}\nCol {\n"
                                           << kColoring << "}\nXf {\n"
                                           << kTransform << "}\nBroken {\n"
                                           << kBroken << "}\n";
  }
  // Sets the error manager's current value back to null, so the next test does not start with what
  // this one set.
  ~SectionFixture() override {
    ErrorManager().SetCurrent(nullptr);
    // The error_code overload reports a failed removal instead of throwing, so a leftover file
    // cannot throw out of the destructor.
    std::error_code error;
    fs::remove_all(FFolder, error);
  }

  // Positions a reader on the first section line of `text`.
  static void Start(TParReader& reader) {
    // NextKey returns an empty key while the reader stands on a section line. Being static, this
    // helper's failed ASSERT only returns from the helper, not from the calling test.
    ASSERT_EQ(reader.NextKey(), "");
    ASSERT_FALSE(reader.AtEnd());
  }

  // Finish is called before Text is taken. Every expected string below ends in "\r\n".
  std::string Written(std::string_view section, TAbstractFormula& formula, unsigned flags = 0) {
    TParWriter writer;
    WriteFormulaSection(writer, section, formula, flags);
    writer.Finish();
    return writer.Text();
  }

  // Writes the fixture file with its full folder, so no redirect is needed. For example,
  // Section("inside", "Col", "") gives "inside:\r\n  filename=\"<folder>/lib.zfm\" entry=\"Col\"
  // \r\n", with a space left before the line end.
  std::string Section(const std::string& section, const std::string& entry, const std::string& keys) {
    return section + ":\r\n  filename=\"" + FFile + "\" entry=\"" + entry + "\" " + keys + "\r\n";
  }

  fs::path FFolder;
  std::string FFile;
};

// Sets a value for every kind of parameter in Par, then writes with kParWriteNoFolders and reads
// the text back.
TEST_F(SectionFixture, FormulaSectionWritesKeysInOrderAndReadsBackEveryParameterKind) {
  TFormula source;
  source.SelectEntry(FFile, "Par");
  ASSERT_FALSE(source.HasError()) << source.ErrorText();
  TParamList& p = source.Params();
  ASSERT_TRUE(p.Find("seed")->GetValue()->SetText("-1.5/2"));
  ASSERT_TRUE(p.Find("limit")->GetValue()->SetText("1E-5"));
  ASSERT_TRUE(p.Find("mode")->GetValue()->SetText("three"));
  ASSERT_TRUE(p.Find("smooth")->GetValue()->SetText("yes"));
  ASSERT_TRUE(p.Find("tint")->GetValue()->SetText("2164195328"));
  ASSERT_TRUE(p.Find("fn", kFunctionParams)->GetValue()->SetText("cos"));
  ASSERT_TRUE(source.MaxIterations().SetText("2500"));
  ASSERT_TRUE(source.Periodicity().SetText("rough"));
  // The quotes inside the caption do not survive: the text expects caption="My own caption".
  source.SetCaption("My \"own\" caption");

  const std::string text = Written("formula", source, kParWriteNoFolders);
  // Key order as expected: caption, maxiter and percheck first; then filename and entry; then the
  // p_ keys in declaration order (including p_scale, which was never set); and last the f_ key for
  // the function.
  EXPECT_EQ(text,
            "formula:\r\n  caption=\"My own caption\" maxiter=2500 percheck=rough\r\n"
            "  filename=\"lib.zfm\" entry=\"Par\" p_seed=-1.5/2 p_limit=1E-5\r\n"
            "  p_mode=three p_smooth=yes p_tint=2164195328 p_scale=1/0 f_fn=cos\r\n");

  TFormula copy;
  THookReader reader(text);
  // The written filename has no folder, so the hook must point the reader at the fixture's file.
  reader.Redirect = FFile;
  Start(reader);
  ReadFormulaSection(reader, copy, {});
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_TRUE(reader.Missing.empty());
  EXPECT_TRUE(reader.Problems.empty());
  EXPECT_EQ(copy.Caption(), "My own caption");
  EXPECT_EQ(copy.MaxIterations().Value(), 2500);
  // The text "rough" reads back as the value 3.
  EXPECT_EQ(copy.Periodicity().Value(), 3);
  for (const char* name : {"seed", "limit", "mode", "smooth", "tint", "scale"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(copy.Params().Find(name, kValueParams)->ValueText(), p.Find(name, kValueParams)->ValueText());
  }
  EXPECT_EQ(copy.Params().Find("fn", kFunctionParams)->ValueText(), "cos");
  // Writing the copy gives back the same text, byte for byte.
  EXPECT_EQ(Written("formula", copy, kParWriteNoFolders), text);
}

// An untouched formula leaves out caption, percheck and adjust, yet writes maxiter=100.
// kParWritePreset makes the caption appear.
TEST_F(SectionFixture, DefaultsAreLeftOutAndTheNoFoldersFlagDropsTheFolder) {
  TFormula formula;
  formula.SelectEntry(FFile, "Par");
  const std::string text = Written("formula", formula, kParWriteNoFolders);
  EXPECT_EQ(text.find("caption="), std::string::npos);
  EXPECT_EQ(text.find("percheck="), std::string::npos);
  EXPECT_EQ(text.find("adjust="), std::string::npos);
  EXPECT_NE(text.find("maxiter=100 filename=\"lib.zfm\" entry=\"Par\""), std::string::npos) << text;
  EXPECT_NE(Written("formula", formula, kParWritePreset).find("caption="), std::string::npos);

  TOutsideColoring outside;
  // An untouched outside colouring still writes transfer=linear. An untouched transformation
  // writes only its section line, and disabling it adds enabled=no.
  EXPECT_EQ(Written("outside", outside), "outside:\r\n  transfer=linear\r\n");
  TInsideColoring inside;
  ASSERT_TRUE(inside.Density().SetText("2.5"));
  ASSERT_TRUE(inside.Offset().SetText("40"));
  ASSERT_TRUE(inside.RepeatGradient().SetText("no"));
  ASSERT_TRUE(inside.SolidColor().SetText("4294901760"));
  EXPECT_EQ(Written("inside", inside),
            "inside:\r\n  density=2.5 transfer=none offset=40 repeat=no solid=4294901760\r\n");
  TTransform transform;
  EXPECT_EQ(Written("transform", transform), "transform:\r\n");
  ASSERT_TRUE(transform.EnabledValue().SetText("no"));
  EXPECT_EQ(Written("transform", transform), "transform:\r\n  enabled=no\r\n");
}

// Bad keys are each reported and then skipped. nothere does not exist, seed gets a value it cannot
// take, and f_limit names a value parameter as a function, reported as "limit". Reports come in
// key order, and the valid keys after them still apply.
TEST_F(SectionFixture, MissingParametersAreReportedAndTheRestOfTheSectionIsRead) {
  TFormula formula;
  THookReader reader(
      Section("formula", "Par", "p_nothere=1 p_limit=7 p_seed=notanumber f_limit=sin f_fn=cosh") +
      "  maxiter=321\r\ninside:\r\n");
  Start(reader);
  ReadFormulaSection(reader, formula, {});
  EXPECT_EQ(reader.Missing, (std::vector<std::string>{"nothere|Par", "seed|Par", "limit|Par"}));
  EXPECT_EQ(formula.Params().Find("limit")->ValueText(), "7");
  EXPECT_EQ(formula.Params().Find("fn", kFunctionParams)->ValueText(), "cosh");
  EXPECT_EQ(formula.MaxIterations().Value(), 321);
  // The read stops at the next section line, which is left for the caller.
  EXPECT_EQ(reader.SectionName(), "inside");  // stops on the next section line
}

// Covers an entry that fails to compile, an entry that is absent, and a file in a folder that does
// not exist. Each gives exactly one problem report and no missing-parameter reports, even though
// p_limit is present. maxiter is still read.
TEST_F(SectionFixture, CompileProblemsAndMissingEntriesGoToTheHookAndTheReadGoesOn) {
  struct Case {
    const char* Entry;
    const char* File;  // empty: the fixture's file
  };
  const Case cases[] = {{"Broken", ""}, {"NoSuchEntry", ""}, {"Par", "/nonexistent/folder/none.zfm"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Entry);
    // An empty File text selects the fixture's file.
    const std::string file = *c.File ? c.File : FFile;
    TFormula formula;
    THookReader reader("formula:\r\n  filename=\"" + file + "\" entry=\"" + c.Entry +
                       "\" p_limit=3 maxiter=77\r\n");
    Start(reader);
    ReadFormulaSection(reader, formula, {});
    ASSERT_EQ(reader.Problems.size(), 1u);
    EXPECT_EQ(reader.Problems[0], std::string(c.Entry) + "|" + fs::path(file).filename().string());
    EXPECT_TRUE(reader.Missing.empty());
    EXPECT_EQ(formula.MaxIterations().Value(), 77);
  }
}

// The hook is asked with the name exactly as written. The file it returns becomes the formula's
// FileName.
TEST_F(SectionFixture, LocateFormulaMayRedirectTheFile) {
  TFormula formula;
  THookReader reader("formula:\r\n  filename=\"elsewhere.zfm\" entry=\"Par\" p_limit=9\r\n");
  reader.Redirect = FFile;
  Start(reader);
  ReadFormulaSection(reader, formula, {});
  EXPECT_EQ(reader.Located, (std::vector<std::string>{"elsewhere.zfm|Par"}));
  EXPECT_TRUE(reader.Problems.empty());
  EXPECT_EQ(formula.FileName(), FFile);
  EXPECT_EQ(formula.Params().Find("limit")->ValueText(), "9");
}

// A section with no keys resets density to "1", transfer to 0 and shift to its default of 0.5,
// undoing the changes made just before. The solid colour comes from context.DefaultSolid.
TEST_F(SectionFixture, ReadingResetsKindSettingsAndParametersThatTheTextLeavesOut) {
  TInsideColoring coloring;
  coloring.SelectEntry(FFile, "Col");
  ASSERT_TRUE(coloring.Density().SetText("3"));
  ASSERT_TRUE(coloring.Params().Find("shift")->GetValue()->SetText("0.75"));
  TFormulaSectionContext context;
  context.DefaultSolid = 0x80FF0000u;
  THookReader reader(Section("inside", "Col", ""));
  Start(reader);
  ReadFormulaSection(reader, coloring, context);
  EXPECT_EQ(coloring.Density().Value(), "1");
  EXPECT_EQ(coloring.Transfer().Value(), 0);
  EXPECT_EQ(coloring.SolidColor().Value(), 0x80FF0000u);  // the layer's old solid colour
  EXPECT_EQ(coloring.Params().Find("shift")->ValueText(), "0.5");
}

TEST_F(SectionFixture, MalformedKindValuesFailWithThePosition) {
  struct Case {
    const char* Section;
    const char* Keys;
  };
  const Case cases[] = {
      {"formula", "maxiter=many"}, {"formula", "percheck=sometimes"}, {"formula", "adjust=maybe"},
      {"inside", "transfer=wavy"}, {"outside", "density=x"},          {"transform", "enabled=perhaps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Keys);
    TFormula formula;
    TInsideColoring inside;
    TOutsideColoring outside;
    TTransform transform;
    const std::string section = c.Section;
    // Each branch is cast to the common base, so the conditional expression has a single type.
    TAbstractFormula& target = section == "formula"   ? static_cast<TAbstractFormula&>(formula)
                               : section == "inside"  ? static_cast<TAbstractFormula&>(inside)
                               : section == "outside" ? static_cast<TAbstractFormula&>(outside)
                                                      : static_cast<TAbstractFormula&>(transform);
    THookReader reader(section + ":\r\n  " + c.Keys + "\r\n");
    Start(reader);
    // Each case is malformed in exactly one key. Every case must throw EInvalidParFile.
    EXPECT_THROW(ReadFormulaSection(reader, target, {}), EInvalidParFile);
  }
}

// With adjust=yes, maxiter becomes the reference iteration count, and the context's magnification
// becomes the reference magnification.
TEST_F(SectionFixture, AdjustTakesTheMappingsMagnificationAsReference) {
  TFormula formula;
  TFormulaSectionContext context;
  context.Magnification = 1000;
  THookReader reader("formula:\r\n  maxiter=250 adjust=yes\r\n");
  Start(reader);
  ReadFormulaSection(reader, formula, context);
  EXPECT_TRUE(formula.AdjustIterations());
  EXPECT_EQ(formula.ReferenceIterations(), 250);
  EXPECT_EQ(formula.ReferenceMagnification(), 1000.0L);
}

TEST_F(SectionFixture, MappingWithTransformsRoundTrips) {
  TMapping mapping;
  ASSERT_TRUE(mapping.Center().SetText("-0.75/0.125"));
  ASSERT_TRUE(mapping.Magnification().SetText("2.5E20"));
  ASSERT_TRUE(mapping.RotationAngle().SetText("30"));
  for (int i = 0; i < 2; ++i) {
    auto transform = std::make_unique<TTransform>();
    transform->SelectEntry(FFile, "Xf");
    mapping.Transforms().Add(std::move(transform));
  }
  // Items returns the base type, so the cast reaches EnabledValue.
  ASSERT_TRUE(static_cast<TTransform&>(mapping.Transforms().Items(1)).EnabledValue().SetText("no"));
  ASSERT_TRUE(mapping.Transforms().Items(0).Params().Find("factor")->GetValue()->SetText("3/1"));

  TParWriter writer;
  WriteMapping(writer, mapping, 0);
  writer.Finish();
  const std::string text = writer.Text();
  // Only the part before the first transform section is compared. The header carries the count as
  // transforms=2.
  EXPECT_EQ(text.substr(0, text.find("transform:")),
            "mapping:\r\n  center=-0.75/0.125 magn=2.5E20 angle=30 transforms=2\r\n");

  // Reading trims the transformation list to the written count: three become two.
  TMapping copy;  // starts with three transformations: the surplus one goes
  for (int i = 0; i < 3; ++i) copy.Transforms().Add(std::make_unique<TTransform>());
  THookReader reader(text);
  Start(reader);
  ReadMapping(reader, copy, 0xFF000000u);
  EXPECT_TRUE(reader.AtEnd());
  ASSERT_EQ(copy.Transforms().Count(), 2);
  EXPECT_EQ(copy.Transforms().Items(0).Params().Find("factor")->ValueText(), "3/1");
  EXPECT_FALSE(copy.Transforms().Items(1).Enabled());
  TParWriter again;
  WriteMapping(again, copy, 0);
  again.Finish();
  EXPECT_EQ(again.Text(), text);

  // kParWriteNoTransforms writes a "location" section with no transforms key and no transform
  // sections.
  TParWriter preview;
  WriteMapping(preview, mapping, kParWriteNoTransforms);
  preview.Finish();
  EXPECT_EQ(preview.Text(), "location:\r\n  center=-0.75/0.125 magn=2.5E20 angle=30\r\n");
}

// Each case reads a mapping section that either must throw EInvalidParFile or must leave the
// stated number of transformations. The centre is checked to be reset to 0/0 after each passing
// read.
TEST_F(SectionFixture, MappingDefaultsAndTransformCountsThatDoNotMatchFail) {
  struct Case {
    const char* Text;
    bool Fails;
    int Transforms;
  };
  // The key numtransforms is accepted like transforms. Failing cases: more transform sections than
  // the count; a formula section arriving before the count is reached; a count of 1000000 or -1; a
  // magnification that overflows or is nan; an infinite angle; and a centre that is not a number.
  // A location section takes no transformations, even when it gives a count.
  const Case cases[] = {
      {"mapping:\r\n  skew=5\r\n", false, 0},
      {"mapping:\r\n  numtransforms=1\r\ntransform:\r\n", false, 1},
      {"mapping:\r\n  transforms=1\r\ntransform:\r\ntransform:\r\n", true, 0},
      {"mapping:\r\n  transforms=2\r\ntransform:\r\nformula:\r\n", true, 0},
      {"mapping:\r\n  transforms=1000000\r\n", true, 0},
      {"mapping:\r\n  transforms=-1\r\n", true, 0},
      {"location:\r\n  transforms=1\r\ntransform:\r\n", false, 0},  // a preview has none
      {"mapping:\r\n  magn=1e99999\r\n", true, 0},
      {"mapping:\r\n  magn=nan\r\n", true, 0},
      {"mapping:\r\n  angle=inf\r\n", true, 0},
      {"mapping:\r\n  center=1/x\r\n", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TMapping mapping;
    // Starting the centre at 5/5 shows that a passing read resets it to 0/0.
    ASSERT_TRUE(mapping.Center().SetText("5/5"));
    THookReader reader(c.Text);
    Start(reader);
    if (c.Fails) {
      EXPECT_THROW(ReadMapping(reader, mapping, 0xFF000000u), EInvalidParFile);
      continue;
    }
    ReadMapping(reader, mapping, 0xFF000000u);
    EXPECT_EQ(mapping.Transforms().Count(), c.Transforms);
    EXPECT_EQ(mapping.Center().ValueText(), "0/0");
  }
}

}  // namespace
}  // namespace zb

namespace zb {
namespace {

// A document with two layers, each with a formula from the fixture's file.
class DocumentFixture : public SectionFixture {
 protected:
  // Builds a 320 by 200 document with two layers, one formula per layer and a transformation on
  // the top layer. The comments hold $calctime for the writer to replace.
  void Build(TCustomFractal& fractal) {
    fractal.SetImageSize(320, 200);
    fractal.SetComments("made by hand\r\ntook $calctime");
    TLayer& bottom = fractal.Layers().Items(0);  // a new document has one layer
    bottom.SetCaption("Bottom");
    TLayer& top = fractal.AddLayer("Top \"quoted\"");
    bottom.Formula().SelectEntry(FFile, "Par");
    top.InsideColoring().SelectEntry(FFile, "Col");
    ASSERT_TRUE(top.MergeMode().SetText("multiply"));
    ASSERT_TRUE(top.Opacity().SetText("75"));
    top.SetMask(true);
    top.SetEditable(false);
    top.SetDrawingMethod(2);
    auto transform = std::make_unique<TTransform>();
    transform->SelectEntry(FFile, "Xf");
    top.Mapping().Transforms().Add(std::move(transform));
    // The centre carries more digits than a double holds, so the round trip must keep the text.
    ASSERT_TRUE(
        top.Mapping().Center().SetText("-0.7436438870371587048934/0.131825904205311970493132056385139"));
    fractal.Animation().SetFrameCount(250);
  }
  static std::string Text(TCustomFractal& fractal, unsigned flags) {
    TParWriter writer;
    // The expected comment line shows 6125 written as 0:01:01.25, so the count is in hundredths of
    // a second.
    WriteDocument(writer, fractal, flags, {6125, false});
    return writer.Text();
  }
};

TEST_F(DocumentFixture, WriteReadWriteGivesTheSameText) {
  // Each flag set must give text that reads back and writes out unchanged.
  for (unsigned flags : {kParWriteFileFlags, kParWriteHistoryFlags, kParWriteDuplicateFlags}) {
    SCOPED_TRACE(flags);
    TCustomFractal source;
    Build(source);
    const std::string text = Text(source, flags);
    TCustomFractal copy;
    THookReader reader(text);
    reader.Redirect = FFile;  // file names may be written without folders
    ASSERT_TRUE(ReadDocument(reader, copy, kParReadImageSize | kParReadResolution | kParReadGamma));
    EXPECT_TRUE(reader.Problems.empty());
    EXPECT_TRUE(reader.Missing.empty());
    EXPECT_EQ(copy.Width(), 320);
    ASSERT_EQ(copy.Layers().Count(), 2);
    // In the read copy, index 0 is the top layer.
    TLayer& top = copy.Layers().Items(0);
    EXPECT_EQ(top.Caption(), "Top quoted");
    EXPECT_EQ(top.MergeMode().ValueText(), "multiply");
    EXPECT_TRUE(top.Mask());
    // The layer is read back as editable only when kParWriteEditable was absent from the write
    // flags.
    EXPECT_EQ(top.Editable(), (flags & kParWriteEditable) == 0);
    EXPECT_EQ(top.Mapping().Transforms().Count(), 1);
    EXPECT_EQ(copy.Animation().FrameCount(), 250);
    EXPECT_EQ(Text(copy, flags), text);
  }
}

// A formula parameter with keys (a Julia morph) keeps them through the read and the
// recheck that follows it, counts among the document's key frames, and follows the
// current frame like the mapping does.
TEST_F(DocumentFixture, AnimatedFormulaParametersFollowTheFrames) {
  // Keyed values join "value@#position" pairs with LL. seed runs from 0.5/0 at #0 to 1.5/-2 at
  // #1920, and shift has a key at #960.
  const std::string text = "fractal:\r\n  layers=1 frames=5 fps=10\r\nlayer:\r\n" +
                           Section("formula", "Par", "p_seed=\"0.5/0@#0LL1.5/-2@#1920\" p_limit=9") +
                           Section("outside", "Col", "p_shift=\"0.25@#0LL0.75@#960\"");
  TCustomFractal fractal;
  THookReader reader(text);
  ASSERT_TRUE(ReadDocument(reader, fractal, kParReadImageSize));
  EXPECT_TRUE(reader.Missing.empty());
  TLayer& layer = fractal.Layers().Items(0);
  TParam* seed = layer.Formula().Params().Find("seed", kValueParams);
  TParam* shift = layer.OutsideColoring().Params().Find("shift", kValueParams);
  ASSERT_TRUE(seed && shift);
  EXPECT_EQ(seed->GetValue()->GetText(), "\"0.5/0@#0LL1.5/-2@#1920\"");
  EXPECT_EQ(layer.Formula().Params().Find("limit", kValueParams)->ValueText(), "9");

  std::vector<int> frames;
  for (const TAnimationGlobalKey& key : fractal.Animation().GlobalKeys()) frames.push_back(key.Frame);
  // With five frames, positions #0, #960 and #1920 come out as frames 1, 3 and 5. The three keys
  // merge into the document's list.
  EXPECT_EQ(frames, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(seed->ValueText(), "0.5/0");
  fractal.Animation().SetCurrentFrame(5);
  EXPECT_EQ(seed->ValueText(), "1.5/-2");
  EXPECT_EQ(shift->ValueText(), "0.75");
  fractal.Animation().SetCurrentFrame(3);
  // Frame 3 is halfway between the keys: (0.5+1.5)/2 = 1 and (0+(-2))/2 = -1.
  EXPECT_EQ(seed->ValueText(), "1/-1");
}

// A transformation's parameters animate like the formula's.
TEST_F(DocumentFixture, AnimatedTransformationParametersFollowTheFrames) {
  const std::string text =
      "fractal:\r\n  layers=1 frames=5 fps=10\r\nlayer:\r\nmapping:\r\n  transforms=1\r\n" +
      Section("transform", "Xf", "p_factor=\"2/0@#0LL4/2@#1920\"") + Section("formula", "Par", "p_limit=9");
  TCustomFractal fractal;
  THookReader reader(text);
  ASSERT_TRUE(ReadDocument(reader, fractal, kParReadImageSize));
  EXPECT_TRUE(reader.Missing.empty());
  TLayer& layer = fractal.Layers().Items(0);
  ASSERT_EQ(layer.Mapping().Transforms().Count(), 1);
  TParam* factor = layer.Mapping().Transforms().Items(0).Params().Find("factor", kValueParams);
  ASSERT_TRUE(factor);
  std::vector<int> frames;
  for (const TAnimationGlobalKey& key : fractal.Animation().GlobalKeys()) frames.push_back(key.Frame);
  // Only #0 and #1920 are keyed, giving frames 1 and 5.
  EXPECT_EQ(frames, (std::vector<int>{1, 5}));
  EXPECT_EQ(factor->ValueText(), "2/0");
  fractal.Animation().SetCurrentFrame(5);
  EXPECT_EQ(factor->ValueText(), "4/2");
  fractal.Animation().SetCurrentFrame(3);
  // Frame 3 is the midpoint of 2/0 and 4/2.
  EXPECT_EQ(factor->ValueText(), "3/1");
}

TEST_F(DocumentFixture, FractalSectionAndCommentsAsWritten) {
  TCustomFractal fractal;
  Build(fractal);
  const std::string text = Text(fractal, kParWriteFileFlags);
  // Each comment line is written with "; " in front, and $calctime is replaced by the estimated
  // time. title="" is written even when empty.
  EXPECT_EQ(text.substr(0, text.find("layer:")),
            "; made by hand\r\n; took 0:01:01.25 (estimated)\r\nfractal:\r\n"
            "  title=\"\" width=320 height=200 layers=2 frames=250\r\n");
  EXPECT_EQ(text.find("percheck="), std::string::npos);
  EXPECT_NE(text.find("filename=\"lib.zfm\""), std::string::npos);
  // The placeholder matches regardless of case. 36004599 hundredths of a second is 100 hours and
  // 45.99 seconds, and the hours do not wrap.
  EXPECT_EQ(ReplaceCalcTime("$CalcTime/$CALCTIME", 36000000 + 4599, true), "100:00:45.99/100:00:45.99");
}

TEST_F(DocumentFixture, LayerCountsAndOldStyleFiles) {
  const std::string layer = "layer:\r\n  caption=\"L\" opacity=40 mergemode=screen\r\n";
  struct Case {
    std::string Text;
    int Layers;  // -1: EInvalidParFile
  };
  // The layer count must match the layer sections exactly and must lie in range, as must width,
  // height and fps. In the old style, numlayers ignores the unknown "other" section between the
  // layers.
  const Case cases[] = {
      {"fractal:\r\n  layers=2\r\n" + layer + layer, 2},
      {"fractal:\r\n  layers=2\r\n" + layer + layer + layer, -1},
      {"fractal:\r\n  layers=2\r\n" + layer, -1},
      {"fractal:\r\n  layers=0\r\n", -1},
      {"fractal:\r\n  layers=1000000\r\n" + layer, -1},
      {"fractal:\r\n  width=0 height=10 layers=1\r\n" + layer, -1},
      {"fractal:\r\n  width=10 height=100000 layers=1\r\n" + layer, -1},
      {"fractal:\r\n  fps=nan layers=1\r\n" + layer, -1},
      {"fractal:\r\n  numlayers=2\r\n" + layer + "other:\r\n  x=1\r\n" + layer, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TCustomFractal fractal;
    THookReader reader(c.Text);
    if (c.Layers < 0) {
      EXPECT_THROW(ReadDocument(reader, fractal, kParReadImageSize), EInvalidParFile);
      continue;
    }
    ASSERT_TRUE(ReadDocument(reader, fractal, kParReadImageSize));
    ASSERT_EQ(fractal.Layers().Count(), c.Layers);
    const bool old = c.Text.find("numlayers") != std::string::npos;
    EXPECT_EQ(fractal.Layers().Items(0).MergeMode().ValueText(), "screen");
    // In the old-style case, the second layer ends with merge mode 0 and opacity 100 despite its
    // keys. In the new style, it matches the first layer.
    EXPECT_EQ(fractal.Layers().Items(1).MergeMode().Value(),
              old ? 0 : fractal.Layers().Items(0).MergeMode().Value());
    EXPECT_EQ(fractal.Layers().Items(1).Opacity().Value(), old ? 100 : 40);
  }
}

// A text that starts with a key instead of a section is not read. ReadDocument returns false, and
// the reader stays on that key.
TEST_F(DocumentFixture, AnEntryThatBeginsWithAKeyIsForeign) {
  TCustomFractal fractal;
  THookReader reader("reset type=mandel corners=-2/2/-1.5/1.5\r\n");
  EXPECT_FALSE(ReadDocument(reader, fractal, kParReadImageSize));
  EXPECT_EQ(reader.Key(), "reset");        // handed on where it stands
  EXPECT_EQ(fractal.Layers().Count(), 1);  // the new document's layer, untouched
}

TEST_F(DocumentFixture, OldSolidColoursAreWindowsRgbWithTheirAlpha) {
  TCustomFractal fractal;
  THookReader reader(
      "fractal:\r\n  layers=1\r\nlayer:\r\n  insolid=255 inalpha=128 mapsolid=16711680\r\ninside:\r\n"
      "mapping:\r\n  transforms=1\r\ntransform:\r\n");
  ASSERT_TRUE(ReadDocument(reader, fractal, 0));
  TLayer& layer = fractal.Layers().Items(0);
  // insolid=255 comes out as 0x80FF0000: its low byte moves to the second-highest byte, and
  // inalpha=128 (0x80) fills the top byte. mapsolid=16711680 (0xFF0000) moves to the low byte, and
  // with no alpha key given, 0xFF fills the top.
  EXPECT_EQ(static_cast<TInsideColoring&>(layer.InsideColoring()).SolidColor().Value(), 0x80FF0000u);
  EXPECT_EQ(static_cast<TTransform&>(layer.Mapping().Transforms().Items(0)).SolidColorValue().Value(),
            0xFF0000FFu);
}

}  // namespace
}  // namespace zb
