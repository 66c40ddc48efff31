#pragma once
// A layer's gradient and what is derived from it: the colour table, the exact
// piecewise-cubic interpolator and the coloring mapper that turns a coloring's value
// into a gradient position.
//
// Geometry. Nodes sit on a circle of 400 positions; a node's stored position is any
// 32-bit integer and is read modulo 400 (into 0..399). The colour nodes carry red,
// green and blue, the opacity nodes one opacity 0..255. Between node i and node i + 1
// (cyclically) lies segment i: a cubic per channel, linear or smooth (a Bezier curve
// whose integer control values never overshoot the neighbouring node values). A list
// is kept sorted by position (stable: nodes at equal positions keep their order), so
// the segments tile the circle; two nodes at one position make a hard edge.
//
// Colour table. 52,231 32-bit entries, blue in the lowest byte, then green, red and
// alpha. Entries 0..51199 are the gradient, 128 per position (position p starts at
// entry 128 p); each segment is filled in 64 steps per position, an even entry
// holding the curve value at the step and the odd entry after it the mean of its two
// neighbours. Then come the fixed slots: 51200 inside solid colour, 51201 outside
// solid colour, 51202 background, 51203 + i solid colour of transformation i. No
// colour nodes give black, no opacity nodes give alpha 255 everywhere.
//
// Changes. Every edit runs inside BeginUpdate / EndUpdate (the editing operations
// open their own). A change marks the nodes it touches; the outermost EndUpdate
// re-sorts the lists, refills only the table segments that depend on the marked
// nodes (all of them after a structural change), recomputes HasTransparency and
// calls the owner's change callback once (see TGradientChange). Direct changes of a
// node's animated values (including a frame change of the animation controller) are
// noticed too and reported at level 1, without an undo step.
//
// Ownership: the gradient owns its two lists, the lists own their nodes; references
// to nodes stay valid until the node is removed (Delete, Clear, Randomize, linking
// rebuilds the opacity nodes). The gradient is an animation container: its nodes'
// animated values belong to the document's animation controller, which must outlive
// the gradient. Not thread-safe: used from the thread that owns the document. The
// interpolator is a snapshot and may be read by any number of threads.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "animation/AnimColors.h"
#include "animation/AnimGeneral.h"
#include "animation/AnimOrdinals.h"
#include "codegen/CompRoutines.h"

