// The interface of the real program under Xvfb (no compositing, as the tests
// run it), driven through WebDriver, each figure beside its peer in the same
// run: the idle window beside the same page with animations switched off, a
// 10,000-document library beside an empty one and beside a plain page of
// 10,000 rows in the same web view, a number changing every frame in the
// sidebar beside one in a box fixed over the page, a long conversation beside
// a short one, and a 200 MB PDF beside a one-page PDF; and the same window
// through an import of 2,000 files copied at once into a watched folder
// beside it idle (web engine CPU, a command's latency, a question asked in
// the chat), with the fake model service over HTTP on 127.0.0.1. Conditions
// alternate within each repeat; min and median over the repeats.
//
//   build/bench/ui_bench [repeats] [all|page|import|wait|similar|remove]     (3, all by default)
//
// "wait" alone: the window while the chat waits for a slow answer beside the
// same window idle (not part of "all"). "similar" alone: the window through
// an import of 600 similar notes into a watched folder, each finding related
// documents, beside 600 distinct notes (not part of "all").
// "remove" alone: 200 files removed
// from a watched folder in a library of 6,000 beside the same in a library
// of 300 (the program's CPU, all its processes, and its memory beside its
// level before; not part of "all").
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "database/database.h"
#include "e2e/harness.h"
#include "support/fake_gemini.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tessaryn::bench::group_cpu_seconds;
using tessaryn::bench::group_rss_bytes;
using namespace std::chrono_literals;

namespace {

constexpr int kDocuments = 10'000;
constexpr int kLongConversation = 500;
constexpr const char* kLongId = "c0000000-0000-4000-8000-000000000500";
constexpr const char* kShortId = "c0000000-0000-4000-8000-000000000002";
constexpr const char* kBigPdfId = "p0000000-0000-4000-8000-000000000200";
constexpr const char* kSmallPdfId = "p0000000-0000-4000-8000-000000000001";
// Ends the last message of a conversation of n messages, followed by n.
constexpr const char* kLastMessage = "bench-last-of-";

// ---- fixtures ----

// A PDF whose first page is a dark rectangle (drawn: its centre is dark) and
// whose other pages each show a 4 MB uncompressed image, so the file is big
// and the first page needs only a few kilobytes of it.
void write_pdf(const fs::path& path, int image_pages) {
  constexpr int kW = 1024, kH = 1366;
  std::string image(static_cast<std::size_t>(kW) * kH * 3, '\0');
  std::uint32_t x = 12345;
  for (char& c : image) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream out(path, std::ios::binary);
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body, const std::string& stream = {}) {
    offsets.push_back(static_cast<std::size_t>(out.tellp()));
    out << offsets.size() << " 0 obj\n" << body;
    if (!stream.empty() || body.find("/Length") != std::string::npos) out << "\nstream\n" << stream << "\nendstream";
    out << "\nendobj\n";
  };
  const int pages = 1 + image_pages;
  out << "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i * 3) + " 0 R ";
  object("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  for (int i = 0; i < pages; ++i) {
    int page = 3 + i * 3;
    std::string content = i == 0 ? "0.1 0.1 0.15 rg 36 36 540 720 re f" : "q 540 0 0 720 36 36 cm /Im Do Q";
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(page + 1) +
           " 0 R /Resources << /XObject << /Im " + std::to_string(page + 2) + " 0 R >> >> >>");
    object("<< /Length " + std::to_string(content.size()) + " >>", content);
    if (i == 0)
      object(
          "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace "
          "/DeviceGray /BitsPerComponent 8 "
          "/Length 1 >>",
          std::string(1, '\0'));
    else
      object("<< /Type /XObject /Subtype /Image /Width " + std::to_string(kW) + " /Height " + std::to_string(kH) +
                 " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " + std::to_string(image.size()) + " >>",
             image);
  }
  auto xref = static_cast<std::size_t>(out.tellp());
  out << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
  char line[32];
  for (auto o : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out << line;
  }
  out << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
}

bool exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
  sqlite3_free(err);
  return false;
}

