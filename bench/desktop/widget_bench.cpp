// Throughput into a pane's terminal widget in the desktop app, host to pixels, against the same
// widget fed from memory in the same page (see widget_bench.h).
#include "widget_bench.h"

#include "one_pane.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/harness.h"
#include "lib/json_text.h"
#include "support/temp_dir.h"

namespace tandrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPaneId = "bench-widget";
constexpr std::size_t kMiB = 1024 * 1024;

// Printable numbered lines of 100 bytes; the page builds the same text for the widget it feeds
// from memory (`kPageText` below), with the CR LF the terminal turns each LF into.
std::string bench_text(std::size_t bytes) {
  static const std::string alphabet = [] {
    std::string a;
    for (int i = 0; i < 3; ++i) a += "abcdefghijklmnopqrstuvwxyz0123456789";
    return a;
  }();
  std::string out;
  out.reserve(bytes + 128);
  char number[16];
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    std::snprintf(number, sizeof number, "%08zu ", i);
    out += number;
    out.append(alphabet, i % 36, 90);
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

// The same text as `bench_text`, built in the page (LF as CR LF, as the terminal delivers it).
constexpr const char* kPageText = R"JS(
const benchText = (bytes) => {
  const alphabet = "abcdefghijklmnopqrstuvwxyz0123456789".repeat(3);
  const lines = [];
  let total = 0;
  for (let i = 0; total < bytes; i++) {
    const line = String(i).padStart(8, "0") + " " + alphabet.slice(i % 36, (i % 36) + 90) + "\n";
    lines.push(line);
    total += line.length;
  }
  return lines.join("").slice(0, bytes).replaceAll("\n", "\r\n");
};
)JS";


// The pane's own widget set-up, laid over the pane at its size and fed the text from memory
// through the pane's own write queue; seconds from the first write to the frame after the
// widget parsed the last slice.
// With `as_bytes`, the text goes in as its UTF-8 bytes, the form pane output has in the desktop app.
std::string reference_script(std::size_t bytes, const std::string& renderer, bool as_bytes = false) {
  return std::string(kPageText) + "const bytes = " + std::to_string(bytes) + ";" +
         "const text = (window.__benchText ||= benchText(bytes));"
         "const pane = document.querySelector('[data-pane-id=\"" + kPaneId + "\"] .tn-pane-body');"
         "const rect = pane.getBoundingClientRect();"
         "const host = document.createElement('div');"
         "host.style.cssText = `position:fixed;left:${rect.left}px;top:${rect.top}px;width:${rect.width}px;"
         "height:${rect.height}px;z-index:1000;background:#070A0F`;"
         "document.body.appendChild(host);"
         "const made = window.__TANDREL_PANE_TERMINAL__.create(host, "
         "window.__TANDREL_STORE__.getState().settings.terminalFontSize, '" + renderer + "');"
         "await made.ready;"
         "made.fit.fit();"
         "await new Promise(r => requestAnimationFrame(r));"
         "const queue = window.__TANDREL_PANE_TERMINAL__.queue(made.term, () => {});"
         "const start = performance.now();"
         "await new Promise(resolve => {"
         "  let left = text.length;"
         "  const consumed = (chars) => { left -= chars; if (left === 0) resolve(); };"
         "  const encoded = " + std::string(as_bytes ? "(window.__benchBytes ||= new TextEncoder().encode(text))" : "null") + ";"
         "  if (encoded) for (let i = 0; i < encoded.length; i += 65536) queue.push(encoded.subarray(i, i + 65536), consumed);"
         "  else for (let i = 0; i < text.length; i += 65536) queue.push(text.slice(i, i + 65536), consumed);"
         "});"
         // Consumed is reported as the text goes into the widget, or ahead of it: then the
         // widget's own callback once all of it is parsed.
         "await new Promise(r => made.term.write('', r));"
         "await new Promise(r => requestAnimationFrame(r));"
         "const seconds = (performance.now() - start) / 1000;"
         "const drawn = made.renderer();"
         "const cols = made.term.cols, rows = made.term.rows;"
         "queue.dispose(); made.term.dispose(); host.remove();"
         "return JSON.stringify({seconds, drawn, cols, rows});";
}

