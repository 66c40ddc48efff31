#include "persistence/FracDocumentParams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "animation/AnimClasses.h"
#include "compiler/CompParameters.h"
#include "library/CompEntries.h"
#include "model/FracColoring.h"
#include "model/FracFormula.h"
#include "model/FracLayer.h"
#include "model/FracMain.h"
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

bool IsParameterKey(const std::string& key) {
  return key.size() > 2 && (key[0] == 'p' || key[0] == 'f') && key[1] == '_';
}

}  // namespace

// ---------------------------------------------------------------- parameters

bool ReadParameterValue(TParReader& reader, TAbstractFormula& formula, const std::string& key,
                        const std::string& text) {
  if (key.size() < 3 || key[1] != '_' || (key[0] != 'p' && key[0] != 'f')) return false;
  const bool function = key[0] == 'f';
  TParam* param =
      formula.Params().Find(std::string_view(key).substr(2), function ? kFunctionParams : kValueParams);
  if (!param || param->IsFunction() != function || !param->GetValue()) return false;
  try {
    reader.ApplyValueText(*param->GetValue(), text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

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
  // a formula carried inside a parameter file keeps the name of the file it came from
  const std::string fileName = FileManager().OriginalFileName(formula.FileName());
  writer.WriteString("filename", (flags & kParWriteNoFolders) ? FileNameOnly(fileName) : fileName);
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

void ReadFormulaSection(TParReader& reader, TAbstractFormula& formula,
                        const TFormulaSectionContext& context) {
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
      if (!ReadParameterValue(reader, formula, name, text))
        reader.ParameterMissing(name.substr(2), entry, file);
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
  for (int i = 0; i < transforms.Count(); ++i)
    WriteFormulaSection(writer, "transform", transforms.Items(i), flags);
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

// ---------------------------------------------------------------- layers

namespace {

// A Windows RGB value (red in the low byte) with an alpha as a packed colour.
std::uint32_t OldSolid(std::uint32_t rgb, std::uint32_t alpha) {
  return (alpha & 0xFFu) << 24 | (rgb & 0xFFu) << 16 | (rgb & 0xFF00u) | (rgb >> 16 & 0xFFu);
}

}  // namespace

void WriteLayer(TParWriter& writer, TLayer& layer, unsigned flags) {
  writer.WriteSection("layer");
  if (layer.DrawingMethod() == 1) writer.WriteIdentifier("method", "multipass");
  if (layer.DrawingMethod() == 2) writer.WriteIdentifier("method", "linear");
  writer.WriteString("caption", layer.Caption());
  writer.WriteValue("opacity", layer.Opacity());
  if (!layer.Visible()) writer.WriteBoolean("visible", false);
  if ((flags & kParWriteEditable) && !layer.Editable()) writer.WriteBoolean("editable", false);
  if (layer.Transparent()) writer.WriteBoolean("transparent", true);
  if (layer.Mask()) writer.WriteBoolean("mask", true);
  if ((flags & kParWriteMaskOnly) && layer.Mask() && layer.MaskOnly()) writer.WriteBoolean("maskonly", true);
  writer.WriteValueIfNotDefault("mergemode", layer.MergeMode(), "0");
  writer.WriteValueIfNotDefault("precision", layer.ExtraPrecision(), "0");
  WriteMapping(writer, layer.Mapping(), flags & ~kParWriteNoTransforms);
  WriteFormulaSection(writer, "formula", layer.Formula(), flags);
  WriteFormulaSection(writer, "inside", layer.InsideColoring(), flags);
  WriteFormulaSection(writer, "outside", layer.OutsideColoring(), flags);
  layer.Gradient().Write(writer, kGradientLayerFlags);
}

void ReadLayer(TParReader& reader, TLayer& layer) {
  int method = 0;
  std::optional<std::string> caption;
  std::string opacity = "50", mergeMode = "0", precision = "0";
  bool visible = true, editable = true, transparent = false, mask = false, maskOnly = false;
  std::uint32_t solidRgb[3] = {0, 0, 0};
  std::uint32_t solidAlpha[3] = {255, 255, 255};
  std::string key;
  while (!(key = reader.NextKey()).empty()) {
    if (key == "method") {
      const std::string name = reader.ReadIdentifier();
      method = name == "multipass" ? 1 : name == "linear" ? 2 : 0;
    } else if (key == "caption") {
      caption = reader.ReadString();
    } else if (key == "opacity") {
      opacity = reader.ReadString();
    } else if (key == "visible") {
      visible = reader.ReadBoolean();
    } else if (key == "editable") {
      editable = reader.ReadBoolean();
    } else if (key == "transparent" || key == "alpha") {
      transparent = reader.ReadBoolean();
    } else if (key == "mask") {
      mask = reader.ReadBoolean();
    } else if (key == "maskonly") {
      maskOnly = reader.ReadBoolean();
    } else if (key == "mergemode") {
      mergeMode = reader.ReadString();
    } else if (key == "precision") {
      precision = reader.ReadString();
    } else {
      constexpr const char* kSolidKeys[] = {"insolid", "outsolid", "mapsolid"};
      constexpr const char* kAlphaKeys[] = {"inalpha", "outalpha", "mapalpha"};
      for (int i = 0; i < 3; ++i) {
        if (key == kSolidKeys[i]) solidRgb[i] = static_cast<std::uint32_t>(reader.ReadInteger());
        if (key == kAlphaKeys[i]) {
          const int alpha = reader.ReadInteger();
          if (alpha < 0 || alpha > 255) reader.Fail();
          solidAlpha[i] = static_cast<std::uint32_t>(alpha);
        }
      }
    }
  }
  TFormulaSectionContext inside, outside;
  inside.DefaultSolid = OldSolid(solidRgb[0], solidAlpha[0]);
  outside.DefaultSolid = OldSolid(solidRgb[1], solidAlpha[1]);
  const std::uint32_t mapSolid = OldSolid(solidRgb[2], solidAlpha[2]);
  layer.BeginUpdate();
  try {
    while (!reader.AtEnd()) {
      const std::string section = reader.SectionName();
      const long double magnification =
          FloatTextToExtended(layer.Mapping().Magnification().Value()).value_or(1);
      inside.Magnification = outside.Magnification = magnification;
      TFormulaSectionContext formula;
      formula.Magnification = magnification;
      if (section == "mapping" || section == "location")
        ReadMapping(reader, layer.Mapping(), mapSolid);
      else if (section == "formula")
        ReadFormulaSection(reader, layer.Formula(), formula);
      else if (section == "inside")
        ReadFormulaSection(reader, layer.InsideColoring(), inside);
      else if (section == "outside")
        ReadFormulaSection(reader, layer.OutsideColoring(), outside);
      else if (section == "gradient" || section == "opacity" || section == "alpha")
        layer.Gradient().Read(reader, kGradientReadRecordStep | kGradientReadResetOpacity);
      else
        break;
    }
    Apply(reader, layer.Opacity(), &opacity);
    Apply(reader, layer.MergeMode(), &mergeMode);
    Apply(reader, layer.ExtraPrecision(), &precision);
    layer.SetDrawingMethod(method);
    layer.SetCaption(caption ? *caption : std::string(), false);
    layer.SetVisible(visible);
    layer.SetEditable(editable);
    // Each key states its own flag: the mask first (it turns transparency on), then
    // transparency (an opaque mask layer stays opaque), then mask-only (which a change
    // of transparency clears).
    layer.SetMask(mask);
    layer.SetTransparent(transparent);
    layer.SetMaskOnly(maskOnly);
  } catch (...) {
    layer.EndUpdate();
    throw;
  }
  layer.EndUpdate();
}

// ---------------------------------------------------------------- documents

std::string ReplaceCalcTime(std::string_view comments, long long hundredths, bool complete) {
  constexpr std::string_view kMarker = "$CALCTIME";
  if (hundredths < 0) hundredths = 0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lld:%.2lld:%.2lld.%.2lld", hundredths / 360000,
                hundredths / 6000 % 60, hundredths / 100 % 60, hundredths % 100);
  std::string time = buffer;
  if (!complete) time += " (estimated)";
  std::string result;
  std::size_t start = 0;
  for (;;) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = start; i + kMarker.size() <= comments.size(); ++i)
      if (NamesEqual(comments.substr(i, kMarker.size()), kMarker)) {
        found = i;
        break;
      }
    if (found == std::string_view::npos) break;
    result.append(comments.substr(start, found - start)).append(time);
    start = found + kMarker.size();
  }
  return result.append(comments.substr(start));
}

void WriteDocument(TParWriter& writer, TCustomFractal& fractal, unsigned flags, const TCalcTime& time) {
  if (!fractal.Comments().empty())
    writer.WriteComment(ReplaceCalcTime(fractal.Comments(), time.Hundredths, time.Complete));
  writer.WriteSection("fractal");
  writer.WriteString("title", fractal.Title());
  writer.WriteInteger("width", fractal.Width());
  writer.WriteInteger("height", fractal.Height());
  TLayerList& layers = fractal.Layers();
  writer.WriteInteger("layers", layers.Count());
  if (flags & kParWriteActive) writer.WriteInteger("active", fractal.ActiveIndex());
  TAnimationController& animation = fractal.Animation();
  if (!writer.Static()) {
    if (animation.FrameCount() != 100) writer.WriteInteger("frames", animation.FrameCount());
    if (animation.CurrentFrame() != 1) writer.WriteInteger("frame", animation.CurrentFrame());
    if (std::fabs(animation.FrameRate() - 30) > 0.001) writer.WriteFloat("fps", animation.FrameRate());
  }
  if (FloatTextToExtended(fractal.Resolution().Text()).value_or(300) != 300)
    writer.WriteValue("resolution", fractal.Resolution());
  if (FloatTextToExtended(fractal.Gamma().Text()).value_or(2.5L) != 2.5L)
    writer.WriteValue("gamma", fractal.Gamma());
  if (!fractal.Credits().empty() && !(flags & kParWriteNoCredits))
    writer.WriteString("credits", fractal.GetCreditsText());
  for (int i = 0; i < layers.Count(); ++i) {
    WriteLayer(writer, layers.Items(i), flags);
    if (flags & kParWriteSaved) layers.Items(i).Gradient().SetModified(false);
  }
  writer.Finish();
}

bool ReadDocument(TParReader& reader, TCustomFractal& fractal, unsigned flags) {
  if (!reader.NextKey().empty()) return false;  // a foreign parameter set
  TAnimationController& animation = fractal.Animation();
  TLayerList& layers = fractal.Layers();
  std::string title = reader.EntryName();
  std::replace(title.begin(), title.end(), '_', ' ');
  int declared = -1;
  int read = 0;
  bool oldStyle = false;
  int active = 0;
  fractal.BeginUpdate();
  animation.SuppressKeyChanges();
  const auto finish = [&] {
    animation.EndSuppressKeyChanges();
    fractal.EndUpdate();
  };
  try {
    fractal.SetTitle(title);
    fractal.SetComments(reader.Comments());
    while (!reader.AtEnd()) {
      const std::string section = reader.SectionName();
      if (section == "fractal") {
        int width = fractal.Width(), height = fractal.Height();
        int frames = reader.Static() ? animation.FrameCount() : 100;
        int frame = reader.Static() ? animation.CurrentFrame() : 1;
        double fps = reader.Static() ? animation.FrameRate() : 30;
        bool hasWidth = false, hasHeight = false;
        std::string key;
        while (!(key = reader.NextKey()).empty()) {
          if (key == "title") {
            fractal.SetTitle(reader.ReadString());
          } else if (key == "width" || key == "height") {
            const int value = reader.ReadInteger();
            if (value <= 0 || value > kMaxParImageSide) reader.Fail();
            (key == "width" ? width : height) = value;
            (key == "width" ? hasWidth : hasHeight) = true;
          } else if (key == "layers" || key == "numlayers") {
            declared = reader.ReadInteger();
            if (declared < 1 || declared > kMaxParLayers) reader.Fail();
            oldStyle = oldStyle || key == "numlayers";
          } else if (key == "active") {
            active = reader.ReadInteger();
          } else if (key == "frames") {
            frames = reader.ReadInteger();
            if (frames < 1) reader.Fail();
          } else if (key == "frame") {
            frame = reader.ReadInteger();
          } else if (key == "fps") {
            fps = reader.ReadFloat();
            if (!(fps > 0) || fps > 1000) reader.Fail();
          } else if (key == "resolution" && (flags & kParReadResolution)) {
            reader.ReadValue(fractal.Resolution());
          } else if (key == "gamma" && (flags & kParReadGamma)) {
            reader.ReadValue(fractal.Gamma());
          } else if (key == "author") {
            fractal.SetAuthor(reader.ReadString());
          } else if (key == "created") {
            fractal.SetCreated(reader.ReadString());
          } else if (key == "credits") {
            fractal.SetCredits(reader.ReadString());
          }
        }
        if (hasWidth && hasHeight) {
          if (flags & kParReadImageSize) {
            fractal.SetImageSize(width, height);
          } else if (flags & kParReadFitAspect) {
            const long long w = fractal.Width(), h = fractal.Height();
            if (static_cast<long long>(width) * h < static_cast<long long>(height) * w)
              fractal.SetImageSize(static_cast<int>(std::max(1LL, width * h / height)), static_cast<int>(h));
            else
              fractal.SetImageSize(static_cast<int>(w), static_cast<int>(std::max(1LL, height * w / width)));
          }
        }
        animation.SetFrameRate(fps);
        animation.SetFrameCount(frames);
        animation.SetCurrentFrame(std::clamp(frame, 1, frames));
      } else if (section == "layer") {
        if (declared < 0 || read >= declared) reader.Fail();
        // Read into a fresh layer, which replaces the old one only once read whole: a
        // failure never leaves a layer half-read.
        std::unique_ptr<TLayer> fresh = fractal.CreateLayer();
        ReadLayer(reader, *fresh);
        if (read < layers.Count()) fractal.DeleteLayer(read);
        fractal.InsertLayer(read, std::move(fresh));
        ++read;
      } else {
        while (!reader.NextKey().empty()) {
        }
      }
    }
    if (read == 0 || read != declared) reader.Fail();
    while (layers.Count() > read) fractal.DeleteLayer(layers.Count() - 1);
    if (oldStyle) {
      TLayer& last = layers.Items(read - 1);
      last.MergeMode().SetText("0");
      last.Opacity().SetText("100");
      last.SetTransparent(false);
    }
    fractal.SetActiveLayer(std::clamp(active, 0, read - 1));
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return true;
}

}  // namespace zb