// A migrated store made by the program's own code, filled with plain SQL
// (`documents` of them beside the two PDFs and the conversations).
bool make_store(const fs::path& path, const fs::path& bin, const fs::path& files, bool filled,
                int documents = kDocuments) {
  {
    auto db = tessaryn::Database::open(path, bin);
    if (!db) return false;
  }
  if (!filled) return true;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = exec(db, "BEGIN");
  sqlite3_stmt* doc = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO documents (id, title, file_path, file_type, "
                     "file_size, file_hash, mime_type, "
                     "created_at, updated_at, ingested_at, status, metadata) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, "
                     "datetime('2026-01-01', ?), datetime('2026-01-01', ?), "
                     "datetime('2026-01-01', ?), "
                     "'completed', ?)",
                     -1, &doc, nullptr);
  const char* topics[] = {"Research", "Finance", "Travel", "Recipes", "Health", "Work", "Legal", "Hobbies"};
  const char* types[] = {"text", "markdown", "pdf", "image", "audio", "video", "screenshot"};
  auto add = [&](const std::string& id, const std::string& title, const std::string& file, const char* type, long size,
                 int age_s, const std::string& metadata) {
    std::string when = "+" + std::to_string(100'000 - age_s) + " seconds";
    std::string hash(64, 'a');
    std::snprintf(hash.data(), hash.size() + 1, "%064zx", std::hash<std::string>{}(id));
    sqlite3_reset(doc);
    sqlite3_bind_text(doc, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 3, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 4, type, -1, SQLITE_STATIC);
    sqlite3_bind_int64(doc, 5, size);
    sqlite3_bind_text(doc, 6, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 7, std::string(type) == "pdf" ? "application/pdf" : "text/plain", -1, SQLITE_STATIC);
    for (int i = 8; i <= 10; ++i) sqlite3_bind_text(doc, i, when.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 11, metadata.c_str(), -1, SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(doc) == SQLITE_DONE;
  };
  for (int i = 0; i < documents; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", i);
    const char* topic = topics[i % 8];
    const char* type = types[i % 7];
    std::string title = std::string(topic) + " notes " + std::to_string(i) + " about the quarterly review";
    std::string file = "/home/person/Documents/" + std::string(topic) + "/2025/notes-" + std::to_string(i) + "." +
                       (std::string(type) == "pdf" ? "pdf" : "md");
    add(id, title, file, type, 10'000 + i * 37L, 10 + i,
        json({{"content_category", topic}, {"pages", i % 40}, {"language", "en"}}).dump());
  }
  add(kBigPdfId, "Big scanned archive", (files / "big.pdf").string(), "pdf",
      static_cast<long>(fs::file_size(files / "big.pdf")), 1, "{}");
  add(kSmallPdfId, "One page memo", (files / "small.pdf").string(), "pdf",
      static_cast<long>(fs::file_size(files / "small.pdf")), 2, "{}");
  sqlite3_finalize(doc);

  ok = ok && exec(db, std::string("INSERT INTO conversations (id, title, created_at, "
                                  "updated_at) VALUES ('") +
                          kLongId +
                          "', 'Long planning conversation', datetime('2026-01-02'), "
                          "datetime('2026-01-02', '+2 seconds')), ('" +
                          kShortId +
                          "', 'Short question', datetime('2026-01-02'), "
                          "datetime('2026-01-02', '+1 seconds'))");
  sqlite3_stmt* msg = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (id, conversation_id, role, "
                     "content, citations, created_at) VALUES "
                     "(?, ?, ?, ?, '[]', datetime('2026-01-02', ?))",
                     -1, &msg, nullptr);
  auto message = [&](const std::string& conv, int i, int n) {
    char id[40];
    std::snprintf(id, sizeof id, "m%07d-0000-4000-8000-%012d", n, i);
    std::string content = i % 2 ? "Here is what the files say about step " + std::to_string(i) +
                                      ": the **review** covers the budget, the travel plan and the "
                                      "*risks*; see the "
                                      "notes of the quarter for the details and the open questions."
                                : "What do my notes say about step " + std::to_string(i) + " of the plan?";
    if (i == n - 1) content += " " + std::string(kLastMessage) + std::to_string(n);
    std::string when = "+" + std::to_string(i) + " seconds";
    sqlite3_reset(msg);
    sqlite3_bind_text(msg, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(msg, 2, conv.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(msg, 3, i % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
    sqlite3_bind_text(msg, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(msg, 5, when.c_str(), -1, SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(msg) == SQLITE_DONE;
  };
  for (int i = 0; i < kLongConversation; ++i) message(kLongId, i, kLongConversation);
  for (int i = 0; i < 2; ++i) message(kShortId, i, 2);
  sqlite3_finalize(msg);
  ok = ok && exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

// ---- measuring ----

struct Figures {
  std::map<std::string, std::vector<double>> values;
  void add(const std::string& name, double v) { values[name].push_back(v); }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Milliseconds of `n` calls of a command one after the other, from the page.
const char* kCallsJs = R"js(
var n = arguments[0], cmd = arguments[1], cb = arguments[arguments.length - 1], out = [];
function next() {
  if (out.length >= n) return cb(out);
  var t = performance.now();
  window.__TESSARYN__.invoke(cmd).then(function () { out.push(performance.now() - t); next(); },
                                                  function (e) { cb({ error: String(e) }); });
}
next();
)js";

// Milliseconds since the page began loading when `what` first holds,
// polled every 5 ms.
const char* kWaitJs = R"js(
var what = arguments[0], cb = arguments[arguments.length - 1];
function holds() {
  if (what === 'rows') return !!document.querySelector('[data-document-id]');
  if (what === 'empty') return document.body.innerText.indexOf('No documents yet') >= 0;
  return false;
}
(function poll() { if (holds()) cb(performance.now()); else setTimeout(poll, 5); })();
)js";

// Scrolls the library's scroll box (or the plain page) by 240 px a frame
// and gives the frame intervals' median in ms.
const char* kScrollJs = R"js(
var plain = arguments[0], cb = arguments[arguments.length - 1];
var box = document.scrollingElement;
if (!plain) {
  box = document.querySelector('[data-document-id]');
  while (box && !(box.scrollHeight > box.clientHeight + 10 && /auto|scroll/.test(getComputedStyle(box).overflowY)))
    box = box.parentElement;
  if (!box) return cb({ error: 'no scroll box' });
}
box.scrollTop = 0;
var times = [], frames = 40;
function step(t) {
  times.push(t);
  if (times.length > frames) {
    var d = [];
    for (var i = 1; i < times.length; i++) d.push(times[i] - times[i - 1]);
    d.sort(function (a, b) { return a - b; });
    return cb({ median: d[d.length >> 1], rows: plain ? 0 : document.querySelectorAll('[data-document-id]').length,
                top: box.scrollTop });
  }
  box.scrollTop += 240;
  requestAnimationFrame(step);
}
requestAnimationFrame(function () { requestAnimationFrame(step); });
)js";

// MB/s of reading `bytes` of a file through the asset protocol: whole in
// one answer, or in ranges of 8 MiB one after another.
const char* kThroughputJs = R"js(
var path = arguments[0], bytes = arguments[1], ranged = arguments[2], cb = arguments[arguments.length - 1];
var url = window.__TESSARYN__.convertFileSrc(path), t0 = performance.now(), got = 0, piece = 8 * 1048576;
function done() { cb({ mbps: got / 1e6 / ((performance.now() - t0) / 1000), bytes: got }); }
function fail(e) { cb({ error: String(e) }); }
if (!ranged) {
  fetch(url).then(function (r) { return r.arrayBuffer(); }).then(function (b) { got = b.byteLength; done(); }, fail);
} else {
  (function next() {
    if (got >= bytes) return done();
    fetch(url, { headers: { Range: 'bytes=' + got + '-' + (got + piece - 1) } })
      .then(function (r) { return r.arrayBuffer(); })
      .then(function (b) { if (!b.byteLength) return fail('empty'); got += b.byteLength; next(); }, fail);
  })();
}
)js";

const char* kPlainPageJs = R"js(
var rows = [];
for (var i = 0; i < 10000; i++)
  rows.push('<div style="height:36px;line-height:36px;padding:0 8px;border-bottom:1px solid #ccc">Row ' + i +
            ' of the plain page, a document title of ordinary length</div>');
document.open();
document.write('<!doctype html><html><body style="margin:0;font:14px sans-serif">' + rows.join('') + '</body></html>');
document.close();
return document.querySelectorAll('div').length;
)js";

// Waits for the element, clicks it and gives the ms until `done` holds
// (polled each frame), with the latencies of get_settings calls made one
// after another meanwhile.
const char* kOpenJs = R"js(
var selector = arguments[0], done = arguments[1], calls = arguments[2], cb = arguments[arguments.length - 1];
function holds() {
  if (done.indexOf('bench-last-of-') === 0) {
    var box = document.querySelector('[data-testid=messages]');
    return !!box && box.textContent.indexOf(done) >= 0;
  }
  var c = document.querySelector('.react-pdf__Page__canvas');
  if (!c || !c.width || !c.height) return false;
  var px = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
  return px[3] > 0 && px[0] < 80 && px[1] < 80;
}
function start() {
  var el = document.querySelector(selector);
  if (!el) return requestAnimationFrame(start);
  var t0 = performance.now(), lat = [], finished = false;
  function call() {
    if (finished || !calls) return;
    var t = performance.now();
    window.__TESSARYN__.invoke('get_settings').then(function () { lat.push(performance.now() - t); setTimeout(call, 20); });
  }
  // The row itself, or the untitled button inside it that opens it (the
  // titled ones are its actions).
  (el.matches('button') ? el : el.querySelector('button:not([title])') || el).click();
  call();
  (function poll() {
    if (holds()) { finished = true; return cb({ ms: performance.now() - t0, calls: lat }); }
    requestAnimationFrame(poll);
  })();
}
start();
)js";

const char* kStillStyleJs = R"js(
var on = arguments[0], s = document.getElementById('bench-still');
if (on && !s) {
  s = document.createElement('style');
  s.id = 'bench-still';
  s.textContent = '*,*::before,*::after{animation:none!important;transition:none!important}';
  document.head.appendChild(s);
}
if (!on && s) s.remove();
return document.getAnimations().length;
)js";

// Web-process CPU per frame while one number changes every frame for 4 s,
// in the sidebar's flow (as a progress record or the totals change) or in a
// box fixed over the page (what only that box repaints).
const char* kRepaintJs = R"js(
var inSidebar = arguments[0], cb = arguments[arguments.length - 1];
var old = document.getElementById('bench-tick');
if (old) old.remove();
var tick = document.createElement('span');
tick.id = 'bench-tick';
tick.style.cssText = inSidebar ? 'font-size:10px' : 'position:fixed;left:400px;top:300px;z-index:99;font-size:10px';
(function start() {
  // After a reload the sidebar comes with the page's first drawing.
  var host = inSidebar ? document.querySelector('aside') : document.body;
  if (!host) return setTimeout(start, 20);
  host.appendChild(tick);
  setTimeout(function () {
    var n = 0, t0 = performance.now();
    (function frame() {
      tick.textContent = String(n++);
      if (performance.now() - t0 < 4000) requestAnimationFrame(frame);
      else { tick.remove(); cb({ frames: n }); }
    })();
  }, 500);
})();
)js";

class Bench {
 public:
  Bench(e2e::Session& s, Figures& f) : s_(s), f_(f) {}

  bool refresh() {
    s_.wd->post("refresh");
    return e2e::wait_until(
        [&] {
          return s_.wd->execute(
                     "return document.readyState === 'complete' && "
                     "!!window.__TESSARYN__;") == true;
        },
        60s);
  }

  json run(const char* js, json args) {
    json v = s_.wd->execute_async(js, std::move(args));
    if (!v.is_object() && !v.is_array() && !v.is_number()) std::fprintf(stderr, "script gave %s\n", v.dump().c_str());
    if (v.is_object() && v.contains("error")) std::fprintf(stderr, "script error: %s\n", v.dump().c_str());
    return v;
  }

  void idle(bool still) {
    s_.wd->execute(kStillStyleJs, json::array({still}));
    std::this_thread::sleep_for(2s);  // settle: what is measured is the steady state
    std::string tag = still ? "animations off" : "as shipped";
    double c0 = group_cpu_seconds(s_.app.pid());
    std::this_thread::sleep_for(10s);
    f_.add("idle CPU-s per 10 s, " + tag, group_cpu_seconds(s_.app.pid()) - c0);
    json lat = run(kCallsJs, json::array({30, "get_settings"}));
    if (lat.is_array()) f_.add("get_settings ms (median of 30), " + tag, median(lat.get<std::vector<double>>()));
    s_.wd->execute(kStillStyleJs, json::array({false}));
  }

  void first_rows(bool filled) {
    refresh();
    json t = run(kWaitJs, json::array({filled ? "rows" : "empty"}));
    if (t.is_number())
      f_.add(std::string("first rows ms after load starts, ") + (filled ? "10,000 documents" : "empty library"), t);
  }

  void throughput(const fs::path& file) {
    const auto bytes = static_cast<double>(fs::file_size(file));
    for (bool ranged : {false, true}) {
      json r = run(kThroughputJs, json::array({file.string(), bytes, ranged}));
      if (r.is_object() && r.contains("mbps"))
        f_.add(ranged ? "asset protocol MB/s, 8 MiB ranges" : "asset protocol MB/s, whole file", r["mbps"]);
    }
  }

  void list_call() {
    json lat = run(kCallsJs, json::array({5, "get_documents"}));
    if (lat.is_array())
      f_.add("get_documents ms (median of 5), 10,000 documents", median(lat.get<std::vector<double>>()));
    // What the list itself costs, with nothing else keeping the page busy.
    s_.wd->execute(kStillStyleJs, json::array({true}));
    json still = run(kCallsJs, json::array({5, "get_documents"}));
    if (still.is_array())
      f_.add("get_documents ms (median of 5), 10,000 documents, animations off",
             median(still.get<std::vector<double>>()));
    s_.wd->execute(kStillStyleJs, json::array({false}));
    json small = run(kCallsJs, json::array({5, "get_conversations"}));
    if (small.is_array())
      f_.add("get_conversations ms (median of 5), 2 conversations", median(small.get<std::vector<double>>()));
  }

  void scroll() {
    json app = run(kScrollJs, json::array({false}));
    if (app.is_object() && app.contains("median")) f_.add("scroll frame ms, library of 10,000", app["median"]);
    // The library's own share: the same with the animated background still.
    s_.wd->execute(kStillStyleJs, json::array({true}));
    json still = run(kScrollJs, json::array({false}));
    if (still.is_object() && still.contains("median"))
      f_.add("scroll frame ms, library of 10,000, animations off", still["median"]);
    s_.wd->execute(kStillStyleJs, json::array({false}));
    s_.wd->execute(kPlainPageJs);
    json plain = run(kScrollJs, json::array({true}));
    if (plain.is_object() && plain.contains("median"))
      f_.add("scroll frame ms, plain 10,000-row page", plain["median"]);
    refresh();
  }

  void repaint() {
    for (const bool in_sidebar : {true, false}) {
      const double c0 = group_cpu_seconds(s_.app.pid(), true);
      json r = run(kRepaintJs, json::array({in_sidebar}));
      const double cpu = group_cpu_seconds(s_.app.pid(), true) - c0;
      if (r.is_object() && r.value("frames", 0) > 0)
        f_.add(in_sidebar ? "web ms per frame, a number in the sidebar" : "web ms per frame, a number in a fixed box",
               1000 * cpu / r["frames"].get<double>());
    }
  }

  void open(const std::string& name, const std::string& selector, const std::string& done, bool calls) {
    json r = run(kOpenJs, json::array({selector, done, calls}));
    if (!r.is_object() || !r.contains("ms")) return;
    f_.add(name + " ms", r["ms"]);
    if (calls && !r["calls"].empty())
      f_.add("get_settings ms (median) while opening " + name, median(r["calls"].get<std::vector<double>>()));
  }

 private:
  e2e::Session& s_;
  Figures& f_;
};

void print(const Figures& f, const std::string& a, const std::string& b) {
  auto ia = f.values.find(a), ib = f.values.find(b);
  auto line = [](const std::string& name, const std::vector<double>& v) {
    std::printf("  %-58s min %10.2f  median %10.2f  (n=%zu)\n", name.c_str(), *std::min_element(v.begin(), v.end()),
                median(v), v.size());
  };
  if (ia == f.values.end()) {
    std::printf("  %-58s not measured\n", a.c_str());
    return;
  }
  line(a, ia->second);
  if (ib == f.values.end()) return;
  line(b, ib->second);
  std::printf("  %-58s %.2fx\n", "ratio of medians", median(ia->second) / median(ib->second));
}

// ---- the import ----

constexpr int kImportFiles = 2'000;
constexpr const char* kAnswer = "bench-answer: the notes say the review is in March.";

// Latencies of get_settings calls one after another (100 ms apart) from now
// until stopped, kept in the page.
const char* kLatencyStartJs = R"js(
window.__benchLat = []; window.__benchOn = true;
(function call() {
  if (!window.__benchOn) return;
  var t = performance.now();
  window.__TESSARYN__.invoke('get_settings').then(function () {
    window.__benchLat.push(performance.now() - t); setTimeout(call, 100);
  }, function () { setTimeout(call, 100); });
})();
)js";
const char* kLatencyStopJs = "window.__benchOn = false; return window.__benchLat;";