namespace zb {

class TGradient;
class TGradientItems;
class TGradientConfiguration;
class TParReader;
class TParWriter;

// ---------------------------------------------------------------- table layout
inline constexpr int kGradientPositions = 400;
inline constexpr int kEntriesPerPosition = 128;
inline constexpr int kGradientEntries = kGradientPositions * kEntriesPerPosition;  // 51,200
inline constexpr int kInsideSolidEntry = 51200;
inline constexpr int kOutsideSolidEntry = 51201;
inline constexpr int kBackgroundEntry = 51202;
inline constexpr int kTransformSolidEntry = 51203;  // + transformation index
inline constexpr int kColorTableSize = 52231;
inline constexpr int kTransformSolidSlots = kColorTableSize - kTransformSolidEntry;

// A stored position read on the circle: 0..399.
int GradientPosition(std::int64_t position);

// ---------------------------------------------------------------- captions
inline constexpr std::string_view kCaptionInsert = "Insert";
inline constexpr std::string_view kCaptionDelete = "Delete";
inline constexpr std::string_view kCaptionClear = "Clear";
inline constexpr std::string_view kCaptionInvert = "Invert";
inline constexpr std::string_view kCaptionReverse = "Reverse";
inline constexpr std::string_view kCaptionAdjustNode = "Adjust Node";
inline constexpr std::string_view kCaptionRotate = "Rotate";
inline constexpr std::string_view kCaptionSmoothCurves = "Smooth Curves";
inline constexpr std::string_view kCaptionLinearCurves = "Linear Curves";
inline constexpr std::string_view kCaptionLink = "Link Color and Opacity";
inline constexpr std::string_view kCaptionUnlink = "Unlink Color and Opacity";
inline constexpr std::string_view kCaptionRandomize = "Randomize";

// ---------------------------------------------------------------- text flags
// What TGradient::Write writes.
inline constexpr unsigned kGradientWriteColors = 1;        // the "gradient" section
inline constexpr unsigned kGradientWriteOpacity = 2;       // the "opacity" section, and "linked"
inline constexpr unsigned kGradientWriteActive = 4;        // "active" of each list
inline constexpr unsigned kGradientWriteTitle = 8;         // "title", in the first section
inline constexpr unsigned kGradientWriteCommentLines = 16; // comments as comment lines, not a key
inline constexpr unsigned kGradientWriteClearModified = 32;// with 1 and 2: the gradient counts as saved
inline constexpr unsigned kGradientWriteSelected = 64;     // "selected" of every node
// A layer's gradient; the editor's history states; a saved gradient entry.
inline constexpr unsigned kGradientLayerFlags = 3;
inline constexpr unsigned kGradientHistoryFlags = 71;
inline constexpr unsigned kGradientFileFlags = 27;
// What TGradient::Read does besides reading.
inline constexpr unsigned kGradientReadEntryComments = 1;  // comments from the entry's comment lines
inline constexpr unsigned kGradientReadRecordStep = 2;     // an undo step (history, layer notified)
inline constexpr unsigned kGradientReadClearModified = 4;  // the gradient counts as saved
inline constexpr unsigned kGradientReadResetOpacity = 8;   // no "opacity" section: default opacity nodes

// ---------------------------------------------------------------- node HSL
// Hue 0..359, saturation and lightness 0..255.
struct THslColor {
  int Hue = 0;
  int Saturation = 0;
  int Lightness = 0;
  bool operator==(const THslColor&) const = default;
};
// Integer HSL to an opaque colour (alpha 255): M = L (S + 255) / 255 below lightness
// 128, else L + S - L S / 255; m = 2L - M; the hue's sector of 60 degrees places M, m
// and m + f (or M - f) with f = (M - m) (H mod 60) / 60. All divisions truncate;
// M <= 0 gives black. Arguments are clamped into their ranges first.
std::uint32_t NodeHslToColor(const THslColor& hsl);
// The inverse of NodeHslToColor on the colour's red, green and blue bytes (alpha is
// ignored), with rounded divisions: converting back gives every channel within 3 of
// the original (a hue step moves the middle channel of a wide range by up to 4.25),
// grays exactly.
THslColor NodeColorToHsl(std::uint32_t color);

// ---------------------------------------------------------------- notification
// What the gradient tells its owner (the layer) at the end of the outermost update.
//   Level 1: the table changed without an undo step (a frame change, a direct edit
//            of an animated value); 3: an editing operation, one undo step.
//   ChangeId: non-zero when the step edited one node ("Adjust Node"): consecutive
//            steps with the same id are edits of the same node and may be merged.
//   TransparencyChanged: HasTransparency() differs from the last notification (the
//            layer recomputes its own transparency); may come with level 0.
struct TGradientChange {
  int Level = 0;
  int ChangeId = 0;
  std::string_view Caption;
  bool TransparencyChanged = false;
};
// Called with no update open; it may read the gradient and start new edits, but
// must not throw.
using TGradientChangeCallback = std::function<void(const TGradientChange& change)>;

// ---------------------------------------------------------------- nodes
// A node: its animated position (any 32-bit integer, read modulo 400) and the
// editor's selection flag. Owned by its list; its animated values report to it.
class TGradientNode : public TAnimationOwner {
 public:
  ~TGradientNode() override;

