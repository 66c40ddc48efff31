// Parameter sets read from collections: formulas carried inside the parameter file,
// the warnings of the reporting reader, saving with formulas, failed reads, hostile
// values, and the foreign parameter sets of the Fractint corpus.
#include "persistence/FracParReaders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CorpusSupport.h"
#include "library/CompEntries.h"
#include "model/FracColoring.h"
#include "model/FracFormula.h"
#include "model/FracLayer.h"
#include "model/FracMain.h"
#include "model/FracMapping.h"
#include "model/FracTransform.h"
#include "persistence/FracDocumentParams.h"
#include "persistence/FracParEditor.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

const char* const kFormula =
    "init:\n  z = 0\nloop:\n  z = sqr(z) + #pixel * @scale\nbailout:\n  |z| < @limit\ndefault:\n"
    "  float param limit\n    default = 4\n  endparam\n"
    "  float param scale\n    default = 1\n  endparam\n";
const char* const kColoring =
    "final:\n  #index = @shift\ndefault:\n  float param shift\n    default = 0.5\n  endparam\n";

constexpr unsigned kRead = kParReadImageSize | kParReadResolution | kParReadGamma;

// A temporary folder with "lib/my lib.zfm" (entries Frac, Col and Broken) and an empty
// user formula folder; the configured folders are restored afterwards.
class ParReaderFixture : public ::testing::Test {
 protected:
  ParReaderFixture() {
    FFolder = fs::temp_directory_path() / ("zb-parreaders-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FFolder);
    fs::create_directories(FFolder / "lib");
    fs::create_directories(FFolder / "user");
    FLibrary = (FFolder / "lib" / "my lib.zfm").string();
    Write(FLibrary, std::string("Frac {\n") + kFormula + "}\nCol {\n" + kColoring +
                        "}\nBroken {\nloop:\n  z = = 1\n}\nXf {\ntransform:\n  #pixel = #pixel * 2\n}\n");
    FSavedFormula = ConfigManager().Folder.Formula;
    ConfigManager().Folder.Formula = (FFolder / "user").string();
  }
  ~ParReaderFixture() override {
    ConfigManager().Folder.Formula = FSavedFormula;
    std::error_code error;
    fs::remove_all(FFolder, error);
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // A document text with `layers` layers, each with the formula (given p_ keys) and
  // the coloring of the library file.
  std::string DocumentText(int layers, const std::string& formulaKeys, const std::string& file) const {
    std::string text =
        "fractal:\r\n  title=\"Two Parts\" width=64 height=48 layers=" + std::to_string(layers) + "\r\n";
    for (int i = 0; i < layers; ++i)
      text += "layer:\r\n  caption=\"L" + std::to_string(i + 1) +
              "\" opacity=100\r\nmapping:\r\n  center=0.25/0 magn=" + std::to_string(i + 2) +
              "\r\nformula:\r\n  filename=\"" + file + "\" entry=\"Frac\" " + formulaKeys +
              "\r\noutside:\r\n  filename=\"" + file + "\" entry=\"Col\" p_shift=0.125\r\n";
    return text;
  }

  fs::path FFolder;
  std::string FLibrary;
  std::string FSavedFormula;
};

TEST_F(ParReaderFixture, SavedWithFormulasOpensWithoutTheFormulaFiles) {
  TCustomFractal fractal;
  {
    auto reader = TReportingParReader::FromText("Doc {\n" + DocumentText(2, "p_limit=9", FLibrary) + "}\n");
    ReadParameterSet(*reader, fractal, kRead);
    ASSERT_TRUE(reader->Warnings().empty()) << reader->Warnings()[0];
  }
  const std::string before = ParameterSetText(fractal);
  const std::string saved = (FFolder / "saved.zpr").string();
  std::string entry;
  {
    TEntryCollection& collection = FileManager().Open(saved, true);
    TParSaveOptions options;
    options.WithFormulas = true;
    entry = SaveParameterSet(collection, fractal, options);
    FileManager().Release(collection);
  }
  EXPECT_EQ(entry, "TwoParts");
  const std::string stored = Read(saved);
  EXPECT_NE(stored.find("my_lib.zfm:Frac {"), std::string::npos);
  EXPECT_NE(stored.find("my_lib.zfm:Col {"), std::string::npos);
  EXPECT_EQ(stored.find("Broken"), std::string::npos);  // only what the layers use, each once

  // Another machine: no formula file anywhere.
  fs::remove(FLibrary);
  TCustomFractal reopened;
  TReportingParReader reader(saved, entry);
  ReadParameterSet(reader, reopened, kRead);
  EXPECT_TRUE(reader.Warnings().empty()) << reader.Warnings()[0];
  ASSERT_EQ(reopened.Layers().Count(), 2);
  TLayer& layer = reopened.Layers().Items(1);
  EXPECT_FALSE(layer.Formula().Empty());
  EXPECT_FALSE(layer.Formula().HasError());
  EXPECT_EQ(layer.Formula().Params().Find("limit", kValueParams)->GetValue()->ValueText(), "9");
  // saved without folders, so the name is the file's own
  EXPECT_EQ(FileManager().OriginalFileName(layer.Formula().FileName()), "my lib.zfm");
  EXPECT_EQ(ParameterSetText(reopened), before);

  // A second save under the same title fails unless replacing.
  TEntryCollection& collection = FileManager().Open(saved);
  TParSaveOptions options;
  EXPECT_THROW(SaveParameterSet(collection, reopened, options), EEntryError);
  options.Replace = true;
  EXPECT_EQ(SaveParameterSet(collection, reopened, options), "TwoParts");
  {
    TScopedLock lock(collection.CriticalSection());
    EXPECT_EQ(collection.Count(), 3);  // the set once, its two formulas
  }
  FileManager().Release(collection);
}

TEST_F(ParReaderFixture, FormulasAreFoundInTheCollectionBeforeTheFolders) {
  // The file named by the set exists with a formula that does not compile; the copy
  // carried inside the parameter file wins, the "FRM:" form when the file form is absent.
  Write((FFolder / "lib" / "carried.frm").string(), "Frac {\nloop:\n  z = = 1\n}\n");
  const std::string file = (FFolder / "lib" / "carried.frm").string();
  for (const std::string& name : {std::string("carried.frm:Frac"), std::string("FRM:Frac")}) {
    SCOPED_TRACE(name);
    const std::string text = "Doc {\n" + DocumentText(1, "", file) + "}\n" + name + " {\n" + kFormula + "}\n";
    auto reader = TReportingParReader::FromText(text);
    TCustomFractal fractal;
    ReadParameterSet(*reader, fractal, kRead);
    // the coloring is neither carried nor in the file
    EXPECT_EQ(reader->CompileProblems(), std::vector<std::string>{"Error compiling 'Col' in 'carried.frm'."});
    EXPECT_FALSE(fractal.Layers().Items(0).Formula().Empty());
    EXPECT_FALSE(fractal.Layers().Items(0).Formula().HasError());
    EXPECT_EQ(FileManager().OriginalFileName(fractal.Layers().Items(0).Formula().FileName()), file);
  }
}

TEST_F(ParReaderFixture, WarningsAreListedOnce) {
  // Two layers name the same missing parameter and the same broken formula.
  std::string text = DocumentText(2, "p_nothere=1 p_limit=5", FLibrary);
  const std::string broken = "entry=\"Col\" p_shift";
  for (std::size_t at = text.find(broken); at != std::string::npos; at = text.find(broken, at))
    text.replace(at, broken.size(), "entry=\"Broken\" p_shift");
  auto reader = TReportingParReader::FromText("Doc {\n" + text + "}\n");
  TCustomFractal fractal;
  ReadParameterSet(*reader, fractal, kRead);
  EXPECT_EQ(reader->CompileProblems(), std::vector<std::string>{"Error compiling 'Broken' in 'my lib.zfm'."});
  EXPECT_EQ(reader->MissingParameters(),
            std::vector<std::string>{"Could not locate parameter 'nothere' in 'Frac' in 'my lib.zfm'."});
  // the rest of the section was read
  EXPECT_EQ(fractal.Layers().Items(1).Formula().Params().Find("limit", kValueParams)->GetValue()->ValueText(),
            "5");
}

TEST_F(ParReaderFixture, OpeningFailuresNameTheEntry) {
  const std::string file = (FFolder / "one.zpr").string();
  Write(file, "Only {\n" + DocumentText(1, "", FLibrary) + "}\n");
  struct TCase {
    const char* Name;
    std::function<void()> Open;
    std::string Message;
  };
  const TCase cases[] = {
      {"by name", [&] { TCollectionParReader reader(file, std::string("Other")); },
       "Could not open 'Other' in '" + file + "'"},
      {"by number", [&] { TCollectionParReader reader(file, 1); },
       "Could not open entry 2 in '" + file + "'"},
      {"missing file", [&] { TCollectionParReader reader(file + ".gone", 0); },
       "Could not open '" + file + ".gone'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Open();
      ADD_FAILURE() << "no exception";
    } catch (const EEntryError& error) {
      EXPECT_EQ(error.what(), c.Message);
    }
  }
  EXPECT_THROW(TCollectionParReader::FromText("no entries here"), EInvalidParFile);
  // The failed readers released what they opened: the file is not in use.
  TEntryCollection& collection = FileManager().Open(file);
  EXPECT_EQ(collection.UseCount(), 1);
  FileManager().Release(collection);
  // A foreign set without an importer is refused by name; with one it is handed on.
  auto foreign = TCollectionParReader::FromText("Fract1 {\n  reset type=mandel\n}\n");
  TCustomFractal fractal;
  EXPECT_THROW(ReadParameterSet(*foreign, fractal, kRead), EForeignParSet);
}

TEST_F(ParReaderFixture, AFailedReadNeverHalfAppliesALayer) {
  TCustomFractal fractal;
  {
    auto reader = TReportingParReader::FromText("Doc {\n" + DocumentText(2, "p_limit=7", FLibrary) + "}\n");
    ReadParameterSet(*reader, fractal, kRead);
  }
  // The second layer fails in its gradient, after its mapping and formula have read.
  std::string text = DocumentText(2, "p_limit=3", FLibrary);
  text.replace(text.find("magn=3"), 6, "magn=30");
  text += "gradient:\r\n  color=1\r\n";
  auto reader = TReportingParReader::FromText("Doc {\n" + text + "}\n");
  EXPECT_THROW(ReadParameterSet(*reader, fractal, kRead), EInvalidParFile);
  ASSERT_EQ(fractal.Layers().Count(), 2);
  TLayer& second = fractal.Layers().Items(1);
  EXPECT_EQ(second.Mapping().Magnification().ValueText(), "3");
  EXPECT_EQ(second.Formula().Params().Find("limit", kValueParams)->GetValue()->ValueText(), "7");
  // the first layer was read whole before the failure
  EXPECT_EQ(fractal.Layers().Items(0).Formula().Params().Find("limit", kValueParams)->GetValue()->ValueText(),
            "3");
}

TEST_F(ParReaderFixture, LayerFlagsReadBackAsWritten) {
  // Found by the fuzzer: an old-style file makes its last layer opaque, also a mask layer.
  struct TCase {
    bool Mask, Transparent, MaskOnly;
  };
  for (const TCase c : {TCase{true, false, false}, TCase{true, true, false}, TCase{true, true, true},
                        TCase{false, true, false}, TCase{false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.Mask) + std::to_string(c.Transparent) + std::to_string(c.MaskOnly));
    TCustomFractal fractal;
    TLayer& layer = fractal.Layers().Items(0);
    layer.SetMask(c.Mask);
    layer.SetTransparent(c.Transparent);
    layer.SetMaskOnly(c.MaskOnly);
    TParWriter writer;
    WriteDocument(writer, fractal, kParWriteMaskOnly);
    TCustomFractal copy;
    TParReader reader(writer.Text());
    ReadParameterSet(reader, copy, kRead);
    const TLayer& read = copy.Layers().Items(0);
    EXPECT_EQ(read.Mask(), c.Mask);
    EXPECT_EQ(read.Transparent(), c.Transparent);
    EXPECT_EQ(read.MaskOnly(), c.MaskOnly);
  }
}

TEST_F(ParReaderFixture, AnEntryNamedAsTransformationAndFormulaCompilesForEachKind) {
  // Found by the fuzzer: the formula took over the transformation's compile, rules and all.
  const std::string text =
      "Doc {\nfractal:\n  layers=1\nlayer:\nmapping:\n  transforms=1\ntransform:\n"
      "  filename=\"" +
      FLibrary + "\" entry=\"Xf\"\nformula:\n  filename=\"" + FLibrary + "\" entry=\"Xf\"\n}\n";
  auto reader = TReportingParReader::FromText(text);
  TCustomFractal fractal;
  ReadParameterSet(*reader, fractal, kRead);
  TLayer& layer = fractal.Layers().Items(0);
  EXPECT_EQ(layer.Mapping().Transforms().Items(0).Kind(), TFormulaKind::Transformation);
  EXPECT_FALSE(layer.Mapping().Transforms().Items(0).HasError());
  EXPECT_EQ(layer.Formula().Kind(), TFormulaKind::Formula);
  TFormula alone;
  alone.SelectEntry(FLibrary, "Xf");
  EXPECT_EQ(layer.Formula().HasError(), alone.HasError());
}

TEST_F(ParReaderFixture, HostileValuesFailBeforeAnythingLarge) {
  const std::string head = "fractal:\r\n  width=64 height=48 layers=1\r\nlayer:\r\nmapping:\r\n  ";
  const std::string hostile[] = {
      "fractal:\r\n  width=0 height=48 layers=1\r\nlayer:\r\n",
      "fractal:\r\n  width=-64 height=48 layers=1\r\nlayer:\r\n",
      "fractal:\r\n  width=65537 height=48 layers=1\r\nlayer:\r\n",
      "fractal:\r\n  width=64 height=99999999999 layers=1\r\nlayer:\r\n",
      "fractal:\r\n  layers=1000000\r\nlayer:\r\n",
      head + "transforms=1000000\r\n",
      head + "magn=1e99999\r\n",
      head + "magn=" + std::string(10'000'000, '9') + "\r\n",
      head + "center=nan/0\r\n",
      head + "center=0/inf\r\n",
      head + "magn=inf\r\n",
      head + "angle=nan\r\n",
      "fractal:\r\n  fps=inf layers=1\r\nlayer:\r\n",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text.substr(0, 120));
    TCustomFractal fractal;
    TParReader reader(text);
    EXPECT_THROW(ReadParameterSet(reader, fractal, kRead), EInvalidParFile);
  }
}

TEST(ParCorpus, EveryFractintParameterSetIsHandedToTheImporter) {
  const fs::path corpus = test::FractintCorpus();
  ZB_SKIP_WITHOUT_CORPUS(corpus);
  int entries = 0, files = 0;
  for (const auto& item : fs::directory_iterator(corpus)) {
    if (item.path().extension() != ".par") continue;
    ++files;
    auto collection = TEntryReader::FromFile(item.path().string());
    TScopedLock lock(collection->CriticalSection());
    for (int i = 0; i < collection->Count(); ++i) {
      SCOPED_TRACE(item.path().filename().string() + ": " + collection->Items(i).Name);
      TCollectionParReader reader(*collection, i);
      TCustomFractal fractal;
      std::string firstKey;
      ReadParameterSet(reader, fractal, kRead, [&](TParReader& r, TCustomFractal&) { firstKey = r.Key(); });
      EXPECT_FALSE(firstKey.empty());
      EXPECT_EQ(fractal.Layers().Count(), 1);
      ++entries;
    }
  }
  EXPECT_GT(files, 0);
  RecordProperty("ForeignEntries", entries);
  std::printf("[ corpus   ] %d foreign parameter sets in %d files handed to the importer\n", entries, files);
}

}  // namespace
}  // namespace zb