// The events of an import that reached the page, from now on (the bridge is
// frozen: the listeners are added once, their count kept on the window).
const char* kCountStartJs = R"js(
var b = window.__TESSARYN__;
window.__benchCalls = { 'event ingestion-progress': 0, 'event auto-ingest-complete': 0 };
if (!window.__benchListening) {
  window.__benchListening = true;
  ['ingestion-progress', 'auto-ingest-complete'].forEach(function (name) {
    b.event.listen(name, function () { window.__benchCalls['event ' + name]++; });
  });
}
)js";
const char* kCountStopJs = "return window.__benchCalls;";

// Starts a new chat, asks `q` as a person does (typed, Send) and gives the ms
// from the click until the answer is shown; with a second argument true,
// gives {waiting: true} once the chat shows that it waits for the answer.
const char* kAskJs = R"js(
var q = arguments[0], untilWaiting = arguments.length > 2 && arguments[1] === true;
var cb = arguments[arguments.length - 1], began = performance.now();
function late(what) {
  if (performance.now() - began < 120000) return false;
  var b = document.querySelector('button[title=Send]'), box = document.querySelector('textarea');
  cb({ error: what, send: b ? (b.disabled ? 'disabled' : 'enabled') : 'none', field: box ? box.value : null,
       text: document.body.innerText.slice(0, 400) });
  return true;
}
var fresh = document.querySelector('button[title="New Chat"]');
if (fresh) fresh.click();
(function type() {
  var box = document.querySelector('textarea');
  if (late('no empty chat')) return;
  if (!box || document.querySelectorAll('[data-role=assistant]').length) return setTimeout(type, 5);
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, q);
  box.dispatchEvent(new Event('input', { bubbles: true }));
  (function send() {
    var b = document.querySelector('button[title=Send]');
    if (late('no send button')) return;
    if (!b || b.disabled) return setTimeout(send, 5);
    var t0 = performance.now();
    b.click();
    (function poll() {
      if (untilWaiting && document.querySelector('[data-testid=waiting]')) return cb({ waiting: true });
      var a = document.querySelectorAll('[data-role=assistant]');
      if (a.length && a[a.length - 1].textContent.indexOf('bench-answer') >= 0)
        return cb({ ms: performance.now() - t0 });
      if (!late('no answer')) setTimeout(poll, 5);
    })();
  })();
})();
)js";