  TAnimatedOrdinal& Position() const { return *FPosition; }
  // The node's own position on the circle (0..399); linked opacity nodes take
  // theirs from the colour node: ask the list (TGradientItems::NodePosition).
  int OwnPosition() const { return GradientPosition(FPosition->Value()); }
  bool Selected() const { return FSelected; }
  // Editor state only: no notification.
  void SetSelected(bool selected) { FSelected = selected; }
  // Unique within the gradient; the change id of "Adjust Node" steps.
  int Id() const { return FId; }
  TGradientItems& Items() const { return FItems; }

  void AnimatedValueChanged(TAnimatedObject& value) override;
  void AnimatedKeysChanged(TAnimatedObject& value) override;

 protected:
  TGradientNode(TGradientItems& items, int position);

 private:
  TGradientItems& FItems;
  std::unique_ptr<TAnimatedOrdinal> FPosition;
  bool FSelected = false;
  int FId;
};

// A colour node: red, green, blue; the alpha byte is always 255.
class TGradientColorNode final : public TGradientNode {
 public:
  TGradientColorNode(TGradientItems& items, int position, std::uint32_t color);
  ~TGradientColorNode() override;
  TAnimatedColor& Color() const { return *FColor; }
  std::uint32_t ColorValue() const { return FColor->Value() | 0xFF000000u; }

 private:
  std::unique_ptr<TAnimatedColor> FColor;
};

// An opacity node: 0 (transparent) .. 255 (opaque).
class TGradientOpacityNode final : public TGradientNode {
 public:
  TGradientOpacityNode(TGradientItems& items, int position, int opacity);
  ~TGradientOpacityNode() override;
  TAnimatedOrdinal& Opacity() const { return *FOpacity; }

 private:
  std::unique_ptr<TAnimatedOrdinal> FOpacity;
};

// ---------------------------------------------------------------- node lists
enum class TGradientChannel : std::uint8_t { Red, Green, Blue, Hue, Saturation, Lightness };
enum class TRandomizeKind : std::uint8_t { Plain, Misty, Bright };
// Menu captions of the three randomizers.
inline constexpr std::array<std::string_view, 3> kRandomizeCaptions = {"&Randomize", "Randomize &Misty",
                                                                       "Randomize &Bright"};

// One list of nodes (colour or opacity) with its curve kind and rotation, and the
// editing operations on it. Each operation is one undo step with its caption; while
// the opacity nodes are linked to the colour nodes, Insert, Delete, Clear and Invert
// apply to both lists, and position changes (Adjust Node, Reverse, Rotate) move the
// shared positions. Indices out of range raise std::out_of_range.
class TGradientItems : public TAnimationOwner {
 public:
  ~TGradientItems() override;

  TGradient& Gradient() const { return FGradient; }
  virtual bool IsOpacity() const = 0;
  int Count() const { return static_cast<int>(FNodes.size()); }
  TGradientNode& Node(int index) const;
  int IndexOf(const TGradientNode& node) const;
  // Position on the circle (0..399) of node `index`, shared with the colour node of
  // the same index while linked.
  virtual int NodePosition(int index) const;
  // Smooth (true) or linear curves; linked opacity nodes share the colour list's.
  virtual bool Smooth() const { return FSmooth; }
  // The rotation (animated, any 32-bit integer); linked opacity nodes share the
  // colour list's. Changing it by d moves every node by d, except while the
  // animation controller is notifying a frame change.
  virtual TAnimatedOrdinal& Rotation() const { return *FRotation; }
  // Which list the editor edits; editor state only.
  bool Active() const { return FActive; }
  void SetActive(bool active) { FActive = active; }
  int SelectedCount() const;
  // The value of one channel of node `index` (0..2 for colours, 0 for opacity).
  virtual int NodeValue(int index, int channel) const = 0;

