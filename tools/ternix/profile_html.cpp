/*
 * Builds one self-contained HTML page about a run: a growth chart over its reports, then a flame
 * graph and a stack table from the latest profile. The C++ side only prepares data and empty
 * elements; the embedded script parses the data in the browser and draws all three. The two sides
 * meet in short JSON keys, array positions and element ids, so a change to one needs the same
 * change in the other. Text enters the page either through escaped() as markup or through
 * json_string() as data.
 */
#include "tools/ternix/profile_html.h"

#include <map>
#include <memory>

#include "tools/ternix/profile_export.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

// A flame graph node: a frame and the bytes of the stacks through it.
struct Node {
  // Includes the bytes of all children, so a child's share of its parent is the width the script
  // gives it.
  uint64_t bytes = 0;
  // Keyed by label, so stacks that share their outer frames share nodes. The map's order also puts
  // siblings in name order from left to right.
  std::map<std::string, std::unique_ptr<Node>> children;
};

// A frame with neither function nor module becomes "?+0x1f0", marking the module as unknown; the
// exported formats print the bare offset there.
std::string frame_label(const ProfileSymbols::Frame& f) {
  if (f.function != "??") return f.function;
  return (f.location->module.empty() ? std::string("?") : f.location->module) + "+0x" +
         [&] {
           char text[24];
           snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(f.location->offset));
           return std::string(text);
         }();
}

// Nodes below `floor` bytes are left out (the page stays small for
// profiles of many stacks); their bytes stay in their parent.
void node_json(const std::string& name, const Node& node, uint64_t floor, std::string* out) {
  *out += "{\"n\":" + json_string(name) + ",\"v\":" + std::to_string(node.bytes);
  // The "c" array is opened by the first child that is kept. A node without one has no "c" at all,
  // which the script reads as an empty list.
  bool any = false;
  for (const auto& child : node.children) {
    // Dropping a child drops its whole subtree, which loses nothing above the limit: no descendant
    // has more bytes than its ancestor.
    if (child.second->bytes < floor) continue;
    *out += any ? "," : ",\"c\":[";
    any = true;
    node_json(child.first, *child.second, floor, out);
  }
  if (any) *out += "]";
  *out += "}";
}

// Merges the stacks into a tree from the outermost frame inward. Stacks a;b with 30 bytes and a;c
// with 10 give a root and an "a" of 40 each, with children "b" of 30 and "c" of 10. A recursive
// function nests under itself, once for each level.
std::string flame_json(const heapprof::Profile& profile, ProfileSymbols& symbols) {
  Node root;
  for (const heapprof::Stack& stack : profile.stacks) {
    root.bytes += stack.bytes;
    Node* at = &root;
    std::vector<ProfileSymbols::Frame> frames = symbols.frames_of(stack);
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
      // operator[] creates a null entry for a new label, filled on the next line. `child` refers
      // to the map's own slot, so the node is owned by the tree while `at` only points into it.
      std::unique_ptr<Node>& child = at->children[frame_label(*f)];
      if (!child) child = std::make_unique<Node>();
      child->bytes += stack.bytes;
      at = child.get();
    }
  }
  std::string out;
  // One 2000th of the total is 0.45 units of the 900-wide graph, below the 0.5 the script bothers
  // to draw unzoomed. Totals under 2000 bytes give a limit of 0, which keeps every node.
  node_json("all", root, root.bytes / 2000, &out);
  return out;
}

// Times are milliseconds since the first report: 2,500,000 microseconds later gives 2500. The list
// must be in time order, because the script takes the last point as the right end of the chart,
// and it must hold at least one report for that point to exist.
std::string series_json(const std::vector<ReportInfo>& reports) {
  std::string out = "[";
  for (size_t i = 0; i < reports.size(); ++i) {
    const ReportInfo& r = reports[i];
    out += std::string(i ? "," : "") + "{\"t\":" + std::to_string((r.time_us - reports[0].time_us) / 1000) +
           ",\"when\":" + json_string(format_time_us(r.time_us)) + ",\"bytes\":" + std::to_string(r.total_bytes) +
           ",\"blocks\":" + std::to_string(r.total_blocks) + "}";
  }
  return out + "]";
}

std::string top_json(const heapprof::Profile& profile, ProfileSymbols& symbols, size_t top) {
  std::string out = "[";
  // Takes the first `top` stacks in the order the profile has them; nothing is sorted here.
  for (size_t i = 0; i < profile.stacks.size() && i < top; ++i) {
    const heapprof::Stack& s = profile.stacks[i];
    out += std::string(i ? "," : "") + "{\"bytes\":" + std::to_string(s.bytes) + ",\"blocks\":" +
           std::to_string(s.blocks) + ",\"age\":" +
           std::to_string(static_cast<int64_t>(profile.now_seconds) - static_cast<int64_t>(s.stamp)) + ",\"frames\":[";
    bool first = true;
    for (const ProfileSymbols::Frame& f : symbols.frames_of(s)) {
      // Left empty without a file name, which makes the script show the module instead.
      std::string where = f.file.empty() ? "" : f.file + ":" + std::to_string(f.line);
      // Each frame is an array the script reads by position: 0 label, 1 file and line, 2 module, 3
      // whether inlined.
      out += std::string(first ? "" : ",") + "[" + json_string(frame_label(f)) + "," + json_string(where) + "," +
             json_string(f.location->module) + "," + (f.inlined ? "true" : "false") + "]";
      first = false;
    }
    out += "]}";
  }
  return out + "]";
}