// `cat` of the file in the pane: seconds from the command until its end marker is on screen
// with nothing left in the pane's write queue, the frame after; and the events that came.
std::string pipeline_script(int round) {
  const std::string id = kPaneId;
  const std::string marker = "bench-done-" + std::to_string(round + 1000);
  return "const probe = window.__TANDREL_TERMINALS__.get('" + id + "');"
         "let events = 0, chars = 0;"
         "const off = window.__TANDREL__.listen('terminal-output', p => {"
         "  if (p.paneId === '" + id + "') { events++; chars += p.bytes ? p.bytes.length : p.data.length; } });"
         "const start = performance.now();"
         "window.__TANDREL__.invoke('write_to_process', {paneId: '" + id + "', input: "
         "'clear; cat bench.txt; echo bench-done-$((" + std::to_string(round) + "+1000))\\r'});"
         "await new Promise(resolve => {"
         "  const look = () => {"
         "    if (probe.pending() === 0 && probe.screen().includes('" + marker + "')) resolve();"
         "    else setTimeout(look, 5);"
         "  };"
         "  look();"
         "});"
         "await new Promise(r => requestAnimationFrame(r));"
         "const seconds = (performance.now() - start) / 1000;"
         "off();"
         "return JSON.stringify({seconds, events, chars, cols: probe.term.cols, rows: probe.term.rows});";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int widget_throughput(WebKitWebView* view, std::size_t mib, int rounds) {
  test::TempDir project;
  const std::size_t bytes = mib * kMiB;
  {
    std::ofstream file(project.path() / "bench.txt", std::ios::binary);
    const std::string text = bench_text(bytes);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (!open_one_pane(view, kPaneId, project.path(), "/bin/bash")) return 1;
  auto gl = test::run_script(view, "const c = document.createElement('canvas');"
                                   "return c.getContext('webgl2') ? 'webgl2' : c.getContext('webgl') ? 'webgl' : 'none';");
  std::printf("## Into the pane's widget: %zu MiB of `cat`, host to pixels, against the same widget fed from memory\n\n",
              mib);
  std::printf("WebGL in the page: %s\n\n", gl.ok ? gl.value.c_str() : "?");
  std::printf("| round | widget from memory, DOM | … fed bytes | widget from memory, WebGL | pane (host to pixels) | events "
              "| units per event | pane / DOM | pane / DOM fed bytes |\n|---|---|---|---|---|---|---|---|---|\n");
  std::vector<double> dom, dom_bytes, webgl, pipe, ratios, webgl_ratios, bytes_ratios;
  const auto timeout = std::chrono::minutes(10);
  for (int round = 0; round < rounds; ++round) {
    // Alternate the order, so neither side always meets the machine's load first.
    auto run_reference = [&](const std::string& renderer, std::vector<double>& into, std::string& drawn,
                             bool as_bytes = false) {
      auto r = test::run_script(view, reference_script(bytes, renderer, as_bytes), timeout);
      if (!r.ok) {
        std::fprintf(stderr, "the widget from memory failed: %s\n", r.value.c_str());
        return false;
      }
      auto v = parse_json_text(r.value);
      into.push_back(static_cast<double>(mib) / (*v)["seconds"].get<double>());
      drawn = (*v)["drawn"].get<std::string>();
      return true;
    };
    std::string drawn_dom, drawn_webgl, drawn_bytes;
    Json events = 0, chars = 0;
    auto run_pipeline = [&] {
      auto r = test::run_script(view, pipeline_script(round), timeout);
      if (!r.ok) {
        std::fprintf(stderr, "the pane's cat failed: %s\n", r.value.c_str());
        return false;
      }
      auto v = parse_json_text(r.value);
      pipe.push_back(static_cast<double>(mib) / (*v)["seconds"].get<double>());
      events = (*v)["events"];
      chars = (*v)["chars"];
      return true;
    };
    bool ok = true;
    if (round % 2 == 0) {
      ok = run_reference("dom", dom, drawn_dom) && run_reference("dom", dom_bytes, drawn_bytes, true) &&
           run_reference("webgl", webgl, drawn_webgl) && run_pipeline();
    } else {
      ok = run_pipeline() && run_reference("webgl", webgl, drawn_webgl) &&
           run_reference("dom", dom_bytes, drawn_bytes, true) && run_reference("dom", dom, drawn_dom);
    }
    if (!ok) return 1;
    ratios.push_back(pipe.back() / dom.back());
    webgl_ratios.push_back(webgl.back() / dom.back());
    bytes_ratios.push_back(pipe.back() / dom_bytes.back());
    const double per_event = events.get<double>() > 0 ? chars.get<double>() / events.get<double>() : 0;
    std::printf("| %d | %.1f MiB/s | %.1f MiB/s | %.1f MiB/s (%s) | %.1f MiB/s | %d | %.0f | %.2f | %.2f |\n", round + 1,
                dom.back(), dom_bytes.back(), webgl.back(), drawn_webgl.c_str(), pipe.back(), events.get<int>(),
                per_event, pipe.back() / dom.back(), pipe.back() / dom_bytes.back());
    std::fflush(stdout);
  }
  // The ratio of each round: its sides met the same load.
  std::printf("| median | %.1f MiB/s | %.1f MiB/s | %.1f MiB/s | %.1f MiB/s | | | %.2f | %.2f |\n", median(dom),
              median(dom_bytes), median(webgl), median(pipe), median(ratios), median(bytes_ratios));
  std::printf("\nWebGL / DOM rows, median of the rounds: %.2f\n", median(webgl_ratios));
  return 0;
}

}  // namespace tandrel::bench