  // "Insert": a node at the position (modulo 400) with what the gradient shows
  // there, after every node whose position is not greater; answers its index.
  int Insert(int position);
  // "Delete", "Clear", "Invert" (c becomes 255 - c), "Reverse" (p becomes 399 - p).
  void Delete(int index);
  void Clear();
  void Invert();
  void Reverse();
  // "Adjust Node": moves a node; answers its index after the list is sorted again.
  int SetNodePosition(int index, int position);
  // "Smooth Curves" / "Linear Curves".
  void SetSmooth(bool smooth);
  // "Rotate".
  void Rotate(int rotation);
  // "Randomize" (see TRandomizeKind); r(n) is generator() % n. Removes every node,
  // sets the rotation to 0 and creates nodes at p0 = r(40), p(k+1) = p(k) + r(150) +
  // 40 below 400 with random values; the first becomes selected. While linked, the
  // colour nodes are drawn (each node's red, green, blue, then its opacity r(256)),
  // whichever list is asked. Misty then gives odd nodes (counting from 0) channels
  // 192 + r(64) and even ones r(128); Bright does the same and then replaces channel
  // r(3) by r(64), and when r(2) is 0 one more channel r(3). An unlinked opacity list
  // draws one channel per node; Bright is Misty there.
  void Randomize(TRandomizeKind kind, std::mt19937& generator);

 protected:
  TGradientItems(TGradient& gradient, bool smooth);
  std::vector<std::unique_ptr<TGradientNode>>& Nodes() { return FNodes; }
  const std::vector<std::unique_ptr<TGradientNode>>& Nodes() const { return FNodes; }

  void AnimatedValueChanged(TAnimatedObject& value) override;
  void AnimatedKeysChanged(TAnimatedObject& value) override;

 private:
  friend class TGradient;
  friend class TGradientNode;
  friend class TGradientColorItems;
  friend class TGradientOpacityItems;
  // The list that owns the positions of this one (itself, or the colour list while
  // linked).
  virtual TGradientItems& PositionOwner() { return *this; }
  void RotationChanged();
  void ShiftPositions(int delta);
  void SetRawSmooth(bool smooth);

  TGradient& FGradient;
  std::vector<std::unique_ptr<TGradientNode>> FNodes;
  std::unique_ptr<TAnimatedOrdinal> FRotation;
  int FLastRotation = 0;
  bool FSmooth;
  bool FActive = false;
};

class TGradientColorItems final : public TGradientItems {
 public:
  explicit TGradientColorItems(TGradient& gradient);
  bool IsOpacity() const override { return false; }
  TGradientColorNode& ColorNode(int index) const;
  int NodeValue(int index, int channel) const override;

  // Appends a node without any notice beyond the usual change marks (readers and
  // tests); the list is sorted at the end of the update.
  TGradientColorNode& AddNode(int position, std::uint32_t color);

  // "Adjust Node": one node's colour (alpha forced to 255).
  void SetNodeColor(int index, std::uint32_t color);
  // The colour of every selected node, as one step with the caller's caption.
  void SetSelectedColor(std::uint32_t color, std::string_view caption);
  // One channel of every selected node: red, green, blue (clamped to 0..255) set
  // directly; hue (0..359), saturation or lightness (0..255) set on the node's HSL
  // values and converted back.
  void SetSelectedChannel(TGradientChannel channel, int value, std::string_view caption);
};

class TGradientOpacityItems final : public TGradientItems {
 public:
  explicit TGradientOpacityItems(TGradient& gradient);
  bool IsOpacity() const override { return true; }
  TGradientOpacityNode& OpacityNode(int index) const;
  int NodeValue(int index, int channel) const override;
  int NodePosition(int index) const override;
  bool Smooth() const override;
  TAnimatedOrdinal& Rotation() const override;

  TGradientOpacityNode& AddNode(int position, int opacity);

  bool Linked() const { return FLinked; }
  // "Link Color and Opacity": one opacity node per colour node, at its position,
  // with the opacity the gradient shows there and the colour node's selection; from
  // then on positions, rotation and curve kind are the colour list's. "Unlink Color
  // and Opacity": each node gets a copy of its position (with its keys), the list a
  // copy of the rotation and curve kind.
  void SetLinked(bool linked);
  // "Adjust Node": one node's opacity (clamped to 0..255).
  void SetNodeOpacity(int index, int opacity);
  void SetSelectedOpacity(int opacity, std::string_view caption);

