#include "persistence/FracDocumentParams.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "animation/AnimClasses.h"
#include "compiler/CompParameters.h"
#include "library/CompEntries.h"
#include "model/FracColoring.h"
#include "model/FracFormula.h"
#include "model/FracMapping.h"
#include "model/FracTransform.h"
#include "persistence/FracParameters.h"

namespace zb {

namespace {

constexpr const char* kOpaqueBlackText = "4278190080";

std::string FileNameOnly(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const std::string* FindText(const TKindKeyTexts& texts, std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [name, text] : texts)
    if (name == key) found = &text;  // the last one wins
  return found;
}

// Gives a kept text to a value; a refusal fails at the reader's position.
void Apply(TParReader& reader, TAnimatedObject& value, const std::string* text) {
  if (!text) return;
  try {
    reader.ApplyValueText(value, *text);
  } catch (const EInvalidParFile&) {
    throw;
  } catch (const std::exception&) {
    reader.Fail();
  }
}

// A text without keys replaces the keys as well.
void Reset(TAnimatedObject& value, const std::string& text) { value.SetText(text); }

bool IsKindKey(const TAbstractFormula& formula, std::string_view key) {
  if (dynamic_cast<const TFormula*>(&formula))
    return key == "maxiter" || key == "percheck" || key == "adjust";
  if (dynamic_cast<const TAbstractColoring*>(&formula))
    return key == "density" || key == "transfer" || key == "offset" || key == "repeat" || key == "solid";
  if (dynamic_cast<const TTransform*>(&formula)) return key == "enabled" || key == "solid";
  return false;
}

// Reads one parameter value; false when the key names no parameter or the value
// does not read.
bool ReadParameter(TParReader& reader, TAbstractFormula& formula, const std::string& key,
                   const std::string& text) {
  const bool function = key[0] == 'f';
  TParam* param = formula.Params().Find(std::string_view(key).substr(2), function ? kFunctionParams : kValueParams);
  if (!param || param->IsFunction() != function || !param->GetValue()) return false;
  try {
    reader.ApplyValueText(*param->GetValue(), text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool IsParameterKey(const std::string& key) {
  return key.size() > 2 && (key[0] == 'p' || key[0] == 'f') && key[1] == '_';
}

}  // namespace

// ---------------------------------------------------------------- kind keys

void WriteKindKeys(TParWriter& writer, TAbstractFormula& formula) {
  if (auto* f = dynamic_cast<TFormula*>(&formula)) {
    writer.WriteValue("maxiter", f->MaxIterations());
    writer.WriteValueIfNotDefault("percheck", f->Periodicity(), "2");
    if (f->AdjustIterations()) writer.WriteBoolean("adjust", true);
  } else if (auto* c = dynamic_cast<TAbstractColoring*>(&formula)) {
    writer.WriteValueIfNotDefault("density", c->Density(), "1");
    writer.WriteValue("transfer", c->Transfer());
    writer.WriteValueIfNotDefault("offset", c->Offset(), "0");
    writer.WriteValueIfNotDefault("repeat", c->RepeatGradient(), "1");
    writer.WriteValueIfNotDefault("solid", c->SolidColor(), kOpaqueBlackText);
  } else if (auto* t = dynamic_cast<TTransform*>(&formula)) {
    writer.WriteValueIfNotDefault("enabled", t->EnabledValue(), "1");
    writer.WriteValueIfNotDefault("solid", t->SolidColorValue(), kOpaqueBlackText);
  }
}

bool ReadKindKey(TParReader& reader, const TAbstractFormula& formula, TKindKeyTexts& texts) {
  const std::string& key = reader.Key();
  if (!IsKindKey(formula, key)) return false;
  if (key == "adjust")
    texts.emplace_back(key, reader.ReadBoolean() ? "yes" : "no");
  else
    texts.emplace_back(key, reader.ReadString());  // "enabled" may be animated: a value text
  return true;
}

void ResetKindSettings(TAbstractFormula& formula, const TFormulaSectionContext& context) {
  const std::string solid = std::to_string(context.DefaultSolid);
  if (auto* f = dynamic_cast<TFormula*>(&formula)) {
    Reset(f->MaxIterations(), "100");
    Reset(f->Periodicity(), "2");
    f->SetAdjustIterations(false, context.Magnification);
  } else if (auto* c = dynamic_cast<TAbstractColoring*>(&formula)) {
    Reset(c->Density(), "1");
    Reset(c->Transfer(), c->Inside() ? "0" : "1");
    Reset(c->Offset(), "0");
    Reset(c->RepeatGradient(), "1");
    Reset(c->SolidColor(), solid);
  } else if (auto* t = dynamic_cast<TTransform*>(&formula)) {
    Reset(t->EnabledValue(), "1");
    Reset(t->SolidColorValue(), solid);
  }
}

void ReadKindSettings(TParReader& reader, TAbstractFormula& formula, const TKindKeyTexts& texts,
                      const TFormulaSectionContext& context) {
  if (auto* f = dynamic_cast<TFormula*>(&formula)) {
    Apply(reader, f->MaxIterations(), FindText(texts, "maxiter"));
    Apply(reader, f->Periodicity(), FindText(texts, "percheck"));
    if (const std::string* adjust = FindText(texts, "adjust"))
      f->SetAdjustIterations(*adjust == "yes", context.Magnification);
  } else if (auto* c = dynamic_cast<TAbstractColoring*>(&formula)) {
    Apply(reader, c->Density(), FindText(texts, "density"));
    Apply(reader, c->Transfer(), FindText(texts, "transfer"));
    Apply(reader, c->Offset(), FindText(texts, "offset"));
    Apply(reader, c->RepeatGradient(), FindText(texts, "repeat"));
    Apply(reader, c->SolidColor(), FindText(texts, "solid"));
  } else if (auto* t = dynamic_cast<TTransform*>(&formula)) {
    Apply(reader, t->EnabledValue(), FindText(texts, "enabled"));
    Apply(reader, t->SolidColorValue(), FindText(texts, "solid"));
  }
}

// ---------------------------------------------------------------- formula sections

void WriteFormulaSection(TParWriter& writer, std::string_view section, TAbstractFormula& formula,
                         unsigned flags) {
  writer.WriteSection(section);
  if ((flags & kParWritePreset) || formula.Caption() != formula.Title())
    writer.WriteString("caption", formula.Caption());
  WriteKindKeys(writer, formula);
  if (formula.EntryName().empty()) return;
  writer.WriteString("filename",
                     (flags & kParWriteNoFolders) ? FileNameOnly(formula.FileName()) : formula.FileName());
  writer.WriteString("entry", formula.EntryName());
  const TParamList& params = formula.Params();
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < params.Count(); ++i) {
      TParam& param = params.Items(i);
      TAnimatedObject* value = param.GetValue();
      if (!value || param.IsFunction() != (pass == 1)) continue;
      writer.WriteValue((pass == 1 ? "f_" : "p_") + param.Name(), *value);
    }
}

void ReadFormulaSection(TParReader& reader, TAbstractFormula& formula, const TFormulaSectionContext& context) {
  ResetKindSettings(formula, context);
  std::optional<std::string> caption;
  std::optional<std::string> fileName;
  std::optional<std::string> entryName;
  TKindKeyTexts kindTexts;
  TKindKeyTexts paramTexts;
  std::string key;
  // Names first: parameters can only be read once the entry is compiled.
  while (!(fileName && entryName) && !(key = reader.NextKey()).empty()) {
    if (key == "caption")
      caption = reader.ReadString();
    else if (key == "filename")
      fileName = reader.ReadString();
    else if (key == "entry")
      entryName = reader.ReadString();
    else if (IsParameterKey(key))
      paramTexts.emplace_back(key, reader.ReadString());
    else
      ReadKindKey(reader, formula, kindTexts);
  }
  bool compiled = false;
  std::string file;
  std::string entry;
  if (fileName && entryName) {
    file = *fileName;
    entry = *entryName;
    reader.LocateFormula(file, entry);
    try {
      formula.SelectEntry(file, entry);
      compiled = !formula.HasError() && !formula.Empty();
    } catch (const EEntryError&) {
      compiled = false;
    }
    if (!compiled) reader.FormulaProblem(entry, file);
    if (compiled) formula.ResetParameters();
  } else {
    formula.ClearFormula();
  }
  formula.BeginUpdate();
  try {
    const auto readParameter = [&](const std::string& name, const std::string& text) {
      if (!compiled) return;
      if (!ReadParameter(reader, formula, name, text)) reader.ParameterMissing(name.substr(2), entry, file);
    };
    for (const auto& [name, text] : paramTexts) readParameter(name, text);
    if (fileName && entryName)
      while (!(key = reader.NextKey()).empty()) {
        if (IsParameterKey(key))
          readParameter(key, reader.ReadString());
        else if (key == "caption")
          caption = reader.ReadString();
        else
          ReadKindKey(reader, formula, kindTexts);
      }
    ReadKindSettings(reader, formula, kindTexts, context);
  } catch (...) {
    formula.EndUpdate();
    throw;
  }
  formula.EndUpdate();
  formula.SetCaption(caption ? *caption : formula.Title());
}

// ---------------------------------------------------------------- mapping

void WriteMapping(TParWriter& writer, TMapping& mapping, unsigned flags) {
  const bool withTransforms = (flags & kParWriteNoTransforms) == 0;
  writer.WriteSection(withTransforms ? "mapping" : "location");
  writer.WriteValue("center", mapping.Center());
  writer.WriteValue("magn", mapping.Magnification());
  writer.WriteValueIfNotDefault("angle", mapping.RotationAngle(), "0");
  writer.WriteValueIfNotDefault("stretch", mapping.Stretch(), "1");
  writer.WriteValueIfNotDefault("skew", mapping.SkewAngle(), "0");
  if (!withTransforms) return;
  TTransformList& transforms = mapping.Transforms();
  if (transforms.Count() > 0) writer.WriteInteger("transforms", transforms.Count());
  for (int i = 0; i < transforms.Count(); ++i) WriteFormulaSection(writer, "transform", transforms.Items(i), flags);
}

void ReadMapping(TParReader& reader, TMapping& mapping, std::uint32_t transformSolid) {
  const bool withTransforms = reader.SectionName() == "mapping";
  std::string center = "0/0", magn = "1", angle = "0", stretch = "1", skew = "0";
  int declared = 0;
  std::string key;
  while (!(key = reader.NextKey()).empty()) {
    if (key == "center")
      center = reader.ReadString();
    else if (key == "magn")
      magn = reader.ReadString();
    else if (key == "angle")
      angle = reader.ReadString();
    else if (key == "stretch")
      stretch = reader.ReadString();
    else if (key == "skew")
      skew = reader.ReadString();
    else if (withTransforms && (key == "transforms" || key == "numtransforms")) {
      declared = reader.ReadInteger();
      if (declared < 0 || declared > kMaxTransforms) reader.Fail();
    }
  }
  mapping.BeginUpdate();
  try {
    // the magnification first: the centre's interpolation follows it
    Apply(reader, mapping.Magnification(), &magn);
    Apply(reader, mapping.Center(), &center);
    Apply(reader, mapping.RotationAngle(), &angle);
    Apply(reader, mapping.Stretch(), &stretch);
    Apply(reader, mapping.SkewAngle(), &skew);
    if (withTransforms) {
      TFormulaSectionContext context;
      context.DefaultSolid = transformSolid;
      context.Magnification = FloatTextToExtended(mapping.Magnification().Value()).value_or(1);
      TTransformList& transforms = mapping.Transforms();
      int index = 0;
      while (!reader.AtEnd() && reader.SectionName() == "transform") {
        if (index >= declared) reader.Fail();
        if (index >= transforms.Count()) transforms.Add(std::make_unique<TTransform>());
        ReadFormulaSection(reader, transforms.Items(index), context);
        ++index;
      }
      if (index != declared) reader.Fail();
      while (transforms.Count() > declared) transforms.Delete(transforms.Count() - 1);
    }
  } catch (...) {
    mapping.EndUpdate();
    throw;
  }
  mapping.EndUpdate();
}

}  // namespace zb
