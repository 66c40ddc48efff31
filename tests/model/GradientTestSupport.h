#pragma once
// Helpers of the gradient tests: building gradients from node lists, reading table
// channels, and an evaluation of the segment curves in Bernstein form that does not
// use the gradient's own coefficients.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "model/FracGradient.h"

namespace zb::test {

struct TTestNode {
  int Position;
  std::uint32_t Color;  // 0xRRGGBB
};

inline int Red(std::uint32_t c) { return static_cast<int>((c >> 16) & 255); }
inline int Green(std::uint32_t c) { return static_cast<int>((c >> 8) & 255); }
inline int Blue(std::uint32_t c) { return static_cast<int>(c & 255); }
inline int Alpha(std::uint32_t c) { return static_cast<int>(c >> 24); }
inline int ChannelOf(std::uint32_t c, int channel) {
  return channel == 0 ? Red(c) : channel == 1 ? Green(c) : channel == 2 ? Blue(c) : Alpha(c);
}

// Replaces the colour nodes (in the given order) and sets the curve kind.
inline void SetColorNodes(TGradient& gradient, const std::vector<TTestNode>& nodes, bool smooth) {
  gradient.BeginUpdate();
  TGradientColorItems& items = gradient.ColorItems();
  while (items.Count() > 0) items.Delete(items.Count() - 1);
  for (const TTestNode& node : nodes) items.AddNode(node.Position, node.Color);
  items.SetSmooth(smooth);
  gradient.EndUpdate();
}

inline std::vector<std::uint32_t> TableCopy(TGradient& gradient) {
  const auto table = gradient.ColorTable();
  return {table.begin(), table.end()};
}

// A random sorted node list of `count` nodes with distinct or repeated positions.
inline std::vector<TTestNode> RandomNodes(std::mt19937& generator, int count) {
  std::vector<TTestNode> nodes;
  for (int i = 0; i < count; ++i)
    nodes.push_back({static_cast<int>(generator() % 400), static_cast<std::uint32_t>(generator() & 0xFFFFFF)});
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.Position < b.Position; });
  return nodes;
}

// The curve of the segment from node i to node i + 1 at t in 0..1: for linear
// curves the straight line, for smooth ones the cubic Bezier B, E, F, C with the
// control values pulled toward the neighbouring slopes (integer arithmetic,
// division toward zero) when the middle value lies strictly between its neighbours.
inline double OracleCurve(const std::vector<std::pair<int, int>>& nodes, int i, bool smooth, double t) {
  const int n = static_cast<int>(nodes.size());
  auto node = [&](int k) { return nodes[static_cast<std::size_t>(((k % n) + n) % n)]; };
  auto [pa, a] = node(i - 1);
  auto [pb, b] = node(i);
  auto [pc, c] = node(i + 1);
  auto [pd, d] = node(i + 2);
  if (!smooth) return b * (1 - t) + c * t;
  if (pb < pa) pa -= 400;
  if (pc < pb) pc += 400;
  if (pd < pc) pd += 400;
  long e = b, f = c;
  const auto between = [](long x, long y, long z) { return (x < y && y < z) || (x > y && y > z); };
  if (pb < pc) {
    if (between(a, b, c)) {
      const long g = static_cast<long>(pc - pb) * (b - a) / std::max(pb - pa, 1);
      e = b + g * (c - b) / (c + g - b);
    }
    if (between(b, c, d)) {
      const long h = static_cast<long>(pc - pb) * (d - c) / std::max(pd - pc, 1);
      f = c - (c - b) * h / (c + h - b);
    }
  }
  const double s = 1 - t;
  return b * s * s * s + 3.0 * e * t * s * s + 3.0 * f * t * t * s + c * t * t * t;
}

// (position, channel value) of each colour node, in list order.
inline std::vector<std::pair<int, int>> ChannelNodes(const std::vector<TTestNode>& nodes, int channel) {
  std::vector<std::pair<int, int>> result;
  for (const TTestNode& node : nodes) result.emplace_back(node.Position, ChannelOf(node.Color, channel));
  return result;
}

}  // namespace zb::test