 private:
  friend class TGradient;
  TGradientItems& PositionOwner() override;
  bool FLinked = false;
};

// ---------------------------------------------------------------- the gradient
class TGradient : public TAnimationContainer {
 public:
  // A gradient with the default nodes (see Reset). controller null: the parent's,
  // or the dummy controller without a parent.
  explicit TGradient(IAnimationController* controller = nullptr, TAnimationContainer* parent = nullptr);
  ~TGradient() override;

  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string title) { FTitle = std::move(title); }
  const std::string& Comments() const { return FComments; }
  void SetComments(std::string comments) { FComments = std::move(comments); }

  TGradientColorItems& ColorItems() const { return *FColorItems; }
  TGradientOpacityItems& OpacityItems() const { return *FOpacityItems; }
  // The list the editor edits (Active); the colour list when neither is.
  TGradientItems& ActiveItems() const;

  // The default gradient: colour nodes at 0, 100, 200 and 300 with (0, 0, 133),
  // (255, 255, 245), (255, 181, 0) and (156, 0, 0), smooth, the first selected and
  // active; one opacity node at 0 with opacity 255, not linked; rotations 0; no title
  // or comments. One update, level 1.
  void Reset();
  // The opacity nodes alone back to their default (one node at 0, opaque, unlinked).
  void ResetOpacity();

  // The colour table (kColorTableSize entries); pending refills are done first.
  std::span<const std::uint32_t> ColorTable();
  // The entry at a gradient position 0..399 (its first entry).
  std::uint32_t ColorAt(int position);
  // Fixed slots (not touched by refills). index 0 .. kTransformSolidSlots - 1, else
  // std::out_of_range.
  void SetInsideSolid(std::uint32_t color) { FTable[kInsideSolidEntry] = color; }
  void SetOutsideSolid(std::uint32_t color) { FTable[kOutsideSolidEntry] = color; }
  void SetBackground(std::uint32_t color) { FTable[kBackgroundEntry] = color; }
  void SetTransformSolid(int index, std::uint32_t color);
  // Refills the whole gradient part of the table (the fixed slots stay).
  void RebuildTable();

  // Some opacity node is 254 or less.
  bool HasTransparency() const { return FHasTransparency; }
  // Set by every undo step; cleared by the owner (saving).
  bool Modified() const { return FModified; }
  void SetModified(bool modified) { FModified = modified; }