// The selectors match ids and classes set in run_page() and in the script. Labels in the flame
// graph ignore the pointer so that clicks and hovering reach the rectangle beneath, and the frames
// column keeps white space so the gap before a location stays visible.
constexpr char kStyle[] = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.6em; }
.meta { color: #555; } code { font-size: 0.95em; }
svg { display: block; border: 1px solid #ddd; background: #fff; }
#flame rect { stroke: #fff; stroke-width: 0.5; cursor: pointer; }
#flame text { font-size: 11px; pointer-events: none; }
#detail { min-height: 1.4em; color: #333; margin: 0.3em 0; }
table { border-collapse: collapse; margin-top: 0.5em; }
td, th { border-bottom: 1px solid #eee; padding: 3px 8px; vertical-align: top; text-align: left; }
td.num { text-align: right; white-space: nowrap; }
.frames { font-family: monospace; font-size: 12px; white-space: pre; }
.where { color: #666; }
#script-error { color: #b00; font-weight: bold; }
)CSS";

// The error handler is installed first, so that a failure while parsing or drawing shows up on the
// page. `flameRoot` must be set before the first drawFlame(), which divides by its bytes for the
// percentages and returns to it when the focused frame is clicked again. Zooming redraws with the
// clicked node across the full width, and each child gets its share: 30 of 40 bytes in a 900-wide
// parent is 675. The data-drawn mark is set last, so it appears only when all the drawing calls
// returned.
constexpr char kScript[] = R"JS(
"use strict";
window.addEventListener("error", function (e) {
  var box = document.createElement("div");
  box.id = "script-error";
  box.textContent = "script error: " + e.message;
  document.body.insertBefore(box, document.body.firstChild);
});
var NS = "http://www.w3.org/2000/svg";
var data = JSON.parse(document.getElementById("data").textContent);
function el(name, attrs, parent) {
  var e = document.createElementNS(NS, name);
  for (var k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}
function bytes(n) {
  var units = ["B", "KiB", "MiB", "GiB", "TiB"], i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + " " + units[i];
}
function drawChart() {
  var svg = document.getElementById("chart"), W = 900, H = 260, L = 80, R = 20, T = 15, B = 40;
  var pts = data.series;
  var maxT = Math.max(1, pts[pts.length - 1].t), maxB = 1;
  pts.forEach(function (p) { maxB = Math.max(maxB, p.bytes); });
  function x(t) { return L + (W - L - R) * t / maxT; }
  function y(b) { return H - B - (H - T - B) * b / maxB; }
  el("line", {x1: L, y1: H - B, x2: W - R, y2: H - B, stroke: "#999"}, svg);
  el("line", {x1: L, y1: T, x2: L, y2: H - B, stroke: "#999"}, svg);
  for (var i = 0; i <= 4; i++) {
    var b = maxB * i / 4;
    el("text", {x: L - 6, y: y(b) + 4, "text-anchor": "end", "font-size": 11}, svg).textContent = bytes(Math.round(b));
    var s = maxT * i / 4 / 1000;
    el("text", {x: x(maxT * i / 4), y: H - B + 16, "text-anchor": "middle", "font-size": 11}, svg).textContent =
        s.toFixed(maxT < 4000 ? 2 : maxT < 40000 ? 1 : 0) + " s";
  }
  var line = pts.map(function (p) { return x(p.t) + "," + y(p.bytes); }).join(" ");
  el("polyline", {id: "growth", points: line, fill: "none", stroke: "#c0392b", "stroke-width": 2}, svg);
  pts.forEach(function (p) {
    var c = el("circle", {cx: x(p.t), cy: y(p.bytes), r: 3.5, fill: "#c0392b"}, svg);
    el("title", {}, c).textContent = p.when + ": " + bytes(p.bytes) + " in " + p.blocks + " blocks";
  });
}
var flameRoot = null;
function depthOf(n) {
  var d = 0;
  (n.c || []).forEach(function (c) { d = Math.max(d, depthOf(c)); });
  return d + 1;
}
function hue(name) {
  var h = 0;
  for (var i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) % 360;
  return "hsl(" + (h % 50 + 10) + ",75%," + (60 + h % 15) + "%)";
}
function drawFlame(focus) {
  var svg = document.getElementById("flame");
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  var W = 900, RH = 17, depth = depthOf(focus);
  svg.setAttribute("height", depth * RH + 4);
  function draw(node, x, w, level) {
    if (w < 0.5) return;
    var yy = (depth - level - 1) * RH;
    var g = el("g", {}, svg);
    var r = el("rect", {x: x, y: yy, width: w, height: RH - 1, fill: hue(node.n), rx: 2}, g);
    el("title", {}, r).textContent = node.n + " — " + bytes(node.v) + " (" +
        (100 * node.v / flameRoot.v).toFixed(1) + "%)";
    if (w > 40) {
      var t = el("text", {x: x + 3, y: yy + 12}, g);
      var max = Math.floor((w - 6) / 6.5);
      t.textContent = node.n.length > max ? node.n.slice(0, Math.max(0, max - 1)) + "…" : node.n;
    }
    r.addEventListener("click", function () { drawFlame(node === focus ? flameRoot : node); });
    r.addEventListener("mouseover", function () {
      document.getElementById("detail").textContent = node.n + " — " + bytes(node.v);
    });
    var cx = x;
    (node.c || []).forEach(function (c) {
      var cw = w * c.v / node.v;
      draw(c, cx, cw, level + 1);
      cx += cw;
    });
  }
  draw(focus, 0, W, 0);
}
function fillTable() {
  var body = document.getElementById("top-rows");
  data.top.forEach(function (s, i) {
    var tr = document.createElement("tr");
    function cell(text, cls) {
      var td = document.createElement("td");
      if (cls) td.className = cls;
      td.textContent = text;
      tr.appendChild(td);
      return td;
    }
    cell(String(i + 1), "num");
    cell(bytes(s.bytes), "num");
    cell(String(s.blocks), "num");
    cell(s.age + " s", "num");
    var frames = cell("", "frames");
    s.frames.forEach(function (f, k) {
      var line = document.createElement("div");
      line.textContent = "#" + k + " " + f[0] + (f[3] ? " (inlined)" : "");
      if (f[1] || f[2]) {
        var where = document.createElement("span");
        where.className = "where";
        where.textContent = "  " + (f[1] || f[2]);
        line.appendChild(where);
      }
      frames.appendChild(line);
    });
    body.appendChild(tr);
  });
}
drawChart();
flameRoot = data.flame;
drawFlame(flameRoot);
fillTable();
document.body.setAttribute("data-drawn", "yes");
)JS";

// For text placed in the markup; the data block uses json_string() instead, because entities are
// not decoded inside a script element. Working through the input once, character by character,
// keeps the "&" of an entity made here from being escaped again.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : repair_utf8(text)) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string run_page(const RunInfo& run, const std::vector<ReportInfo>& reports, const heapprof::Profile& latest,
                     ProfileSymbols& symbols, size_t top) {
  std::string command;
  // Joined with plain spaces for display: arguments "a" and "b c" read as "a b c", so the
  // boundaries between them are not kept.
  for (const std::string& arg : run.argv) command += (command.empty() ? "" : " ") + arg;
  const std::string data = "{\"series\":" + series_json(reports) + ",\"flame\":" + flame_json(latest, symbols) +
                           ",\"top\":" + top_json(latest, symbols, top) + "}";
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>Heap of " +
                     escaped(run.process) + " (pid " + std::to_string(run.pid) + ")</title>\n<style>" + kStyle +
                     "</style></head>\n<body>\n";
  page += "<h1>Heap of <code>" + escaped(run.process) + "</code>, pid " + std::to_string(run.pid) + "</h1>\n";
  page += "<p class=\"meta\">" + escaped(run.executable) + " — <code>" + escaped(command) + "</code><br>started " +
          escaped(format_time_us(run.start_us)) + "; " + std::to_string(reports.size()) + " report(s); latest " +
          escaped(format_time_us(latest.time_us)) + ": " + std::to_string(latest.total_bytes) + " bytes in " +
          std::to_string(latest.total_blocks) + " blocks, " + std::to_string(latest.stacks_total) + " stacks</p>\n";
  // The size repeats the 900 by 260 that drawChart() computes with; change both together. The
  // flame graph's height below is only a start value, which the script replaces according to the
  // depth of the tree.
  page += "<h2>Live bytes over the run's reports</h2>\n<svg id=\"chart\" width=\"900\" height=\"260\"></svg>\n";
  page += "<h2>Flame graph of the latest report</h2>\n<div id=\"detail\">Click a frame to zoom in, again to zoom "
          "out.</div>\n<svg id=\"flame\" width=\"900\" height=\"20\"></svg>\n";
  page += "<h2>Top stacks</h2>\n<table><thead><tr><th>#</th><th>live</th><th>blocks</th><th>age</th><th>frames "
          "(innermost first)</th></tr></thead><tbody id=\"top-rows\"></tbody></table>\n";
  page += "<script type=\"application/json\" id=\"data\">" + data + "</script>\n";
  // Placed at the end of the body because the script looks up the chart, graph and table elements
  // at once, without waiting for the page to load.
  page += std::string("<script>") + kScript + "</script>\n</body></html>\n";
  return page;
}

}  // namespace ternix