// ms until the row of document `id` is in the page, polled every 5 ms.
const char* kRowJs = R"js(
var id = arguments[0], cb = arguments[arguments.length - 1], t0 = performance.now();
(function poll() {
  if (document.querySelector('[data-document-id="' + id + '"]')) return cb(performance.now() - t0);
  if (performance.now() - t0 > 60000) return cb({ error: 'row never shown' });
  setTimeout(poll, 5);
})();
)js";

// Documents of the store under `prefix` that are done (completed or failed),
// and the id of the one done last; read beside the program.
std::pair<int, std::string> done_under(const fs::path& store, const std::string& prefix) {
  sqlite3* db = nullptr;
  std::pair<int, std::string> out{0, ""};
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  const std::string like = prefix + "%";
  sqlite3_prepare_v2(db,
                     "SELECT count(*), (SELECT id FROM documents WHERE file_path LIKE ?1 AND status IN "
                     "('completed', 'failed') ORDER BY updated_at DESC, rowid DESC LIMIT 1) FROM documents "
                     "WHERE file_path LIKE ?1 AND status IN ('completed', 'failed')",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, like.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) {
    out.first = sqlite3_column_int(st, 0);
    if (auto* id = sqlite3_column_text(st, 1)) out.second = reinterpret_cast<const char*>(id);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Short notes of words of their own (at 5 words under the length that asks
// for a title, so the rate limiter never paces the import; no two alike, so
// no pop-up of related documents).
void write_notes(const fs::path& folder, const std::string& prefix, int n, int words = 5) {
  std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(prefix));
  for (int i = 0; i < n; ++i) {
    std::string text;
    for (int w = 0; w < words; ++w) {
      for (int c = 0; c < 6; ++c) {
        x = x * 1664525u + 1013904223u;
        text += static_cast<char>('a' + (x >> 24) % 26);
      }
      text += ' ';
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d.txt", prefix.c_str(), i);
    std::ofstream(folder / name) << text << "\n";
  }
}

// Every question is answered with kAnswer after `delay`.
void answer_after(tessaryn::testing::FakeGemini& model, std::chrono::milliseconds delay) {
  model.set_handler("generateContent", [delay](const tessaryn::testing::RecordedRequest&) {
    auto out = tessaryn::testing::ScriptedResponse::text(kAnswer);
    out.delay = delay;
    return out;
  });
}

// Starts the program with a key, against the fake model service; false
// (and why) when it did not start.
bool start_with_model(e2e::Session& session, const tessaryn::testing::FakeGemini& model,
                      e2e::SessionOptions options = {}) {
  options.extra_env = {"GEMINI_API_KEY=bench-key", "TESSARYN_API_BASE_URL=" + model.base_url()};
  if (session.start(options)) return true;
  std::fprintf(stderr, "no session: %s\n", session.failure().c_str());
  return false;
}

// A folder of the session, watched with automatic import on; empty when
// the program refused.
fs::path watch_inbox(e2e::Session& session) {
  const fs::path inbox = session.dir / "work" / "inbox";
  fs::create_directories(inbox);
  if (session.wd->invoke("add_watched_folder", {{"folderPath", inbox.string()}})["ok"] != true ||
      session.wd->invoke("toggle_auto_ingest", {{"enabled", true}})["ok"] != true) {
    std::fprintf(stderr, "the folder is not watched\n");
    return {};
  }
  return inbox;
}

int run_import(const fs::path& files, int repeats) {
  tessaryn::testing::FakeGemini model;
  answer_after(model, 1000ms);  // what the service takes to answer
  e2e::Session session;
  e2e::SessionOptions options;
  options.before_start = [&](const fs::path& dir) {
    fs::path data = dir / "data" / "com.tessaryn.app";
    fs::create_directories(data);
    fs::copy_file(files / "large.db", data / "tessaryn.db", fs::copy_options::overwrite_existing);
  };
  if (!start_with_model(session, model, options)) return 1;
  session.wd->set_script_timeout(300s);
  const fs::path store = session.dir / "data" / "com.tessaryn.app" / "tessaryn.db";
  const fs::path inbox = watch_inbox(session);
  if (inbox.empty()) return 1;
  // A few notes for the question to find, so that each asks the service.
  for (int i = 0; i < 3; ++i)
    std::ofstream(inbox / ("seed-" + std::to_string(i) + ".txt")) << "The review notes of March " << i << ".\n";
  if (!e2e::wait_until([&] { return done_under(store, (inbox / "seed-").string()).first >= 3; }, 300s)) {
    std::fprintf(stderr, "the first notes were not taken\n");
    return 1;
  }
  Figures f;
  Bench b(session, f);
  auto ask = [&](const std::string& tag) {
    json r = b.run(kAskJs, json::array({"What do the notes say about the review?"}));
    if (r.is_object() && r.contains("ms")) f.add("question answered ms, " + tag, r["ms"]);
  };
  auto latencies = [&](const std::string& tag) {
    json lat = session.wd->execute(kLatencyStopJs);
    if (lat.is_array() && !lat.empty()) {
      auto v = lat.get<std::vector<double>>();
      f.add("get_settings ms (median), " + tag, median(v));
      f.add("get_settings ms (max), " + tag, *std::max_element(v.begin(), v.end()));
    }
  };
  const pid_t group = session.app.pid();
  for (int r = 0; r < repeats; ++r) {
    for (const bool importing : {r % 2 == 1, r % 2 == 0}) {
      std::fprintf(stderr, "repeat %d of %d: %s\n", r + 1, repeats, importing ? "import" : "idle");
      const std::string tag = importing ? "through the import" : "idle";
      std::this_thread::sleep_for(3s);  // settle: nothing left of the phase before
      session.wd->execute(kLatencyStartJs);
      const auto t0 = std::chrono::steady_clock::now();
      const double web0 = group_cpu_seconds(group, true), all0 = group_cpu_seconds(group);
      const std::string prefix = "r" + std::to_string(r) + "-";
      if (importing) session.wd->execute(kCountStartJs);
      if (importing) write_notes(inbox, prefix, kImportFiles);
      std::this_thread::sleep_for(5s);  // the import in full flow
      // The question's own drawing is left out of the second figure, in
      // both phases: what the import costs the window, beside its latency.
      const double web_q0 = group_cpu_seconds(group, true);
      const auto q0 = std::chrono::steady_clock::now();
      ask(tag);
      const double question_cpu = group_cpu_seconds(group, true) - web_q0;
      const double question_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - q0).count();
      std::string last;
      if (importing) {
        bool done = e2e::wait_until(
            [&] {
              auto [n, id] = done_under(store, (inbox / prefix).string());
              last = id;
              return n >= kImportFiles;
            },
            3600s);
        if (!done) std::fprintf(stderr, "the import did not end\n");
      } else {
        std::this_thread::sleep_for(10s);
      }
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double web = group_cpu_seconds(group, true) - web0;
      f.add("web process % of a core, " + tag, 100 * web / secs);
      f.add("web process % of a core, " + tag + ", the question left out",
            100 * (web - question_cpu) / (secs - question_secs));
      f.add("all processes % of a core, " + tag, 100 * (group_cpu_seconds(group) - all0) / secs);
      latencies(tag);
      if (importing) {
        json calls = session.wd->execute(kCountStopJs);
        std::fprintf(stderr, "what the page did through the import: %s\n", calls.dump().c_str());
        if (calls.is_object())
          for (const auto& [name, n] : calls.items())
            if (n.is_number()) f.add("page through the import: " + name, n);
        f.add("import of 2,000 files s", secs);
        // Beside the share of a core, which a quicker import raises for the
        // same work: what the window spent in all.
        f.add("web process CPU-s, through the import", web);
        json shown = b.run(kRowJs, json::array({last}));
        if (shown.is_number()) f.add("last document listed ms after the store has it", shown);
      }
    }
  }
  session.stop();
  std::printf("\nThe window through an import of %d files beside it idle, %d repeats\n", kImportFiles, repeats);
  print(f, "web process % of a core, through the import", "web process % of a core, idle");
  print(f, "web process % of a core, through the import, the question left out",
        "web process % of a core, idle, the question left out");
  print(f, "all processes % of a core, through the import", "all processes % of a core, idle");
  print(f, "get_settings ms (median), through the import", "get_settings ms (median), idle");
  print(f, "get_settings ms (max), through the import", "get_settings ms (max), idle");
  print(f, "question answered ms, through the import", "question answered ms, idle");
  for (const auto& [name, v] : f.values)
    if (name.rfind("page through the import: ", 0) == 0) print(f, name, "");
  print(f, "import of 2,000 files s", "");
  print(f, "web process CPU-s, through the import", "");
  print(f, "last document listed ms after the store has it", "");
  return 0;
}

// ---- an import of similar notes ----

constexpr int kSimilarImportFiles = 600;
constexpr int kDistinctNoteWords = 8;

// Notes that share all their words but one, so that each is a near copy of
// those before it and finds related documents. Long enough to be given a
// title, as a note of a real import is; their peers, distinct notes of
// write_notes, get as many words for the same.
void write_similar_notes(const fs::path& folder, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d.txt", prefix.c_str(), i);
    std::ofstream(folder / name) << "amber basin cedar delta ember fjord grove heron " << prefix << "n" << i << "\n";
  }
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The window through an import of similar notes into a watched folder
// (each finds related documents, so each may open a pop-up) beside the same
// number of distinct notes (no pop-up); the web processes' share of a core
// from the copy until the last note is done.
int run_similar_import(int repeats) {
  tessaryn::testing::FakeGemini model;
  e2e::Session session;
  if (!start_with_model(session, model)) return 1;
  const fs::path store = session.dir / "data" / "com.tessaryn.app" / "tessaryn.db";
  const fs::path inbox = watch_inbox(session);
  if (inbox.empty()) return 1;
  Figures f;
  const pid_t group = session.app.pid();
  for (int r = 0; r < repeats; ++r) {
    for (const bool similar : {r % 2 == 0, r % 2 == 1}) {
      const std::string tag = std::to_string(kSimilarImportFiles) + (similar ? " similar notes" : " distinct notes");
      std::fprintf(stderr, "repeat %d of %d: %s\n", r + 1, repeats, tag.c_str());
      std::this_thread::sleep_for(3s);  // settle: nothing left of the phase before
      const std::string prefix = "r" + std::to_string(r) + (similar ? "s-" : "d-");
      const int popups0 = count_of(e2e::read_text(session.app_log), "Created notification window");
      const auto t0 = std::chrono::steady_clock::now();
      const double web0 = group_cpu_seconds(group, true), all0 = group_cpu_seconds(group);
      if (similar)
        write_similar_notes(inbox, prefix, kSimilarImportFiles);
      else
        write_notes(inbox, prefix, kSimilarImportFiles, kDistinctNoteWords);
      if (!e2e::wait_until([&] { return done_under(store, (inbox / prefix).string()).first >= kSimilarImportFiles; },
                           3600s))
        std::fprintf(stderr, "the import did not end\n");
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      f.add("web process % of a core, through " + tag, 100 * (group_cpu_seconds(group, true) - web0) / secs);
      f.add("all processes % of a core, through " + tag, 100 * (group_cpu_seconds(group) - all0) / secs);
      f.add("import s, " + tag, secs);
      f.add("pop-ups opened, " + tag,
            count_of(e2e::read_text(session.app_log), "Created notification window") - popups0);
    }
  }
  session.stop();
  const std::string similar = std::to_string(kSimilarImportFiles) + " similar notes";
  const std::string distinct = std::to_string(kSimilarImportFiles) + " distinct notes";
  std::printf("\nThe window through an import of %s beside %s, %d repeats\n", similar.c_str(), distinct.c_str(),
              repeats);
  for (const char* what :
       {"web process % of a core, through ", "all processes % of a core, through ", "import s, ", "pop-ups opened, "})
    print(f, what + similar, what + distinct);
  return 0;
}

// ---- a watched folder's files removed ----

constexpr int kRemoved = 200;

// What the program spends (CPU of all its processes, memory at its peak
// beside its level before) while the 200 files of a watched folder go, with
// the window showing the library: in a library of 6,000 documents beside one
// of 300. Each round starts the program on a fresh copy of its store, lets
// the watcher take the files, then removes them.
int run_removal(const fs::path& files, const fs::path& bin, int repeats) {
  const std::map<bool, int> sizes = {{false, 300}, {true, 6'000}};
  for (const auto& [large, n] : sizes)
    if (!make_store(files / ("remove-" + std::to_string(n) + ".db"), bin, files, true, n - kRemoved - 2)) {
      std::fprintf(stderr, "the stores were not made\n");
      return 1;
    }
  tessaryn::testing::FakeGemini model;
  answer_after(model, 0ms);
  e2e::Session session;
  if (!start_with_model(session, model)) return 1;
  const fs::path store = session.dir / "data" / "com.tessaryn.app" / "tessaryn.db";
  const fs::path inbox = watch_inbox(session);
  if (inbox.empty()) return 1;
  Figures f;
  for (int r = 0; r < repeats; ++r) {
    for (const bool large : {r % 2 == 0, r % 2 == 1}) {
      const int n = sizes.at(large);
      const std::string tag = "library of " + std::to_string(n);
      std::fprintf(stderr, "repeat %d of %d: %s\n", r + 1, repeats, tag.c_str());
      if (!session.restart(
              [&](const fs::path& dir) { e2e::put_store(dir, files / ("remove-" + std::to_string(n) + ".db")); })) {
        std::fprintf(stderr, "restart failed: %s\n", session.failure().c_str());
        return 1;
      }
      const std::string prefix = "r" + std::to_string(r) + (large ? "l-" : "s-");
      write_notes(inbox, prefix, kRemoved);
      if (!e2e::wait_until([&] { return done_under(store, (inbox / prefix).string()).first >= kRemoved; }, 600s)) {
        std::fprintf(stderr, "the files were not taken\n");
        return 1;
      }
      std::this_thread::sleep_for(5s);  // settle: the import's last reloads are over
      const pid_t group = session.app.pid();
      const double rss0 = group_rss_bytes(group);
      double peak = rss0;
      const double cpu0 = group_cpu_seconds(group);
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& e : fs::directory_iterator(inbox)) fs::remove(e.path());
      const bool gone = e2e::wait_until(
          [&] {
            peak = std::max(peak, group_rss_bytes(group));
            return done_under(store, (inbox / prefix).string()).first == 0;
          },
          900s);
      if (!gone) std::fprintf(stderr, "the documents were not forgotten\n");
      const double forgotten = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The page's last reads after the last event, measured alike.
      e2e::wait_until(
          [&] {
            peak = std::max(peak, group_rss_bytes(group));
            return std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(forgotten + 5);
          },
          60s);
      f.add("CPU-s of all processes, 200 removed, " + tag, group_cpu_seconds(group) - cpu0);
      f.add("peak memory / before, 200 removed, " + tag, peak / rss0);
      f.add("MiB before, " + tag, rss0 / 1048576);
      f.add("s until the store forgot them, " + tag, forgotten);
    }
  }
  session.stop();
  std::printf("\n200 files removed from a watched folder, library of 6,000 beside 300, %d repeats\n", repeats);
  print(f, "CPU-s of all processes, 200 removed, library of 6000",
        "CPU-s of all processes, 200 removed, library of 300");
  print(f, "peak memory / before, 200 removed, library of 6000", "peak memory / before, 200 removed, library of 300");
  print(f, "MiB before, library of 6000", "MiB before, library of 300");
  print(f, "s until the store forgot them, library of 6000", "s until the store forgot them, library of 300");
  return 0;
}

// ---- the chat waiting for its answer ----

// True once the chat shows the answer.
const char* kAnsweredJs = R"js(
var a = document.querySelectorAll('[data-role=assistant]');
return a.length > 0 && a[a.length - 1].textContent.indexOf('bench-answer') >= 0 &&
  !document.querySelector('[data-testid=waiting]');
)js";

// What the window costs while the chat waits for an answer (its spinners
// turning) beside the same window idle with the chat just opened afresh.
int run_waiting(int repeats) {
  tessaryn::testing::FakeGemini model;
  answer_after(model, 8000ms);  // a slow answer: the window waits the whole measure
  e2e::Session session;
  if (!start_with_model(session, model)) return 1;
  session.wd->set_script_timeout(120s);
  // A note for the question to find, so that it asks the service.
  const fs::path note = session.dir / "work" / "review.txt";
  fs::create_directories(note.parent_path());
  std::ofstream(note) << "The review notes of March.\n";
  if (session.wd->invoke("ingest_file", {{"path", note.string()}})["ok"] != true) {
    std::fprintf(stderr, "the note was not taken\n");
    return 1;
  }
  Figures f;
  Bench b(session, f);
  const pid_t group = session.app.pid();
  for (int r = 0; r < repeats; ++r) {
    for (const bool waiting : {r % 2 == 1, r % 2 == 0}) {
      const std::string tag = waiting ? "the chat waiting for its answer" : "the chat idle";
      std::fprintf(stderr, "repeat %d of %d: %s\n", r + 1, repeats, tag.c_str());
      if (waiting) {
        json w = b.run(kAskJs, json::array({"What do the notes say?", true}));
        if (!w.is_object() || !w.contains("waiting")) continue;
      } else {
        session.wd->execute("var n = document.querySelector('button[title=\"New Chat\"]'); if (n) n.click();");
      }
      std::this_thread::sleep_for(1s);  // settle: the bubble drawn, the call on its way
      const double c0 = group_cpu_seconds(group, true);
      std::this_thread::sleep_for(5s);
      f.add("web CPU-s per 5 s, " + tag, group_cpu_seconds(group, true) - c0);
      if (waiting && !e2e::wait_until([&] { return session.wd->execute(kAnsweredJs) == true; }, 60s))
        std::fprintf(stderr, "the answer was not shown\n");
    }
  }
  session.stop();
  std::printf("\nThe window while the chat waits for an answer beside it idle, %d repeats\n", repeats);
  print(f, "web CPU-s per 5 s, the chat waiting for its answer", "web CPU-s per 5 s, the chat idle");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string cases = argc > 2 ? argv[2] : "all";
  if (cases != "all" && cases != "page" && cases != "import" && cases != "wait" && cases != "similar" &&
      cases != "remove") {
    std::fprintf(stderr, "usage: ui_bench [repeats] [all|page|import|wait|similar|remove]\n");
    return 2;
  }
  const bool page = cases != "import" && cases != "remove";
  fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path();
  setenv("TESSARYN_BINARY_DIR", bin.c_str(), 0);
  bin = std::getenv("TESSARYN_BINARY_DIR");
  if (cases == "wait") return run_waiting(repeats);
  if (cases == "similar") return run_similar_import(repeats);

  std::string tmpl = (fs::temp_directory_path() / "tessaryn-ui-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path files = tmpl;
  std::fprintf(stderr, "fixtures in %s\n", files.c_str());
  write_pdf(files / "big.pdf", page ? 48 : 0);
  write_pdf(files / "small.pdf", 0);
  if (page) write_pdf(files / "medium.pdf", 15);  // 63 MB, for the protocol's throughput
  if (!make_store(files / "large.db", bin, files, true) || !make_store(files / "empty.db", bin, files, false)) {
    std::fprintf(stderr, "the stores were not made\n");
    return 1;
  }
  std::fprintf(stderr, "big.pdf: %.1f MB\n", static_cast<double>(fs::file_size(files / "big.pdf")) / 1e6);
  if (cases == "remove") {
    const int rc = run_removal(files, bin, repeats);
    fs::remove_all(files);
    return rc;
  }
  if (!page) {
    const int rc = run_import(files, repeats);
    fs::remove_all(files);
    return rc;
  }

  e2e::Session session;
  e2e::SessionOptions options;
  options.extra_env = {"GEMINI_API_KEY=bench-key"};
  if (!session.start(options)) {
    std::fprintf(stderr, "no session: %s\n", session.failure().c_str());
    return 1;
  }
  auto use_store = [&](const char* name) {
    return session.restart([&](const fs::path& dir) { e2e::put_store(dir, files / name); });
  };
  Figures f;
  Bench b(session, f);
  session.wd->set_script_timeout(300s);
  for (int r = 0; r < repeats; ++r) {
    std::fprintf(stderr, "repeat %d of %d\n", r + 1, repeats);
    if (!use_store("empty.db")) {
      std::fprintf(stderr, "restart failed: %s\n", session.failure().c_str());
      return 1;
    }
    session.wd->set_script_timeout(300s);
    b.first_rows(false);
    b.idle(r % 2 == 1);
    b.idle(r % 2 == 0);
    b.throughput(files / "medium.pdf");
    if (!use_store("large.db")) {
      std::fprintf(stderr, "restart failed: %s\n", session.failure().c_str());
      return 1;
    }
    session.wd->set_script_timeout(300s);
    b.first_rows(true);
    b.list_call();
    b.scroll();
    b.repaint();
    b.first_rows(true);
    b.open("open conversation of 2 messages", std::string("[data-conversation-id='") + kShortId + "']",
           std::string(kLastMessage) + "2", false);
    b.open("open conversation of 500 messages", std::string("[data-conversation-id='") + kLongId + "']",
           std::string(kLastMessage) + std::to_string(kLongConversation), false);
    for (const bool big : {r % 2 == 0, r % 2 == 1}) {
      b.refresh();
      b.open(big ? "first page of the 200 MB PDF" : "first page of a one-page PDF",
             std::string("[data-document-id='") + (big ? kBigPdfId : kSmallPdfId) + "']", "pdf", true);
    }
  }
  session.stop();

  std::printf("\nInterface, %d repeats (ms unless said otherwise)\n", repeats);
  print(f, "idle CPU-s per 10 s, as shipped", "idle CPU-s per 10 s, animations off");
  print(f, "get_settings ms (median of 30), as shipped", "get_settings ms (median of 30), animations off");
  print(f, "asset protocol MB/s, 8 MiB ranges", "asset protocol MB/s, whole file");
  print(f, "first rows ms after load starts, 10,000 documents", "first rows ms after load starts, empty library");
  print(f, "get_documents ms (median of 5), 10,000 documents", "get_conversations ms (median of 5), 2 conversations");
  print(f, "get_documents ms (median of 5), 10,000 documents, animations off",
        "get_settings ms (median of 30), animations off");
  print(f, "scroll frame ms, library of 10,000", "scroll frame ms, plain 10,000-row page");
  print(f, "scroll frame ms, library of 10,000, animations off", "scroll frame ms, plain 10,000-row page");
  print(f, "web ms per frame, a number in the sidebar", "web ms per frame, a number in a fixed box");
  print(f, "open conversation of 500 messages ms", "open conversation of 2 messages ms");
  print(f, "first page of the 200 MB PDF ms", "first page of a one-page PDF ms");
  print(f, "get_settings ms (median) while opening first page of the 200 MB PDF",
        "get_settings ms (median of 30), as shipped");
  const int rc = cases == "all" ? run_import(files, repeats) : 0;
  fs::remove_all(files);
  return rc;
}