  void BeginUpdate() { ++FUpdateCount; }
  // The outermost call delivers the pending change (see TGradientChange). An
  // unmatched call is ignored.
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }
  // Records an undo step: level 3 with the caption; the id becomes 0 when another
  // id is already pending.
  void NotifyChange(int changeId, std::string_view caption);
  void SetOnChange(TGradientChangeCallback onChange) { FOnChange = std::move(onChange); }

  // ---- parameter text
  // Section "gradient" (title, comments, linked, active, smooth, rotation, then per
  // node index, color, selected) and section "opacity" (the same with opacity per
  // node) as the kGradientWrite* flags ask. Does not finish the writer.
  void Write(TParWriter& writer, unsigned flags);
  // Reads the sections starting at the reader's current item: a "gradient",
  // "opacity" or "alpha" section line, keys before any section (read as "gradient"),
  // or a reader not yet started. Stops at the first other section line (the reader
  // stays on it) or at the end. Old forms: "alpha" for "opacity" (section and node
  // key), "position" for "rotation". The whole text is checked before anything
  // changes; EInvalidParFile (with the reader's line and column) for a value that
  // does not read, "color" in the opacity section or "opacity" in the colour section,
  // a node key before any "index", a linked opacity section whose node count differs
  // from the colour nodes' (also a linked gradient without opacity section unless
  // kGradientReadResetOpacity resets it), and a text with neither section. Nodes are
  // reused in order; when no node is selected the first is. `caption` is the undo
  // caption of kGradientReadRecordStep.
  void Read(TParReader& reader, unsigned flags, std::string_view caption = {});
  // The finished text of Write.
  std::string Text(unsigned flags);
  // Read over a whole text (no entry: no entry comment lines).
  void ReadText(std::string text, unsigned flags, std::string_view caption = {});

  // ---- gradient entries (".zgr" files, through the file manager)
  // Reads entry `entry` of the file (EEntryError when it cannot be opened,
  // EInvalidParFile with the file's line and column).
  void ReadEntry(const std::string& fileName, const std::string& entry, unsigned flags);
  // Writes the gradient (Text(flags)) as entry `entry` of the file, replacing an
  // entry of that name; the file is created when missing (EEntryError, EFileError).
  void WriteEntry(const std::string& fileName, const std::string& entry, unsigned flags = kGradientFileFlags);
  // The configured default gradient (DefaultFile, DefaultEntry of the "Gradient"
  // group) read with flags 3; false, and nothing changed, when none is configured
  // or it cannot be read.
  bool LoadDefault(const TGradientConfiguration& configuration);

  // ---- the editor's history: up to 64 states, each the text written with flags 71
  // and the caption of the step that led to it. The first state is the gradient as
  // constructed; every undo step adds one, except that consecutive steps with the
  // same non-zero change id replace the last state. Undo and Redo read a state back
  // with no flags (a level-1 notice, no new state).
  static constexpr int kHistoryCapacity = 64;
  int HistoryCount() const { return static_cast<int>(FHistory.size()); }
  int HistoryIndex() const { return FHistoryIndex; }
  const std::string& HistoryCaption(int index) const;
  bool CanUndo() const { return FHistoryIndex > 0; }
  bool CanRedo() const { return FHistoryIndex + 1 < HistoryCount(); }
  void Undo();
  void Redo();

 private:
  friend class TGradientItems;
  friend class TGradientNode;
  friend class TGradientColorItems;
  friend class TGradientOpacityItems;

  // Dirty marks of one list since the last refill.
  struct TDirty {
    bool All = false;
    std::vector<int> Nodes;
  };

  // Runs f inside an update (closed also when f throws).
  template <class F>
  void Change(F&& f);
  int NewNodeId() { return ++FLastNodeId; }
  void MarkNode(TGradientItems& items, const TGradientNode& node, bool position);
  void MarkAll(TGradientItems& items);
  // A change of the node lists: both lists while linked.
  void MarkStructure(TGradientItems& items);
  void MarkValueChange();
  // Sorts both lists and refills the marked segments.
  void Flush();
  bool SortLists();
  void Refill(TGradientItems& items, TDirty& dirty);
  bool ComputeTransparency() const;
  void RecordState(std::string_view caption, int changeId);
  void RestoreState(int index);

  struct THistoryState {
    std::string Caption;
    std::string Text;
  };

  std::string FTitle;
  std::string FComments;
  std::unique_ptr<TGradientColorItems> FColorItems;
  std::unique_ptr<TGradientOpacityItems> FOpacityItems;
  std::vector<std::uint32_t> FTable;
  TDirty FColorDirty;
  TDirty FOpacityDirty;
  int FUpdateCount = 0;
  int FPendingLevel = 0;
  int FPendingId = 0;
  std::string FPendingCaption;
  bool FHasTransparency = false;
  bool FReportedTransparency = false;
  bool FModified = false;
  bool FSuppressRotationShift = false;
  int FLastNodeId = 0;
  TGradientChangeCallback FOnChange;
  std::vector<THistoryState> FHistory;
  int FHistoryIndex = -1;
  int FHistoryChangeId = 0;  // of the last state recorded
};

// ---------------------------------------------------------------- curves
// One node of a list as the curve code sees it: position 0..399 and channel values.
struct TGradientPoint {
  int Position = 0;
  std::array<int, 3> Values{};
};
// A cubic a3 t^3 + a2 t^2 + a1 t + a0 for t in 0..1 over one segment, with the
// integer coefficients of the segment curve.
struct TSegmentCubic {
  int A3 = 0, A2 = 0, A1 = 0, A0 = 0;
};
// The curve of segment i (from node i to node i + 1, indices modulo the count) for
// one channel.
TSegmentCubic SegmentCurve(std::span<const TGradientPoint> points, int index, int channel, bool smooth);
// The points of a list (positions shared while linked).
std::vector<TGradientPoint> GradientPoints(const TGradientItems& items);

// ---------------------------------------------------------------- interpolator
// The gradient as exact cubics in single precision, for the floating storage mode:
// n + 1 colour segments (entry 0 is the last segment shifted by -1, so positions
// before the first node continue it) and m + 1 opacity segments. A snapshot: build
// it again after the gradient changed. Immutable after construction; any thread
// may call Interpolate.
class TGradientInterpolator {
 public:
  struct TSegment {
    float Start = 0;
    // [channel][0..3] = coefficients of d^3, d^2, d, 1 (values 0..1)
    std::array<std::array<float, 4>, 3> Cubic{};
  };

  TGradientInterpolator() = default;  // black and opaque everywhere
  explicit TGradientInterpolator(const TGradient& gradient);

  // Red, green, blue, alpha in 0..1 at gradient position x: x is reduced to its
  // fraction when 0 < x < 1e9, otherwise read as 0.
  std::array<float, 4> Interpolate(double x) const;
  const std::vector<TSegment>& ColorSegments() const { return FColor; }
  const std::vector<TSegment>& OpacitySegments() const { return FOpacity; }

 private:
  static std::vector<TSegment> Build(const std::vector<TGradientPoint>& points, bool smooth, int channels);
  std::vector<TSegment> FColor;
  std::vector<TSegment> FOpacity;
};

// ---------------------------------------------------------------- coloring mapper
// The transfer functions of a coloring, in the order of their names.
enum class TTransferFunction : std::uint8_t { None, Linear, Sqr, Sqrt, Cube, CubeRoot, Log, Exp, Sin, ArcTan, Count };
inline constexpr std::array<std::string_view, 10> kTransferFunctionNames = {
    "none", "linear", "sqr", "sqrt", "cube", "cuberoot", "log", "exp", "sin", "arctan"};
static_assert(kTransferFunctionNames.size() == std::size_t(TTransferFunction::Count));

// From a coloring's value to a gradient position and colour: density, transfer
// function, offset (in 1/400 of the gradient; negative values count from the end)
// and repeat. One per coloring per compute; the interpolator must outlive it.
// Immutable; any thread may use it (the compiled gradient lookup calls LookupColor
// through the pixel record's InsideMapper / OutsideMapper).
class TColoringMapper final : public IGradientMapper {
 public:
  TColoringMapper(const TGradientInterpolator& interpolator, float density, TTransferFunction transfer,
                  int offset, bool repeat);

  // The gradient position 0..1 (below 1) of a coloring's value: v (narrowed to a
  // float) times the density, negative or not a number read as 0, at most 1e9; then
  // the transfer function (none and linear: y; sqr 2y^2; sqrt sqrt(y)/2; cube 3y^3;
  // cuberoot 0.33 y^(1/3); log ln(y + 1); exp e^min(y, 100); sin |sin y|; arctan
  // |arctan y|); without repeat at most 0.9975; then the offset added and the
  // fraction taken.
  double MapIndex(double value) const;
  void LookupColor(double value, float color[4]) const override;
  double Offset() const { return FOffset; }

 private:
  const TGradientInterpolator& FInterpolator;
  float FDensity;
  TTransferFunction FTransfer;
  double FOffset;
  bool FRepeat;
};

}  // namespace zb
